/*
 * Builds one status report from the panel's areas and the counters of the simulator and the line
 * tap. The time is taken first, then the areas are copied under their semaphore, and the copy is
 * formatted after the semaphore is released. Text and JSON both come from that copy; when the
 * semaphore cannot be had, a short error report takes their place.
 */
#include "host_status.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "replay_json.h"

namespace panel {
namespace {

struct Snapshot {
    int lb0, lb1, lw4_bit5;
    unsigned lw0, lw1, lw3;
};

// When this gives false, *s is not filled in and the caller takes the reason from errno, so
// nothing that may change errno belongs in between.
bool take_snapshot(const PanelMemory &memory, int lock_timeout_ms, Snapshot *s) {
    if (memory.lock(lock_timeout_ms) != 0)
        return false;
    s->lb0 = memory.lb(0);
    s->lb1 = memory.lb(1);
    s->lw0 = memory.lw(0);
    s->lw1 = memory.lw(1);
    s->lw3 = memory.lw(3);
    // Bit 5 alone, as 0 or 1: 0x0030 >> 5 is 1, giving 1; 0x0040 >> 5 is 2, giving 0.
    s->lw4_bit5 = (memory.lw(4) >> 5) & 1;
    memory.unlock();
    return true;
}

}  // namespace

std::string time_with_zone() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[40], zone[8];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    strftime(zone, sizeof zone, "%z", &local);  // "+0100"
    char text[64];
    // %z has no colon, so zone is printed in two pieces: "+01", then "00" from index 3.
    // Milliseconds are cut, not rounded: 42999999 ns prints as .042.
    snprintf(text, sizeof text, "%s.%03ld%.3s:%.2s", stamp, now.tv_nsec / 1000000L, zone, zone + 3);
    return text;
}

std::string status_line(const StatusSources &sources, uint64_t cycles, uint64_t console_dropped,
                        int lock_timeout_ms) {
    const std::string time = time_with_zone();
    Snapshot s;
    if (!take_snapshot(*sources.memory, lock_timeout_ms, &s)) {
        const std::string why = strerror(errno);
        if (sources.json)
            return nlohmann::json(
                       {{"type", "status"}, {"time", time}, {"error", "semaphore unavailable"}})
                .dump();
        return "status: " + time + " semaphore unavailable (" + why + ")";
    }
    const modbus_sim::SimService *simulator = sources.simulator;
    if (sources.json) {
        nlohmann::json status = {{"type", "status"}, {"time", time},
                                 {"LB0", s.lb0},     {"LB1", s.lb1},
                                 {"LW0", s.lw0},     {"LW1", s.lw1},
                                 {"LW3", s.lw3},     {"LW4.5", s.lw4_bit5},
                                 {"cycles", cycles}, {"console_dropped", console_dropped}};
        // Read after the semaphore is released, so these counts can be newer than the areas beside
        // them. Without a simulator the keys are left out, not set to zero.
        if (simulator != nullptr) {
            status["sim_requests"] = simulator->simulator().requests_seen();
            status["sim_answered"] = simulator->simulator().replies_sent();
            if (!simulator->scenario_status().empty())
                status["sim_scenario"] = simulator->scenario_status();
            if (simulator->replay() != nullptr)
                status["sim_replay"] = modbus_sim::to_json(simulator->replay()->progress());
        }
        if (sources.tap != nullptr)
            status["counts"] = line::to_json(sources.tap->counts());
        return status.dump();
    }
    char areas[160];
    snprintf(areas, sizeof areas, "LB0=%d LB1=%d LW0=%u LW1=%u LW3=%u LW4.5=%d cycles=%llu", s.lb0,
             s.lb1, s.lw0, s.lw1, s.lw3, s.lw4_bit5, static_cast<unsigned long long>(cycles));
    std::string text = "status: " + time + " " + areas;
    // The simulator's counts, and its scenario's progress when it has one.
    if (simulator != nullptr)
        text += " " + simulator->status();
    text += " console_dropped=" + std::to_string(console_dropped);
    if (sources.tap != nullptr)
        text += " | " + sources.tap->counts_text();
    return text;
}

}  // namespace panel
