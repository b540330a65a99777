/*
 * Converts a serial line's settings to and from text, with the rates taken from plc::kRateTable
 * and numbers read by parse_number. The parsers store a result only once the whole text is
 * accepted, so a refused value leaves the caller's settings untouched.
 */
#include "line_text.h"

#include <ctype.h>

#include "number_grammar.h"

namespace tools {
namespace {

// Indexed by parity code, so the order must match kNames in parity_name.
constexpr char kParityLetters[] = "NOE";

}  // namespace

bool is_driver_rate(long bits_per_second) { return speed_code(bits_per_second) != B0; }

speed_t speed_code(long bits_per_second) {
    // This check must precede the narrowing: where long has 64 bits, 4294976896 would otherwise
    // wrap to 9600.
    if (bits_per_second <= 0 || bits_per_second > INT32_MAX)
        return B0;
    int row = plc::rate_row(static_cast<int32_t>(bits_per_second));
    return row < 0 ? B0 : plc::kRateTable[row].speed_code;
}

std::string rate_list() {
    std::string list;
    for (const plc::RateRow &rate : plc::kRateTable)
        list += (list.empty() ? "" : " ") + std::to_string(rate.bits_per_second);
    return list;
}

bool parse_rate(const std::string &text, int32_t *bits_per_second) {
    long rate;
    if (!parse_number(text, 1, INT32_MAX, &rate) || !is_driver_rate(rate))
        return false;
    *bits_per_second = static_cast<int32_t>(rate);
    return true;
}

const char *parity_name(uint8_t parity) {
    static const char *const kNames[] = {"none", "odd", "even"};
    return parity < 3 ? kNames[parity] : "unknown";
}

// Matches the names parity_name gives, in lower case only: "even" stores 2 and "Even" is refused.
bool parse_parity(const std::string &text, uint8_t *parity) {
    for (uint8_t code = 0; code < 3; ++code) {
        if (text == parity_name(code)) {
            *parity = code;
            return true;
        }
    }
    return false;
}

bool parse_data_bits(const std::string &text, uint8_t *data_bits) {
    long n;
    if (!parse_number(text, 7, 8, &n))
        return false;
    *data_bits = static_cast<uint8_t>(n);
    return true;
}

bool parse_stop_bits(const std::string &text, uint8_t *stop_bits) {
    long n;
    if (!parse_number(text, 1, 2, &n))
        return false;
    *stop_bits = static_cast<uint8_t>(n);
    return true;
}

std::string framing_text(const LineSettings &line) {
    // Both branches of the conditional are char, so a letter is appended and not its numeric code.
    return std::to_string(line.data_bits) + (line.parity < 3 ? kParityLetters[line.parity] : '?') +
           std::to_string(line.stop_bits);
}

// "7e2" stores data bits 7, parity code 2 and stop bits 2. The length check comes first because
// the indexing after it needs three characters.
bool parse_framing(const std::string &text, LineSettings *line) {
    if (text.size() != 3 || (text[0] != '7' && text[0] != '8') ||
        (text[2] != '1' && text[2] != '2'))
        return false;
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    const char letter = static_cast<char>(toupper(static_cast<unsigned char>(text[1])));
    for (uint8_t code = 0; code < 3; ++code) {
        if (letter == kParityLetters[code]) {
            line->data_bits = static_cast<uint8_t>(text[0] - '0');
            line->parity = code;
            line->stop_bits = static_cast<uint8_t>(text[2] - '0');
            return true;
        }
    }
    return false;
}

}  // namespace tools
