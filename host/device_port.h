// panel-host's own hold on the serial device: opened and locked before the
// driver's port set-up, so that a device that cannot serve is refused, in
// one line naming the cause and the remedy, before its settings are touched.
#pragma once

#include <string>

#include "line_options.h"

namespace panel {

struct DevicePort {
    std::string path;
    int fd = -1;  // held for the host's life, under an exclusive flock
    bool terminal = false;
    bool pseudo_terminal = false;
};

// Opens the device and takes its lock. false with *error set (one line,
// without "panel-host: ") when it cannot serve: missing, denied, no
// terminal, or held by another process (named when it holds the lock).
bool take_device(const std::string &path, const tools::LineSettings &line, DevicePort *port,
                 std::string *error);

// The one line (without "panel-host: ") that names why the driver could not
// set COM1 up on the device and what to do.
std::string setup_failure_cause(const DevicePort &port, const tools::LineSettings &line);

// Refuses opens of a real serial device by other processes (as far as the
// kernel does: not root's). A pseudo-terminal is left alone: it keeps that
// mode for as long as its other end is open, so a host killed with -9 would
// leave it refusing every user but root; the lock is the check there.
void make_exclusive(const DevicePort &port);

}  // namespace panel
