/*
 * Parses the one-line control language and carries its commands out on a Simulator. run_command
 * does both at once, while a scenario calls parse_command when it is loaded and apply_command when
 * the step is due. Parsing checks form and number ranges without a simulator; whether a register
 * is served or a framing can take effect is decided when the command is applied. Answers are text:
 * "error: " marks a refusal, "ok: " a change, and get, status and help answer with bare text.
 * describe() gives the wording that the "ok: " answers and the scenario trace share.
 */
#include "sim_control.h"

#include <ctype.h>
#include <stdio.h>

#include <sstream>

#include "line_text.h"
#include "modbus_sim.h"
#include "number_grammar.h"
#include "replay_script.h"

namespace modbus_sim {
namespace {

// Handed out by apply_command for help; a command added to parse_command has to be added here by
// hand, and to the text of its unknown-command error.
const char kHelp[] =
    "commands: fault NAME [every N] [for N requests], delay MS, silence, "
    "set REG VALUE..., framing RATE FRAME, get REG, status, help";

// Splits on whitespace of any length, so doubled or trailing blanks never yield an empty word.
std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

std::string lower(std::string text) {
    // tolower is undefined for negative values, which a plain char above 0x7F can be.
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// "HR12" becomes "hr12": the prefix picks the holding registers and "12" the index. The index is
// limited to 0..65535 here and compared with the number of registers served in apply_command.
// *address is written on success alone.
bool parse_address(const std::string &text, Address *address) {
    static const struct {
        const char *prefix;
        Space space;
    } kPrefixes[] = {{"hr", Space::holding_register},
                     {"ir", Space::input_register},
                     {"co", Space::coil},
                     {"di", Space::discrete_input}};
    std::string name = lower(text);
    for (const auto &prefix : kPrefixes) {
        // compare() clamps to the length of the name, so a name of one letter just fails to match;
        // after a match the name has at least two characters and substr(2) cannot throw.
        if (name.compare(0, 2, prefix.prefix) != 0)
            continue;
        long index = 0;
        if (!tools::parse_number(name.substr(2), 0, 65535, &index))
            return false;
        address->space = prefix.space;
        address->index = static_cast<int>(index);
        return true;
    }
    return false;
}

// "every N" and "for N requests" after a fault, in either order.
bool parse_plan_tail(const std::vector<std::string> &words, size_t at, FaultPlan *plan,
                     std::string *error) {
    // Each pass consumes a whole phrase, two words for "every N" and three for "for N requests".
    // If a phrase is repeated, the later one wins. A phrase cut short, such as a final "every",
    // falls through to the error at the end.
    while (at < words.size()) {
        long n = 0;
        if (words[at] == "every" && at + 1 < words.size()) {
            std::string count = words[at + 1];
            // "every 5th" reads as well as "every 5".
            for (const char *ordinal : {"st", "nd", "rd", "th"}) {
                // The ending is not matched against the number, so "5st" is taken as 5. The size
                // check keeps a bare "th" from becoming an empty count.
                if (count.size() > 2 && count.compare(count.size() - 2, 2, ordinal) == 0) {
                    count.resize(count.size() - 2);
                    break;
                }
            }
            if (!tools::parse_number(count, 1, 1000000, &n)) {
                *error = "'every' takes a count from 1 on, got '" + words[at + 1] + "'";
                return false;
            }
            plan->every = static_cast<int>(n);
            at += 2;
            continue;
        }
        // The word after the number is required: "for 3 s" is an error here, because
        // parse_scenario takes a duration off before the command gets this far.
        if (words[at] == "for" && at + 2 < words.size() &&
            (words[at + 2] == "requests" || words[at + 2] == "request")) {
            if (!tools::parse_number(words[at + 1], 1, 1000000000, &n)) {
                *error = "'for' takes a count of requests from 1 on, got '" + words[at + 1] + "'";
                return false;
            }
            plan->requests = n;
            at += 3;
            continue;
        }
        *error = "unexpected '" + words[at] + "' (every N, for N requests)";
        return false;
    }
    return true;
}

// "2nd", "11th", "23rd".
std::string ordinal(int64_t n) {
    // The last two digits decide first, because 11, 12 and 13 break the rule of the last digit:
    // 111 leaves 11 and gives "111th", while 23 leaves 23 and then 3, giving "23rd".
    const int64_t tens = n % 100, ones = n % 10;
    const char *suffix = (tens >= 11 && tens <= 13) ? "th"
                         : ones == 1                ? "st"
                         : ones == 2                ? "nd"
                         : ones == 3                ? "rd"
                                                    : "th";
    return std::to_string(n) + suffix;
}

std::string requests_text(int64_t n) {
    return std::to_string(n) + (n == 1 ? " request" : " requests");
}

// Meant for reading, not for parsing again: a plan with every = 5 reads "every 5th request", and
// parse_plan_tail would refuse that last word. Parts that change nothing are left out: every of 1,
// a negative requests and a negative delay_ms.
std::string plan_text(const FaultPlan &plan) {
    std::string text = fault_name(plan.fault);
    if (plan.fault == Fault::delay && plan.delay_ms >= 0)
        text += " " + std::to_string(plan.delay_ms) + " ms";
    if (plan.every > 1)
        text += " every " + ordinal(plan.every) + " request";
    if (plan.requests >= 0)
        text += " for " + requests_text(plan.requests);
    return text;
}

// " replay=12/40 recorded_ms=1234.5 divergences=0", a pass after the
// first and the end ("state=ended") when they apply.
std::string replay_fields(const ReplayProgress &progress) {
    // Starts with a blank because it takes the place of the fault field in the middle of the
    // status line.
    char recorded[32];
    snprintf(recorded, sizeof recorded, "%.1f", progress.recorded_ms);
    std::string text = " replay=" + std::to_string(progress.exchange) + "/" +
                       std::to_string(progress.of) + " recorded_ms=" + recorded +
                       " divergences=" + std::to_string(progress.divergences);
    if (progress.pass > 1)
        text += " pass=" + std::to_string(progress.pass);
    if (progress.state == ReplayProgress::State::ended)
        text += " state=ended";
    else if (progress.state == ReplayProgress::State::stopped)
        text += " state=stopped";
    return text;
}

}  // namespace

std::string fault_text(const Simulator &simulator) {
    int64_t served = 0;
    // The plan and its count of served requests come from one call, so both belong together. With
    // requests = 10 and served = 3 the text ends in "(7 left)".
    const FaultPlan plan = simulator.fault_plan(&served);
    std::string text = plan_text(plan);
    if (plan.requests >= 0)
        text += " (" + std::to_string(plan.requests - served) + " left)";
    return text;
}

std::string address_name(const Address &address) {
    return std::string(space_name(address.space)) + std::to_string(address.index);
}

std::string frame_name(const plc::LineSettings &line) { return tools::framing_text(line); }

// Fills a local Command and copies it out at the end, so *command is unchanged on an error. The
// verb is accepted in either case; the words "every", "for", "requests" and "ms" must be in lower
// case.
bool parse_command(const std::string &text, Command *command, std::string *error) {
    std::vector<std::string> words = words_of(text);
    if (words.empty()) {
        *error = "empty command (try help)";
        return false;
    }
    const std::string verb = lower(words[0]);
    Command parsed;
    // delay and silence are short forms that build the same kind of command as fault, so all three
    // share the tail parser and are applied alike.
    if (verb == "fault" || verb == "delay" || verb == "silence") {
        parsed.kind = Command::Kind::fault;
        size_t at = 1;
        if (verb == "fault") {
            if (words.size() < 2 || !parse_fault(words[1], &parsed.plan.fault)) {
                *error = words.size() < 2
                             ? "fault takes a name (" + fault_list() + ")"
                             : "unknown fault '" + words[1] + "' (" + fault_list() + ")";
                return false;
            }
            at = 2;
        } else if (verb == "delay") {
            long ms = 0;
            if (words.size() < 2 || !tools::parse_number(words[1], 0, 60000, &ms)) {
                *error = "delay takes milliseconds from 0 to 60000";
                return false;
            }
            parsed.plan.fault = Fault::delay;
            parsed.plan.delay_ms = static_cast<int>(ms);
            at = 2;
            // The unit is optional. In "delay 250 ms for 10 requests" the tail starts at word 3,
            // without "ms" at word 2.
            if (at < words.size() && words[at] == "ms")
                ++at;
        } else {
            parsed.plan.fault = Fault::silence;
        }
        if (!parse_plan_tail(words, at, &parsed.plan, error))
            return false;
    } else if (verb == "set") {
        parsed.kind = Command::Kind::set;
        // The verb and whole pairs make an odd number of words: "set HR0 100 HR1 200" has 5. A
        // bare "set" is odd as well, hence the lower limit of 3.
        if (words.size() < 3 || words.size() % 2 != 1) {
            *error = "set takes pairs of a register and a value (set HR0 1234)";
            return false;
        }
        for (size_t at = 1; at + 1 < words.size(); at += 2) {
            Address address;
            long value = 0;
            if (!parse_address(words[at], &address)) {
                *error = "'" + words[at] + "' is not a register (HR, IR, CO or DI and a number)";
                return false;
            }
            // Coils and discrete inputs hold one bit, so their values stop at 1. The upper limit
            // of 65535 for the others makes the cast to uint16_t below lossless.
            bool bit = address.space == Space::coil || address.space == Space::discrete_input;
            if (!tools::parse_number(words[at + 1], 0, bit ? 1 : 65535, &value)) {
                *error = "bad value '" + words[at + 1] + "' for " + address_name(address) +
                         (bit ? " (0 or 1)" : " (0..65535)");
                return false;
            }
            parsed.writes.emplace_back(address, static_cast<uint16_t>(value));
        }
    } else if (verb == "get") {
        parsed.kind = Command::Kind::get;
        // The word count is tested first, which keeps words[1] from being read when it is not
        // there; framing below relies on the same order.
        if (words.size() != 2 || !parse_address(words[1], &parsed.address)) {
            *error = "get takes one register (get HR0)";
            return false;
        }
    } else if (verb == "framing") {
        parsed.kind = Command::Kind::framing;
        if (words.size() != 3 || !tools::parse_rate(words[1], &parsed.line.baud) ||
            !tools::parse_framing(words[2], &parsed.line)) {
            *error = "framing takes a rate of the table and a frame such as 8N1 (framing 9600 8E1)";
            return false;
        }
    } else if (verb == "status" && words.size() == 1) {
        // An extra word after status or help makes the command unknown instead of being ignored.
        parsed.kind = Command::Kind::status;
    } else if (verb == "help" && words.size() == 1) {
        parsed.kind = Command::Kind::help;
    } else {
        *error = "unknown command '" + text + "' (fault, delay, silence, set, framing, get, " +
                 "status, help)";
        return false;
    }
    *command = parsed;
    return true;
}

// ScenarioRunner::run compares an answer with "ok: " plus this text to tell a plain success from
// one with something to add. Both sides must keep using this function, or every successful step
// would be logged with its answer repeated.
std::string describe(const Command &command) {
    switch (command.kind) {
        case Command::Kind::fault:
            return plan_text(command.plan);
        case Command::Kind::set: {
            std::string text = "set";
            for (const auto &write : command.writes)
                text += " " + address_name(write.first) + " " + std::to_string(write.second);
            return text;
        }
        case Command::Kind::get:
            return "get " + address_name(command.address);
        case Command::Kind::framing:
            return "framing " + std::to_string(command.line.baud) + " " + frame_name(command.line);
        case Command::Kind::status:
            return "status";
        case Command::Kind::help:
            break;
    }
    return "help";
}

// The replay check comes before the switch and covers faults and writes; get, status, help and
// framing still work during a replay.
std::string apply_command(Simulator &simulator, const Command &command) {
    // A recorded slave answers with the recording's bytes alone.
    if (simulator.replay_script() != nullptr &&
        (command.kind == Command::Kind::fault || command.kind == Command::Kind::set))
        return "error: the simulator replays a recording: its faults and registers are the "
               "recording's (nothing changed)";
    switch (command.kind) {
        case Command::Kind::fault:
            simulator.set_fault_plan(command.plan);
            return "ok: " + describe(command);
        case Command::Kind::set:
            // All or nothing: every address is checked before the first write.
            for (const auto &write : command.writes) {
                int size = simulator.size(write.first.space);
                if (write.first.index >= size)
                    return "error: " + address_name(write.first) + " is past the end (" +
                           std::to_string(size) + " served)";
            }
            // Written in the order given, so a register named twice ends with its last value.
            for (const auto &write : command.writes)
                simulator.set_value(write.first.space, write.first.index, write.second);
            return "ok: " + describe(command);
        case Command::Kind::get: {
            uint16_t value = 0;
            if (!simulator.get_value(command.address.space, command.address.index, &value))
                return "error: " + address_name(command.address) + " is past the end (" +
                       std::to_string(simulator.size(command.address.space)) + " served)";
            return address_name(command.address) + " " + std::to_string(value);
        }
        case Command::Kind::framing: {
            // Said where a pty cannot hold the master to the slave's line,
            // so that a rehearsal never passes for a check of the framing.
            const std::string unenforced =
                simulator.served_kind() +
                " cannot enforce a rate or framing; rehearse a mismatch with modbus-sim --pty "
                "or panel-host --sim-baud and --sim-parity";
            std::string error;
            // What the served line can do with a new framing decides the answer. none refuses and
            // changes nothing, timing applies it with a caveat, and the other two go on to the
            // common path below, where set_line may refuse with a reason of its own.
            switch (simulator.line_effect()) {
                case Simulator::LineEffect::none:
                    return "error: " + unenforced + " (nothing changed)";
                case Simulator::LineEffect::timing:
                    simulator.set_line(command.line);
                    // Starts with "ok: " but is longer than the plain answer, so a scenario's log
                    // line carries the caveat too.
                    return "ok: " + describe(command) +
                           " (the paced character times only: " + unenforced + ")";
                case Simulator::LineEffect::garbled:
                case Simulator::LineEffect::device:
                    break;
            }
            if (!simulator.set_line(command.line, &error))
                return "error: " + error;
            return "ok: " + describe(command);
        }
        case Command::Kind::status: {
            plc::LineSettings line = simulator.line();
            const ReplayScript *replay = simulator.replay_script();
            // The counters are read one after another while the simulator may be serving, so they
            // need not be from the same instant. Fields are parted by blanks, yet the fault text
            // and the line ("line=19200 8E1") contain blanks themselves, so splitting at each
            // blank does not give whole fields.
            return "requests=" + std::to_string(simulator.requests_seen()) +
                   " replies=" + std::to_string(simulator.replies_sent()) +
                   " dropped_busy=" + std::to_string(simulator.dropped_busy()) +
                   (replay != nullptr ? replay_fields(replay->progress())
                                      : " fault=" + fault_text(simulator)) +
                   " line=" + std::to_string(line.baud) + " " + frame_name(line);
        }
        case Command::Kind::help:
            break;
    }
    return kHelp;
}

// Parse errors get the same "error: " prefix as refusals from apply_command, so a caller can
// recognise either by the start of the answer.
std::string run_command(Simulator &simulator, const std::string &text) {
    Command command;
    std::string error;
    if (!parse_command(text, &command, &error))
        return "error: " + error;
    return apply_command(simulator, command);
}

}  // namespace modbus_sim
