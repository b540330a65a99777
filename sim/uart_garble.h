// What a UART receives of bytes that another UART sent, when the two are set
// to different rates or framings: the sender's bits on the wire, sampled at
// the receiver's rate as a UART samples them (a falling edge starts a
// character, each bit is read in its middle, a low stop bit is a framing
// error). Pure: no I/O, no clock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "line_timing.h"

namespace modbus_sim {

struct UartChar {
    uint8_t value = 0;
    bool framing_error = false;  // the stop bit was low
    bool parity_error = false;   // the parity bit did not match
};

// True when the two lines agree on everything a receiver depends on.
bool same_framing(const plc::LineSettings &a, const plc::LineSettings &b);

// The characters received from bytes sent back to back at `sent`, by a
// receiver set to `received`, the line idle before and after.
std::vector<UartChar> receive_as_uart(const uint8_t *bytes, size_t size,
                                      const plc::LineSettings &sent,
                                      const plc::LineSettings &received);

// The bytes a reader gets from such a receiver when characters with errors
// are dropped (as a line set to ignore them does, which the driver's is).
std::vector<uint8_t> garble(const uint8_t *bytes, size_t size, const plc::LineSettings &sent,
                            const plc::LineSettings &received);

}  // namespace modbus_sim
