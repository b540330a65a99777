#include "host_session.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "cycle_rules.h"
#include "driver_process.h"
#include "host_life.h"
#include "host_status.h"
#include "host_web.h"
#include "port_setup.h"
#include "replay_capture.h"
#include "rs485.h"
#include "uart_garble.h"

namespace panel {
namespace {

using Clock = std::chrono::steady_clock;

// LB1 toggles at most once a cycle, and a cycle lasts its pause at least.
constexpr auto kSamplePeriod = std::chrono::nanoseconds(plc::kCyclePauseNs / 4);
constexpr auto kStatusPeriod = std::chrono::seconds(1);
constexpr int kLockTimeoutMs = 2000;
// What the last lines get to go out on the way out, and the start-up lines
// before the state file is complete; the signal thread's grace (host_life)
// bounds the way out all the same.
constexpr int kLastLinesMs = 300;
constexpr int kIdlePollMs = 2;

std::string format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

}  // namespace

HostSession::HostSession(HostOptions options)
    : options_(std::move(options)),
      simulate_(options_.device.empty()),
      relay_device_(!simulate_ && (options_.trace || !options_.trace_file.empty() ||
                                   !options_.capture.pcap_path.empty() || options_.http_on ||
                                   options_.duration_s > 0)),
      driver_console_(console_, options_.driver_console) {}

void HostSession::fail(const std::string &message, int status) {
    console_.error(message);
    finish(status);
}

void HostSession::finish(int status, int raise_signal, bool wait) {
    if (wait)
        console_.drain(kLastLinesMs);
    last_lines_waited_ = true;
    leave(status, raise_signal);
}

void HostSession::open_outputs() {
    std::string error;
    if (!console_.open(options_.json, &error)) {
        fprintf(stderr, "panel-host: %s\n", error.c_str());
        exit(1);
    }
    line::TapOptions tap_options;
    tap_options.trace = options_.trace;
    tap_options.json = options_.json;
    tap_options.capture = options_.capture;
    tap_options.capture.trace_path = options_.trace_file;
    if (!tap_.open_outputs(tap_options, options_.line, console_.console_writer(), &error)) {
        // Nothing exists yet that the way out must remove, and no thread
        // that a busy machine could keep from saying why in time: at once.
        fprintf(stderr, "panel-host: %s\n", error.c_str());
        exit(1);
    }
}

void HostSession::load_scenario() {
    std::string error;
    if (!options_.sim_scenario.empty() &&
        !modbus_sim::load_scenario(options_.sim_scenario, &scenario_, &error))
        fail("--sim-scenario: " + error, 2);
}

void HostSession::load_driver() {
    std::string error;
    const bool loaded = options_.driver_path.empty() ? driver_.load_installed(&error)
                                                     : driver_.load(options_.driver_path, &error);
    if (!loaded)
        fail(error);
    uint16_t info[2] = {0, 0};
    driver_.driver_info(info);
    say(format("panel-host: driver %s: kind %u, version %u", driver_.path().c_str(), info[0],
               info[1]));
}

void HostSession::open_line() {
    std::string error;
    if (simulate_) {
        if (!tap_.open_simulated(options_.line, options_.sim_pace, &error))
            fail(error);
        tapped_ = true;
    } else {
        // Before the driver touches the line: a second host must not change
        // the settings of the first, and a device that cannot serve is
        // explained before the driver's own lines.
        if (!take_device(options_.device, options_.line, &device_, &error))
            fail(error);
        if (relay_device_) {
            // On the line: the device gets the settings, the driver a pty.
            std::string warning;
            if (!tap_.open_device(device_.fd, options_.device, options_.line, &warning, &error))
                fail(error);
            if (!warning.empty())
                console_.error(warning);
            tapped_ = true;
        } else if (device_.pseudo_terminal) {
            console_.error("warning: " + options_.device +
                           " is a pseudo-terminal: rate, parity and data bits are not enforced "
                           "there");
        }
    }
    device_path_ = tapped_ ? tap_.driver_path() : options_.device;
    // The tap's pty is COM1 as much as a device is: a second host on it
    // would share the line.
    if (tapped_ && !take_device(device_path_, options_.line, &driver_pty_, &error))
        fail(error);
    if (simulate_)
        say(format("panel-host: simulate mode: Modbus slave %d on %s, %s registers",
                   options_.sim.slave, device_path_.c_str(),
                   modbus_sim::pattern_name(options_.sim.pattern)));
    else if (tapped_)
        say(format("panel-host: relaying %s (%s) to COM1 on %s", options_.device.c_str(),
                   line::settings_name(options_.line).c_str(), device_path_.c_str()));
    if (tapped_ && !tap_.timing_note().empty())
        say("panel-host: " + tap_.timing_note());
}

void HostSession::set_up_port() {
    // Threads and the driver's process inherit the mask.
    block_ending_signals();
    config_.device = device_path_.c_str();
    config_.baud = options_.line.baud;
    config_.parity = options_.line.parity;
    config_.data_bits = options_.line.data_bits;
    config_.stop_bits = options_.line.stop_bits;
    port_.fd = -1;
    say(format("panel-host: COM1 %s, %d bit/s, %s", device_path_.c_str(), config_.baud,
               tools::framing_text(options_.line).c_str()));
    // The plug-in ends the process itself when the port cannot be set up,
    // so nothing that outlives the process exists yet.
    const std::string cause = setup_failure_cause(tapped_ ? driver_pty_ : device_, options_.line);
    panel::set_up_port(driver_, config_, &port_, cause, console_, driver_console_);
    if (port_.fd < 0)
        fail(cause);
    make_exclusive(device_);
    own_device(device_.fd);
    say(format("panel-host: port open (fd %d, t15_us %u)", port_.fd, port_.t15_us));
    if (tapped_) {
        const std::string mismatch = tap_.driver_rate_mismatch();
        if (!mismatch.empty())
            console_.error(mismatch);
    }
    if (options_.rs485.enabled) {
        // On the device itself, also when the driver's side is the relay's
        // pty. Polling goes on without it: the line may still work.
        const int rs485_fd = tapped_ && !simulate_ ? device_.fd : port_.fd;
        std::string error;
        if (!modbus_sim::apply_rs485(rs485_fd, options_.rs485, &error))
            console_.error("COM1 " + device_path_ + ": " + error);
        else
            say(std::string("panel-host: COM1 RS-485 mode, RTS ") +
                (options_.rs485.rts_on_send ? "on send" : "after send"));
    }
}

void HostSession::claim_state_file() {
    std::string error;
    state_path_ = options_.state_file;
    if (state_path_.empty())
        state_path_ = default_state_path(true, &error);
    if (state_path_.empty() || !panel::claim_state_file(state_path_, &claim_, &error))
        fail(error);
    own_state_file(claim_.fd, state_path_.c_str());
    if (!claim_.took_over)
        return;
    const HostState &previous = claim_.previous;
    if (host_still_runs(previous) && previous.pid != getpid()) {
        // A copy of a live host's file: that host's areas are its own.
        say(format("panel-host: host %d that %s named still runs; its areas are left alone",
                   static_cast<int>(previous.pid), state_path_.c_str()));
        return;
    }
    const std::string removed = remove_left_by(previous);
    if (!removed.empty())
        say(format("panel-host: removed what ended host %d left: %s",
                   static_cast<int>(previous.pid), removed.c_str()));
}

void HostSession::create_areas() {
    std::string error;
    if (!memory_.create(&error))
        fail(error);
    own_areas(memory_.lb_shmid(), memory_.lw_shmid(), memory_.semid(), memory_.bits(),
              kLbWords * sizeof(uint32_t), memory_.words(), kLwWords * sizeof(uint16_t));
    state_.pid = getpid();
    state_.start_time = process_start_time(state_.pid);
    state_.lb_shmid = memory_.lb_shmid();
    state_.lw_shmid = memory_.lw_shmid();
    state_.semid = memory_.semid();
    lb0_ = options_.lb0 < 0 ? simulate_ : options_.lb0 == 1;
    memory_.set_lb(0, lb0_);  // nobody else knows the areas yet
    say(format("panel-host: LB area shm %d, LW area shm %d, semaphore set %d", state_.lb_shmid,
               state_.lw_shmid, state_.semid));
}

void HostSession::start_driver() {
    std::string error;
    if (!driver_console_.open(&error))
        fail(error);
    const pid_t pid =
        start_driver_process(driver_, memory_, &port_, claim_.fd, driver_console_, &error);
    if (pid < 0)
        fail(error);
    own_driver(pid);
    // From here on the line has a story to tell, on every way out.
    if (tapped_)
        own_last_words(unsaid_summary, this);
}

void HostSession::start_outputs() {
    // A lost standard output ends the host as a hang-up does: the signal
    // thread takes it like any ending signal.
    console_.on_lost_output([] { kill(getpid(), SIGPIPE); });
    std::string error;
    if (!console_.start(&error))
        fail(error);
}

void HostSession::start_simulator() {
    if (!simulate_)
        return;
    // The slave knows the master's line as the driver set it; its own is
    // COM1's except where the --sim- options change it, or a replayed
    // capture's.
    const modbus_sim::ReplayScript *replay = options_.replay.script.get();
    const tools::LineSettings own = replay != nullptr ? replay->line() : sim_line(options_);
    modbus_sim::ServiceOptions service;
    service.sim = modbus_sim::beside_driver(options_.sim, options_.line, options_.sim_pace, &own,
                                            tap_.driver_fd());
    service.control_path = modbus_sim::host_control_path(state_path_);
    // On a thread of the service's own: a client that keeps talking holds
    // only the control channel, never the status loop. The way out waits
    // for no thread; this one ends with the process, as the web panel's do.
    service.control_on_caller = false;
    service.has_scenario = !options_.sim_scenario.empty();
    service.scenario = scenario_;
    service.replay = options_.replay.script;
    simulator_ = std::make_unique<modbus_sim::SimService>(
        service, [this](const std::string &text) { say("panel-host: " + text); });
    // The trace shows what the slave made of bytes sent at another framing:
    // the garbage a wrong setting makes on a wire.
    if (options_.trace || !options_.trace_file.empty())
        simulator_->simulator().set_log([this](const std::string &text) {
            if (text.rfind("garbled ", 0) == 0)
                tap_.note("sim", text);
        });
    std::string error;
    if (!simulator_->start(tap_.simulator_fd(), &error))
        fail(error);
    own_control_socket(service.control_path.c_str());
    if (replay != nullptr) {
        say("panel-host: replay: " +
            modbus_sim::replay_description(options_.sim_replay, options_.replay));
        if (!modbus_sim::same_framing(options_.line, own))
            say(
                format("panel-host: replay: COM1 is %d %s, the capture's line %d %s: the recorded "
                       "slave hears the driver garbled",
                       options_.line.baud, tools::framing_text(options_.line).c_str(), own.baud,
                       tools::framing_text(own).c_str()));
    }
    say(format("panel-host: simulated slave %s, line %d bit/s %s; control socket %s",
               options_.sim_pace ? "paced" : "unpaced", own.baud, tools::framing_text(own).c_str(),
               service.control_path.c_str()));
}

void HostSession::start_web_panel() {
    if (!options_.http_on)
        return;
    const std::string line = (simulate_ ? "simulate mode, " + device_path_ : options_.device) +
                             ", " + std::to_string(config_.baud) + " " +
                             tools::framing_text(options_.line);
    std::string error;
    web_ = start_host_web_panel(
        options_, memory_, simulator_.get(), [this] { return driver_console_.banners(); },
        tapped_ ? &tap_ : nullptr, line, &error);
    if (!web_)
        fail(error);
    say("panel-host: web panel on " + web_->url());
    if (!is_loopback_address(options_.http.host))
        console_.error(
            "warning: the web panel is open to other machines over plain HTTP: whoever sees "
            "its token on the network can change LB and LW");
}

void HostSession::start_line_tap() {
    if (!tapped_)
        return;
    const std::string far_side = simulate_ ? std::string("the simulator") : options_.device;
    auto failed = [this, far_side](const std::string &why) {
        console_.error("COM1 relay to " + far_side + ": " + why);
        finish(1, 0, say_summary());
    };
    std::string error;
    if (!tap_.start(failed, &error))
        fail(error);
}

void HostSession::start_signal_thread() {
    if (tapped_)
        own_rotation(rotate_captures, this);
    if (!panel::start_signal_thread(options_.duration_s))
        fail(std::string("cannot start the signal thread: ") + strerror(errno));
}

void HostSession::publish_state() {
    say("panel-host: state file " + state_path_);
    say(format("panel-host: polling %s (LB0=%d); %s", lb0_ ? "on" : "off", lb0_ ? 1 : 0,
               !options_.sim_replay.empty() ? "the capture's end or Ctrl-C ends"
               : options_.duration_s > 0    ? "running for --duration"
                                            : "Ctrl-C ends"));
    // A reader that finds the file complete finds the start-up lines out
    // too, as far as the output takes them in a moment.
    console_.drain(kLastLinesMs);
    if (web_)
        state_.web_url = web_->url();  // for panelctl url
    std::string error;
    if (!write_state_file(claim_.fd, state_, &error))
        fail(error);
}

void HostSession::sample_lb1() {
    if (memory_.lock(kLockTimeoutMs) != 0)
        return;
    const int lb1 = memory_.lb(1);
    memory_.unlock();
    if (last_lb1_ >= 0 && lb1 != last_lb1_)
        ++cycles_;
    last_lb1_ = lb1;
}

void HostSession::print_status() {
    StatusSources sources;
    sources.memory = &memory_;
    sources.simulator = simulator_.get();
    sources.tap = tapped_ ? &tap_ : nullptr;
    sources.json = options_.json;
    console_.status(status_line(sources, cycles_, console_.dropped(), kLockTimeoutMs));
}

bool HostSession::say_summary() {
    // The lines before it first, where the summary shares their output. An
    // output that does not take them leaves the summary to the way out,
    // which writes it only as far as the output takes it.
    const bool taken = console_.drain(kLastLinesMs);
    if (tapped_ && taken)
        tap_.print_summary();
    const uint64_t dropped = console_.dropped();
    if (dropped > 0 && !options_.json)
        console_.status("--- console: " + std::to_string(dropped) +
                        " lines dropped (the output did not take them)");
    return taken;
}

int HostSession::line_verdict() {
    if (!tapped_)
        return 0;
    const line::LineCounts counts = tap_.counts();
    if (counts.requests == 0)
        return 0;  // polling was off: nothing was asked of the line
    const double loss = counts.loss_pct();
    const bool limited = options_.fail_on_loss_pct >= 0;
    if (limited ? loss <= options_.fail_on_loss_pct : counts.valid > 0)
        return 0;
    std::string why = format("the line failed: %llu valid replies to %llu requests, %.1f %% loss",
                             static_cast<unsigned long long>(counts.valid),
                             static_cast<unsigned long long>(counts.requests), loss);
    if (limited)
        why += format(", more than --fail-on-loss %g %%", options_.fail_on_loss_pct);
    console_.error(why);
    return kLineFailedStatus;
}

LastWords HostSession::unsaid_summary(void *session) {
    HostSession &self = *static_cast<HostSession *>(session);
    // After the lines queued before it, as far as the output takes them
    // within a moment, unless the host's own way out gave them that moment;
    // polled, since the way out takes no lock of theirs.
    for (int waited = 0; !self.last_lines_waited_ && self.console_.started() &&
                         !self.console_.idle() && waited < kLastLinesMs;
         waited += kIdlePollMs) {
        const struct timespec pause = {0, kIdlePollMs * 1000000L};
        nanosleep(&pause, nullptr);
    }
    LastWords words;
    words.fd = self.console_.console_fd();
    words.text = self.tap_.take_unsaid_summary();
    return words;
}

void HostSession::rotate_captures(void *session) {
    static_cast<HostSession *>(session)->tap_.rotate_captures();
}

void HostSession::watch() {
    auto next_sample = Clock::now();
    auto next_status = Clock::now() + kStatusPeriod;
    for (;;) {
        const auto due = std::min(next_sample, next_status);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
        // A descriptor of -1 (the driver's console once it closed) is passed over.
        struct pollfd fds[2] = {{wake_fd(), POLLIN, 0}, {driver_console_.fd(), POLLIN, 0}};
        const int ready = poll(fds, 2, wait.count() > 0 ? static_cast<int>(wait.count()) : 0);
        if (ready > 0 && fds[0].revents != 0)
            break;
        // A replay ends the run with the capture.
        if (replay_over())
            break;
        // The driver prints LW3 right after it toggles LB1: a sample on each
        // of its lines sees every toggle, however late the timer comes.
        const bool lines = ready > 0 && fds[1].revents != 0 && driver_console_.pump() > 0;
        const auto now = Clock::now();
        if (lines || now >= next_sample) {
            sample_lb1();
            next_sample = now + kSamplePeriod;
        }
        if (now >= next_status) {
            print_status();
            next_status += kStatusPeriod;
            if (next_status <= now)
                next_status = now + kStatusPeriod;  // behind by more than a line: no burst
        }
    }
    driver_console_.pump();
    print_status();
    if (replay_over()) {
        say("panel-host: replay over, ending");
        const bool taken = say_summary();
        const bool diverged =
            options_.replay.script->progress().state == modbus_sim::ReplayProgress::State::stopped;
        finish(diverged ? 1 : 0, 0, taken);
    }
    const EndRequest end = end_request();
    if (end.kind == EndRequest::duration) {
        say("panel-host: duration over, ending");
        const bool taken = say_summary();
        finish(line_verdict(), 0, taken);
    }
    say(format("panel-host: %s, ending", strsignal(end.signal_number)));
    const bool taken = say_summary();
    const int sig = end.signal_number;
    const bool ordinary = sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGPIPE;
    finish(0, ordinary ? 0 : sig, taken);
}

}  // namespace panel
