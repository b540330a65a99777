// A serial device belongs to one process at a time: panel-host and modbus-sim
// both take an exclusive flock on it before they change its settings.
#pragma once

#include <string>

namespace tools {

enum class DeviceLock { taken, busy, failed };

// Tries flock(LOCK_EX | LOCK_NB) on an open device. On busy, *holder names the
// process holding it ("modbus-sim (pid 123)") or is "another process"; on
// failed, *holder holds the reason.
DeviceLock lock_device(int fd, std::string *holder);

// The process holding a flock on the open file fd, as lock_device names it.
std::string lock_holder(int fd);
// The same for the file at path, which may refuse to be opened (a device
// in exclusive mode); "" when no flock on it is listed.
std::string lock_holder_of(const std::string &path);

// True for the slave side of a pseudo-terminal, which accepts but does not
// enforce rate, parity or data bits.
bool is_pseudo_terminal(int fd);

}  // namespace tools
