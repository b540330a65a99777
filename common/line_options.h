// The command-line options the tools share: numbers, register lists and the
// serial line's settings, parsed and refused the same way everywhere.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "line_text.h"
#include "number_grammar.h"

namespace CLI {
class App;
}

namespace tools {

// The refusal of an option's value: "bad --baud '12' (one of 115200 ... 75)".
[[noreturn]] void refuse_value(const std::string &option, const std::string &value,
                               const std::string &expected);

// Adds --baud, --parity, --data-bits and --stop-bits, writing into *line.
void add_line_options(CLI::App &app, LineSettings *line);
// Adds an option taking a register list (parse_register_list), named name.
void add_register_option(CLI::App &app, const std::string &name, size_t min_count,
                         std::vector<uint16_t> *values);
// Adds an option taking a whole number in min..max (parse_number).
void add_number_option(CLI::App &app, const std::string &name, long min, long max, int *value);

}  // namespace tools
