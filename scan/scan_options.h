// line-scan's command line: the device, what to try, how to report.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "scan_plan.h"

namespace scan {

struct ScanOptions {
    std::string device;
    std::vector<uint8_t> slaves{kFirstSlave};  // the driver polls slave 1
    bool all = false;                          // go on after the first hit
    std::vector<int32_t> rates;                // empty: every rate
    std::vector<Framing> framings;             // empty: every framing
    bool json = false;
};

// The value lists, in one place; false for anything they do not take.
// "1-247", "1,5,9", "1-4,17": addresses 1 to 247, each kept once, in order.
bool parse_slave_list(const std::string &text, std::vector<uint8_t> *slaves);
// "9600,19200": the driver's rates.
bool parse_rate_list(const std::string &text, std::vector<int32_t> *rates);
// "8N1,8E1,7O2"
bool parse_framing_list(const std::string &text, std::vector<Framing> *framings);

const char *usage_text();

// Parses argv; a refused command line ends the process with one line on
// standard error and status 2, --help and --version with status 0.
ScanOptions parse_options(int argc, char **argv);

}  // namespace scan
