// The serial line's settings as the tools name and read them: the rates of
// the driver's table, parity by name, data and stop bits, and framing
// written as "8E1". Every number is read with the one number grammar.
#pragma once

#include <stdint.h>
#include <termios.h>

#include <string>

#include "line_timing.h"

namespace tools {

// The serial line as the driver's port set-up takes it.
using LineSettings = plc::LineSettings;

bool is_driver_rate(long bits_per_second);
// The termios speed of one of the driver's rates, B0 for any other.
speed_t speed_code(long bits_per_second);
// "115200 57600 ... 75", as the driver's rate table orders them.
std::string rate_list();
// A rate of the driver's table.
bool parse_rate(const std::string &text, int32_t *bits_per_second);

// "none", "odd" or "even" for the codes 0, 1 and 2; "unknown" for any other.
const char *parity_name(uint8_t parity);
// "none", "odd" or "even" to the codes 0, 1 and 2.
bool parse_parity(const std::string &text, uint8_t *parity);
constexpr char kParityChoices[] = "none, odd or even";

bool parse_data_bits(const std::string &text, uint8_t *data_bits);  // 7 or 8
bool parse_stop_bits(const std::string &text, uint8_t *stop_bits);  // 1 or 2

// "8N1", "7E2"; a parity code that has no name shows as '?'.
std::string framing_text(const LineSettings &line);
// "8N1", "7e2": data bits, N, O or E in either case, stop bits. Sets those
// three fields of *line and leaves the rate alone.
bool parse_framing(const std::string &text, LineSettings *line);

}  // namespace tools
