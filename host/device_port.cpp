#include "device_port.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "device_lock.h"

namespace panel {
namespace {

std::string g_failure_note;

void print_failure_note() {
    if (!g_failure_note.empty())
        fprintf(stderr, "%s\n", g_failure_note.c_str());
}

}  // namespace

bool take_device(const std::string &path, DevicePort *port, std::string *error) {
    port->path = path;
    port->fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port->fd < 0) {
        port->open_errno = errno;
        return true;
    }
    port->terminal = isatty(port->fd) == 1;
    port->pseudo_terminal = tools::is_pseudo_terminal(port->fd);
    std::string holder;
    switch (tools::lock_device(port->fd, &holder)) {
        case tools::DeviceLock::taken:
            return true;
        case tools::DeviceLock::busy:
            *error = path + " is in use by " + holder + "; a device serves one host or simulator";
            break;
        case tools::DeviceLock::failed:
            *error = path + ": " + holder;
            break;
    }
    close(port->fd);
    port->fd = -1;
    return false;
}

std::string setup_failure_cause(const DevicePort &port, const tools::LineSettings &line) {
    const std::string head = "panel-host: cannot set up COM1 on " + port.path + ": ";
    switch (port.open_errno) {
        case 0:
            break;
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return head + "no such device (check the path: serial ports are /dev/ttyS*, " +
                   "USB adapters /dev/ttyUSB* or /dev/ttyACM*)";
        case EACCES:
        case EPERM:
            return head + "permission denied: add the user to the group dialout " +
                   "(sudo adduser $USER dialout) and log in again";
        case EISDIR:
            return head + "not a terminal (a directory; give a serial device)";
        case EBUSY:
            return head + "the device is held exclusively by another process";
        default:
            return head + strerror(port.open_errno);
    }
    if (!port.terminal)
        return head + "not a terminal (give a serial device or a pseudo-terminal)";
    if (port.pseudo_terminal && (line.parity != 0 || line.data_bits == 7))
        return head + "a pseudo-terminal cannot hold parity or 7 data bits " +
               "(use --parity none --data-bits 8 there)";
    return head + "the device refused " + std::to_string(line.baud) + " bit/s " +
           tools::framing_text(line);
}

void arm_failure_note(const DevicePort &port, const tools::LineSettings &line) {
    static bool registered = false;
    g_failure_note = setup_failure_cause(port, line);
    if (!registered)
        atexit(print_failure_note);
    registered = true;
}

void disarm_failure_note() { g_failure_note.clear(); }

void make_exclusive(const DevicePort &port) {
    if (port.fd >= 0 && port.terminal)
        ioctl(port.fd, TIOCEXCL);
}

}  // namespace panel
