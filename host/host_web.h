// panel-host's side of the web panel: what the host hands it (its memory,
// the driver's cycles, the simulator's live control) and where it listens.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "host_options.h"
#include "line_tap.h"
#include "panel_memory.h"
#include "sim_service.h"
#include "web_panel.h"

namespace panel {

// Starts the web panel that options ask for, once the driver's process runs
// (its threads are the host's, made with the ending signals blocked).
// simulator is null with a device. cycles gives the driver's cycles so far,
// polling on or off. tap, when the line monitor watches COM1,
// gives the frames and counts, and the clock they are timed by; best given
// before it starts, so that the page gets every frame. line names the line
// in one phrase. Null with *error set when it cannot listen.
std::unique_ptr<WebPanel> start_host_web_panel(const HostOptions &options,
                                               const PanelMemory &memory,
                                               modbus_sim::SimService *simulator,
                                               std::function<uint64_t()> cycles, line::LineTap *tap,
                                               const std::string &line, std::string *error);

}  // namespace panel
