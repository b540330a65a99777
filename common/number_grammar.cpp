/*
 * Reads whole numbers in two stages: split_number checks the form and finds the digits and their
 * base, then parse_number converts them and checks the range. is_number stops after the first
 * stage, and parse_register_list runs both on each item. On refusal the two parsers leave the
 * caller's output unchanged.
 */
#include "number_grammar.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

namespace tools {
namespace {

// Where the digits begin (after a sign and 0x) and their base; false when
// the text is not a number.
bool split_number(const std::string &text, bool signed_ok, size_t *digits_at, int *base) {
    size_t at = 0;
    if (signed_ok && !text.empty() && (text[0] == '-' || text[0] == '+'))
        at = 1;
    *base = 10;
    // For "-0x1F" the digits start at index 3 with base 16. A bare "0x" leaves no digits and is
    // refused just below.
    if (text.size() > at + 1 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        *base = 16;
        at += 2;
    }
    if (at >= text.size())
        return false;
    for (size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = (c >= '0' && c <= '9') ||
                           (*base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit)
            return false;
    }
    *digits_at = at;
    return true;
}

}  // namespace

bool is_number(const std::string &text, bool signed_ok) {
    size_t at;
    int base;
    return split_number(text, signed_ok, &at, &base);
}

bool parse_number(const std::string &text, long min, long max, long *value) {
    size_t at;
    int base;
    if (!split_number(text, min < 0, &at, &base))
        return false;
    // strtoul reports overflow through errno and does not clear it on success, so an old error
    // would look like a new one.
    errno = 0;
    const unsigned long magnitude = strtoul(text.c_str() + at, nullptr, base);
    // Keeps the conversion to long and the negation in range; LONG_MIN itself is therefore
    // refused.
    if (errno != 0 || magnitude > static_cast<unsigned long>(LONG_MAX))
        return false;
    const bool negative = text[0] == '-';
    const long v = negative ? -static_cast<long>(magnitude) : static_cast<long>(magnitude);
    if (v < min || v > max)
        return false;
    *value = v;
    return true;
}

std::string range_text(long min, long max) {
    return std::to_string(min) + ".." + std::to_string(max);
}

bool parse_register_list(const std::string &text, size_t min_count, std::vector<uint16_t> *values) {
    std::vector<uint16_t> parsed;
    size_t at = 0;
    for (;;) {
        const size_t comma = text.find(',', at);
        // An empty item, as in "1,,2" or after the last comma in "1,", fails in parse_number and
        // refuses the whole list.
        const std::string item =
            text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        long v;
        if (!parse_number(item, 0, 0xFFFF, &v))
            return false;
        parsed.push_back(static_cast<uint16_t>(v));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    if (parsed.size() < min_count)
        return false;
    *values = parsed;
    return true;
}

}  // namespace tools
