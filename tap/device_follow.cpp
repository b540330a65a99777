/*
 * Holds the serial device for a tap: opens it, locks it, remembers its settings and puts them back
 * on closing. While the relay runs, follow_driver compares the pty's speed with the last one seen
 * and copies a change to the device. follow must come first, since it supplies the pty and the
 * speed to compare with.
 */
#include "device_follow.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "device_lock.h"
#include "errno_text.h"

namespace tap {
namespace {

std::string busy(const std::string &path, const std::string &holder) {
    return path + " is in use by " + holder + "; a device serves one tap, host or simulator";
}

}  // namespace

DeviceLine::~DeviceLine() { close(); }

bool DeviceLine::open(const std::string &path, std::string *error) {
    path_ = path;
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the device from
    // becoming the controlling terminal.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        const int why = errno;
        const std::string holder = why == EBUSY ? tools::lock_holder_of(path) : "";
        *error = !holder.empty() ? busy(path, holder) : tools::errno_text("cannot open " + path);
        return false;
    }
    std::string holder;
    if (isatty(fd_) != 1) {
        *error = path + " is not a terminal (give a serial device)";
    } else {
        switch (tools::lock_device(fd_, &holder)) {
            case tools::DeviceLock::taken:
                // Read under the lock, so the settings kept are those found once the device is
                // ours.
                if (tcgetattr(fd_, &original_) == 0) {
                    have_original_ = true;
                    return true;
                }
                *error = tools::errno_text("cannot read the settings of " + path);
                break;
            case tools::DeviceLock::busy:
                *error = busy(path, holder);
                break;
            case tools::DeviceLock::failed:
                *error = path + ": " + holder;
                break;
        }
    }
    ::close(fd_);
    fd_ = -1;
    return false;
}

void DeviceLine::restore() {
    if (fd_ >= 0 && have_original_)
        tcsetattr(fd_, TCSANOW, &original_);
}

void DeviceLine::close() {
    if (fd_ < 0)
        return;
    // Needs the descriptor, so it comes before the close.
    restore();
    ::close(fd_);
    fd_ = -1;
}

void DeviceLine::follow(int pty_fd, int32_t start_baud, int32_t given_baud, Say say) {
    pty_fd_ = pty_fd;
    // Starting from the device's own rate means a driver that sets that same rate causes no change
    // and no message.
    pty_speed_ = tools::speed_code(start_baud);
    given_baud_ = given_baud;
    say_ = std::move(say);
}

int32_t DeviceLine::follow_driver() {
    struct termios driver;
    if (pty_fd_ < 0 || tcgetattr(pty_fd_, &driver) != 0)
        return 0;
    const speed_t speed = cfgetospeed(&driver);
    if (speed == pty_speed_)
        return 0;
    // Noted before the rate is tried, so a rate that is unknown or refused is reported once and
    // not at every wake-up.
    pty_speed_ = speed;
    const int32_t rate = plc::rate_of_speed(speed);
    if (rate == 0) {
        say_("the driver set COM1 to a rate outside the rate table; " + path_ + " keeps its rate");
        return 0;
    }
    struct termios device;
    // The device's current settings are read first and just the two speeds replaced, which keeps
    // its parity, data bits and stop bits.
    if (tcgetattr(fd_, &device) != 0 || cfsetispeed(&device, speed) != 0 ||
        cfsetospeed(&device, speed) != 0 || tcsetattr(fd_, TCSANOW, &device) != 0) {
        say_(tools::errno_text(path_ + " cannot take " + std::to_string(rate) + " bit/s"));
        return 0;
    }
    std::string line =
        "the driver set COM1 to " + std::to_string(rate) + " bit/s; " + path_ + " follows";
    if (given_baud_ > 0 && rate != given_baud_)
        line += " (--baud says " + std::to_string(given_baud_) + ")";
    say_(line);
    return rate;
}

bool restore_settings_at(const std::string &path, const struct termios &settings) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A device that another program has taken since is that program's.
    std::string holder;
    // The order matters: each test runs only if the one before it held, so nothing is written
    // without the lock.
    const bool done = isatty(fd) == 1 &&
                      tools::lock_device(fd, &holder) == tools::DeviceLock::taken &&
                      tcsetattr(fd, TCSANOW, &settings) == 0;
    ::close(fd);
    return done;
}

}  // namespace tap
