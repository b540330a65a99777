// What a scan tries and in which order: every rate and framing the driver
// sets, the settings most lines use first, narrowed to the rates, framings
// and slave addresses asked for, with the time the whole scan may take.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "cycle_rules.h"
#include "line_timing.h"

namespace scan {

using plc::LineSettings;

// A framing alone: data bits, parity, stop bits (the rate is not looked at).
struct Framing {
    uint8_t data_bits = 8;
    uint8_t parity = 0;
    uint8_t stop_bits = 1;
};

constexpr int kFramingCount = 12;                  // 7 or 8 x none, odd, even x 1 or 2
constexpr int kSettingCount = 13 * kFramingCount;  // with each of the driver's rates
constexpr int kFirstSlave = 1;
constexpr int kLastSlave = 247;

// "8E1" as a framing; lower-case parity letters too. False for anything else.
bool parse_framing(const std::string &text, Framing *framing);
bool same_framing(const LineSettings &line, const Framing &framing);
bool same_setting(const LineSettings &a, const LineSettings &b);
// "9600 8E1"
std::string setting_text(const LineSettings &line);

// All settings the driver takes, each once: the most common ones first,
// then the rest rate by rate, the slow rates (long waits) last.
const std::vector<LineSettings> &setting_order();

// The same line at the other number of stop bits.
LineSettings stop_bit_twin(const LineSettings &line);

// One exchange of a scan: the poll request to one slave at one setting.
struct Try {
    LineSettings line;
    uint8_t slave = 1;
};

struct ScanPlan {
    std::vector<LineSettings> settings;  // in the order tried
    std::vector<uint8_t> slaves;         // tried at each setting, in this order
    int tries() const { return static_cast<int>(settings.size() * slaves.size()); }
    // Try k (0-based): setting by setting, every slave at each.
    Try at(int k) const;
};

// The settings of setting_order() whose rate is among rates and whose
// framing is among framings; an empty list leaves that dimension whole.
ScanPlan make_plan(const std::vector<int32_t> &rates, const std::vector<Framing> &framings,
                   const std::vector<uint8_t> &slaves);

// How long a silent try waits: the driver's wait for the first reply byte.
int64_t silent_try_ns(const LineSettings &line);
// The tries from k on, all silent.
int64_t worst_case_ns(const ScanPlan &plan, int from = 0);

}  // namespace scan
