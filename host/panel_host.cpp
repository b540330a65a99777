// panel-host: stands in for the operator-panel runtime. Loads the driver
// plug-in, hands it COM1's settings, the LB and LW areas and their semaphore,
// runs its slave loop in a process of its own and shows what it does.
#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cycle_rules.h"
#include "device_port.h"
#include "driver_library.h"
#include "host_life.h"
#include "host_options.h"
#include "host_web.h"
#include "line_tap.h"
#include "modbus_sim.h"
#include "monotonic_clock.h"
#include "panel_memory.h"
#include "replay_capture.h"
#include "replay_json.h"
#include "rs485.h"
#include "scenario.h"
#include "sim_service.h"
#include "state_file.h"
#include "uart_garble.h"

namespace {

// LB1 toggles at most once a cycle, and a cycle lasts its pause at least.
constexpr int kSampleMs = static_cast<int>(plc::kCyclePauseNs / plc::kNsPerMs / 4);
constexpr long kStatusMs = 1000;  // one status line a second
constexpr int kLockTimeoutMs = 2000;

void print_error(const std::string &message) {
    fprintf(stderr, "panel-host: %s\n", message.c_str());
}

// A line on standard output; when that is gone (EPIPE), the host ends as on a hang-up.
__attribute__((format(printf, 1, 2))) void say(const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rc = vprintf(format, args);
    va_end(args);
    if (rc < 0 && errno == EPIPE)
        panel::leave(0);
}

// With --json the status lines, the frames and the summary go to the
// original standard output, and everything else to standard error.
FILE *g_console = stdout;
bool g_json = false;
// COM1 as the line monitor sees it: in simulate mode always, on a device with --trace.
line::LineTap g_tap;
bool g_tapped = false;

// One JSON object a line on the console, ended as say() ends.
void say_json(const nlohmann::json &object) {
    if (fprintf(g_console, "%s\n", object.dump().c_str()) < 0 && errno == EPIPE)
        panel::leave(0);
}

// The summary for a way out that leaves before the main thread could say it.
panel::LastWords unsaid_summary() {
    panel::LastWords words;
    words.fd = fileno(g_console);
    words.text = g_tap.take_unsaid_summary();
    return words;
}

// The summary of the line's counts, once, before the host leaves.
void say_summary() {
    if (!g_tapped)
        return;
    g_tap.print_summary();
    if (ferror(g_console) && errno == EPIPE)
        panel::leave(0);
}

// The simulated slave, serving the far end of the line tap's relay.
struct Simulation {
    std::unique_ptr<modbus_sim::SimService> service;
};

// Runs the driver's slave loop in a child process. The child dies with the
// host (even a killed one) and leaves the ending signals to it, except a lost
// standard output (SIGPIPE), which ends the child and so, seen from the
// host, is a hang-up.
pid_t start_driver(const panel::DriverLibrary &driver, const panel::PanelMemory &memory,
                   serial_port *port, int state_fd, panel::DriverCycles *cycles) {
    const pid_t host = getpid();
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != host)
        _exit(1);
    close(state_fd);  // the host's lock stays the host's
    signal(SIGPIPE, SIG_DFL);
    sigset_t own;
    sigemptyset(&own);
    for (int sig : {SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        sigaddset(&own, sig);
    sigprocmask(SIG_UNBLOCK, &own, nullptr);
    if (cycles != nullptr)
        cycles->count_in_this_process();
    driver.slave_main(0, memory.bits(), memory.words(), memory.semid(), &port->fd);
    _exit(0);  // not reached: the slave loop never returns
}

struct Snapshot {
    int lb0, lb1, lw4_bit5;
    unsigned lw0, lw1, lw3;
};

bool take_snapshot(const panel::PanelMemory &memory, Snapshot *s) {
    if (memory.lock(kLockTimeoutMs) != 0)
        return false;
    s->lb0 = memory.lb(0);
    s->lb1 = memory.lb(1);
    s->lw0 = memory.lw(0);
    s->lw1 = memory.lw(1);
    s->lw3 = memory.lw(3);
    s->lw4_bit5 = (memory.lw(4) >> 5) & 1;
    memory.unlock();
    return true;
}

void print_status(const panel::PanelMemory &memory, unsigned long cycles,
                  const modbus_sim::SimService *simulator) {
    Snapshot s;
    if (!take_snapshot(memory, &s)) {
        if (g_json)
            say_json({{"type", "status"}, {"error", "semaphore unavailable"}});
        else
            say("status: semaphore unavailable (%s)\n", strerror(errno));
        return;
    }
    if (g_json) {
        nlohmann::json status = {{"type", "status"},    {"LB0", s.lb0},    {"LB1", s.lb1},
                                 {"LW0", s.lw0},        {"LW1", s.lw1},    {"LW3", s.lw3},
                                 {"LW4.5", s.lw4_bit5}, {"cycles", cycles}};
        if (simulator != nullptr) {
            status["sim_requests"] = simulator->simulator().requests_seen();
            status["sim_answered"] = simulator->simulator().replies_sent();
            if (!simulator->scenario_status().empty())
                status["sim_scenario"] = simulator->scenario_status();
            if (simulator->replay() != nullptr)
                status["sim_replay"] = modbus_sim::to_json(simulator->replay()->progress());
        }
        if (g_tapped)
            status["counts"] = line::to_json(g_tap.counts());
        say_json(status);
        return;
    }
    // The simulator's counts, and its scenario's progress when it has one.
    std::string sim_part;
    if (simulator != nullptr)
        sim_part = " " + simulator->status();
    const std::string line_part = g_tapped ? " | " + g_tap.counts_text() : "";
    say("status: LB0=%d LB1=%d LW0=%u LW1=%u LW3=%u LW4.5=%d cycles=%lu%s%s\n", s.lb0, s.lb1, s.lw0,
        s.lw1, s.lw3, s.lw4_bit5, cycles, sim_part.c_str(), line_part.c_str());
}

// Samples LB1 to count poll cycles and prints the status line each second,
// until the signal thread asks for the end; then prints the last lines and
// leaves. Between samples it answers the simulator's control socket.
[[noreturn]] void watch(const panel::PanelMemory &memory, modbus_sim::SimService *simulator) {
    long next_status = plc::monotonic_ms() + kStatusMs;
    unsigned long cycles = 0;
    int last_lb1 = -1;
    // A descriptor of -1 is passed over by poll.
    struct pollfd fds[2] = {{panel::wake_fd(), POLLIN, 0},
                            {simulator != nullptr ? simulator->control_fd() : -1, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, kSampleMs) > 0) {
            if (fds[0].revents != 0)
                break;
            if ((fds[1].revents & POLLIN) != 0)
                simulator->serve_control();
        }
        // A replay ends the run with the capture.
        if (simulator != nullptr && simulator->replay() != nullptr && simulator->replay()->over())
            break;
        if (memory.lock(kLockTimeoutMs) == 0) {
            int lb1 = memory.lb(1);
            memory.unlock();
            if (last_lb1 >= 0 && lb1 != last_lb1)
                ++cycles;
            last_lb1 = lb1;
        }
        if (plc::monotonic_ms() >= next_status) {
            print_status(memory, cycles, simulator);
            next_status += kStatusMs;
        }
    }
    print_status(memory, cycles, simulator);
    if (simulator != nullptr && simulator->replay() != nullptr && simulator->replay()->over()) {
        const bool diverged =
            simulator->replay()->progress().state == modbus_sim::ReplayProgress::State::stopped;
        say("panel-host: replay over, ending\n");
        say_summary();
        panel::leave(diverged ? 1 : 0);
    }
    panel::EndRequest end = panel::end_request();
    if (end.kind == panel::EndRequest::duration) {
        say("panel-host: duration over, ending\n");
        say_summary();
        panel::leave(0);
    }
    say("panel-host: %s, ending\n", strsignal(end.signal_number));
    say_summary();
    const int sig = end.signal_number;
    const bool ordinary = sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGPIPE;
    panel::leave(0, ordinary ? 0 : sig);
}

}  // namespace

