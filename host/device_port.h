// panel-host's own hold on the serial device: opened before the driver's
// port set-up so that a busy device is refused before its settings are
// touched, and so that a failed set-up can be explained.
#pragma once

#include <string>

#include "line_options.h"

namespace panel {

struct DevicePort {
    std::string path;
    int fd = -1;         // held for the host's life, under an exclusive flock
    int open_errno = 0;  // why the device could not be opened, 0 if it was
    bool terminal = false;
    bool pseudo_terminal = false;
};

// Opens the device and takes its lock. false with *error set only when the
// lock is held by someone else; a device that cannot be opened is left for
// the driver's own set-up to fail on, and explained then.
bool take_device(const std::string &path, DevicePort *port, std::string *error);

// The one line that names why the driver's set-up failed and what to do.
std::string setup_failure_cause(const DevicePort &port, const tools::LineSettings &line);

// Prints setup_failure_cause on stderr if the process ends (the driver ends
// it when the set-up fails) before disarm_failure_note() is called.
void arm_failure_note(const DevicePort &port, const tools::LineSettings &line);
void disarm_failure_note();

// Refuses opens by other processes (as far as the kernel does: not root's).
void make_exclusive(const DevicePort &port);

}  // namespace panel
