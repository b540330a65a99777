/*
 * Turns line-scan's arguments into a ScanOptions and holds the help text. The three list parsers
 * share one splitter, each_item, and hand it a lambda that checks and stores a single item. Each
 * builds into a local vector and assigns the caller's once the whole text has passed, so a refused
 * list leaves the old value standing. parse_options binds them to the CLI11 options, where a false
 * return becomes a validation error naming the option, its value and the expected form.
 */
#include "scan_options.h"

#include <algorithm>

#include <CLI/CLI.hpp>

#include "line_options.h"
#include "tool_cli.h"

namespace scan {
namespace {

// Comma separated items, none empty, each taken by take; false at the first
// one it refuses.
template <typename Take>
bool each_item(const std::string &text, Take take) {
    // at never passes text.size(), so substr does not throw. After a trailing comma, as in "1,5,",
    // it equals the size, the item comes out empty and the list is refused; an empty text fails
    // the same way on its first item.
    size_t at = 0;
    for (;;) {
        size_t comma = text.find(',', at);
        std::string item = text.substr(at, comma == std::string::npos ? comma : comma - at);
        if (item.empty() || !take(item))
            return false;
        if (comma == std::string::npos)
            return true;
        at = comma + 1;
    }
}

// The bounds here let parse_slave_list narrow the number to uint8_t without loss: 247 is below
// 255.
bool parse_slave(const std::string &text, long *slave) {
    return tools::parse_number(text, kFirstSlave, kLastSlave, slave);
}

// Thrown from inside an option callback, so the parse ends at the first bad value and the options
// after it are not looked at.
[[noreturn]] void refuse(const std::string &option, const std::string &value,
                         const std::string &expected) {
    throw CLI::ValidationError("bad " + option + " '" + value + "' (" + expected + ")");
}

}  // namespace

// Addresses keep the order of their first mention: "3,1-4" gives 3, 1, 2, 4. That order matters,
// because the plan tries the slaves as listed.
bool parse_slave_list(const std::string &text, std::vector<uint8_t> *slaves) {
    std::vector<uint8_t> parsed;
    bool ok = each_item(text, [&parsed](const std::string &item) {
        long first, last;
        size_t dash = item.find('-');
        if (dash == std::string::npos) {
            if (!parse_slave(item, &first))
                return false;
            // A single address is a range of one, so both forms share the loop below. A range
            // written backwards, as "4-1", is refused; the comparison comes last because first and
            // last hold numbers only after both parses succeed.
            last = first;
        } else if (!parse_slave(item.substr(0, dash), &first) ||
                   !parse_slave(item.substr(dash + 1), &last) || last < first) {
            return false;
        }
        for (long slave = first; slave <= last; ++slave) {
            uint8_t address = static_cast<uint8_t>(slave);
            if (std::find(parsed.begin(), parsed.end(), address) == parsed.end())
                parsed.push_back(address);
        }
        return true;
    });
    if (!ok)
        return false;
    *slaves = parsed;
    return true;
}

// Duplicates and order are kept as typed. Neither changes the scan, since make_plan only asks
// whether a rate is in the list.
bool parse_rate_list(const std::string &text, std::vector<int32_t> *rates) {
    std::vector<int32_t> parsed;
    bool ok = each_item(text, [&parsed](const std::string &item) {
        long rate;
        // The parse must come first: rate is not initialised until it succeeds. Its upper bound
        // also makes the cast to int32_t below lossless.
        if (!tools::parse_number(item, 1, INT32_MAX, &rate) || !tools::is_driver_rate(rate))
            return false;
        parsed.push_back(static_cast<int32_t>(rate));
        return true;
    });
    if (!ok)
        return false;
    *rates = parsed;
    return true;
}

bool parse_framing_list(const std::string &text, std::vector<Framing> *framings) {
    std::vector<Framing> parsed;
    bool ok = each_item(text, [&parsed](const std::string &item) {
        Framing framing;
        if (!parse_framing(item, &framing))
            return false;
        parsed.push_back(framing);
        return true;
    });
    if (!ok)
        return false;
    *framings = parsed;
    return true;
}

const char *usage_text() {
    // Built on the first call, as the rate list and the setting count (13 x 12 = 156) are joined
    // in at run time. Being static, it keeps the returned pointer valid after the call.
    static const std::string text =
        "Usage: line-scan --device PATH [OPTION]...\n"
        "Finds the rate, framing and slave address a Modbus RTU device answers at. At\n"
        "each of the driver's " +
        std::to_string(kSettingCount) +
        " settings it sends the driver's own poll (holding registers 0\n"
        "and 1), waits as long as the driver would and judges the answer with the\n"
        "driver's own reply check; the most common settings come first.\n"
        "\n"
        "  --device PATH      serial device to scan; it is locked (flock) while the\n"
        "                     scan runs, and its settings are put back at the end\n"
        "  --slaves LIST      addresses tried at each setting: 1-247, 1,5,9 or 1-4,17\n"
        "                     (default 1, the only slave the driver polls)\n"
        "  --all              go on after the first hit\n"
        "  --rates LIST       only these rates, comma separated, of\n"
        "                     " +
        tools::rate_list() +
        "\n"
        "  --framings LIST    only these framings, comma separated, as 8N1,8E1,7O2\n"
        "                     (data bits 7|8, parity N|E|O, stop bits 1|2)\n"
        "  --json             one JSON object a line on standard output: the plan,\n"
        "                     each try and the summary\n"
        "  -h, --help         this text\n"
        "  --version          the version\n"
        "\n"
        "Before the scan it prints the number of tries and the most they take; then a\n"
        "progress bar on a terminal (else a line every 10 %) on standard error. Each\n"
        "hit is printed as panel-host options and serial_config values; bytes that\n"
        "are no valid frame are shown as a near miss with what to try. Ctrl-C stops\n"
        "at once and prints what was found.\n"
        "Exit status: 0 when a device answered, 1 when none did or the device cannot\n"
        "be scanned, 2 for a bad command line, 130 after Ctrl-C (129 after a hang-up,\n"
        "143 after SIGTERM).\n";
    return text.c_str();
}

ScanOptions parse_options(int argc, char **argv) {
    // The member defaults stand for options not given: slave 1, every rate, every framing. The
    // callbacks hold a reference to this object, so it has to outlive the parse.
    ScanOptions options;
    CLI::App app("line-scan", "line-scan");
    tools::setup_app(app, usage_text());
    app.add_option("--device", options.device);
    app.add_option_function<std::string>("--slaves", [&options](const std::string &v) {
        if (!parse_slave_list(v, &options.slaves))
            refuse("--slaves", v,
                   "addresses " + std::to_string(kFirstSlave) + " to " +
                       std::to_string(kLastSlave) + ", as 1-247, 1,5,9 or 1-4,17");
    });
    app.add_flag("--all", options.all);
    app.add_option_function<std::string>("--rates", [&options](const std::string &v) {
        if (!parse_rate_list(v, &options.rates))
            refuse("--rates", v, "comma separated, of " + tools::rate_list());
    });
    app.add_option_function<std::string>("--framings", [&options](const std::string &v) {
        if (!parse_framing_list(v, &options.framings))
            refuse("--framings", v,
                   "comma separated, as 8N1,8E1,7O2: data bits 7 or 8, parity N, E or O, "
                   "stop bits 1 or 2");
    });
    app.add_flag("--json", options.json);
    tools::parse_or_exit(app, argc, argv);
    // Tested after the parse, so a bad list is reported before a missing device, and an empty path
    // counts as none.
    if (options.device.empty())
        tools::usage_error("line-scan", "give the device to scan: --device PATH");
    return options;
}

}  // namespace scan
