/*
 * Opens a serial device, checks that it is a terminal and locks it, turning whichever step fails
 * into one line of text. take_device runs first, because it fills the DevicePort that
 * setup_failure_cause and make_exclusive read. A refused device ends with fd at -1, while path and
 * the flags found so far stay set for messages.
 */
#include "device_port.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "device_lock.h"

namespace panel {
namespace {

std::string head(const std::string &path) { return "cannot set up COM1 on " + path + ": "; }

// Why a device that could not be opened cannot serve.
std::string open_failure_cause(const std::string &path, int error_number) {
    switch (error_number) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return head(path) + "no such device (check the path: serial ports are /dev/ttyS*, " +
                   "USB adapters /dev/ttyUSB* or /dev/ttyACM*)";
        case EACCES:
        case EPERM:
            return head(path) + "permission denied: add the user to the group dialout " +
                   "(sudo adduser $USER dialout) and log in again";
        case EISDIR:
            return head(path) + "not a terminal (a directory; give a serial device)";
        case EBUSY:
            return head(path) +
                   "the device is held exclusively (TIOCEXCL) by another process; end that "
                   "process, or on a pseudo-terminal the program that made it";
        default:
            return head(path) + strerror(error_number);
    }
}

std::string busy(const std::string &path, const std::string &holder) {
    return path + " is in use by " + holder + "; a device serves one host or simulator";
}

}  // namespace

bool take_device(const std::string &path, const tools::LineSettings &line, DevicePort *port,
                 std::string *error) {
    port->path = path;
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the device
    // from becoming the controlling terminal, whose hang-up would signal this process.
    port->fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port->fd < 0) {
        // Saved at once, since the lock lookup and the string work below may overwrite errno.
        const int why = errno;
        // A device in exclusive mode refuses the open itself: the holder of
        // its lock is named all the same.
        const std::string holder = why == EBUSY ? tools::lock_holder_of(path) : "";
        *error = !holder.empty() ? busy(path, holder) : open_failure_cause(path, why);
        return false;
    }
    port->terminal = isatty(port->fd) == 1;
    port->pseudo_terminal = tools::is_pseudo_terminal(port->fd);
    // Refused before the lock: a lock on /dev/null or a file would hold up
    // whoever else locks it.
    std::string holder;
    // A non-terminal counts as failed without calling lock_device, so holder stays empty and
    // setup_failure_cause words the refusal, as for /dev/null. When locking a terminal fails,
    // holder carries the reason instead of a name.
    switch (port->terminal ? tools::lock_device(port->fd, &holder) : tools::DeviceLock::failed) {
        case tools::DeviceLock::taken:
            return true;
        case tools::DeviceLock::failed:
            *error = port->terminal ? path + ": " + holder : setup_failure_cause(*port, line);
            break;
        case tools::DeviceLock::busy:
            *error = busy(path, holder);
            break;
    }
    // Reached only on refusal: the taken case has returned with the descriptor still open, which
    // the lock needs.
    close(port->fd);
    port->fd = -1;
    return false;
}

std::string setup_failure_cause(const DevicePort &port, const tools::LineSettings &line) {
    if (!port.terminal)
        return head(port.path) + "not a terminal (give a serial device or a pseudo-terminal)";
    // Tested before the general refusal to give the more useful remedy. A pseudo-terminal at 8
    // data bits with parity 0 falls through to the last message.
    if (port.pseudo_terminal && (line.parity != 0 || line.data_bits == 7))
        return head(port.path) + "a pseudo-terminal cannot hold parity or 7 data bits " +
               "(use --parity none --data-bits 8 there)";
    return head(port.path) + "the device refused " + std::to_string(line.baud) + " bit/s " +
           tools::framing_text(line);
}

void make_exclusive(const DevicePort &port) {
    // The result is ignored because the lock is already held. leave() clears this mode again with
    // TIOCNXCL on the descriptor given to own_device.
    if (port.fd >= 0 && port.terminal && !port.pseudo_terminal)
        ioctl(port.fd, TIOCEXCL);
}

}  // namespace panel
