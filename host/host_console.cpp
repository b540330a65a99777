#include "host_console.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

namespace panel {

bool HostConsole::open(bool json, std::string *error, size_t limit) {
    json_ = json;
    // Line buffered, for whoever writes the stream itself (the trace), so
    // that a pipe sees each line as it comes.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (json) {
        // Standard output carries JSON alone: descriptor 1 becomes standard
        // error, and the JSON goes to a copy of the original.
        console_fd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        stream_ = console_fd_ >= 0 ? fdopen(console_fd_, "w") : nullptr;
        if (stream_ == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            *error = std::string("--json: ") + strerror(errno);
            return false;
        }
        setvbuf(stream_, nullptr, _IOLBF, 0);
    }
    open_on(console_fd_, STDERR_FILENO, limit);
    return true;
}

void HostConsole::open_on(int out_fd, int err_fd, size_t limit) {
    console_fd_ = out_fd;
    out_ = std::make_unique<tools::QueuedWriter>(out_fd, limit);
    err_ = std::make_unique<tools::QueuedWriter>(err_fd, limit);
}

bool HostConsole::start(std::string *error) {
    if (started_)
        return true;
    out_->set_failure([this](int error_number) {
        if (error_number == EPIPE && lost_)
            lost_();
    });
    if (!out_->start(error) || !err_->start(error))
        return false;
    started_ = true;
    return true;
}

void HostConsole::say(const std::string &line) { messages().write(line + "\n"); }

void HostConsole::error(const std::string &message) {
    err_->write("panel-host: " + message + "\n");
}

void HostConsole::status(const std::string &line) { out_->write(line + "\n"); }

void HostConsole::driver_text(const std::string &text, bool to_stderr) {
    (to_stderr ? *err_ : messages()).write(text);
}

uint64_t HostConsole::dropped() const { return out_->dropped() + err_->dropped(); }

bool HostConsole::drain(int timeout_ms) {
    if (!started_) {
        // Still single-threaded (a failure before the driver's process):
        // written from here, so that the line goes out however busy the
        // machine is, and only as far as the outputs take it in time.
        const bool out = out_->write_queued_here(timeout_ms);
        return err_->write_queued_here(timeout_ms) && out;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool out = out_->drain(timeout_ms);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    return err_->drain(spent < timeout_ms ? static_cast<int>(timeout_ms - spent) : 0) && out;
}

}  // namespace panel
