// A capture of the line, as this project's tools write it (pcapng or JSON
// lines), made into a recorded slave to play back.
#pragma once

#include <stddef.h>

#include <memory>
#include <string>

#include "line_timing.h"
#include "replay_script.h"

namespace modbus_sim {

struct LoadedReplay {
    std::shared_ptr<ReplayScript> script;
    // The capture names its line; else the script plays at the fallback's,
    // as a trace written before traces had a header leaves it to the caller.
    bool line_known = true;
    size_t left_out = 0;  // the slave's frames before the first request
};

// Reads the capture at path. False with *error, one line that begins with
// the path, for a file that is truncated, not a capture of the line, or
// without a request to answer.
bool load_replay(const std::string &path, const ReplayOptions &options,
                 const plc::LineSettings &fallback, LoadedReplay *loaded, std::string *error);

// "night.pcapng: 40 exchanges over 12.3 s at 19200 8E1", and what the
// capture leaves out or does not say, for the line a tool starts with.
std::string replay_description(const std::string &path, const LoadedReplay &loaded);

}  // namespace modbus_sim
