// A simulator with what a running tool gives it: a control socket, a
// scenario and a status for the tool's status line. modbus-sim and
// panel-host's simulate mode both run one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "control_socket.h"
#include "modbus_sim.h"
#include "replay_script.h"
#include "scenario.h"

namespace modbus_sim {

struct ServiceOptions {
    Options sim;
    std::string control_path;  // empty: no control socket
    // The caller serves the socket (control_fd, serve_control) instead of a
    // thread of the service's own.
    bool control_on_caller = false;
    bool has_scenario = false;
    Scenario scenario;
    // A recorded slave played back instead of the registers and faults.
    std::shared_ptr<ReplayScript> replay;
    // Called on the serving thread once the replay is over.
    std::function<void()> replay_ended;
};

// A simulator beside a driver on a pty that the driver set up: it knows
// the master's line (the host's COM1 settings, the rate and stop bits read
// back from the pty), paces when asked, and keeps its own line when given
// one (else the host's).
// driver_fd: where the driver's settings are read back (-1: the served
// descriptor).
Options beside_driver(Options sim, const plc::LineSettings &host_line, bool pace,
                      const plc::LineSettings *own_line, int driver_fd = -1);

class SimService {
  public:
    using Log = std::function<void(const std::string &)>;
    // log takes the scenario's trace lines and the replay's.
    SimService(ServiceOptions options, Log log);
    ~SimService();  // stops
    SimService(const SimService &) = delete;
    SimService &operator=(const SimService &) = delete;

    // Serves on fd, opens the control socket, starts the scenario. False
    // with *error set; nothing is left running then.
    bool start(int fd, std::string *error);
    void stop();

    Simulator &simulator() { return simulator_; }
    const Simulator &simulator() const { return simulator_; }
    // The scenario's progress; empty without one.
    std::string scenario_status() const;
    const std::string &control_path() const { return options_.control_path; }
    // With control_on_caller: the socket to poll, -1 without one, and the
    // call that answers a client once it is readable.
    int control_fd() const { return control_.listen_fd(); }
    void serve_control() { control_.serve_one(); }
    // "requests=N answered=M dropped_busy=K", and the scenario's or the
    // replay's progress when there is one.
    std::string status() const;
    // The replay played, or null.
    const ReplayScript *replay() const { return options_.replay.get(); }

  private:
    ServiceOptions options_;
    Log log_;
    Simulator simulator_;
    ControlServer control_;
    std::unique_ptr<ScenarioRunner> scenario_;
};

}  // namespace modbus_sim
