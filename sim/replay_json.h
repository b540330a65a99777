// A replay's progress as the host's JSON status lines and the web panel's
// simulator state carry it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "replay_script.h"

namespace modbus_sim {

// {"exchange": 12, "of": 40, "recorded_ms": 1234.5, "divergences": 0,
//  "pass": 1, "state": "playing"}; state is "playing", "ended" or "stopped".
nlohmann::json to_json(const ReplayProgress &progress);

}  // namespace modbus_sim
