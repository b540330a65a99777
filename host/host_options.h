// panel-host's command line.
#pragma once

#include <string>

#include "line_options.h"
#include "sim_options.h"
#include "web_panel.h"

namespace panel {

struct HostOptions {
    std::string driver_path;  // empty: default_driver_path()
    std::string device;       // empty: simulate mode
    tools::LineSettings line;
    double duration_s = 0;   // 0: until a signal
    std::string state_file;  // empty: default_state_path()
    int lb0 = -1;            // LB0 at start; -1: on when simulating, else off
    modbus_sim::Options sim;
    bool trace = false;      // every frame on COM1 on the console
    std::string trace_file;  // every frame as JSON lines; empty: none
    bool json = false;       // status lines, frames and summary as JSON objects
    bool http_on = false;    // --http: serve the web panel
    HttpAddress http;
    bool http_allow_remote = false;
};

// Parses and checks argv. Returns only with a good command line: --help and
// --version end the process with status 0, a refused one with a one-line
// error and status 2.
HostOptions parse_host_options(int argc, char **argv);

}  // namespace panel
