/*
 * Builds one fixed order of all settings, once, and derives each scan's plan by filtering it.
 * build_order lays down the common settings, then every rate with every framing, and skips what is
 * already there. Because make_plan walks that order, the order in which rates and framings were
 * asked for has no effect, while the slaves are taken as given. A plan stores settings and slaves
 * apart, and at() works out try k from its index.
 */
#include "scan_plan.h"

#include <algorithm>

#include "line_options.h"

namespace scan {
namespace {

LineSettings setting(int32_t baud, const Framing &framing) {
    LineSettings line;
    line.baud = baud;
    line.data_bits = framing.data_bits;
    line.parity = framing.parity;
    line.stop_bits = framing.stop_bits;
    return line;
}

// Framings at one rate, the usual ones first: Modbus RTU's own 8E1 and 8N1,
// then the rest of 8 data bits, then 7.
constexpr Framing kFramingOrder[kFramingCount] = {
    {8, 0, 1}, {8, 2, 1}, {8, 1, 1}, {8, 0, 2}, {8, 2, 2}, {8, 1, 2},
    {7, 2, 1}, {7, 1, 1}, {7, 0, 2}, {7, 2, 2}, {7, 1, 2}, {7, 0, 1},
};

// The rates after the common settings: those devices ship with first, the
// slow ones, whose tries take longest, last.
constexpr int32_t kRateOrder[] = {9600, 19200, 38400, 115200, 57600, 4800, 2400,
                                  1200, 300,   150,   134,    110,   75};

// What most lines run at, in the order a scan tries them first.
struct CommonSetting {
    int32_t baud;
    Framing framing;
};
// Each entry also turns up in the rate by framing product and is dropped there, so this table
// changes the order and not the set, as long as its rates and framings appear in the two tables
// above.
constexpr CommonSetting kCommonSettings[] = {
    {9600, {8, 0, 1}},  {19200, {8, 2, 1}},  {9600, {8, 2, 1}},  {19200, {8, 0, 1}},
    {38400, {8, 0, 1}}, {115200, {8, 0, 1}}, {57600, {8, 0, 1}}, {4800, {8, 0, 1}},
    {38400, {8, 2, 1}}, {115200, {8, 2, 1}}, {57600, {8, 2, 1}}, {9600, {8, 1, 1}},
    {19200, {8, 1, 1}}, {9600, {8, 0, 2}},   {19200, {8, 0, 2}}, {2400, {8, 0, 1}},
    {1200, {8, 0, 1}},  {9600, {7, 2, 1}},   {19200, {7, 2, 1}},
};

// The result holds 13 x 12 = 156 settings: the 19 common ones, then the 137 left over. A rate
// added to kRateOrder also needs the 13 in kSettingCount changed, which the help text quotes.
std::vector<LineSettings> build_order() {
    std::vector<LineSettings> order;
    auto add = [&order](const LineSettings &line) {
        if (std::none_of(order.begin(), order.end(),
                         [&line](const LineSettings &seen) { return same_setting(seen, line); }))
            order.push_back(line);
    };
    for (const CommonSetting &common : kCommonSettings)
        add(setting(common.baud, common.framing));
    for (int32_t baud : kRateOrder) {
        for (const Framing &framing : kFramingOrder)
            add(setting(baud, framing));
    }
    return order;
}

}  // namespace

// The length is tested first, so the indexing stays in range. On false *framing is left untouched.
bool parse_framing(const std::string &text, Framing *framing) {
    if (text.size() != 3 || (text[0] != '7' && text[0] != '8') ||
        (text[2] != '1' && text[2] != '2'))
        return false;
    // The position of a letter is the parity code itself (N 0, O 1, E 2), so the order of this
    // string must not change. "8e1" becomes 8, 2, 1.
    const std::string letters = "NOE";
    // The cast to unsigned char is needed because toupper is undefined for a negative char.
    size_t parity = letters.find(static_cast<char>(toupper(static_cast<unsigned char>(text[1]))));
    if (parity == std::string::npos)
        return false;
    framing->data_bits = static_cast<uint8_t>(text[0] - '0');
    framing->parity = static_cast<uint8_t>(parity);
    framing->stop_bits = static_cast<uint8_t>(text[2] - '0');
    return true;
}

bool same_framing(const LineSettings &line, const Framing &framing) {
    return line.data_bits == framing.data_bits && line.parity == framing.parity &&
           line.stop_bits == framing.stop_bits;
}

bool same_setting(const LineSettings &a, const LineSettings &b) {
    return a.baud == b.baud && a.parity == b.parity && a.data_bits == b.data_bits &&
           a.stop_bits == b.stop_bits;
}

std::string setting_text(const LineSettings &line) {
    return std::to_string(line.baud) + " " + tools::framing_text(line);
}

const std::vector<LineSettings> &setting_order() {
    static const std::vector<LineSettings> order = build_order();
    return order;
}

LineSettings stop_bit_twin(const LineSettings &line) {
    LineSettings twin = line;
    twin.stop_bits = line.stop_bits == 1 ? 2 : 1;
    return twin;
}

// Needs 0 <= k < tries(). With three slaves, k = 7 is settings[2] (7 / 3) and slaves[1] (7 % 3).
// An empty slave list would divide by zero, but then tries() is 0 and no k is valid.
Try ScanPlan::at(int k) const {
    const size_t per_setting = slaves.size();
    Try t;
    t.line = settings[static_cast<size_t>(k) / per_setting];
    t.slave = slaves[static_cast<size_t>(k) % per_setting];
    return t;
}

ScanPlan make_plan(const std::vector<int32_t> &rates, const std::vector<Framing> &framings,
                   const std::vector<uint8_t> &slaves) {
    ScanPlan plan;
    plan.slaves = slaves;
    for (const LineSettings &line : setting_order()) {
        // Filters that match nothing give a plan of zero tries, not an error.
        bool rate_asked =
            rates.empty() || std::find(rates.begin(), rates.end(), line.baud) != rates.end();
        bool framing_asked = framings.empty() || std::any_of(framings.begin(), framings.end(),
                                                             [&line](const Framing &framing) {
                                                                 return same_framing(line, framing);
                                                             });
        if (rate_asked && framing_asked)
            plan.settings.push_back(line);
    }
    return plan;
}

// Only the first wait counts: when no byte arrives, ScanDevice::exchange gives up before the later
// wait comes into play.
int64_t silent_try_ns(const LineSettings &line) { return plc::reply_waits(line).first_ns; }

int64_t worst_case_ns(const ScanPlan &plan, int from) {
    int64_t total = 0;
    // A negative from counts as 0; one at or past the end gives 0 ns.
    for (int k = std::max(from, 0); k < plan.tries(); ++k)
        total += silent_try_ns(plan.at(k).line);
    return total;
}

}  // namespace scan
