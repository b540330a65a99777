#include "host_web.h"

#include <time.h>

#include <nlohmann/json.hpp>

#include "cycle_rules.h"
#include "monotonic_clock.h"
#include "replay_json.h"
#include "sim_control.h"

namespace panel {
namespace {

using nlohmann::json;

// The simulated slave's live control. What the page shows is what the
// simulator holds, whoever changed it last: the page, panelctl sim through
// the control socket, or a scenario.
SimulatorControl simulator_control(modbus_sim::SimService *service,
                                   const modbus_sim::Options &options) {
    modbus_sim::Simulator *sim = &service->simulator();
    const std::string pattern = modbus_sim::pattern_name(options.pattern);
    SimulatorControl control;
    control.state = [service, sim, pattern] {
        json faults = modbus_sim::fault_names();
        json registers = json::array();
        const int count = sim->size(modbus_sim::Space::holding_register);
        for (int k = 0; k < count; ++k)
            registers.push_back(sim->get_register(k));
        modbus_sim::Command fault;
        fault.kind = modbus_sim::Command::Kind::fault;
        fault.plan = sim->fault_plan();
        json state = {{"fault", modbus_sim::fault_name(fault.plan.fault)},
                      {"fault_text", modbus_sim::describe(fault)},
                      {"faults", faults},
                      {"pattern", pattern},
                      {"registers", registers},
                      {"requests", sim->requests_seen()},
                      {"answered", sim->replies_sent()}};
        const std::string scenario = service->scenario_status();
        if (!scenario.empty())
            state["scenario"] = scenario;
        if (service->replay() != nullptr)
            state["replay"] = modbus_sim::to_json(service->replay()->progress());
        return state;
    };
    control.set_fault = [sim](const std::string &name, std::string *error) {
        modbus_sim::Fault f;
        if (!modbus_sim::parse_fault(name, &f)) {
            *error = "bad fault '" + name + "' (" + modbus_sim::fault_list() + ")";
            return false;
        }
        sim->set_fault(f);
        return true;
    };
    control.set_register = [sim](int address, uint16_t value, std::string *error) {
        if (address < 0 || address >= sim->size(modbus_sim::Space::holding_register)) {
            *error = "register " + std::to_string(address) + " is not simulated";
            return false;
        }
        sim->set_register(address, value);
        return true;
    };
    return control;
}

}  // namespace

std::unique_ptr<WebPanel> start_host_web_panel(const HostOptions &options,
                                               const PanelMemory &memory,
                                               modbus_sim::SimService *simulator,
                                               std::function<uint64_t()> cycles, line::LineTap *tap,
                                               const std::string &line, std::string *error) {
    WebPanelSources sources;
    sources.memory = &memory;
    sources.cycles = std::move(cycles);
    if (tap != nullptr && tap->monitor() != nullptr) {
        sources.line_counts = [tap] { return line::to_json(tap->counts()); };
        // The samples on the frames' clock, so that the page lines them up.
        const int64_t start_ns = tap->monitor()->start_ns();
        sources.clock_ms = [start_ns] {
            return static_cast<double>(plc::monotonic_ns() - start_ns) / 1e6;
        };
    }
    if (simulator != nullptr)
        sources.simulator = simulator_control(simulator, options.sim);
    sources.line = line;
    auto panel = std::make_unique<WebPanel>(std::move(sources));
    if (!panel->start(options.http, error))
        return nullptr;
    if (tap != nullptr && tap->monitor() != nullptr) {
        WebPanel *web = panel.get();  // lives as long as the process
        tap->monitor()->add_listener(
            [web](const line::FrameEvent &event) { web->on_frame(line::to_json(event)); });
    }
    return panel;
}

}  // namespace panel
