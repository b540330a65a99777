/*
 * Turns a snapshot of a replay's progress into a JSON object, working on the copy it is given,
 * without the script or its lock.
 */
#include "replay_json.h"

#include <math.h>

#include <nlohmann/json.hpp>

namespace modbus_sim {

nlohmann::json to_json(const ReplayProgress &progress) {
    // Whatever is neither ended nor stopped reads as playing, so a new state needs a branch here.
    const char *state = progress.state == ReplayProgress::State::ended     ? "ended"
                        : progress.state == ReplayProgress::State::stopped ? "stopped"
                                                                           : "playing";
    return {{"exchange", progress.exchange},
            {"of", progress.of},
            // A tenth of a millisecond, as the trace times its frames.
            {"recorded_ms", round(progress.recorded_ms * 10.0) / 10.0},
            {"divergences", progress.divergences},
            {"pass", progress.pass},
            {"state", state}};
}

}  // namespace modbus_sim
