// The one table of number texts that every front end of the tools is tested
// against: panelctl, modbus-sim's options and live commands, panel-host's
// options and the web panel's API each take exactly the texts of the number
// grammar whose value lies in their range, and refuse all others.
#pragma once

#include <limits.h>

#include <string>
#include <vector>

namespace plc_test {

struct NumberText {
    std::string text;
    bool number;  // in the grammar
    long value;   // its value; LONG_MAX for one too large for any range
};

inline const std::vector<NumberText> &number_texts() {
    static const std::vector<NumberText> kTexts = {
        {"0", true, 0},
        {"7", true, 7},
        {"00", true, 0},
        {"010", true, 10},  // a leading zero is still decimal
        {"0010", true, 10},
        {"0x10", true, 16},
        {"0X1f", true, 31},
        {"0xA", true, 10},
        {"0x0", true, 0},
        {"8999", true, 8999},
        {"9999", true, 9999},
        {"10000", true, 10000},
        {"65535", true, 65535},
        {"0xFFFF", true, 65535},
        {"65536", true, 65536},
        {"0x10000", true, 65536},
        {"99999999999999999999", true, LONG_MAX},
        // Signed: taken only where negative values are.
        {"-1", true, -1},
        {"+7", true, 7},
        {"-0x10", true, -16},
        {"-32768", true, -32768},
        {"-32769", true, -32769},
        // Not numbers.
        {"", false, 0},
        {"x", false, 0},
        {"0x", false, 0},
        {"1a", false, 0},
        {"0x1g", false, 0},
        {"1.0", false, 0},
        {"1e3", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"0b1", false, 0},
        {"0o7", false, 0},
        {"--1", false, 0},
        {"-", false, 0},
        {"0x-1", false, 0},
        {"1_000", false, 0},
    };
    return kTexts;
}

// Whether a front end that takes min..max takes t: a sign only where min is
// negative.
inline bool takes(const NumberText &t, long min, long max) {
    const bool signed_text = !t.text.empty() && (t.text[0] == '-' || t.text[0] == '+');
    return t.number && (!signed_text || min < 0) && t.value >= min && t.value <= max;
}

}  // namespace plc_test
