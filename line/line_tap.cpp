#include "line_tap.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "device_lock.h"
#include "monotonic_clock.h"

namespace line {

namespace {

const char kPort[] = "COM1";
// How long the last lines may take to go out once their outputs have room.
constexpr int kLastLinesWaitMs = 200;

// Waits until deadline_ms (monotonic) for output to write what is queued,
// but only while its descriptor takes bytes: a full pipe or a paused
// terminal is not waited for.
void drain_while_taken(tools::QueuedWriter *output, int64_t deadline_ms) {
    struct pollfd out = {output->fd(), POLLOUT, 0};
    const int64_t left = deadline_ms - plc::monotonic_ns() / 1000000;
    if (left > 0 && poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0)
        output->drain(static_cast<int>(left));
}

}  // namespace

LineTap::~LineTap() {
    relay_.reset();
    // The trace writer's thread may be stuck in a write to a reader that
    // stopped reading; the descriptor stays open for it then, since the
    // number could be reused under it.
    if (trace_writer_) {
        const bool idle = trace_writer_->drain(0) || trace_failed_->load();
        trace_writer_.reset();
        if (idle)
            close(trace_fd_);
    }
    driver_line_.close();
    far_line_.close();
}

bool LineTap::open_outputs(const TapOptions &options, tools::QueuedWriter *console,
                           std::string *error) {
    options_ = options;
    console_ = console;
    if (options.trace_file.empty())
        return true;
    trace_fd_ = open(options.trace_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (trace_fd_ < 0) {
        *error = "cannot write the trace file " + options.trace_file + ": " + strerror(errno);
        return false;
    }
    trace_writer_ = std::make_unique<tools::QueuedWriter>(trace_fd_, options.trace_file_queue);
    // Said once; the trace on the console and the counts go on.
    trace_writer_->set_failure([failed = trace_failed_, path = options.trace_file](int why) {
        failed->store(true);
        fprintf(stderr, "panel-host: the trace file %s: %s; no more frames go there\n",
                path.c_str(), strerror(why));
    });
    return true;
}

bool LineTap::create_monitor(const plc::LineSettings &settings, bool wire_timed,
                             std::string *error) {
    settings_ = settings;
    if (!driver_line_.open(settings, error))
        return false;
    monitor_ = std::make_unique<LineMonitor>(settings, plc::monotonic_ns(), wire_timed);
    monitor_->add_listener([this](const FrameEvent &event) { on_event(event); });
    return true;
}

bool LineTap::open_simulated(const plc::LineSettings &settings, bool paced, std::string *error) {
    if (!paced)
        timing_note_ =
            "the simulated slave sends its bytes at once: frames on COM1 are timed by their "
            "arrival";
    return create_monitor(settings, paced, error) && far_line_.open(settings, error);
}

bool LineTap::open_device(int device_fd, const std::string &path, const plc::LineSettings &settings,
                          std::string *warning, std::string *error) {
    warning->clear();
    const bool pty = tools::is_pseudo_terminal(device_fd);
    plc::LineSettings kept;
    std::string why;
    switch (apply_line_settings(device_fd, settings, &kept, &why)) {
        case Applied::all:
            break;
        case Applied::not_all:
            // A pty takes the rate and the stop bits; parity and data bits
            // are no property it has.
            if (pty && kept.baud == settings.baud && kept.stop_bits == settings.stop_bits) {
                *warning = "warning: " + path + " is a pseudo-terminal and keeps " +
                           settings_name(kept) + " where " + settings_name(settings) +
                           " was asked for: parity and data bits are not enforced there";
                break;
            }
            [[fallthrough]];
        case Applied::failed:
            *error = path + " " + why;
            return false;
    }
    tcflush(device_fd, TCIOFLUSH);
    device_fd_ = device_fd;
    // A pty passes bytes as they are written, at once unless the far side
    // paces them: their time on a wire cannot be told from their arrival.
    if (pty)
        timing_note_ = path +
                       " is a pseudo-terminal, which passes bytes at once: frames on COM1 are "
                       "timed by their arrival";
    return create_monitor(settings, !pty, error);
}

std::string LineTap::driver_rate_mismatch() const {
    plc::LineSettings set;
    if (!plc::read_line_settings(driver_line_.slave, &set))
        return "the driver left COM1 at a rate outside the rate table";
    if (set.baud == settings_.baud)
        return "";
    return "the driver set COM1 to " + std::to_string(set.baud) +
           " bit/s, the configuration says " + std::to_string(settings_.baud);
}

bool LineTap::start(LineRelay::Failure failure, std::string *error) {
    if (trace_writer_ && !trace_writer_->start(error))
        return false;
    started_ = true;
    int far = device_fd_ >= 0 ? device_fd_ : far_line_.slave;
    relay_ = std::make_unique<LineRelay>(driver_line_.master, far, monitor_.get());
    relay_->set_failure(std::move(failure));
    return relay_->start(error);
}

LineCounts LineTap::counts() const {
    LineCounts counts = monitor_ ? monitor_->counts() : LineCounts();
    counts.dropped = dropped_.load();
    return counts;
}

std::string LineTap::counts_text() const { return summary_text(kPort, counts()); }

void LineTap::reset_counts() {
    if (monitor_)
        monitor_->reset_counts();
    dropped_ = 0;
}

void LineTap::say(tools::QueuedWriter *output, const std::string &line) {
    if (!output->write(line))
        ++dropped_;
}

// One line for the trace file and one for the console, each where it goes.
void LineTap::say_trace_line(const std::string &json_line, const std::string &console_line) {
    if (trace_writer_ && !trace_failed_->load())
        say(trace_writer_.get(), json_line);
    if (options_.trace && console_ != nullptr)
        say(console_, options_.json ? json_line : console_line);
}

// On the relay's thread, which must not wait: the lines only join queues.
void LineTap::on_event(const FrameEvent &event) {
    recent_.push(event);
    if (summarized_)
        return;  // the summary is the last word
    const bool json_wanted = trace_writer_ || (options_.trace && options_.json);
    const bool text_wanted = options_.trace && !options_.json;
    if (!json_wanted && !text_wanted)
        return;
    say_trace_line(json_wanted ? to_json(event).dump() + "\n" : std::string(),
                   text_wanted ? text_line(event) + "\n" : std::string());
}

void LineTap::note(const std::string &source, const std::string &text) {
    if (!monitor_ || summarized_)
        return;
    const double t_ms = static_cast<double>(plc::monotonic_ns() - monitor_->start_ns()) / 1e6;
    const nlohmann::json object = {
        {"type", "note"}, {"t_ms", std::round(t_ms * 10) / 10}, {"source", source}, {"text", text}};
    char time[32];
    snprintf(time, sizeof time, "%10.1f ", t_ms);
    say_trace_line(object.dump() + "\n", time + source + " " + text + "\n");
}

std::string LineTap::summary_line(const LineCounts &counts) const {
    if (options_.json)
        return nlohmann::json({{"type", "summary"}, {"port", kPort}, {"counts", to_json(counts)}})
                   .dump() +
               "\n";
    return "--- " + summary_text(kPort, counts) + "\n";
}

// The summary after the frames on the console, and what both outputs hold
// written out while they take it.
void LineTap::queue_summary(const std::string &line) {
    if (console_ != nullptr)
        say(console_, line);
    if (!started_)
        return;
    const int64_t deadline_ms = plc::monotonic_ns() / 1000000 + kLastLinesWaitMs;
    if (trace_writer_ && !trace_failed_->load())
        drain_while_taken(trace_writer_.get(), deadline_ms);
    if (console_ != nullptr)
        drain_while_taken(console_, deadline_ms);
}

void LineTap::print_summary() {
    if (!monitor_)
        return;
    std::lock_guard<std::mutex> lock(summary_mutex_);
    if (summary_said_)
        return;
    summary_said_ = true;
    monitor_->finish(plc::monotonic_ns());
    summarized_ = true;
    queue_summary(summary_line(counts()));
}

std::string LineTap::take_unsaid_summary() {
    // The thread saying it may be anywhere in print_summary: then the
    // summary is its, and this way out does not wait.
    std::unique_lock<std::mutex> lock(summary_mutex_, std::try_to_lock);
    if (!monitor_ || !lock.owns_lock() || summary_said_)
        return std::string();
    summary_said_ = true;
    summarized_ = true;
    const std::string line = summary_line(counts());
    if (!started_)
        return line;  // nothing is queued ahead of it
    queue_summary(line);
    return std::string();
}

}  // namespace line
