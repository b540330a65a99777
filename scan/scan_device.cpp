#include "scan_device.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "device_lock.h"
#include "line_options.h"
#include "monotonic_clock.h"
#include "scan_plan.h"

namespace scan {
namespace {

constexpr int kBufferSize = 1024;  // the driver's reply buffer

// The input flags the driver's port set-up leaves: breaks and characters with
// errors ignored, nothing else, so the scan reads what the driver would read.
constexpr tcflag_t kDriverInputFlags = IGNBRK | IGNPAR | IXANY;

struct timespec timespec_of(int64_t ns) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

enum class Wait { ready, timeout, stopped, failed };

// Waits until deadline_ns for events on fd, or for stop_fd to become
// readable; a signal does not end the wait early, only stop_fd does.
Wait wait_until(int fd, short events, int stop_fd, int64_t deadline_ns) {
    for (;;) {
        int64_t left = deadline_ns - plc::monotonic_ns();
        if (left < 0)
            left = 0;
        struct pollfd pfd[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        struct timespec ts = timespec_of(left);
        int ready = ppoll(pfd, stop_fd >= 0 ? 2 : 1, &ts, nullptr);
        if (ready < 0 && errno == EINTR) {
            if (stop_fd >= 0 && poll(&pfd[1], 1, 0) == 1)
                return Wait::stopped;
            continue;
        }
        if (ready < 0)
            return Wait::failed;
        if (stop_fd >= 0 && pfd[1].revents != 0)
            return Wait::stopped;
        if (ready == 0)
            return Wait::timeout;
        return (pfd[0].revents & POLLNVAL) != 0 ? Wait::failed : Wait::ready;
    }
}

std::string open_failure(const std::string &path, int error) {
    switch (error) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return path + ": no such device (serial ports are /dev/ttyS*, USB adapters " +
                   "/dev/ttyUSB* or /dev/ttyACM*)";
        case EACCES:
        case EPERM:
            return path + ": permission denied: add the user to the group dialout " +
                   "(sudo adduser $USER dialout) and log in again";
        case EBUSY:
            return path + ": held exclusively by another process";
        default:
            return path + ": " + strerror(error);
    }
}

}  // namespace

ScanDevice::~ScanDevice() { close(); }

bool ScanDevice::open(const std::string &path, std::string *error) {
    close();
    path_ = path;
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = open_failure(path, errno);
        return false;
    }
    if (!isatty(fd)) {
        *error = path + ": not a terminal (give a serial device)";
        ::close(fd);
        return false;
    }
    // Nothing changes the line before the lock is ours: it may be a running host's.
    std::string holder;
    switch (tools::lock_device(fd, &holder)) {
        case tools::DeviceLock::taken:
            break;
        case tools::DeviceLock::busy:
            *error = path + " is in use by " + holder + "; stop it before scanning";
            ::close(fd);
            return false;
        case tools::DeviceLock::failed:
            *error = path + ": " + holder;
            ::close(fd);
            return false;
    }
    if (tcgetattr(fd, &original_) != 0) {
        *error = path + ": cannot read its settings: " + strerror(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    pseudo_terminal_ = tools::is_pseudo_terminal(fd);
    restored_ = false;
    return true;
}

bool ScanDevice::set_line(const plc::LineSettings &line, plc::LineSettings *kept,
                          std::string *error) {
    struct termios tio = original_;
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= (line.data_bits == 7 ? CS7 : CS8) | CREAD | CLOCAL;
    if (line.parity != 0)
        tio.c_cflag |= PARENB | (line.parity == 1 ? PARODD : 0);
    if (line.stop_bits == 2)
        tio.c_cflag |= CSTOPB;
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    tio.c_oflag &= ~OPOST;
    tio.c_iflag = kDriverInputFlags;
    tio.c_cc[VTIME] = 0;
    tio.c_cc[VMIN] = 0;
    tio.c_line = 0;
    speed_t speed = tools::speed_code(line.baud);
    // EINVAL: the device could take no part of it (a pty asked for parity
    // it already drops); what stuck then, as after a success, decides.
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
        (tcsetattr(fd_, TCSANOW, &tio) != 0 && errno != EINVAL)) {
        *error = path_ + ": cannot set " + setting_text(line) + ": " + strerror(errno);
        return false;
    }
    // tcsetattr succeeds when any part was taken: what stuck decides.
    plc::LineSettings got;
    if (!plc::read_line_settings(fd_, &got)) {
        *error = path_ + ": its rate reads back as none of the driver's";
        return false;
    }
    bool taken = got.baud == line.baud && got.stop_bits == line.stop_bits;
    if (!pseudo_terminal_)
        taken = taken && got.parity == line.parity && got.data_bits == line.data_bits;
    if (!taken) {
        *kept = got;
        return false;
    }
    return true;
}

Exchange ScanDevice::exchange(const plc::ReadRequest &request, const plc::ReplyWaits &waits,
                              int stop_fd) {
    Exchange result;
    uint8_t frame[plc::kRequestSize];
    const int size = plc::build_read_request(request, frame);
    // Unread input is stale: a late answer to an earlier try must not be
    // taken for the answer to this one.
    tcflush(fd_, TCIFLUSH);
    int done = 0;
    while (done < size) {
        ssize_t written = write(fd_, frame + done, static_cast<size_t>(size - done));
        if (written > 0) {
            done += static_cast<int>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Room is waited for as long as a reply may take to begin, no longer.
            Wait room =
                wait_until(fd_, POLLOUT, stop_fd, plc::monotonic_ns() + plc::kReplyTimeoutNs);
            if (room == Wait::ready)
                continue;
            result.interrupted = room == Wait::stopped;
            result.write_error = ETIMEDOUT;
        } else {
            result.write_error = written < 0 ? errno : EIO;
        }
        result.end_ns = plc::monotonic_ns();
        return result;
    }
    result.written = true;
    result.write_end_ns = plc::monotonic_ns();

    uint8_t reply[kBufferSize];
    int count = 0;
    int64_t from_ns = result.write_end_ns;
    int64_t wait_ns = waits.first_ns;
    while (count < plc::expected_reply_size(request, reply, count)) {
        Wait ready = wait_until(fd_, POLLIN, stop_fd, from_ns + wait_ns);
        if (ready == Wait::stopped)
            result.interrupted = true;
        if (ready != Wait::ready)
            break;
        ssize_t got = read(fd_, reply + count, static_cast<size_t>(kBufferSize - count));
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;  // nothing after all: the same wait goes on
        if (got <= 0) {
            result.read_error = got < 0 ? errno : EIO;
            break;
        }
        from_ns = plc::monotonic_ns();
        result.pieces.push_back({from_ns, static_cast<int>(got)});
        count += static_cast<int>(got);
        wait_ns = waits.later_ns;
    }
    result.end_ns = plc::monotonic_ns();
    result.bytes.assign(reply, reply + count);
    return result;
}

void ScanDevice::restore() {
    if (fd_ < 0 || restored_)
        return;
    restore_in_signal_handler(fd_, original_);
    restored_ = true;
}

void ScanDevice::close() {
    restore();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void restore_in_signal_handler(int fd, const struct termios &attributes) {
    tcflush(fd, TCIOFLUSH);
    tcsetattr(fd, TCSANOW, &attributes);
}

}  // namespace scan
