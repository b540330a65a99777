// panel-host's side of the web panel: what the host hands it (its memory,
// the driver's cycles, the simulator's live control) and where it listens.
#pragma once

#include <memory>
#include <string>

#include "host_options.h"
#include "modbus_sim.h"
#include "panel_memory.h"
#include "web_panel.h"

namespace panel {

// Starts the web panel that options ask for, before the driver's thread
// starts (it takes over standard output to count the driver's cycles).
// simulator is null with a device. Prints where it listens; null with
// *error set when it cannot listen.
std::unique_ptr<WebPanel> start_host_web_panel(const HostOptions &options,
                                               const PanelMemory &memory,
                                               modbus_sim::Simulator *simulator,
                                               const std::string &line, std::string *error);

}  // namespace panel
