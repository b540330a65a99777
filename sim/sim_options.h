// Options of the Modbus RTU slave simulator: what it serves and how it
// misbehaves on purpose. Free of libmodbus, so that a test built for another
// target can describe the peer it runs as a separate process.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "line_timing.h"

namespace modbus_sim {

// How the simulator answers each request it receives.
enum class Fault {
    none,         // a correct reply
    silence,      // no reply at all
    delay,        // a correct reply after delay_ms
    pieces,       // a correct reply written in pieces, gap_ms apart
    bad_crc,      // a reply whose CRC is wrong
    exception,    // a Modbus exception reply (illegal data address)
    wrong_slave,  // a correct reply carrying another slave address
    truncated,    // the first bytes of a correct reply only
    noise,        // a correct reply, then stray bytes on the idle line
};

// Register values over time.
enum class Pattern {
    fixed,     // registers keep the values given
    counting,  // every register counts up by one after each answered request
};

struct Options {
    int slave = 1;                                    // slave address served
    std::vector<uint16_t> registers{0x0102, 0x0304};  // holding registers from 0 on
    Pattern pattern = Pattern::fixed;
    Fault fault = Fault::none;
    int delay_ms = 150;  // for Fault::delay
    int gap_ms = 5;      // for Fault::pieces: pause between pieces
    // Paced, the simulator keeps the character times of `line` as a device on
    // a real wire does: every byte takes one character time, a request ends
    // after the frame silence, and the reply starts turnaround_ms after that.
    bool pace = false;
    plc::LineSettings line;
    int turnaround_ms = 0;
};

// Names used on the command line and in messages; parse_* return false for
// an unknown name.
const char *fault_name(Fault fault);
bool parse_fault(const std::string &name, Fault *fault);
const char *pattern_name(Pattern pattern);
bool parse_pattern(const std::string &name, Pattern *pattern);

// "none", "odd" or "even" for a parity code of plc::LineSettings.
const char *parity_name(uint8_t parity);

// The modbus-sim command-line options that reproduce these options
// ("--slave 1 --registers 258,772 --fault none ..."), for a peer run as a
// separate process.
std::vector<std::string> to_arguments(const Options &options);

}  // namespace modbus_sim
