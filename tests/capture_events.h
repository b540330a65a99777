// Frame events of a monitored line, as a real exchange gives them: a
// LineMonitor fed the bytes of requests and replies at the times a line at
// 19200 bit/s 8E1 takes them, each exchange with the outcome asked for.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "line_monitor.h"

namespace capture_test {

enum class Outcome {
    valid,
    bad_crc,
    silent,
    exception,
    truncated,
    noise,
    wrong_slave,
    late,
    gapped,  // valid, with a silence inside it long enough to report
};

plc::LineSettings line_19200_8e1();

// The events of one exchange per outcome, in order, 200 ms apart. Valid
// replies carry registers n and 1000 + n for the n-th exchange.
std::vector<line::FrameEvent> monitored_line(const std::vector<Outcome> &outcomes);
// n exchanges, each valid but those at the given indices.
std::vector<Outcome> clean_line(size_t n,
                                const std::vector<std::pair<size_t, Outcome>> &faults = {});

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &contents);
bool file_exists(const std::string &path);

}  // namespace capture_test
