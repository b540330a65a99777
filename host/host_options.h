// panel-host's command line.
#pragma once

#include <string>

#include "capture_outputs.h"
#include "line_options.h"
#include "replay_capture.h"
#include "rs485.h"
#include "sim_options.h"
#include "web_panel.h"

namespace panel {

// What becomes of the driver's console lines ("COM1 Working...", "LW3=0"):
// passed on as the panel shows them, dropped, or each marked "driver: ".
enum class DriverConsoleMode { on, off, prefix };

// The exit status of a --duration run whose line failed its check.
constexpr int kLineFailedStatus = 3;

struct HostOptions {
    std::string driver_path;  // empty: DriverLibrary::load_installed()
    std::string device;       // empty: simulate mode
    tools::LineSettings line;
    double duration_s = 0;  // 0: until a signal
    // With --duration: the run fails when more than this percentage of the
    // requests got no valid reply; below 0: only when none got one.
    double fail_on_loss_pct = -1;
    DriverConsoleMode driver_console = DriverConsoleMode::on;
    std::string state_file;  // empty: default_state_path()
    int lb0 = -1;            // LB0 at start; -1: on when simulating, else off
    modbus_sim::Options sim;
    // Simulate mode: the slave keeps a real wire's character times unless
    // --sim-pace off; its own line is the host's except where --sim-baud,
    // --sim-parity, --sim-data-bits or --sim-stop-bits set it (-1: the host's).
    bool sim_pace = true;
    long sim_baud = -1;
    int sim_parity = -1;
    int sim_data_bits = -1;
    int sim_stop_bits = -1;
    std::string sim_scenario;  // empty: none
    modbus_sim::Rs485 rs485;   // set on COM1 once the driver has opened it
    bool trace = false;        // every frame on COM1 on the console
    std::string trace_file;    // every frame as JSON lines; empty: none
    // --pcap, --max-bytes, --keep and --on-fault, for the pcap and the trace file.
    line::CaptureOptions capture;
    bool json = false;     // status lines, frames and summary as JSON objects
    bool http_on = false;  // --http: serve the web panel
    HttpAddress http;
    bool http_allow_remote = false;
    // Simulate mode: a recorded slave played back (empty: none), read from
    // its capture; COM1 takes the capture's line unless the line options
    // say otherwise.
    std::string sim_replay;
    modbus_sim::ReplayOptions sim_replay_options;
    modbus_sim::LoadedReplay replay;
};

// The simulated slave's own line: the host's, changed where the --sim-
// options say.
tools::LineSettings sim_line(const HostOptions &options);

// Parses and checks argv, and reads the capture --sim-replay names. Returns
// only with a good command line: --help and --version end the process with
// status 0, a refused one or a capture that cannot be played with a one-line
// error and status 2.
HostOptions parse_host_options(int argc, char **argv);

}  // namespace panel
