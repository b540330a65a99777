#include "line_options.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <termios.h>

#include <CLI/CLI.hpp>

namespace tools {
namespace {

[[noreturn]] void refuse(const std::string &option, const std::string &value,
                         const std::string &expected) {
    throw CLI::ValidationError("bad " + option + " '" + value + "' (" + expected + ")");
}

}  // namespace

bool parse_number(const std::string &text, long min, long max, long *value) {
    size_t at = 0;
    bool negative = false;
    if (min < 0 && !text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        at = 1;
    }
    int base = 10;
    if (text.size() > at + 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    if (at >= text.size())
        return false;
    for (size_t i = at; i < text.size(); ++i) {
        char c = text[i];
        bool digit = (c >= '0' && c <= '9') ||
                     (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit)
            return false;
    }
    errno = 0;
    unsigned long magnitude = strtoul(text.c_str() + at, nullptr, base);
    if (errno != 0 || magnitude > static_cast<unsigned long>(LONG_MAX))
        return false;
    long v = negative ? -static_cast<long>(magnitude) : static_cast<long>(magnitude);
    if (v < min || v > max)
        return false;
    *value = v;
    return true;
}

bool parse_register_list(const std::string &text, size_t min_count, std::vector<uint16_t> *values) {
    std::vector<uint16_t> parsed;
    size_t at = 0;
    for (;;) {
        size_t comma = text.find(',', at);
        std::string item = text.substr(at, comma == std::string::npos ? comma : comma - at);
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

bool is_driver_rate(long bits_per_second) { return speed_code(bits_per_second) != B0; }

speed_t speed_code(long bits_per_second) {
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

const char *parity_name(uint8_t parity) {
    return parity == 0 ? "none" : parity == 1 ? "odd" : "even";
}

std::string framing_text(const LineSettings &line) {
    return std::to_string(line.data_bits) + "NOE"[line.parity > 2 ? 0 : line.parity] +
           std::to_string(line.stop_bits);
}

void add_line_options(CLI::App &app, LineSettings *line) {
    app.add_option_function<std::string>("--baud", [line](const std::string &v) {
        long rate;
        if (!parse_number(v, 1, INT32_MAX, &rate) || !is_driver_rate(rate))
            refuse("--baud", v, "one of " + rate_list());
        line->baud = static_cast<int32_t>(rate);
    });
    app.add_option_function<std::string>("--parity", [line](const std::string &v) {
        if (v != "none" && v != "odd" && v != "even")
            refuse("--parity", v, "none, odd or even");
        line->parity = v == "none" ? 0 : v == "odd" ? 1 : 2;
    });
    app.add_option_function<std::string>("--data-bits", [line](const std::string &v) {
        if (v != "7" && v != "8")
            refuse("--data-bits", v, "7 or 8");
        line->data_bits = static_cast<uint8_t>(v[0] - '0');
    });
    app.add_option_function<std::string>("--stop-bits", [line](const std::string &v) {
        if (v != "1" && v != "2")
            refuse("--stop-bits", v, "1 or 2");
        line->stop_bits = static_cast<uint8_t>(v[0] - '0');
    });
}

void add_register_option(CLI::App &app, const std::string &name, size_t min_count,
                         std::vector<uint16_t> *values) {
    app.add_option_function<std::string>(name, [name, min_count, values](const std::string &v) {
        if (!parse_register_list(v, min_count, values))
            refuse(name, v,
                   (min_count > 1 ? std::to_string(min_count) + " or more" : "one or more") +
                       " values 0..65535 or 0x0..0xFFFF, comma separated");
    });
}

void add_number_option(CLI::App &app, const std::string &name, long min, long max, int *value) {
    app.add_option_function<std::string>(name, [name, min, max, value](const std::string &v) {
        long n;
        if (!parse_number(v, min, max, &n))
            refuse(name, v, std::to_string(min) + ".." + std::to_string(max));
        *value = static_cast<int>(n);
    });
}

}  // namespace tools
