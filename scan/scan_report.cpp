/*
 * Writes the scan's events as text or as one JSON object a line, with progress on a stream of its
 * own. planned has to come first, because tried and finished read the plan it stores. Results go
 * out through say, which wipes the progress bar before it prints; trying draws that bar on a
 * terminal and otherwise leaves it to progress_line to write a line per tenth. The address note
 * and the panel-host options come from the same helpers in both formats, so the two agree.
 */
#include "scan_report.h"

#include <nlohmann/json.hpp>

#include "line_monitor.h"
#include "line_options.h"

namespace scan {
namespace {

// Keys in the order written: "type" first.
using Json = nlohmann::ordered_json;

constexpr int kBarWidth = 24;

double ms_of(int64_t ns) { return static_cast<double>(ns) / 1e6; }
// Rounded to tenths, as the JSON carries times (integer arithmetic: the
// tool needs the C library alone, not the maths library).
double tenths(int64_t ns, int64_t unit) {
    // Adding half a unit rounds to the nearest tenth for times of zero or more: 1260000 ns in ms
    // is (12600000 + 500000) / 1000000 = 13, so 1.3. The product ns * 10 stays within int64_t up
    // to about 29 years.
    return static_cast<double>((ns * 10 + unit / 2) / unit) / 10.0;
}

// The pattern must hold exactly one conversion, for a double; a result past 63 characters is cut
// off.
std::string format(const char *pattern, double value) {
    char text[64];
    snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string slave_list_text(const std::vector<uint8_t> &slaves) {
    if (slaves.size() == 1)
        return "slave " + std::to_string(slaves[0]);
    return std::to_string(slaves.size()) + " slaves";
}

// Zero takes the plural, as in "0 tries".
std::string count_text(size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The first lines of a hit: what answered, then both forms to paste.
std::string hit_text(const std::string &device, const TryResult &hit) {
    const LineSettings &line = hit.attempt.line;
    // An exception reply carries no register values to show, so its code in hex and its name take
    // the place of the decode.
    std::string answer = hit.exception ? "exception " + line::hex_of({hit.exception_code}) + " " +
                                             plc::exception_name(hit.exception_code)
                                       : hit.text;
    std::string text = "found: slave " + std::to_string(hit.attempt.slave) + " at " +
                       setting_text(line) + " (" + answer +
                       format(", %.1f ms)\n", ms_of(hit.elapsed_ns));
    text += "  panel-host --device " + device + " " + panel_host_options(line) + "\n";
    text += "  serial_config " + serial_config_text(device, line) + "\n";
    if (hit.exception)
        text +=
            "  the line is right, but the device refuses holding registers 0 and 1, "
            "which the driver reads\n";
    // The note is empty when the device already answers at the driver's own address; then no line
    // is added.
    std::string note = address_note(hit.attempt);
    if (!note.empty())
        text += "  " + note + "\n";
    return text;
}

std::string near_miss_text(const TryResult &miss) {
    return "near miss: slave " + std::to_string(miss.attempt.slave) + " at " +
           setting_text(miss.attempt.line) + ": " + count_text(miss.bytes.size(), "byte", "bytes") +
           " " + line::hex_of(miss.bytes) + ": " + miss.kind + " (" + miss.text + ")\n  " +
           miss.hint + "\n";
}

Json line_json(const LineSettings &line) {
    // The parity goes out as a name here. The serial_config object in hit_json carries the numeric
    // code, as the driver's struct does.
    return {{"baud", line.baud},
            {"framing", tools::framing_text(line)},
            {"parity", tools::parity_name(line.parity)},
            {"data_bits", line.data_bits},
            {"stop_bits", line.stop_bits}};
}

Json try_json(const TryResult &result, int total) {
    Json j = {{"type", "try"}, {"n", result.index}, {"of", total}};
    // The line's keys are merged in flat, not nested. The ordered type keeps them behind type, n
    // and of.
    j.update(line_json(result.attempt.line));
    j["slave"] = result.attempt.slave;
    j["outcome"] = outcome_name(result.outcome);
    // A refused try ends here with the setting the device kept: it has no time, bytes or decode to
    // report.
    if (result.outcome == Outcome::refused) {
        j["kept"] = setting_text(result.kept);
        return j;
    }
    j["ms"] = tenths(result.elapsed_ns, 1000000);
    // Keys without a value are left out, not written as null or empty, so a reader has to test for
    // them: a silent try has ms but no hex, kind or text.
    if (!result.bytes.empty()) {
        j["hex"] = line::hex_of(result.bytes);
        j["kind"] = result.kind;
        j["text"] = result.text;
    }
    if (!result.registers.empty())
        j["registers"] = result.registers;
    if (result.exception)
        j["exception"] = result.exception_code;
    if (!result.hint.empty())
        j["hint"] = result.hint;
    return j;
}

Json hit_json(const std::string &device, const TryResult &hit) {
    const LineSettings &line = hit.attempt.line;
    Json j = line_json(line);
    j["slave"] = hit.attempt.slave;
    // Unlike in try_json, the key is written even when there are no registers, as an empty array
    // for an exception reply.
    j["registers"] = hit.registers;
    j["panel_host"] = "--device " + device + " " + panel_host_options(line);
    j["serial_config"] = {{"device", device},
                          {"baud", line.baud},
                          {"parity", line.parity},
                          {"data_bits", line.data_bits},
                          {"stop_bits", line.stop_bits}};
    j["twin_answers"] = hit.twin_answers;
    if (hit.exception)
        j["exception"] = hit.exception_code;
    std::string note = address_note(hit.attempt);
    if (!note.empty())
        j["note"] = note;
    return j;
}

}  // namespace

std::string duration_text(int64_t ns) {
    // The limit is 9.95 s because from there on one decimal would round up to "10.0 s". 9.94 s
    // prints as "9.9 s" and 9.96 s as "10 s".
    if (ns < 9950 * 1000000LL)
        return format("%.1f s", static_cast<double>(ns) / 1e9);
    // Rounded to whole seconds before minutes are split off, so that 59.6 s becomes "1 min 0 s"
    // and not "60 s"; 125.4 s becomes "2 min 5 s".
    int64_t whole = (ns + 500000000) / 1000000000;
    if (whole < 60)
        return std::to_string(whole) + " s";
    return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
}

std::string panel_host_options(const LineSettings &line) {
    return "--baud " + std::to_string(line.baud) + " --parity " + tools::parity_name(line.parity) +
           " --data-bits " + std::to_string(line.data_bits) + " --stop-bits " +
           std::to_string(line.stop_bits);
}

std::string serial_config_text(const std::string &device, const LineSettings &line) {
    // The parity is written as its number, which the field takes, with the name in a C comment
    // beside it, so the line can be pasted as an initialiser.
    return "{.device = \"" + device + "\", .baud = " + std::to_string(line.baud) +
           ", .parity = " + std::to_string(line.parity) + " /* " + tools::parity_name(line.parity) +
           " */, .data_bits = " + std::to_string(line.data_bits) +
           ", .stop_bits = " + std::to_string(line.stop_bits) + "}";
}

// Callers test for the empty string, so a slave at the driver's address needs no case of its own
// with them.
std::string address_note(const Try &attempt) {
    if (attempt.slave == plc::kPollRequest.slave)
        return "";
    return "note: the driver polls slave " + std::to_string(plc::kPollRequest.slave) +
           " only: set the device's address to " + std::to_string(plc::kPollRequest.slave) +
           " (it answers at " + std::to_string(attempt.slave) + ")";
}

// Asserts that both settings answer, so it is to be called just for a hit whose twin_answers is
// set, as finished does.
std::string twin_note(const TryResult &hit) {
    const LineSettings twin = stop_bit_twin(hit.attempt.line);
    return tools::framing_text(hit.attempt.line) + " and " + tools::framing_text(twin) +
           " both answer: a receiver checks the first stop bit alone, so the line cannot "
           "tell them apart; either works with the driver (the device's manual names its own)";
}

ScanReport::ScanReport(const std::string &device, bool json, ReportStreams streams)
    : device_(device), json_(json), streams_(streams) {}

// The bar is cleared first because both streams may show on the same terminal, where the text
// would otherwise run on behind it. The flush hands each result to a pipe's reader at once and
// keeps the two streams in order.
void ScanReport::say(const std::string &text) {
    clear_bar();
    fputs(text.c_str(), streams_.results);
    fflush(streams_.results);
}

void ScanReport::clear_bar() {
    if (!bar_shown_)
        return;
    // Carriage return, then the terminal's erase to end of line. The flag is set in trying's
    // terminal branch alone, so these codes stay out of a progress stream that goes to a file.
    fputs("\r\033[K", streams_.progress);
    fflush(streams_.progress);
    bar_shown_ = false;
}

void ScanReport::planned(const ScanPlan &plan, bool pseudo_terminal) {
    // A copy, as tried needs the total and finished the settings and slaves after this call has
    // returned.
    plan_ = plan;
    const int64_t worst_ns = worst_case_ns(plan);
    if (json_) {
        Json j = {{"type", "plan"},
                  {"device", device_},
                  {"tries", plan.tries()},
                  {"settings", plan.settings.size()},
                  {"slaves", plan.slaves},
                  {"worst_case_s", tenths(worst_ns, 1000000000)},
                  {"pseudo_terminal", pseudo_terminal}};
        say(j.dump() + "\n");
        return;
    }
    std::string text = "line-scan: " + device_ + ": " +
                       count_text(static_cast<size_t>(plan.tries()), "try", "tries") + " (" +
                       count_text(plan.settings.size(), "setting", "settings") + ", " +
                       slave_list_text(plan.slaves) + "), at most " + duration_text(worst_ns) +
                       "\n";
    if (pseudo_terminal)
        text += "line-scan: " + device_ +
                " is a pseudo-terminal: it carries the rate and the stop bits, never parity or "
                "7 data bits, so only whatever serves its far end can tell those apart\n";
    say(text);
}

void ScanReport::progress_line(int done, int total, int64_t left_ns) {
    // Whole tenths, rounded down: of 156 tries, 15 done is still 0 and 16 done is 1, printed as
    // "10 % (16 of 156 tries)". A short plan skips some: 1 of 3 goes straight to 30 %. An empty
    // plan counts as complete.
    const int decile = total > 0 ? done * 10 / total : 10;
    // Prints a tenth once, however many tries fall within it. The mark only rises and planned does
    // not reset it, so one ScanReport serves one scan.
    if (decile <= last_decile_)
        return;
    last_decile_ = decile;
    std::string left = done < total ? ", at most " + duration_text(left_ns) + " left" : "";
    fprintf(streams_.progress, "line-scan: %d %% (%d of %d tries)%s\n", decile * 10, done, total,
            left.c_str());
    fflush(streams_.progress);
}

void ScanReport::trying(int index, int total, const Try &attempt, int64_t left_ns) {
    if (!streams_.progress_on_terminal) {
        // index is 1-based and its try has not run yet, so index - 1 tries are done.
        progress_line(index - 1, total, left_ns);
        return;
    }
    const int done = index - 1;
    // Scaled to the bar's 24 cells and rounded down: 78 of 156 tries fill 12. The resize below
    // pads the rest with dots.
    const int filled = total > 0 ? done * kBarWidth / total : kBarWidth;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(kBarWidth, '.');
    // Redrawn in place: the carriage return goes back to the start, and the erase at the end
    // removes what a longer line before it left. With no newline to push it out, it needs the
    // flush.
    fprintf(streams_.progress, "\r[%s] %s slave %d, %d done, %d left, at most %s left\033[K",
            bar.c_str(), setting_text(attempt.line).c_str(), attempt.slave, done, total - done,
            duration_text(left_ns).c_str());
    fflush(streams_.progress);
    bar_shown_ = true;
}

void ScanReport::tried(const TryResult &result) {
    if (json_) {
        say(try_json(result, plan_.tries()).dump() + "\n");
        return;
    }
    // In text mode silent and refused tries print nothing here; finished accounts for them in its
    // summary. JSON gets a line for each try.
    if (result.outcome == Outcome::hit)
        say(hit_text(device_, result));
    else if (result.outcome == Outcome::near_miss)
        say(near_miss_text(result));
}

void ScanReport::finished(const ScanSummary &summary) {
    clear_bar();
    // trying counts the tries before the current one, so the 100 % line is still due after the
    // last. It is left out when the scan ended early, for instance at the first hit.
    if (!streams_.progress_on_terminal && !summary.interrupted && summary.failure.empty() &&
        summary.done == summary.planned)
        progress_line(summary.done, summary.planned, 0);
    const size_t settings = plan_.settings.size();
    if (json_) {
        // Made as arrays explicitly: a default Json value is null, and a scan that found nothing
        // should write [].
        Json hits = Json::array();
        for (const TryResult &hit : summary.hits)
            hits.push_back(hit_json(device_, hit));
        Json misses = Json::array();
        // A near miss repeats its whole try object, bytes and hint included, so the summary can be
        // read without the lines before it.
        for (const TryResult &miss : summary.near_misses)
            misses.push_back(try_json(miss, summary.planned));
        Json refused = Json::array();
        for (const TryResult &r : summary.refused)
            refused.push_back(
                {{"setting", setting_text(r.attempt.line)}, {"kept", setting_text(r.kept)}});
        Json j = {{"type", "summary"},
                  {"tries", summary.done},
                  {"of", summary.planned},
                  {"settings", settings},
                  {"elapsed_s", tenths(summary.elapsed_ns, 1000000000)},
                  {"interrupted", summary.interrupted},
                  {"hits", hits},
                  {"near_misses", misses},
                  {"refused", refused}};
        if (!summary.failure.empty())
            j["failure"] = summary.failure;
        say(j.dump() + "\n");
        return;
    }

    // The summary is gathered into one string and printed in one go at the end.
    std::string text;
    const std::string after = "after " + std::to_string(summary.done) + " of " +
                              count_text(static_cast<size_t>(summary.planned), "try", "tries") +
                              " in " + duration_text(summary.elapsed_ns);
    // An interruption takes precedence: if a failure is set as well, the text names the stop
    // alone, while the JSON carries both.
    if (summary.interrupted)
        text += "line-scan: stopped by " + stop_reason_() + " " + after + "\n";
    else if (!summary.failure.empty())
        text += "line-scan: " + summary.failure + "; stopped " + after + "\n";
    if (!summary.refused.empty()) {
        text += "line-scan: the device does not take " +
                count_text(summary.refused.size(), "setting", "settings") + ":";
        for (const TryResult &r : summary.refused)
            text += " " + setting_text(r.attempt.line);
        // Only the first refusal's kept setting is named, though others may have ended on a
        // different one; the JSON lists each. front() relies on the test for a non-empty list
        // above.
        text += " (it kept " + setting_text(summary.refused.front().kept) + ")\n";
    }
    if (summary.hits.empty()) {
        // "No answer" is claimed only for a scan that ran its course. After a stop or a failure
        // the untried settings might still answer, so the text says just "so far".
        if (!summary.interrupted && summary.failure.empty()) {
            text += "line-scan: no answer at any of " +
                    count_text(settings, "setting", "settings") + " (" +
                    slave_list_text(plan_.slaves) + ", " + after + ")";
            // With no bytes at all the cause may be wiring, power or address, hence the checklist.
            // With near misses the line is alive, and their hints, printed earlier by tried, are
            // the better lead.
            text += summary.near_misses.empty()
                        ? "\n  check the wiring (A and B swapped?), the device's power, "
                          "its address (--slaves 1-247 tries them all) and its data bits: "
                          "Modbus RTU needs 8 (a device set to 7 speaks Modbus ASCII, "
                          "which the driver does not)\n"
                        : "; " +
                              count_text(summary.near_misses.size(), "near miss", "near misses") +
                              " above\n";
        } else {
            text += "line-scan: nothing found so far\n";
        }
    } else {
        text +=
            "line-scan: " + count_text(summary.hits.size(), "setting answers", "settings answer") +
            (summary.interrupted || !summary.failure.empty() ? " so far" : "") + ":\n";
        for (const TryResult &hit : summary.hits) {
            text += "  slave " + std::to_string(hit.attempt.slave) + " at " +
                    setting_text(hit.attempt.line) + ": panel-host --device " + device_ + " " +
                    panel_host_options(hit.attempt.line) + "\n";
        }
        // The notes are given for the first hit alone, which keeps them from repeating under a
        // long list from --all.
        const TryResult &first = summary.hits.front();
        if (first.twin_answers)
            text += "  " + twin_note(first) + "\n";
        std::string note = address_note(first.attempt);
        if (!note.empty())
            text += "  " + note + "\n";
    }
    say(text);
}

}  // namespace scan
