/*
 * Runs one simulator together with its optional replay, control socket and scenario. Starting goes
 * from the simulator outwards, and stopping goes the other way, because the socket's commands and
 * the scenario both act on the simulator.
 */
#include "sim_service.h"

#include <errno.h>
#include <string.h>

#include "sim_control.h"

namespace modbus_sim {

Options beside_driver(Options sim, const plc::LineSettings &host_line, bool pace,
                      const plc::LineSettings *own_line, int driver_fd) {
    sim.pace = pace;
    sim.line = own_line != nullptr ? *own_line : host_line;
    sim.master_known = true;
    sim.master_line = host_line;
    sim.master_rate_from_descriptor = true;
    sim.master_fd = driver_fd;
    return sim;
}

// The parameter is moved from first, so the simulator is built from options_.sim; this relies on
// options_ being declared before simulator_.
SimService::SimService(ServiceOptions options, Log log)
    : options_(std::move(options)), log_(std::move(log)), simulator_(options_.sim) {}

SimService::~SimService() { stop(); }

bool SimService::start(int fd, std::string *error) {
    // The replay is handed over before serving begins, so no request is taken without it.
    if (options_.replay)
        simulator_.replay(options_.replay, log_, options_.replay_ended);
    if (simulator_.start(fd) != 0) {
        *error = std::string("simulator: ") + strerror(errno);
        return false;
    }
    if (!options_.control_path.empty() &&
        !control_.start(
            options_.control_path,
            [this](const std::string &command) { return run_command(simulator_, command); }, error,
            !options_.control_on_caller)) {
        // The simulator is already serving here and must be stopped for a failed start to leave
        // nothing running.
        simulator_.stop();
        return false;
    }
    if (options_.has_scenario) {
        scenario_ = std::make_unique<ScenarioRunner>(simulator_, options_.scenario, log_);
        scenario_->start();
    }
    return true;
}

// Whatever drives the simulator is stopped before the simulator itself.
void SimService::stop() {
    if (scenario_)
        scenario_->stop();
    control_.stop();
    simulator_.stop();
}

std::string SimService::scenario_status() const {
    return scenario_ ? scenario_->status() : std::string();
}

std::string SimService::status() const {
    std::string text = "requests=" + std::to_string(simulator_.requests_seen()) +
                       " answered=" + std::to_string(simulator_.replies_sent()) +
                       " dropped_busy=" + std::to_string(simulator_.dropped_busy());
    if (scenario_)
        text += " scenario: " + scenario_->status();
    if (options_.replay)
        text += " replay: " + progress_text(options_.replay->progress());
    return text;
}

}  // namespace modbus_sim
