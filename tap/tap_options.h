// line-tap's command line.
#pragma once

#include <string>

#include "capture_outputs.h"
#include "line_options.h"

namespace tap {

struct TapOptions {
    std::string device;  // the serial device the tap relays to
    std::string link;    // where the tap's pty is named; empty with move_aside
    // The device's framing, and the rate it starts at until the driver sets
    // one; baud_given: --baud was given, and a rate the driver sets that
    // differs from it is reported.
    tools::LineSettings line;
    bool baud_given = false;
    // The device node is renamed aside and the link made at its own path.
    bool move_aside = false;
    bool trace = false;  // every frame on standard output
    bool json = false;   // frames and the summary as JSON objects
    // --pcap, --trace-file, --max-bytes, --keep and --on-fault.
    line::CaptureOptions capture;
    double duration_s = 0;  // 0: until a signal
};

// Parses and checks argv. Returns only with a good command line: --help and
// --version end the process with status 0, a refused one with a one-line
// error and status 2.
TapOptions parse_tap_options(int argc, char **argv);

}  // namespace tap
