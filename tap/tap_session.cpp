#include "tap_session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "device_follow.h"
#include "errno_text.h"
#include "line_relay.h"
#include "line_tap.h"
#include "monotonic_clock.h"
#include "queued_writer.h"
#include "tap_link.h"
#include "tap_record.h"

namespace tap {
namespace {

constexpr char kTool[] = "line-tap";
// How long the last lines may take to go out while their outputs have
// room: a slow or busy machine's writer threads get that long to run, and
// an output that takes nothing costs nothing.
constexpr int kLastLinesMs = 2000;
constexpr int kRoomCheckMs = 20;
// How often the counts are shown on a terminal when the frames are not.
constexpr int64_t kStatusEveryMs = 1000;

// What the signal handlers touch: the pipe that wakes the session, the
// signal that ends it, a rotation asked for, and what a crash puts back.
int g_wake_pipe[2] = {-1, -1};
volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_rotate = 0;
PreparedPutBack g_put_back;
volatile sig_atomic_t g_put_back_ready = 0;

void wake_session() {
    const char byte = 1;
    ssize_t ignored = write(g_wake_pipe[1], &byte, 1);
    (void)ignored;
}

void on_stop_signal(int sig) {
    g_stop_signal = sig;
    wake_session();
}

void on_rotate_signal(int) {
    g_rotate = 1;
    wake_session();
}

// A crash still removes the link, moves the node back and puts the
// device's settings back before the process ends with its signal.
void on_fatal_signal(int sig) {
    if (g_put_back_ready)
        put_back_in_signal_handler(g_put_back);
    signal(sig, SIG_DFL);
    raise(sig);
}

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void install_handlers() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = on_stop_signal;
    for (int sig : kStopSignals)
        sigaction(sig, &action, nullptr);
    action.sa_handler = on_rotate_signal;
    sigaction(SIGUSR1, &action, nullptr);
    action.sa_handler = SIG_IGN;  // an output that went away fails its writes instead
    sigaction(SIGPIPE, &action, nullptr);
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT})
        sigaction(sig, &action, nullptr);
}

// The session's signals go to its own thread alone: the threads started
// while they are blocked inherit the mask.
void block_session_signals(bool block) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals)
        sigaddset(&set, sig);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

const char *signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
    }
    return "a signal";
}

