// panel-host's side of the web panel: what the host hands it (its memory,
// the driver's cycles, the simulator's live control) and where it listens.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "host_options.h"
#include "line_tap.h"
#include "panel_memory.h"
#include "sim_service.h"
#include "web_panel.h"

namespace panel {

// The driver's cycles, polling on or off: its process counts the banner it
// prints once a cycle as the banner goes out, into a page it shares with the
// host. Its standard output stays the host's own, so a blocked or lost one
// acts on the driver's process exactly as without the count.
class DriverCycles {
  public:
    // Before the driver's process starts; false with *error set.
    bool create(std::string *error);
    // In the driver's process, before its loop: its standard output becomes a
    // stream that counts the banners on their way to descriptor 1.
    void count_in_this_process();
    uint64_t count() const { return count_ != nullptr ? count_->load() : 0; }

  private:
    std::atomic<uint64_t> *count_ = nullptr;
};

// Starts the web panel that options ask for, once the driver's process runs
// (its threads are the host's, made with the ending signals blocked).
// simulator is null with a device. tap, when the line monitor watches COM1,
// gives the frames and counts, and the clock they are timed by; best given
// before it starts, so that the page gets every frame. line names the line
// in one phrase. Null with *error set when it cannot listen.
std::unique_ptr<WebPanel> start_host_web_panel(const HostOptions &options,
                                               const PanelMemory &memory,
                                               modbus_sim::SimService *simulator,
                                               const DriverCycles &cycles, line::LineTap *tap,
                                               const std::string &line, std::string *error);

}  // namespace panel
