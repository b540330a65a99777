/*
 * Connects the web panel to the host by filling a set of callbacks and values, then starting the
 * panel on them. Requests from the page reach the simulator and the line tap through these
 * callbacks, which hold plain pointers, so both must outlive the panel. Frames go the other way: a
 * listener on the tap's monitor turns each into JSON and hands it to the panel. That listener is
 * added only once the panel has started.
 */
#include "host_web.h"

#include <ctype.h>
#include <math.h>
#include <time.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "cycle_rules.h"
#include "monotonic_clock.h"
#include "replay_json.h"
#include "sim_control.h"

namespace panel {
namespace {

using nlohmann::json;

// A fault plan as the page words it ("bad-crc every 5 for 10 requests",
// "delay 250", "silence") read by the simulator's own command language, so
// that its names, counts and limits are the ones panelctl sim and scenarios
// know.
bool parse_fault_plan(const std::string &text, modbus_sim::FaultPlan *plan, std::string *error) {
    std::istringstream words(text);
    std::string verb, next;
    words >> verb >> next;
    const bool delay_ms_given =
        verb == "delay" && !next.empty() && isdigit(static_cast<unsigned char>(next[0]));
    // Only text that is already a whole command goes through as it stands: "delay 250" and "fault
    // silence" do, while "bad-crc every 5" becomes "fault bad-crc every 5". "delay every 3" has no
    // number after its verb, so it is prefixed too.
    const std::string command = verb == "fault" || delay_ms_given ? text : "fault " + text;
    modbus_sim::Command parsed;
    if (!modbus_sim::parse_command(command, &parsed, error))
        return false;
    // Text that parses as some other command is refused here, before *plan is written; a failed
    // call leaves *plan as it was.
    if (parsed.kind != modbus_sim::Command::Kind::fault) {
        *error = "not a fault plan";
        return false;
    }
    *plan = parsed.plan;
    return true;
}

// The simulated slave's live control. What the page shows is what the
// simulator holds, whoever changed it last: the page, panelctl sim through
// the control socket, or a scenario.
SimulatorControl simulator_control(modbus_sim::SimService *service,
                                   const modbus_sim::Options &options) {
    modbus_sim::Simulator *sim = &service->simulator();
    // The pattern's name and the default delay are copied into the state callback, so it does not
    // depend on options staying alive.
    const std::string pattern = modbus_sim::pattern_name(options.pattern);
    const int default_delay_ms = options.delay_ms;
    SimulatorControl control;
    control.state = [service, sim, pattern, default_delay_ms] {
        json faults = modbus_sim::fault_names();
        json registers = json::array();
        const int count = sim->size(modbus_sim::Space::holding_register);
        for (int k = 0; k < count; ++k)
            registers.push_back(sim->get_register(k));
        modbus_sim::Command fault;
        fault.kind = modbus_sim::Command::Kind::fault;
        // The plan is read once, so that the fault's name, text and counts below all describe the
        // same plan even if it is changed meanwhile.
        fault.plan = sim->fault_plan();
        const modbus_sim::FaultPlan &plan = fault.plan;
        const bool delay = plan.fault == modbus_sim::Fault::delay;
        // Negative numbers in the plan mean "not given". A negative request count becomes null; a
        // negative delay shows the configured default, so with a default of 100 a delay plan
        // holding -1 reports 100. For other faults delay_ms is null.
        json state = {
            {"fault", modbus_sim::fault_name(plan.fault)},
            {"fault_text", modbus_sim::describe(fault)},
            {"every", plan.every},
            {"for_requests", plan.requests >= 0 ? json(plan.requests) : json(nullptr)},
            {"delay_ms",
             delay ? json(plan.delay_ms >= 0 ? plan.delay_ms : default_delay_ms) : json(nullptr)},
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
    // Parses exactly as set_fault does but drops the plan, so the simulator is unchanged.
    control.check_fault = [](const std::string &text, std::string *error) {
        modbus_sim::FaultPlan plan;
        return parse_fault_plan(text, &plan, error);
    };
    control.set_fault = [sim](const std::string &text, std::string *error) {
        modbus_sim::FaultPlan plan;
        if (!parse_fault_plan(text, &plan, error))
            return false;
        sim->set_fault_plan(plan);
        return true;
    };
    control.set_register = [sim](int address, uint16_t value, std::string *error) {
        // Valid addresses run from 0 to size - 1: with 10 registers, 9 is accepted and 10 refused.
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
    // A tap can be there without a monitor; the line's callbacks and timings then stay at their
    // defaults.
    if (tap != nullptr && tap->monitor() != nullptr) {
        sources.line_counts = [tap] { return line::to_json(tap->counts()); };
        sources.reset_counts = [tap] { tap->reset_counts(); };
        // The samples on the frames' clock, so that the page lines them up.
        const int64_t start_ns = tap->monitor()->start_ns();
        // Milliseconds since the monitor's start, with the fraction kept: 12500000 ns after it
        // gives 12.5.
        sources.clock_ms = [start_ns] {
            return static_cast<double>(plc::monotonic_ns() - start_ns) / 1e6;
        };
        // The driver's own waits on this line, to a tenth of a ms as the trace says them.
        const plc::LineSettings settings = tap->monitor()->line();
        // Dividing by 1e5 counts tenths of a millisecond, which are rounded and then scaled back:
        // 1234567 ns gives 12.3, then 12, then 1.2 ms.
        sources.reply_timeout_ms = std::round(plc::reply_waits(settings).first_ns / 1e5) / 10;
        sources.character_ms = plc::character_time_us(settings) / 1000;
        sources.capture = [tap](CaptureFormat format) {
            return tap->recent_capture(format == CaptureFormat::pcapng
                                           ? line::CaptureFormat::pcapng
                                           : line::CaptureFormat::json_lines);
        };
    }
    if (simulator != nullptr)
        sources.simulator = simulator_control(simulator, options.sim);
    sources.line = line;
    // sources is moved from here, so every callback has to be set before this line.
    auto panel = std::make_unique<WebPanel>(std::move(sources));
    if (!panel->start(options.http, error))
        return nullptr;
    if (tap != nullptr && tap->monitor() != nullptr) {
        WebPanel *web = panel.get();  // lives as long as the process
        // Added after start() has succeeded because it holds a bare pointer: on failure the panel
        // is destroyed on return, and a listener added earlier would be left pointing at it.
        tap->monitor()->add_listener(
            [web](const line::FrameEvent &event) { web->on_frame(line::to_json(event)); });
    }
    return panel;
}

}  // namespace panel
