// The poll cycle's timing and console rules: the pause between exchanges,
// how long the cycle waits for a reply, and the banner it prints. One
// definition for the driver's cycle and for every tool that times the line
// against it or counts its cycles. No I/O; exports nothing.
#pragma once

#include <stdint.h>

#include "line_timing.h"
#include "modbus_frame.h"

namespace plc {

inline constexpr int64_t kNsPerMs = 1000000;

// The pause at the start of every cycle; it sets the loop's pace.
inline constexpr int64_t kCyclePauseNs = 100 * kNsPerMs;

// Printed at the start of every cycle, polling or not; a newline follows it.
inline constexpr char kCycleBanner[] = "COM1 Working...\r";

// The plain time-out: how long a reply may take to begin, and each further
// piece of it to follow, before the line's own character time is added.
inline constexpr int64_t kReplyTimeoutNs = 100 * kNsPerMs;

// Character times that pass on the line between the end of the request's
// write and the first reply byte being in: the request's 8 characters still
// on the wire, a standard slave's 3.5 characters of silence, the first reply
// character itself.
inline constexpr double kFirstByteCharacters = kRequestSize + 3.5 + 1;
// Silence inside a reply after which the rest of it is given up.
inline constexpr double kLaterPieceCharacters = 3;

// The cycle's waits for a reply, from the end of the request's write.
struct ReplyWaits {
    int64_t first_ns;  // to the first byte
    int64_t later_ns;  // from one piece of the reply to the next
};

// The waits on a line of known rate and framing: the plain time-out and
// 12.5 characters for the first byte, the larger of the plain time-out and
// 3 characters for each further piece.
constexpr ReplyWaits reply_waits(const LineSettings &line) {
    const double character_ns = character_time_us(line) * 1000.0;
    const int64_t later_ns = static_cast<int64_t>(kLaterPieceCharacters * character_ns);
    return {kReplyTimeoutNs + static_cast<int64_t>(kFirstByteCharacters * character_ns),
            later_ns > kReplyTimeoutNs ? later_ns : kReplyTimeoutNs};
}

// On a descriptor that is not a terminal the bytes take no time on the way:
// the plain time-out alone.
inline constexpr ReplyWaits kUntimedReplyWaits{kReplyTimeoutNs, kReplyTimeoutNs};

}  // namespace plc
