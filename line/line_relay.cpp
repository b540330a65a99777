/*
 * Relays bytes between the driver's pty end and the far side on one thread, and sets terminals to
 * the line's rate and framing. Each round of the loop sleeps in ppoll until a side has bytes, the
 * monitor's next deadline comes or stop() writes to the wake pipe. Bytes go to the other side
 * first and then to the monitor, which is advanced at the end of the round. start() makes the pipe
 * before the thread that polls it, and the destructor stops the thread before closing the pipe.
 * The descriptors being relayed stay the caller's to close.
 */
#include "line_relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "fd_io.h"
#include "line_options.h"
#include "monotonic_clock.h"

namespace line {

namespace {

constexpr int kChunk = 512;

speed_t speed_of(int32_t rate) { return tools::speed_code(rate); }

}  // namespace

std::string settings_name(const plc::LineSettings &s) {
    return std::to_string(s.baud) + " " + tools::framing_text(s);
}

Applied apply_line_settings(int fd, const plc::LineSettings &settings, plc::LineSettings *kept,
                            std::string *error) {
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        *error = std::string("cannot read its line settings: ") + strerror(errno);
        return Applied::failed;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    // The size, parity and stop bits are cleared first because the lines below only set bits;
    // hardware flow control stays off.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= settings.data_bits == 7 ? CS7 : CS8;
    if (settings.parity != 0)
        tio.c_cflag |= PARENB | (settings.parity == 1 ? PARODD : 0);
    if (settings.stop_bits == 2)
        tio.c_cflag |= CSTOPB;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    speed_t speed = speed_of(settings.baud);
    // B0 is refused before the device is touched: as a terminal speed it means hang up.
    if (speed == B0 || cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0) {
        *error = "cannot take " + settings_name(settings) + ": " + strerror(errno);
        return Applied::failed;
    }
    // tcsetattr succeeds when any part was taken: read back what stuck.
    if (!plc::read_line_settings(fd, kept)) {
        *error = "cannot take " + settings_name(settings) + ": its rate reads back unknown";
        return Applied::failed;
    }
    // A device asked for 9600 8E1 that keeps 9600 8N1 ends here as not_all, with *kept telling the
    // caller what it runs at.
    if (kept->baud != settings.baud || kept->parity != settings.parity ||
        kept->data_bits != settings.data_bits || kept->stop_bits != settings.stop_bits) {
        *error =
            "cannot take " + settings_name(settings) + " (it keeps " + settings_name(*kept) + ")";
        return Applied::not_all;
    }
    return Applied::all;
}

bool PtyPair::open(const plc::LineSettings &settings, std::string *error) {
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        *error = std::string("openpty: ") + strerror(errno);
        return false;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    slave_path = name;
    struct termios tio;
    // Only the rate and raw mode are set, and a failure here still leaves the pair open and
    // usable.
    if (tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        speed_t speed = speed_of(settings.baud);
        if (speed != B0) {
            cfsetispeed(&tio, speed);
            cfsetospeed(&tio, speed);
        }
        tcsetattr(slave, TCSANOW, &tio);
    }
    return true;
}

void PtyPair::close() {
    if (master >= 0)
        ::close(master);
    if (slave >= 0)
        ::close(slave);
    // With both ends at -1, a second close() does nothing.
    master = slave = -1;
}

LineRelay::LineRelay(int driver_fd, int far_fd, LineMonitor *monitor)
    : driver_fd_(driver_fd), far_fd_(far_fd), monitor_(monitor) {}

LineRelay::~LineRelay() {
    stop();
    for (int fd : wake_) {
        if (fd >= 0)
            close(fd);
    }
}

bool LineRelay::start(std::string *error) {
    if (wake_[0] < 0 && pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void LineRelay::stop() {
    if (!thread_.joinable())
        return;
    // A thread cannot join itself, so a stop() made from the failure callback lets the thread go
    // instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    // The byte's value means nothing; its arrival ends a ppoll that may have no time limit.
    char byte = 0;
    ssize_t ignored = write(wake_[1], &byte, 1);
    (void)ignored;
    thread_.join();
}

// Forwards what from has to offer; false when from or to failed.
bool LineRelay::pass(int from, int to, Direction direction, int64_t ready_ns) {
    uint8_t buffer[kChunk];
    ssize_t got = read(from, buffer, sizeof buffer);
    // Nothing was read but the side is sound, so the loop polls again.
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (got <= 0) {
        far_failure_ = got == 0 ? "the line hung up" : strerror(errno);
        return false;
    }
    // Passed on first, so that the monitor's work never delays the line.
    if (!tools::write_all(to, buffer, static_cast<size_t>(got))) {
        far_failure_ = strerror(errno);
        return false;
    }
    if (monitor_ != nullptr)
        monitor_->bytes(direction, buffer, static_cast<int>(got), ready_ns);
    return true;
}

void LineRelay::run() {
    for (;;) {
        struct pollfd pfd[3] = {
            {driver_fd_, POLLIN, 0}, {far_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        struct timespec timeout;
        struct timespec *wait = nullptr;
        if (monitor_ != nullptr) {
            int64_t due = monitor_->next_deadline_ns();
            if (due >= 0) {
                // A deadline 2.5 ms ahead gives 0 s and 2500000 ns; one already past becomes 0, so
                // ppoll returns at once. With no deadline, wait stays null and only a descriptor
                // or a signal ends the sleep.
                int64_t left = due - plc::monotonic_ns();
                if (left < 0)
                    left = 0;
                timeout = {static_cast<time_t>(left / 1000000000),
                           static_cast<long>(left % 1000000000)};
                wait = &timeout;
            }
        }
        int n = ppoll(pfd, 3, wait, nullptr);
        if (n < 0 && errno != EINTR) {
            far_failure_ = std::string("poll: ") + strerror(errno);
            break;
        }
        // Looked at before the two sides, so a stop passes no more bytes and returns without
        // calling failure_.
        if (pfd[2].revents != 0)
            return;
        // Both sides' bytes of one wake-up are timed alike: a reply that was
        // there when the request was (the relay's thread did not run for a
        // while) came before the slave had the request, and cannot answer it.
        const int64_t ready_ns = plc::monotonic_ns();
        if (wake_hook_)
            wake_hook_();
        bool ok = true;
        // The driver's side goes first, so the monitor has a request before any rx bytes of the
        // same wake-up. After an interrupted wait n is negative and both sides are skipped.
        if (n > 0 && pfd[0].revents != 0)
            ok = pass(driver_fd_, far_fd_, Direction::tx, ready_ns);
        if (ok && n > 0 && pfd[1].revents != 0)
            ok = pass(far_fd_, driver_fd_, Direction::rx, ready_ns);
        if (!ok)
            break;
        // The clock is read anew, and this runs after a plain time-out too, which is how silences
        // and waits end when no bytes come.
        if (monitor_ != nullptr)
            monitor_->advance(plc::monotonic_ns());
    }
    if (failure_)
        failure_(far_failure_);
}

}  // namespace line
