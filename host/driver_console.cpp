#include "driver_console.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "cycle_rules.h"

namespace panel {
namespace {

// The driver prints its banner once a cycle, polling on or off, so its
// count goes on while LB0 stops the polling and LB1 stands.
constexpr char kPrefix[] = "driver: ";
// What one pump() reads at most, so that a chatty driver cannot keep the
// status loop from its other work.
constexpr size_t kPumpBytes = 64 * 1024;
// Room for bursts while the host is busy elsewhere; the driver blocks only
// when this is full.
constexpr int kPipeBytes = 256 * 1024;

}  // namespace

DriverConsole::DriverConsole(HostConsole &console, DriverConsoleMode mode)
    : console_(console), mode_(mode) {}

DriverConsole::~DriverConsole() {
    if (read_fd_ >= 0)
        close(read_fd_);
    if (write_fd_ >= 0)
        close(write_fd_);
}

bool DriverConsole::open(std::string *error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("cannot make the driver's console pipe: ") + strerror(errno);
        return false;
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    fcntl(write_fd_, F_SETPIPE_SZ, kPipeBytes);  // the default 64 KiB will do as well
    fcntl(read_fd_, F_SETFL, fcntl(read_fd_, F_GETFL) | O_NONBLOCK);
    return true;
}

void DriverConsole::attach_child() {
    dup2(write_fd_, STDOUT_FILENO);
    close(write_fd_);
    close(read_fd_);
    write_fd_ = read_fd_ = -1;
}

void DriverConsole::detach_parent() {
    if (write_fd_ >= 0)
        close(write_fd_);
    write_fd_ = -1;
}

int DriverConsole::pump() {
    if (read_fd_ < 0)
        return 0;
    int lines = 0;
    char buffer[4096];
    for (size_t taken = 0; taken < kPumpBytes;) {
        ssize_t n = read(read_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;  // EAGAIN: all read
        if (n == 0) {
            // The driver's process has ended: its last words go on as they are.
            if (!partial_.empty()) {
                pass_line(partial_, false);
                ++lines;
            }
            partial_.clear();
            close(read_fd_);
            read_fd_ = -1;
            break;
        }
        lines += take_bytes(buffer, static_cast<size_t>(n), &partial_, false);
        taken += static_cast<size_t>(n);
    }
    return lines;
}

void DriverConsole::take(const std::string &text, bool from_stderr) {
    std::string partial;
    take_bytes(text.data(), text.size(), &partial, from_stderr);
    if (!partial.empty())
        pass_line(partial, from_stderr);
}

int DriverConsole::take_bytes(const char *data, size_t size, std::string *partial,
                              bool from_stderr) {
    int lines = 0;
    for (size_t at = 0; at < size;) {
        const char *newline = static_cast<const char *>(memchr(data + at, '\n', size - at));
        const size_t end = newline != nullptr ? static_cast<size_t>(newline - data) + 1 : size;
        partial->append(data + at, end - at);
        at = end;
        if (newline != nullptr || partial->size() >= kMaxLine) {
            pass_line(*partial, from_stderr);
            partial->clear();
            ++lines;
        }
    }
    return lines;
}

void DriverConsole::pass_line(const std::string &line, bool from_stderr) {
    if (line.find(plc::kCycleBanner) != std::string::npos)
        banners_.fetch_add(1);
    switch (mode_) {
        case DriverConsoleMode::on:
            console_.driver_text(line, from_stderr);
            break;
        case DriverConsoleMode::prefix:
            console_.driver_text(kPrefix + line, from_stderr);
            break;
        case DriverConsoleMode::off:
            break;
    }
}

}  // namespace panel
