/*
 * Turns simulator options into text and back, and answers what each of the four spaces holds at
 * the start. One table of fault names serves both printing and parsing, so the two directions
 * cannot drift apart. The size and start value of a space come from its listed values, with an
 * explicit count and the fill rule covering the rest. The argument list is built from these same
 * helpers, so another process is given sizes already worked out. Nothing here keeps state between
 * calls.
 */
#include "sim_options.h"

#include <stddef.h>

#include <utility>

#include "line_text.h"

namespace modbus_sim {
namespace {

struct FaultName {
    Fault fault;
    const char *name;
};

// The command line spells the faults with dashes.
const FaultName kFaultNames[] = {
    {Fault::none, "none"},
    {Fault::silence, "silence"},
    {Fault::delay, "delay"},
    {Fault::pieces, "pieces"},
    {Fault::bad_crc, "bad-crc"},
    {Fault::exception, "exception"},
    {Fault::wrong_slave, "wrong-slave"},
    {Fault::truncated, "truncated"},
    {Fault::noise, "noise"},
};

// Joins with commas and no spaces, so 258 and 772 give "258,772" and an empty list gives an empty
// string. std::to_string promotes uint8_t to int, so a coil of 1 is written as the digit 1 and not
// as a raw byte.
template <typename T>
std::string join_values(const std::vector<T> &values) {
    std::string text;
    for (size_t k = 0; k < values.size(); ++k) {
        if (k > 0)
            text += ',';
        text += std::to_string(values[k]);
    }
    return text;
}

// Zero is a real count and gives an empty space even when values are listed; a negative count
// falls back to the list. With two values listed, -1 gives 2, 0 gives 0 and 10 gives 10.
template <typename T>
int listed_or(int count, const std::vector<T> &values) {
    return count >= 0 ? count : static_cast<int>(values.size());
}

}  // namespace

// A value outside the table gives "unknown", which parse_fault refuses, so it does not survive a
// round trip.
const char *fault_name(Fault fault) {
    for (const FaultName &entry : kFaultNames) {
        if (entry.fault == fault)
            return entry.name;
    }
    return "unknown";
}

std::vector<std::string> fault_names() {
    std::vector<std::string> names;
    for (const FaultName &entry : kFaultNames)
        names.push_back(entry.name);
    return names;
}

std::string fault_list() {
    std::string list;
    for (const FaultName &entry : kFaultNames)
        list += (list.empty() ? "" : ", ") + std::string(entry.name);
    return list;
}

// Matches the whole name, case included, after turning underscores into dashes: "wrong_slave" is
// looked up as "wrong-slave". *fault is written on a match alone, so after a refusal the caller
// still has its earlier value.
bool parse_fault(const std::string &name, Fault *fault) {
    // The enumerators' own spelling ("bad_crc") is taken as well.
    std::string dashed = name;
    for (char &c : dashed) {
        if (c == '_')
            c = '-';
    }
    for (const FaultName &entry : kFaultNames) {
        if (dashed == entry.name) {
            *fault = entry.fault;
            return true;
        }
    }
    return false;
}

const char *pattern_name(Pattern pattern) {
    return pattern == Pattern::counting ? "counting" : "fixed";
}

bool parse_pattern(const std::string &name, Pattern *pattern) {
    if (name == "fixed") {
        *pattern = Pattern::fixed;
        return true;
    }
    if (name == "counting") {
        *pattern = Pattern::counting;
        return true;
    }
    return false;
}

const char *fill_name(Fill fill) { return fill == Fill::address ? "address" : "zero"; }

bool parse_fill(const std::string &name, Fill *fill) {
    if (name == "zero")
        *fill = Fill::zero;
    else if (name == "address")
        *fill = Fill::address;
    else
        return false;
    return true;
}

// The holding register case breaks out to the last return, which gives the function a result on
// every path, even for a value that is no enumerator. space_size below is built the same way.
const char *space_name(Space space) {
    switch (space) {
        case Space::coil:
            return "CO";
        case Space::discrete_input:
            return "DI";
        case Space::input_register:
            return "IR";
        case Space::holding_register:
            break;
    }
    return "HR";
}

int space_size(const Options &options, Space space) {
    switch (space) {
        case Space::coil:
            return listed_or(options.coil_count, options.coils);
        case Space::discrete_input:
            return listed_or(options.discrete_count, options.discrete_inputs);
        case Space::input_register:
            return listed_or(options.input_count, options.input_registers);
        case Space::holding_register:
            break;
    }
    return listed_or(options.holding_count, options.registers);
}

// A listed value wins, and the fill rule covers every entry past the list. k is not checked
// against space_size. With coils listed as just 1 and the address fill, entry 0 gives 1 from the
// list, entry 2 gives 0 and entry 3 gives 1.
uint16_t initial_value(const Options &options, Space space, int k) {
    size_t at = static_cast<size_t>(k);
    bool bits = space == Space::coil || space == Space::discrete_input;
    switch (space) {
        case Space::coil:
            if (at < options.coils.size())
                return options.coils[at];
            break;
        case Space::discrete_input:
            if (at < options.discrete_inputs.size())
                return options.discrete_inputs[at];
            break;
        case Space::input_register:
            if (at < options.input_registers.size())
                return options.input_registers[at];
            break;
        case Space::holding_register:
            if (at < options.registers.size())
                return options.registers[at];
            break;
    }
    if (options.fill == Fill::zero)
        return 0;
    // A bit takes the low bit of its address, a register the address itself cut to 16 bits.
    return bits ? static_cast<uint16_t>(k & 1) : static_cast<uint16_t>(k);
}

// Sizes go through space_size, so the -1 of an unset count is never passed on: the two default
// registers give "--holding 2". Flag and value are separate elements, as an argv needs them. The
// master_* fields have no argument here.
std::vector<std::string> to_arguments(const Options &options) {
    std::vector<std::string> arguments = {
        "--slave",         std::to_string(options.slave),
        "--registers",     join_values(options.registers),
        "--holding",       std::to_string(space_size(options, Space::holding_register)),
        "--input",         std::to_string(space_size(options, Space::input_register)),
        "--coils",         std::to_string(space_size(options, Space::coil)),
        "--discrete",      std::to_string(space_size(options, Space::discrete_input)),
        "--fill",          fill_name(options.fill),
        "--pattern",       pattern_name(options.pattern),
        "--fault",         fault_name(options.fault),
        "--delay-ms",      std::to_string(options.delay_ms),
        "--gap-ms",        std::to_string(options.gap_ms),
        "--baud",          std::to_string(options.line.baud),
        "--parity",        tools::parity_name(options.line.parity),
        "--data-bits",     std::to_string(options.line.data_bits),
        "--stop-bits",     std::to_string(options.line.stop_bits),
        "--turnaround-ms", std::to_string(options.turnaround_ms),
    };
    const std::pair<const char *, std::string> lists[] = {
        {"--inputs", join_values(options.input_registers)},
        {"--coil-values", join_values(options.coils)},
        {"--discrete-values", join_values(options.discrete_inputs)},
    };
    for (const auto &list : lists) {
        // An empty list is left out together with its flag, so none of these three flags is
        // followed by an empty value.
        if (!list.second.empty()) {
            arguments.push_back(list.first);
            arguments.push_back(list.second);
        }
    }
    if (options.pace)
        arguments.push_back("--pace");
    return arguments;
}

}  // namespace modbus_sim
