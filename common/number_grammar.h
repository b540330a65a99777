// The one grammar of whole numbers that every tool, live command and web
// request takes, for values and addresses alike: decimal digits, a leading
// zero included ("010" is ten), or hexadecimal digits after 0x or 0X
// ("0x4D2"), and a sign ('-' or '+') only where negative values are taken.
// Nothing else: no blanks, no suffix, no empty text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace tools {

// True when text has the form of a number, signed only when signed_ok,
// whatever its size.
bool is_number(const std::string &text, bool signed_ok);

// text as a number in min..max; a sign is taken only when min is negative.
bool parse_number(const std::string &text, long min, long max, long *value);

// "0..65535", as refusals state a range.
std::string range_text(long min, long max);

// Register values: comma separated numbers 0..65535, at least min_count of them.
bool parse_register_list(const std::string &text, size_t min_count, std::vector<uint16_t> *values);

}  // namespace tools
