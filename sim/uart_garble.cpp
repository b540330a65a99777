#include "uart_garble.h"

#include <algorithm>

namespace modbus_sim {
namespace {

// The wire as a list of level changes: from each time on the line is at
// that level (1 idle and stop, 0 start), in the sender's bit times.
struct Wire {
    std::vector<double> times;
    std::vector<int> levels;

    void add(double time, int level) {
        if (!levels.empty() && levels.back() == level)
            return;
        times.push_back(time);
        levels.push_back(level);
    }
    int level_at(double time) const {
        auto it = std::upper_bound(times.begin(), times.end(), time);
        if (it == times.begin())
            return 1;
        return levels[static_cast<size_t>(it - times.begin()) - 1];
    }
    // The first change to low at or after time, or a negative value when
    // the line stays high.
    double falling_edge_from(double time) const {
        for (size_t k = 0; k < times.size(); ++k) {
            if (times[k] >= time && levels[k] == 0)
                return times[k];
        }
        return -1;
    }
    // The first time at or after `time` when the line is high.
    double high_from(double time) const {
        if (level_at(time) == 1)
            return time;
        for (size_t k = 0; k < times.size(); ++k) {
            if (times[k] > time && levels[k] == 1)
                return times[k];
        }
        return -1;
    }
};

int parity_bit(uint32_t data, int parity) {
    int ones = __builtin_popcount(data);
    // Odd parity makes the count of ones odd, even parity even.
    return parity == 1 ? (ones % 2 == 0 ? 1 : 0) : ones % 2;
}

Wire wire_of(const uint8_t *bytes, size_t size, const plc::LineSettings &line) {
    Wire wire;
    const double bit = 1.0 / line.baud;
    const int bits = plc::character_bits(line);
    wire.add(-1.0, 1);
    for (size_t k = 0; k < size; ++k) {
        double start = static_cast<double>(k) * bits * bit;
        uint32_t data = bytes[k] & ((1u << line.data_bits) - 1);
        int at = 0;
        wire.add(start + at++ * bit, 0);
        for (int d = 0; d < line.data_bits; ++d)
            wire.add(start + at++ * bit, (data >> d) & 1);
        if (line.parity != 0)
            wire.add(start + at++ * bit, parity_bit(data, line.parity));
        wire.add(start + at * bit, 1);  // stop bits and the idle line after
    }
    return wire;
}

}  // namespace

bool same_framing(const plc::LineSettings &a, const plc::LineSettings &b) {
    return a.baud == b.baud && a.parity == b.parity && a.data_bits == b.data_bits &&
           a.stop_bits == b.stop_bits;
}

std::vector<UartChar> receive_as_uart(const uint8_t *bytes, size_t size,
                                      const plc::LineSettings &sent,
                                      const plc::LineSettings &received) {
    std::vector<UartChar> chars;
    if (size == 0 || sent.baud <= 0 || received.baud <= 0)
        return chars;
    const Wire wire = wire_of(bytes, size, sent);
    const double bit = 1.0 / received.baud;
    double hunt_from = 0;
    for (;;) {
        double start = wire.falling_edge_from(hunt_from);
        if (start < 0)
            break;
        // A start bit that is high again at its middle was a glitch.
        if (wire.level_at(start + 0.5 * bit) != 0) {
            hunt_from = start + 0.5 * bit;
            continue;
        }
        UartChar c;
        uint32_t data = 0;
        int at = 1;
        for (int d = 0; d < received.data_bits; ++d)
            data |= static_cast<uint32_t>(wire.level_at(start + (at++ + 0.5) * bit)) << d;
        c.value = static_cast<uint8_t>(data);
        if (received.parity != 0)
            c.parity_error =
                wire.level_at(start + (at++ + 0.5) * bit) != parity_bit(data, received.parity);
        double stop_sample = start + (at + 0.5) * bit;
        c.framing_error = wire.level_at(stop_sample) != 1;
        chars.push_back(c);
        // The next character starts with a falling edge after the line has
        // been high again.
        double high = wire.high_from(stop_sample);
        if (high < 0)
            break;
        hunt_from = high;
    }
    return chars;
}

std::vector<uint8_t> garble(const uint8_t *bytes, size_t size, const plc::LineSettings &sent,
                            const plc::LineSettings &received) {
    if (same_framing(sent, received))
        return std::vector<uint8_t>(bytes, bytes + size);
    std::vector<uint8_t> kept;
    for (const UartChar &c : receive_as_uart(bytes, size, sent, received)) {
        if (!c.framing_error && !c.parity_error)
            kept.push_back(c.value);
    }
    return kept;
}

}  // namespace modbus_sim
