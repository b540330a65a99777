// The serial line's one definition of its rates and its character timing:
// the rate table the driver exports, and how long a character takes on the
// wire. Shared by the driver, the tools and the tests; exports nothing.
#pragma once

#include <stdint.h>
#include <termios.h>

namespace plc {

// Every rate the driver sets, fastest first, with its termios speed code and
// the adjust time handed to the host. Rows stay in this order: the exported
// name_arr, speed_arr and adjust_time_bps_arr are laid out from it.
#define PLC_RATE_TABLE(ROW)   \
    ROW(115200, B115200, 0)   \
    ROW(57600, B57600, 4000)  \
    ROW(38400, B38400, 10000) \
    ROW(19200, B19200, 11000) \
    ROW(9600, B9600, 25000)   \
    ROW(4800, B4800, 40000)   \
    ROW(2400, B2400, 70000)   \
    ROW(1200, B1200, 140000)  \
    ROW(300, B300, 600000)    \
    ROW(150, B150, 0)         \
    ROW(134, B134, 0)         \
    ROW(110, B110, 0)         \
    ROW(75, B75, 0)

struct RateRow {
    int32_t bits_per_second;
    speed_t speed_code;
    int32_t adjust_time;
};

#define PLC_RATE_ROW(rate, code, adjust) {rate, code, adjust},
inline constexpr RateRow kRateTable[] = {PLC_RATE_TABLE(PLC_RATE_ROW)};
#undef PLC_RATE_ROW
inline constexpr int kRateCount = sizeof kRateTable / sizeof kRateTable[0];

// Row of a rate in bit/s, or -1 when the table lacks it.
constexpr int rate_row(int32_t bits_per_second) {
    for (int row = 0; row < kRateCount; ++row) {
        if (kRateTable[row].bits_per_second == bits_per_second)
            return row;
    }
    return -1;
}

// The rate in bit/s of a termios speed code, or 0 when the table lacks it.
constexpr int32_t rate_of_speed(speed_t code) {
    for (const RateRow &row : kRateTable) {
        if (row.speed_code == code)
            return row.bits_per_second;
    }
    return 0;
}

// A line's framing, in the codes of serial_config: parity 0 none, 1 odd,
// 2 even; 7 or 8 data bits; 1 or 2 stop bits.
struct LineSettings {
    int32_t baud = 9600;
    uint8_t parity = 0;
    uint8_t data_bits = 8;
    uint8_t stop_bits = 1;
};

// Bits of one character on the wire: start, data, one parity bit when
// parity is on, stop.
constexpr int character_bits(const LineSettings &line) {
    return 1 + line.data_bits + (line.parity != 0 ? 1 : 0) + line.stop_bits;
}

// One character time in microseconds; 0 for a rate of 0 or below.
constexpr double character_time_us(const LineSettings &line) {
    return line.baud > 0 ? character_bits(line) * 1e6 / line.baud : 0.0;
}

// Modbus RTU's silence that ends a frame: 3.5 character times, and a fixed
// 1750 us above 19200 bit/s, where a character is too short to time.
constexpr double frame_silence_us(const LineSettings &line) {
    return line.baud > 19200 ? 1750.0 : 3.5 * character_time_us(line);
}

// The rate and framing that a terminal descriptor is set to. False when fd is
// not a terminal or its rate is not in the table.
bool read_line_settings(int fd, LineSettings *line);
// The same from attributes already read.
bool line_settings_of(const struct termios &attributes, LineSettings *line);

}  // namespace plc
