// panel-host's command line.
#pragma once

#include <stdint.h>

#include <string>

#include "sim_options.h"
#include "web_panel.h"

namespace panel {

struct HostOptions {
    std::string driver_path;  // empty: the library beside the executable
    std::string device;       // empty: simulate mode
    int32_t baud = 9600;
    uint8_t parity = 0;  // 0 none, 1 odd, 2 even
    uint8_t data_bits = 8;
    uint8_t stop_bits = 1;
    double duration_s = 0;   // 0: until a signal
    std::string state_file;  // empty: default_state_path()
    int lb0 = -1;            // LB0 at start; -1: on when simulating, else off
    modbus_sim::Options sim;
    bool http_on = false;  // --http: serve the web panel
    HttpAddress http;
    bool http_allow_remote = false;
    bool help = false;
};

enum class ParseResult { ok, help, error };

// Parses and validates argv; on error *error holds a one-line message.
ParseResult parse_host_options(int argc, char **argv, HostOptions *options, std::string *error);

// The --help text.
const char *host_usage();

}  // namespace panel
