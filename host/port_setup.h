// ruk_plc_init as panel-host calls it. The driver prints its own lines while
// it sets the port up, and ends the process itself when it cannot: so what
// it prints is held, and goes on only after the host's own line naming the
// cause and the remedy, which comes first.
#pragma once

#include <string>

#include "driver_console.h"
#include "driver_library.h"
#include "host_console.h"

namespace panel {

// Runs driver.init(config, port). explanation: the host's line should the
// driver end the process, without "panel-host: ". The driver's lines go on
// through driver_console afterwards, on every way out of the call.
void set_up_port(const DriverLibrary &driver, const serial_config &config, serial_port *port,
                 const std::string &explanation, HostConsole &console,
                 DriverConsole &driver_console);

}  // namespace panel
