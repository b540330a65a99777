/*
 * Turns scenario text into a time-ordered list of checked commands and plays that list against a
 * running Simulator. load_scenario reads the file and hands its text to parse_scenario, which has
 * parse_command check each step, so a malformed command shows before the run and not in the middle
 * of it. ScenarioRunner then works on one thread: run() picks what comes next, sleeps in
 * wait_until_ms and acts through apply_command. The mutex guards the stop flag and the status
 * text; the steps and the start time are set before the thread exists and are read without it.
 */
#include "scenario.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "modbus_sim.h"
#include "rtu_line.h"

namespace modbus_sim {
namespace {

// A carriage return counts as blank, so a file with CRLF line ends parses like one with plain
// newlines.
std::string trim(const std::string &text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A scenario is read whole before serving starts; a longer file is refused
// rather than read without end (a device, a pipe or a huge file).
constexpr size_t kMaxScenarioBytes = 65536;
// No step lies further out than this, so that every time fits the clock.
constexpr int64_t kMaxScenarioMs = 1000000LL * 1000;

// bad and too_long are kept apart because parse_scenario needs the difference after a "for": bad
// may still be words of the command, while too_long is certainly a time and is refused.
enum class TimeParse { ok, bad, too_long };

// "5 s", "1.5s", "250 ms" in milliseconds. The number is plain decimal
// digits with at most one point, so nan, inf, signs and exponents never
// get in.
TimeParse parse_time(const std::string &text, int64_t *ms) {
    std::string t = trim(text);
    double scale = 0;
    // "ms" has to be tried before "s", since it ends in "s" too: "250 ms" would otherwise be cut
    // to "250 m" and refused.
    if (t.size() > 2 && t.compare(t.size() - 2, 2, "ms") == 0) {
        scale = 1;
        t.resize(t.size() - 2);
    } else if (t.size() > 1 && t.back() == 's') {
        scale = 1000;
        t.pop_back();
    } else {
        return TimeParse::bad;
    }
    t = trim(t);
    size_t digits = 0, points = 0;
    for (char c : t) {
        if (isdigit(static_cast<unsigned char>(c)))
            ++digits;
        else if (c == '.')
            ++points;
        else
            return TimeParse::bad;
    }
    // A lone "." or "1.2.3" gets past the loop above; strtod would quietly read them as 0 and 1.2.
    if (digits == 0 || points > 1)
        return TimeParse::bad;
    double value = strtod(t.c_str(), nullptr) * scale;
    // A very long run of digits makes strtod return infinity, which also lands here. The check
    // must stay ahead of the cast, because converting a double that does not fit int64_t is
    // undefined.
    if (!(value <= static_cast<double>(kMaxScenarioMs)))
        return TimeParse::too_long;
    *ms = static_cast<int64_t>(value + 0.5);
    return TimeParse::ok;
}

std::string too_long(const std::string &time) {
    return "time '" + time + "' is past the longest, " + std::to_string(kMaxScenarioMs / 1000) +
           " s";
}

std::string seconds(int64_t ms) {
    char text[32];
    snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

}  // namespace

// Stops at the first bad line. Steps are gathered in a local Scenario and copied out at the end,
// so *scenario is untouched on failure.
bool parse_scenario(const std::string &text, Scenario *scenario, std::string *error) {
    Scenario parsed;
    std::istringstream in(text);
    std::string raw;
    for (int number = 1; std::getline(in, raw); ++number) {
        auto fail = [&](const std::string &why) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        };
        // Control bytes would go into the one line of an error as they are.
        auto binary = std::find_if(raw.begin(), raw.end(), [](char c) {
            unsigned char u = static_cast<unsigned char>(c);
            return (u < 0x20 && c != '\t' && c != '\r') || u == 0x7F;
        });
        // The whole line is searched, its comment included. Bytes from 0x80 up pass, so UTF-8 text
        // is accepted.
        if (binary != raw.end()) {
            char byte[8];
            snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(*binary));
            return fail(std::string("not text (byte ") + byte + ")");
        }
        std::string line = trim(raw.substr(0, raw.find('#')));
        if (line.empty())
            continue;
        size_t colon = line.find(':');
        // Once "at " has matched, the first colon lies at index 3 or later, so colon - 3 below
        // cannot wrap around.
        if (line.compare(0, 3, "at ") != 0 || colon == std::string::npos)
            return fail("expected 'at TIME: COMMAND', got '" + line + "'");
        ScenarioStep step;
        const std::string at = trim(line.substr(3, colon - 3));
        switch (parse_time(at, &step.at_ms)) {
            case TimeParse::ok:
                break;
            case TimeParse::bad:
                return fail("bad time '" + at + "' (seconds such as 5 s, 1.5 s or 250 ms)");
            case TimeParse::too_long:
                return fail(too_long(at));
        }
        std::string command = trim(line.substr(colon + 1));
        // A trailing "for TIME" is the step's duration; "for N requests"
        // belongs to the command.
        size_t for_at = command.rfind(" for ");
        // The last " for " is the one tried: "delay 250 ms for 10 requests for 5 s" gives up "5 s"
        // as its duration and leaves "for 10 requests" in the command.
        if (for_at != std::string::npos) {
            int64_t duration = 0;
            const std::string length = trim(command.substr(for_at + 5));
            switch (parse_time(length, &duration)) {
                case TimeParse::ok:
                    step.for_ms = duration;
                    command = trim(command.substr(0, for_at));
                    break;
                // "10 requests" does end in "s", so it is tried as seconds and fails on the
                // letters of "10 request".
                case TimeParse::bad:
                    break;  // not a time: "for N requests" of the command
                case TimeParse::too_long:
                    return fail(too_long(length));
            }
        }
        std::string why;
        if (!parse_command(command, &step.command, &why))
            return fail(why);
        Command::Kind kind = step.command.kind;
        if (kind == Command::Kind::get || kind == Command::Kind::status ||
            kind == Command::Kind::help)
            return fail("'" + command + "' changes nothing; a step must");
        if (step.for_ms >= 0 && kind == Command::Kind::set)
            return fail("a set stays; it takes no 'for'");
        // The text is rebuilt from the parsed command, not copied from the file, so a step written
        // "for 3 s" is shown as "for 3.0 s".
        step.text = describe(step.command);
        if (step.for_ms >= 0)
            step.text += " for " + seconds(step.for_ms);
        parsed.steps.push_back(step);
    }
    if (parsed.steps.empty()) {
        *error = "no steps";
        return false;
    }
    // Steps may stand in the file in any order. Stable, so that two steps at the same time run in
    // file order and the later line has the last word.
    std::stable_sort(
        parsed.steps.begin(), parsed.steps.end(),
        [](const ScenarioStep &a, const ScenarioStep &b) { return a.at_ms < b.at_ms; });
    *scenario = parsed;
    return true;
}

bool load_scenario(const std::string &path, Scenario *scenario, std::string *error) {
    // Not blocking: a FIFO without a writer must not hold the start up.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    std::string text;
    std::string why;
    if (fstat(fd, &st) != 0) {
        // The reason is turned into text at once, since the close() below may change errno.
        why = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else {
        // The size fstat gives may be 0 (/proc) or grow meanwhile: what is
        // read counts.
        char chunk[4096];
        for (;;) {
            ssize_t got = read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                why = strerror(errno);
                break;
            }
            if (got == 0)
                break;
            text.append(chunk, static_cast<size_t>(got));
            // Checked after each chunk, so at most 4096 bytes beyond the limit are ever held; a
            // file of exactly 65536 bytes is accepted.
            if (text.size() > kMaxScenarioBytes) {
                why = "longer than " + std::to_string(kMaxScenarioBytes) + " bytes";
                break;
            }
        }
    }
    close(fd);
    if (!why.empty()) {
        *error = path + ": " + why;
        return false;
    }
    if (!parse_scenario(text, scenario, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

// The simulator is held by reference and must outlive the runner.
ScenarioRunner::ScenarioRunner(Simulator &simulator, Scenario scenario, Log log)
    : simulator_(simulator), scenario_(std::move(scenario)), log_(std::move(log)) {}

ScenarioRunner::~ScenarioRunner() { stop(); }

// A second call does nothing while the thread has not been joined, even if the scenario is done.
// stopping_ is not reset, so a start() after stop() ends at its first wait.
void ScenarioRunner::start() {
    if (thread_.joinable())
        return;
    started_ns_ = monotonic_ns();
    thread_ = std::thread([this] { run(); });
}

// May be called repeatedly. The lock is released before the join because run() needs the same
// mutex to see the flag and finish. Not to be called from the log callback: that runs on the
// thread being joined.
void ScenarioRunner::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

std::string ScenarioRunner::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

// The stop flag is looked at before the time, so a step already overdue is not taken after stop().
// The time left is worked out anew after each wakeup, which covers spurious ones.
bool ScenarioRunner::wait_until_ms(int64_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopping_)
            return false;
        // An ending lies at most 2 * kMaxScenarioMs out, so the product stays near 2e15 ns, far
        // inside int64_t.
        int64_t left_ns = started_ns_ + ms * 1000000 - monotonic_ns();
        if (left_ns <= 0)
            return true;
        wake_.wait_for(lock, std::chrono::nanoseconds(left_ns));
    }
}

void ScenarioRunner::run() {
    // An end of a step's duration: when, which step, and what it puts back.
    struct Ending {
        int64_t at_ms;
        size_t step;
        // Both the plan and the line are saved, but one of them is put back, chosen by the kind of
        // the step.
        FaultPlan plan;
        plc::LineSettings line;
    };
    std::vector<Ending> endings;
    const size_t count = scenario_.steps.size();
    auto set_status = [this](const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = text;
    };
    size_t next = 0;
    std::string current;  // the last step taken
    for (;;) {
        // The earliest of the next step and the pending endings.
        auto ending =
            std::min_element(endings.begin(), endings.end(),
                             [](const Ending &a, const Ending &b) { return a.at_ms < b.at_ms; });
        bool step_first = next < count &&
                          (ending == endings.end() || scenario_.steps[next].at_ms <= ending->at_ms);
        if (next >= count && ending == endings.end())
            break;
        if (step_first) {
            const ScenarioStep &step = scenario_.steps[next];
            std::string coming =
                "next: step " + std::to_string(next + 1) + " at " + seconds(step.at_ms);
            set_status(current.empty() ? coming : current + "; " + coming);
            // Returning here leaves the simulator as it stands: durations still open are not ended
            // by stop().
            if (!wait_until_ms(step.at_ms))
                return;
            // The state is saved after the wait and before apply_command, so it is what was in
            // force just before this step and not what held when the scenario began.
            if (step.for_ms >= 0)
                endings.push_back(
                    {step.at_ms + step.for_ms, next, simulator_.fault_plan(), simulator_.line()});
            const std::string answer = apply_command(simulator_, step.command);
            std::string text = "step " + std::to_string(next + 1) + " at " + seconds(step.at_ms) +
                               ": " + step.text;
            // A refusal or a caveat goes into the step's line.
            if (answer != "ok: " + describe(step.command))
                text += ": " + answer;
            // Kept so that the next round can show the step in force in front of the coming one.
            current =
                "step " + std::to_string(next + 1) + "/" + std::to_string(count) + ": " + step.text;
            set_status(current);
            log_("scenario: " + text);
            ++next;
        } else {
            // A copy, because erase() invalidates the iterator and the wait and the restore still
            // need the values.
            Ending done = *ending;
            endings.erase(ending);
            if (!wait_until_ms(done.at_ms))
                return;
            const ScenarioStep &step = scenario_.steps[done.step];
            if (step.command.kind == Command::Kind::framing)
                simulator_.set_line(done.line);
            else
                simulator_.set_fault_plan(done.plan);
            log_("scenario: step " + std::to_string(done.step + 1) + " ends at " +
                 seconds(done.at_ms));
        }
    }
    set_status("done");
    log_("scenario: done");
}

}  // namespace modbus_sim
