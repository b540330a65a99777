// The command-line options the tools share: numbers, register lists and the
// serial line's settings, parsed and refused the same way everywhere.
#pragma once

#include <stdint.h>
#include <termios.h>

#include <string>
#include <vector>

#include "line_timing.h"

namespace CLI {
class App;
}

namespace tools {

// Decimal, or hexadecimal after 0x; a leading zero is still decimal ("010"
// is ten). A sign is taken only when min is negative.
bool parse_number(const std::string &text, long min, long max, long *value);

// Register values: comma separated numbers 0..65535 (decimal or 0x hex), at
// least min_count of them.
bool parse_register_list(const std::string &text, size_t min_count, std::vector<uint16_t> *values);

// The serial line as the driver's port set-up takes it.
using LineSettings = plc::LineSettings;

bool is_driver_rate(long bits_per_second);
// The termios speed of one of the driver's rates, B0 for any other.
speed_t speed_code(long bits_per_second);
// "115200 57600 ... 75", as the driver's rate table orders them.
std::string rate_list();
const char *parity_name(uint8_t parity);  // "none", "odd", "even"
// "8N1", "7E2".
std::string framing_text(const LineSettings &line);

// Adds --baud, --parity, --data-bits and --stop-bits, writing into *line.
void add_line_options(CLI::App &app, LineSettings *line);
// Adds an option taking a register list (parse_register_list), named name.
void add_register_option(CLI::App &app, const std::string &name, size_t min_count,
                         std::vector<uint16_t> *values);
// Adds an option taking a whole number in min..max (parse_number).
void add_number_option(CLI::App &app, const std::string &name, long min, long max, int *value);

}  // namespace tools
