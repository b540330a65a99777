#include "line_tap.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "monotonic_clock.h"

namespace line {

namespace {

const char kPort[] = "COM1";

}  // namespace

LineTap::~LineTap() {
    relay_.reset();
    if (trace_file_ != nullptr)
        fclose(trace_file_);
    driver_line_.close();
    far_line_.close();
}

bool LineTap::open_outputs(const TapOptions &options, FILE *console, std::string *error) {
    options_ = options;
    console_ = console;
    if (options.trace_file.empty())
        return true;
    int fd = open(options.trace_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
        trace_file_ = fdopen(fd, "w");
    if (trace_file_ == nullptr) {
        *error = "cannot write the trace file " + options.trace_file + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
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
    return create_monitor(settings, paced, error) && far_line_.open(settings, error);
}

bool LineTap::open_device(int device_fd, const std::string &path, const plc::LineSettings &settings,
                          std::string *error) {
    std::string why;
    if (!apply_line_settings(device_fd, settings, &why)) {
        *error = path + " " + why;
        return false;
    }
    tcflush(device_fd, TCIOFLUSH);
    device_fd_ = device_fd;
    return create_monitor(settings, true, error);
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
    int far = device_fd_ >= 0 ? device_fd_ : far_line_.slave;
    relay_ = std::make_unique<LineRelay>(driver_line_.master, far, monitor_.get());
    relay_->set_failure(std::move(failure));
    return relay_->start(error);
}

LineCounts LineTap::counts() const { return monitor_ ? monitor_->counts() : LineCounts(); }

std::string LineTap::counts_text() const { return summary_text(kPort, counts()); }

void LineTap::on_event(const FrameEvent &event) {
    if (summarized_)
        return;  // the summary is the last word
    if (trace_file_ != nullptr) {
        fprintf(trace_file_, "%s\n", to_json(event).dump().c_str());
        if (fflush(trace_file_) != 0) {
            // Said once; the trace on the console and the counts go on.
            fprintf(stderr, "panel-host: the trace file %s: %s; no more frames go there\n",
                    options_.trace_file.c_str(), strerror(errno));
            fclose(trace_file_);
            trace_file_ = nullptr;
        }
    }
    if (!options_.trace)
        return;
    if (options_.json)
        fprintf(console_, "%s\n", to_json(event).dump().c_str());
    else
        fprintf(console_, "%s\n", text_line(event).c_str());
}

void LineTap::note(const std::string &source, const std::string &text) {
    if (!monitor_ || summarized_)
        return;
    const double t_ms = static_cast<double>(plc::monotonic_ns() - monitor_->start_ns()) / 1e6;
    const nlohmann::json object = {
        {"type", "note"}, {"t_ms", std::round(t_ms * 10) / 10}, {"source", source}, {"text", text}};
    if (trace_file_ != nullptr) {
        fprintf(trace_file_, "%s\n", object.dump().c_str());
        fflush(trace_file_);
    }
    if (!options_.trace)
        return;
    if (options_.json)
        fprintf(console_, "%s\n", object.dump().c_str());
    else
        fprintf(console_, "%10.1f %s %s\n", t_ms, source.c_str(), text.c_str());
}

std::string LineTap::summary_for_console() {
    monitor_->finish(plc::monotonic_ns());
    summarized_ = true;
    LineCounts counts = monitor_->counts();
    if (options_.json)
        return nlohmann::json({{"type", "summary"}, {"port", kPort}, {"counts", to_json(counts)}})
                   .dump() +
               "\n";
    return "--- " + summary_text(kPort, counts) + "\n";
}

void LineTap::print_summary() {
    if (!monitor_)
        return;
    std::lock_guard<std::mutex> lock(summary_mutex_);
    if (summary_printed_)
        return;
    summary_printed_ = true;
    fputs(summary_for_console().c_str(), console_);
    fflush(console_);
}

std::string LineTap::take_unsaid_summary() {
    // The printing thread may be stuck on a blocked console while it holds
    // the lock: then the summary is its, and this way out does not wait.
    std::unique_lock<std::mutex> lock(summary_mutex_, std::try_to_lock);
    if (!monitor_ || !lock.owns_lock() || summary_printed_)
        return std::string();
    summary_printed_ = true;
    return summary_for_console();
}

}  // namespace line
