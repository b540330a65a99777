#include "sim_options.h"

#include <stddef.h>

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

std::string join_registers(const std::vector<uint16_t> &registers) {
    std::string text;
    for (size_t k = 0; k < registers.size(); ++k) {
        if (k > 0)
            text += ',';
        text += std::to_string(registers[k]);
    }
    return text;
}

}  // namespace

const char *fault_name(Fault fault) {
    for (const FaultName &entry : kFaultNames) {
        if (entry.fault == fault)
            return entry.name;
    }
    return "unknown";
}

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

const char *parity_name(uint8_t parity) {
    return parity == 1 ? "odd" : parity == 2 ? "even" : "none";
}

std::vector<std::string> to_arguments(const Options &options) {
    std::vector<std::string> arguments = {
        "--slave",         std::to_string(options.slave),
        "--registers",     join_registers(options.registers),
        "--pattern",       pattern_name(options.pattern),
        "--fault",         fault_name(options.fault),
        "--delay-ms",      std::to_string(options.delay_ms),
        "--gap-ms",        std::to_string(options.gap_ms),
        "--baud",          std::to_string(options.line.baud),
        "--parity",        parity_name(options.line.parity),
        "--data-bits",     std::to_string(options.line.data_bits),
        "--stop-bits",     std::to_string(options.line.stop_bits),
        "--turnaround-ms", std::to_string(options.turnaround_ms),
    };
    if (options.pace)
        arguments.push_back("--pace");
    return arguments;
}

}  // namespace modbus_sim