int main(int argc, char **argv) {
    // Line buffered, the driver's console lines included, so a pipe sees them live.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A lost standard output shows as EPIPE, in the host as in the driver's process.
    signal(SIGPIPE, SIG_IGN);

    panel::HostOptions options = panel::parse_host_options(argc, argv);
    const bool simulate = options.device.empty();
    // The line monitor watches a device through the relay, for the trace and
    // for the web panel's frames.
    const bool relay_device =
        !simulate && (options.trace || !options.trace_file.empty() || options.http_on);
    const std::string driver_path =
        options.driver_path.empty() ? panel::default_driver_path() : options.driver_path;
    std::string error;
    modbus_sim::Scenario scenario;
    if (!options.sim_scenario.empty() &&
        !modbus_sim::load_scenario(options.sim_scenario, &scenario, &error)) {
        print_error("--sim-scenario: " + error);
        return 2;
    }
    modbus_sim::LoadedReplay replay;
    if (!options.sim_replay.empty()) {
        if (!modbus_sim::load_replay(options.sim_replay, options.sim_replay_options, options.line,
                                     &replay, &error)) {
            print_error("--sim-replay: " + error);
            return 2;
        }
        // COM1 as it was where the capture was made, unless told otherwise.
        if (!options.line_given)
            options.line = replay.script->line();
    }

    if (options.json) {
        // Standard output carries JSON alone: the host's other lines and the
        // driver's console go to standard error.
        int json_fd = dup(STDOUT_FILENO);
        FILE *json_out = json_fd >= 0 ? fdopen(json_fd, "w") : nullptr;
        if (json_out == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            print_error(std::string("--json: ") + strerror(errno));
            return 1;
        }
        setvbuf(json_out, nullptr, _IOLBF, 0);
        g_console = json_out;
        g_json = true;
    }
    // A trace file that cannot be written is refused before anything exists.
    line::TapOptions tap_options;
    tap_options.trace = options.trace;
    tap_options.trace_file = options.trace_file;
    tap_options.json = options.json;
    if (!g_tap.open_outputs(tap_options, g_console, &error)) {
        print_error(error);
        return 1;
    }

    static panel::DriverLibrary driver;
    if (!driver.load(driver_path, &error)) {
        print_error(error);
        return 1;
    }
    uint16_t info[2] = {0, 0};
    driver.driver_info(info);
    say("panel-host: driver %s: kind %u, version %u\n", driver_path.c_str(), info[0], info[1]);

    static Simulation simulation;
    panel::DevicePort device;
    std::string device_path = options.device;
    if (simulate) {
        if (!g_tap.open_simulated(options.line, options.sim_pace, &error)) {
            print_error(error);
            return 1;
        }
        g_tapped = true;
        device_path = g_tap.driver_path();
        say("panel-host: simulate mode: Modbus slave %d on %s, %s registers\n", options.sim.slave,
            device_path.c_str(), modbus_sim::pattern_name(options.sim.pattern));
    } else {
        // Before the driver touches the line: a second host must not change
        // the settings of the first.
        if (!panel::take_device(device_path, &device, &error)) {
            print_error(error);
            return 1;
        }
        if (relay_device) {
            // On the line: the device gets the settings, the driver a pty.
            if (device.fd < 0) {
                print_error(device_path + ": " + strerror(device.open_errno));
                return 1;
            }
            if (!g_tap.open_device(device.fd, device_path, options.line, &error)) {
                print_error(error);
                return 1;
            }
            g_tapped = true;
            panel::own_last_words(unsaid_summary);
            device_path = g_tap.driver_path();
            say("panel-host: relaying %s (%s) to COM1 on %s\n", options.device.c_str(),
                line::settings_name(options.line).c_str(), device_path.c_str());
        } else if (device.pseudo_terminal)
            fprintf(stderr,
                    "panel-host: warning: %s is a pseudo-terminal: rate, parity and data bits "
                    "are not enforced there\n",
                    device_path.c_str());
    }

    // From here on the signal thread owns every ending signal; threads and
    // the driver's process inherit the mask.
    panel::block_ending_signals();

    // The plug-in ends the process itself when the port cannot be set up, so
    // nothing that outlives the process exists yet; a note says why.
    static serial_config config;
    static serial_port port;
    config.device = device_path.c_str();
    config.baud = options.line.baud;
    config.parity = options.line.parity;
    config.data_bits = options.line.data_bits;
    config.stop_bits = options.line.stop_bits;
    port.fd = -1;
    say("panel-host: COM1 %s, %d bit/s, %s\n", device_path.c_str(), config.baud,
        tools::framing_text(options.line).c_str());
    if (!simulate && !relay_device)
        panel::arm_failure_note(device, options.line);
    driver.init(&config, &port);
    panel::disarm_failure_note();
    if (port.fd < 0) {
        print_error("the driver could not open " + device_path);
        return 1;
    }
    panel::make_exclusive(device);
    panel::own_device(device.fd);
    say("panel-host: port open (fd %d, 1.5 character times %u us)\n", port.fd, port.t15_us);
    if (g_tapped) {
        const std::string mismatch = g_tap.driver_rate_mismatch();
        if (!mismatch.empty())
            print_error(mismatch);
    }
    if (options.rs485.enabled) {
        // On the device itself, also when the driver's side is the relay's
        // pty. Polling goes on without it: the line may still work.
        const int rs485_fd = g_tapped && !simulate ? device.fd : port.fd;
        if (!modbus_sim::apply_rs485(rs485_fd, options.rs485, &error))
            print_error("COM1 " + device_path + ": " + error);
        else
            say("panel-host: COM1 RS-485 mode, RTS %s\n",
                options.rs485.rts_on_send ? "on send" : "after send");
    }

    std::string state_path = options.state_file;
    if (state_path.empty())
        state_path = panel::default_state_path(true, &error);
    panel::StateClaim claim;
    if (state_path.empty() || !panel::claim_state_file(state_path, &claim, &error)) {
        print_error(error);
        panel::leave(1);
    }
    panel::own_state_file(claim.fd, state_path.c_str());
    if (claim.took_over) {
        std::string removed = panel::remove_left_by(claim.previous);
        if (!removed.empty())
            say("panel-host: removed what ended host %d left: %s\n",
                static_cast<int>(claim.previous.pid), removed.c_str());
    }

    static panel::PanelMemory memory;
    if (!memory.create(&error)) {
        print_error(error);
        panel::leave(1);
    }
    panel::own_areas(memory.lb_shmid(), memory.lw_shmid(), memory.semid());
    panel::HostState state;
    state.pid = getpid();
    state.lb_shmid = memory.lb_shmid();
    state.lw_shmid = memory.lw_shmid();
    state.semid = memory.semid();
    const bool lb0 = options.lb0 < 0 ? simulate : options.lb0 == 1;
    memory.set_lb(0, lb0);  // nobody else knows the areas yet
    say("panel-host: LB area shm %d, LW area shm %d, semaphore set %d\n", state.lb_shmid,
        state.lw_shmid, state.semid);

    // The web panel shows the driver's cycles, polling on or off.
    static panel::DriverCycles cycles;
    if (options.http_on && !cycles.create(&error)) {
        print_error(error);
        panel::leave(1);
    }
    // The driver's process first, while this one has a single thread.
    pid_t driver_pid =
        start_driver(driver, memory, &port, claim.fd, options.http_on ? &cycles : nullptr);
    if (driver_pid < 0) {
        print_error(std::string("cannot start the driver's process: ") + strerror(errno));
        panel::leave(1);
    }
    panel::own_driver(driver_pid);
    // From here on the line has a story to tell, on every way out.
    if (g_tapped)
        panel::own_last_words(unsaid_summary);
    if (simulate) {
        // The slave knows the master's line as the driver set it; its own is
        // COM1's except where the --sim- options change it.
        const tools::LineSettings own =
            replay.script ? replay.script->line() : panel::sim_line(options);
        modbus_sim::ServiceOptions service;
        service.sim = modbus_sim::beside_driver(options.sim, options.line, options.sim_pace, &own,
                                                g_tap.driver_fd());
        service.control_path = modbus_sim::host_control_path(state_path);
        // Served from the status loop: a thread more would outlive the host's
        // way out by a moment, holding the areas with it.
        service.control_on_caller = true;
        service.has_scenario = !options.sim_scenario.empty();
        service.scenario = scenario;
        service.replay = replay.script;
        if (replay.script) {
            say("panel-host: replay: %s\n",
                modbus_sim::replay_description(options.sim_replay, replay).c_str());
            if (!modbus_sim::same_framing(options.line, own))
                say("panel-host: replay: COM1 is %d %s, the capture's line %d %s: the recorded "
                    "slave hears the driver garbled\n",
                    static_cast<int>(options.line.baud), tools::framing_text(options.line).c_str(),
                    static_cast<int>(own.baud), tools::framing_text(own).c_str());
        }
        simulation.service = std::make_unique<modbus_sim::SimService>(
            service, [](const std::string &text) { say("panel-host: %s\n", text.c_str()); });
        // The trace shows what the slave made of bytes sent at another
        // framing: the garbage a wrong setting makes on a wire.
        if (options.trace || !options.trace_file.empty())
            simulation.service->simulator().set_log([](const std::string &text) {
                if (text.rfind("garbled ", 0) == 0)
                    g_tap.note("sim", text);
            });
        if (!simulation.service->start(g_tap.simulator_fd(), &error)) {
            print_error(error);
            panel::leave(1);
        }
        panel::own_control_socket(service.control_path.c_str());
        say("panel-host: simulated slave %s, line %d bit/s %s; control socket %s\n",
            options.sim_pace ? "paced" : "unpaced", own.baud, tools::framing_text(own).c_str(),
            service.control_path.c_str());
    }
    static std::unique_ptr<panel::WebPanel> web;  // ends with the process, as the driver's
    if (options.http_on) {
        const std::string line = (simulate ? "simulate mode, " + device_path : options.device) +
                                 ", " + std::to_string(config.baud) + " " +
                                 tools::framing_text(options.line);
        web = panel::start_host_web_panel(options, memory, simulation.service.get(), cycles,
                                          g_tapped ? &g_tap : nullptr, line, &error);
        if (!web) {
            print_error(error);
            panel::leave(1);
        }
        say("panel-host: web panel on %s\n", web->url().c_str());
        if (!panel::is_loopback_address(options.http.host))
            fprintf(stderr,
                    "panel-host: warning: the web panel is open to other machines and asks for "
                    "no password: whoever reaches %s can change LB and LW\n",
                    web->url().c_str());
    }
    if (g_tapped) {
        const std::string far_side = simulate ? std::string("the simulator") : options.device;
        auto failed = [far_side](const std::string &why) {
            print_error("COM1 relay to " + far_side + ": " + why);
            say_summary();
            panel::leave(1);
        };
        if (!g_tap.start(failed, &error)) {
            print_error(error);
            panel::leave(1);
        }
    }
    if (!panel::start_signal_thread(options.duration_s)) {
        print_error(std::string("cannot start the signal thread: ") + strerror(errno));
        panel::leave(1);
    }
    // Complete only now: a reader that finds the identifiers finds the host running.
    if (!panel::write_state_file(claim.fd, state, &error)) {
        print_error(error);
        panel::leave(1);
    }
    say("panel-host: state file %s\n", state_path.c_str());
    say("panel-host: polling %s (LB0=%d); %s\n", lb0 ? "on" : "off", lb0 ? 1 : 0,
        !options.sim_replay.empty() ? "the capture's end or Ctrl-C ends"
        : options.duration_s > 0    ? "running for --duration"
                                    : "Ctrl-C ends");
    watch(memory, simulation.service.get());
}
