// Reads back a capture of the line that this project's tools wrote: the
// pcapng capture or the JSON-lines trace. It gives the recorded line
// setting and every frame in the order of the line: its time, direction,
// bytes and the monitor's classification and timing (time-outs, late and
// stale replies among them). A file it cannot vouch for is refused in one
// line: a truncated one, one that is no capture of the line, one without
// frames.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "capture_record.h"
#include "line_monitor.h"

namespace line {

enum class CaptureFormat { pcapng, json_lines };

struct Capture {
    CaptureFormat format = CaptureFormat::pcapng;
    CaptureHeader header;  // the line setting and the monitor's start
    // False for a trace written before traces had a header line: the line
    // setting is then not known, and header.line is the default.
    bool line_known = true;
    // t_ms since the monitor's start: to the microsecond in pcapng, to the
    // tenth of a millisecond, as the trace says it, in JSON lines.
    std::vector<FrameEvent> frames;
};

// False with *error, one line that begins with the path.
bool read_capture(const std::string &path, Capture *capture, std::string *error);
// The same for a file's contents in memory; *error without a path.
bool parse_capture(const std::string &contents, Capture *capture, std::string *error);

}  // namespace line
