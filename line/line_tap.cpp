#include "line_tap.h"

#include <errno.h>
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
    // What the capture holds goes out while its files take it.
    capture_->drain(kLastLinesWaitMs);
    driver_line_.close();
    far_line_.close();
}

bool LineTap::open_outputs(const TapOptions &options, const plc::LineSettings &line,
                           tools::QueuedWriter *console, std::string *error) {
    options_ = options;
    console_ = console;
    // The files open before the monitor exists: their headers name the
    // wall time of the monitor's start, taken now.
    start_ns_ = plc::monotonic_ns();
    header_.port = options.capture.port;
    header_.line = line;
    header_.start_unix_us = unix_us_of_monotonic(start_ns_);
    capture_ = std::make_unique<QueuedCapture>(options.capture_queue);
    // Said once; the trace on the console, the other file and the counts go on.
    const std::string program = options.program;
    return capture_->open(
        options.capture, line, header_.start_unix_us,
        [program](const std::string &why) {
            fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
        },
        error);
}

bool LineTap::create_monitor(const plc::LineSettings &settings, bool wire_timed,
                             std::string *error) {
    settings_ = settings;
    if (!driver_line_.open(settings, error))
        return false;
    if (start_ns_ < 0) {
        start_ns_ = plc::monotonic_ns();
        header_.line = settings;
        header_.start_unix_us = unix_us_of_monotonic(start_ns_);
    }
    monitor_ = std::make_unique<LineMonitor>(settings, start_ns_, wire_timed);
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

bool LineTap::start(LineRelay::Failure failure, std::string *error, LineRelay::Wake wake) {
    if (!capture_->start(error))
        return false;
    started_ = true;
    int far = device_fd_ >= 0 ? device_fd_ : far_line_.slave;
    relay_ = std::make_unique<LineRelay>(driver_line_.master, far, monitor_.get());
    relay_->set_failure(std::move(failure));
    relay_->set_wake(std::move(wake));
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

// On the relay's thread, which must not wait: the frames only join queues.
void LineTap::on_event(const FrameEvent &event) {
    recent_.push(event);
    if (summarized_)
        return;  // the summary is the last word
    if (!capture_->add(event))
        ++dropped_;
    if (options_.trace && console_ != nullptr)
        say(console_, (options_.json ? to_json(event).dump() : text_line(event)) + "\n");
}

void LineTap::note(const std::string &source, const std::string &text) {
    if (!monitor_ || summarized_)
        return;
    const double t_ms = static_cast<double>(plc::monotonic_ns() - monitor_->start_ns()) / 1e6;
    const nlohmann::json object = {
        {"type", "note"}, {"t_ms", std::round(t_ms * 10) / 10}, {"source", source}, {"text", text}};
    if (!capture_->add_trace_line(object.dump()))
        ++dropped_;
    if (options_.trace && console_ != nullptr) {
        char time[32];
        snprintf(time, sizeof time, "%10.1f ", t_ms);
        say(console_, options_.json ? object.dump() + "\n" : time + source + " " + text + "\n");
    }
}

std::string LineTap::recent_capture(CaptureFormat format) const {
    const std::vector<FrameEvent> frames = recent_.snapshot().events;
    return format == CaptureFormat::pcapng
               ? pcapng_capture(header_, options_.capture.application, frames)
               : json_lines_capture(header_, frames);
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
    capture_->drain(kLastLinesWaitMs);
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
