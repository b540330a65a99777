// The driver's slave loop in a process of its own. The child dies with the
// host (even a killed one) and leaves the ending signals to it; its console
// goes to the host through a pipe (DriverConsole).
#pragma once

#include <sys/types.h>

#include <string>

#include "driver_console.h"
#include "driver_library.h"
#include "panel_memory.h"

namespace panel {

// Threads of this process, from /proc/self/status; -1 when it cannot be read.
int thread_count();

// Forks the driver's process and runs driver.slave_main there on the areas
// and on port. state_fd, the host's lock on its state file, is closed in the
// child. Refused unless this process has a single thread: a fork copies only
// the calling thread, and a lock another thread held would stay held in the
// child for good. The child's pid, or -1 with *error set.
pid_t start_driver_process(const DriverLibrary &driver, const PanelMemory &memory,
                           serial_port *port, int state_fd, DriverConsole &console,
                           std::string *error);

}  // namespace panel
