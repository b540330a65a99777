// RS-485 direction control for adapters whose kernel driver switches the
// transmitter with RTS (TIOCSRS485): RTS asserted while sending, or the
// other way round for an adapter that inverts it, with optional delays
// before and after sending.
#pragma once

#include <string>

namespace modbus_sim {

struct Rs485 {
    bool enabled = false;
    bool rts_on_send = true;  // false: RTS asserted after sending instead
    int delay_before_ms = 0;  // RTS to the first bit
    int delay_after_ms = 0;   // the last bit to RTS released
};

// "rts-on-send" or "rts-after-send"; false for anything else.
bool parse_rs485_mode(const std::string &text, Rs485 *rs485);

// Sets the mode on fd. False with *error set to one line when the device
// cannot take it (a pty or an adapter without the mode: ENOTTY).
bool apply_rs485(int fd, const Rs485 &rs485, std::string *error);

}  // namespace modbus_sim
