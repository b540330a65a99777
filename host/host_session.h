// One run of panel-host, as a sequence of steps that main takes in order.
// Each step either does its part or ends the host through fail(), which
// says why in one line and leaves by the one way out; the steps' order is
// the order things must exist in (see panel_host.cpp).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "device_port.h"
#include "driver_console.h"
#include "driver_library.h"
#include "host_console.h"
#include "host_life.h"
#include "host_options.h"
#include "line_tap.h"
#include "panel_memory.h"
#include "plc_driver.h"
#include "scenario.h"
#include "sim_service.h"
#include "state_file.h"
#include "web_panel.h"

namespace panel {

class HostSession {
  public:
    explicit HostSession(HostOptions options);
    HostSession(const HostSession &) = delete;
    HostSession &operator=(const HostSession &) = delete;

    // The console, and the capture files (--pcap, --trace-file), which are
    // refused before anything exists.
    void open_outputs();
    void load_scenario();
    void load_driver();
    // Simulate mode: the tap's ptys. A device: taken and locked, and with
    // the relay, put behind the tap. Both lock the pty the driver gets.
    void open_line();
    // From here on the signal thread owns every ending signal; the driver
    // sets COM1 up.
    void set_up_port();
    void claim_state_file();
    void create_areas();
    // While this process has a single thread.
    void start_driver();
    // The host's outputs begin to write, now that threads may exist.
    void start_outputs();
    void start_simulator();
    void start_web_panel();
    void start_line_tap();
    void start_signal_thread();
    // The complete state file: a reader that finds it finds the host running.
    void publish_state();
    // Counts the cycles and prints the status line each second until an
    // end is asked for; then the last lines, and the way out.
    [[noreturn]] void watch();

  private:
    [[noreturn]] void fail(const std::string &message, int status = 1);
    // Leaves, after a moment for the queued lines to go out (wait: not
    // given when the output already refused them).
    [[noreturn]] void finish(int status, int raise_signal = 0, bool wait = true);
    void say(const std::string &line) { console_.say(line); }
    void sample_lb1();
    void print_status();
    // The summary; false when the output did not take the lines before it.
    bool say_summary();
    // With --duration: the exit status the line's counts call for.
    int line_verdict();
    bool replay_over() const {
        return options_.replay.script != nullptr && options_.replay.script->over();
    }
    static LastWords unsaid_summary(void *session);
    static void rotate_captures(void *session);

    const HostOptions options_;
    const bool simulate_;
    // The line monitor watches a device through the relay: for the trace,
    // for the web panel's frames, and to judge a --duration run.
    const bool relay_device_;
    HostConsole console_;
    DriverConsole driver_console_;
    modbus_sim::Scenario scenario_;
    DriverLibrary driver_;
    line::LineTap tap_;  // COM1 as the line monitor sees it
    bool tapped_ = false;
    DevicePort device_;
    DevicePort driver_pty_;    // the tap's pty the driver opens, locked as a device is
    std::string device_path_;  // what the driver opens as COM1
    serial_config config_{};
    serial_port port_{};
    std::string state_path_;
    StateClaim claim_;
    PanelMemory memory_;
    HostState state_;
    bool lb0_ = false;
    std::unique_ptr<modbus_sim::SimService> simulator_;
    std::unique_ptr<WebPanel> web_;
    uint64_t cycles_ = 0;  // LB1 toggles seen
    int last_lb1_ = -1;
    std::atomic<bool> last_lines_waited_{false};  // the way out gave them their moment
};

}  // namespace panel