bool open_wake_pipe() {
    if (pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    return true;
}

// Waits for output's queue to go out while its descriptor takes bytes.
void drain_while_taken(tools::QueuedWriter *output, int64_t deadline_ms) {
    while (!output->idle() && plc::monotonic_ms() < deadline_ms) {
        struct pollfd room = {output->fd(), POLLOUT, 0};
        if (poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0)
            return;
        output->drain(kRoomCheckMs);
    }
}

void drain_wake_pipe() {
    char bytes[64];
    while (read(g_wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

class Session {
  public:
    explicit Session(const TapOptions &options) : options_(options) {}
    ~Session() { leave(); }
    int run();

  private:
    bool start(std::string *error);
    int wait_for_end();
    void leave();
    void say(const std::string &line);
    void note_put_back();
    void show_status(bool last);

    const TapOptions options_;
    std::unique_ptr<tools::QueuedWriter> out_;
    std::unique_ptr<tools::QueuedWriter> err_;
    bool writers_started_ = false;
    std::unique_ptr<line::LineTap> tap_ = std::make_unique<line::LineTap>();
    DeviceLine device_;
    RecordClaim claim_;
    TapRecord record_;
    std::unique_ptr<TapLink> link_;
    std::mutex failure_mutex_;
    std::string failure_;
    bool left_ = false;
    // The counts on standard error, rewritten in place: only on a terminal
    // that no trace shares.
    bool status_line_ = false;
};

// Messages go to standard error, through its queue once the threads run.
void Session::say(const std::string &line) {
    const std::string text = std::string(kTool) + ": " + line + "\n";
    if (writers_started_)
        err_->write(text);
    else
        fputs(text.c_str(), stderr);
}

void Session::note_put_back() {
    prepare_put_back(record_, device_.fd(), &g_put_back);
    g_put_back_ready = 1;
}

bool Session::start(std::string *error) {
    out_ = std::make_unique<tools::QueuedWriter>(STDOUT_FILENO);
    err_ = std::make_unique<tools::QueuedWriter>(STDERR_FILENO);
    line::TapOptions tap_options;
    tap_options.trace = options_.trace;
    tap_options.json = options_.json;
    tap_options.capture = options_.capture;
    tap_options.program = kTool;
    // First: a capture file that cannot be written is refused before
    // anything else is touched.
    if (!tap_->open_outputs(tap_options, options_.line, out_.get(), error))
        return false;

    const std::string device = absolute_path(options_.device);
    const std::string dir = record_directory(error);
    if (dir.empty())
        return false;
    // What a tap on this device that was killed left is put back first.
    TapRecord left;
    if (!claim_.claim(dir, device, &left, error))
        return false;
    if (!left.device.empty()) {
        const std::string done = put_back(left);
        if (!done.empty())
            say("a tap on " + device + " that ended left things behind: " + done);
    }
    const std::string link = options_.move_aside ? device : absolute_path(options_.link);
    if (!options_.move_aside) {
        std::string done;
        if (!clear_link_path(dir, link, &done, error))
            return false;
        if (!done.empty())
            say("the tap that made " + link + " has ended: " + done);
    }

    if (!device_.open(device, error))
        return false;
    record_.device = device;
    record_.settings = device_.original();
    record_.has_settings = true;
    if (!claim_.write(record_, error))
        return false;
    note_put_back();
    std::string warning;
    if (!tap_->open_device(device_.fd(), device, options_.line, &warning, error))
        return false;
    if (!warning.empty())
        say(warning);

    link_ = std::make_unique<TapLink>(&claim_, &record_);
    if (options_.move_aside && !link_->move_aside(error))
        return false;
    note_put_back();
    if (!link_->make(link, tap_->driver_path(), error))
        return false;
    note_put_back();

    device_.follow(tap_->driver_fd(), options_.line.baud,
                   options_.baud_given ? options_.line.baud : 0,
                   [this](const std::string &line) { say(line); });
    block_session_signals(true);
    if (!out_->start(error) || !err_->start(error))
        return false;
    writers_started_ = true;
    auto failure = [this](const std::string &why) {
        {
            std::lock_guard<std::mutex> lock(failure_mutex_);
            failure_ = why.empty() ? "the line failed" : why;
        }
        wake_session();
    };
    auto wake = [this] {
        const int32_t rate = device_.follow_driver();
        if (rate > 0)
            tap_->monitor()->retime(rate);
    };
    if (!tap_->start(failure, error, wake))
        return false;
    say("relaying " + device + " (" + line::settings_name(options_.line) + ") to COM1 on " + link +
        " (" + tap_->driver_path() + ")" +
        (options_.move_aside ? "; the device node is at " + record_.aside : ""));
    if (!tap_->timing_note().empty())
        say(tap_->timing_note());
    return true;
}

// The counts as they stand, over the last ones; last: the line is closed,
// so that the summary starts on one of its own.
void Session::show_status(bool last) {
    if (!status_line_)
        return;
    if (!last) {
        err_->write("\r" + std::string(kTool) + ": " + tap_->counts_text() + "\033[K");
        return;
    }
    // Closed before the summary, which comes through the other output.
    err_->write("\n");
    drain_while_taken(err_.get(), plc::monotonic_ms() + kLastLinesMs);
}

int Session::wait_for_end() {
    block_session_signals(false);
    const int64_t end_ms =
        options_.duration_s > 0
            ? plc::monotonic_ms() + static_cast<int64_t>(options_.duration_s * 1000)
            : -1;
    status_line_ = !options_.trace && !options_.json && isatty(STDERR_FILENO) == 1;
    int64_t status_due_ms = plc::monotonic_ms();
    for (;;) {
        if (status_line_ && plc::monotonic_ms() >= status_due_ms) {
            show_status(false);
            status_due_ms = plc::monotonic_ms() + kStatusEveryMs;
        }
        if (g_stop_signal != 0) {
            show_status(true);
            say(std::string("stopped by ") + signal_name(g_stop_signal));
            return 0;
        }
        if (g_rotate != 0) {
            g_rotate = 0;
            tap_->rotate_captures();
        }
        {
            std::lock_guard<std::mutex> lock(failure_mutex_);
            if (!failure_.empty()) {
                show_status(true);
                say(device_.path() + ": " + failure_);
                return 1;
            }
        }
        int64_t wait_ms = -1;
        if (end_ms >= 0) {
            wait_ms = end_ms - plc::monotonic_ms();
            if (wait_ms <= 0) {
                show_status(true);
                return 0;
            }
        }
        if (status_line_) {
            const int64_t to_status = std::max<int64_t>(0, status_due_ms - plc::monotonic_ms());
            wait_ms = wait_ms < 0 || to_status < wait_ms ? to_status : wait_ms;
        }
        const int timeout =
            wait_ms < 0 ? -1 : static_cast<int>(wait_ms < 1000000 ? wait_ms : 1000000);
        struct pollfd wake = {g_wake_pipe[0], POLLIN, 0};
        if (poll(&wake, 1, timeout) > 0)
            drain_wake_pipe();
    }
}

// Every way out: the summary, the relay stopped, the link removed and the
// node moved back, the device's settings put back, the record removed.
void Session::leave() {
    if (left_)
        return;
    left_ = true;
    block_session_signals(true);
    if (writers_started_)
        tap_->print_summary();
    else {
        const std::string summary = tap_->take_unsaid_summary();
        if (!summary.empty())
            fputs(summary.c_str(), stdout);
    }
    tap_.reset();
    link_.reset();
    device_.close();
    g_put_back_ready = 0;
    claim_.release();
    if (writers_started_) {
        const int64_t deadline_ms = plc::monotonic_ms() + kLastLinesMs;
        drain_while_taken(out_.get(), deadline_ms);
        drain_while_taken(err_.get(), deadline_ms);
    }
    fflush(stdout);
}

int Session::run() {
    std::string error;
    if (!start(&error)) {
        // The way out first, then the line, so that it is the last word.
        leave();
        if (writers_started_) {
            err_->write(std::string(kTool) + ": " + error + "\n");
            drain_while_taken(err_.get(), plc::monotonic_ms() + kLastLinesMs);
        } else
            fprintf(stderr, "%s: %s\n", kTool, error.c_str());
        return 1;
    }
    const int status = wait_for_end();
    leave();
    return status;
}

}  // namespace

int run_tap(const TapOptions &options) {
    if (!open_wake_pipe()) {
        perror("line-tap: pipe");
        return 1;
    }
    install_handlers();
    Session session(options);
    return session.run();
}

}  // namespace tap
