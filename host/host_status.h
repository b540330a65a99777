// The host's status line, as text or as one JSON object, and the time it
// carries.
#pragma once

#include <stdint.h>

#include <string>

#include "line_tap.h"
#include "panel_memory.h"
#include "sim_service.h"

namespace panel {

// What a status line reports besides the areas.
struct StatusSources {
    const PanelMemory *memory = nullptr;
    const modbus_sim::SimService *simulator = nullptr;  // null with a device
    const line::LineTap *tap = nullptr;                 // null when COM1 is not watched
    bool json = false;
};

// The wall-clock time now, local, to the millisecond and with its zone:
// "2026-03-01T14:05:09.042+01:00".
std::string time_with_zone();

// One status line without its newline. lock_timeout_ms bounds the wait for
// the areas' semaphore; the line says when it could not be had.
std::string status_line(const StatusSources &sources, uint64_t cycles, uint64_t console_dropped,
                        int lock_timeout_ms);

}  // namespace panel
