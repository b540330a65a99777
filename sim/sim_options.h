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

// How the fault applies over the requests to come.
struct FaultPlan {
    Fault fault = Fault::none;
    int every = 1;          // every Nth request gets it, the others a correct reply
    int64_t requests = -1;  // for this many requests, then Fault::none; -1: for good
    int delay_ms = -1;      // for Fault::delay; -1: the options' delay_ms
};

// Register values over time.
enum class Pattern {
    fixed,     // registers keep the values given
    counting,  // every register counts up by one after each answered request
};

// Values of the registers and bits past the ones listed.
enum class Fill {
    zero,     // 0
    address,  // a register its own address; a bit 1 at odd addresses
};

// The four spaces a slave serves.
enum class Space { coil, discrete_input, input_register, holding_register };

struct Options {
    int slave = 1;                                    // slave address served
    std::vector<uint16_t> registers{0x0102, 0x0304};  // holding registers from 0 on
    // Each space's size; -1: as many as its list has values.
    int holding_count = -1;
    int input_count = -1;
    int coil_count = -1;
    int discrete_count = -1;
    std::vector<uint16_t> input_registers;  // input registers from 0 on
    std::vector<uint8_t> coils;             // 0 or 1 each, from 0 on
    std::vector<uint8_t> discrete_inputs;   // 0 or 1 each, from 0 on
    Fill fill = Fill::zero;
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
    // The master's line, where the simulator can know it (a host that runs
    // it beside the driver). Where it differs from `line`, what passes
    // between them is garbled as two UARTs set so would garble it.
    bool master_known = false;
    plc::LineSettings master_line;
    // A pty's far end shows the rate and stop bits the driver set on it
    // (not its parity or data bits): these are then read from the
    // descriptor, the rest taken from master_line.
    bool master_rate_from_descriptor = false;
    int master_fd = -1;  // where they are read; -1: the descriptor served
};

// Names used on the command line and in messages; parse_* return false for
// an unknown name.
const char *fault_name(Fault fault);
bool parse_fault(const std::string &name, Fault *fault);
// Every fault's name, in order: "none, silence, ..., noise".
std::vector<std::string> fault_names();
std::string fault_list();
const char *pattern_name(Pattern pattern);
bool parse_pattern(const std::string &name, Pattern *pattern);

const char *fill_name(Fill fill);
bool parse_fill(const std::string &name, Fill *fill);
// "HR", "IR", "CO" and "DI", as in "set HR0 1234".
const char *space_name(Space space);

// The number of entries of a space, and the value entry k starts with.
int space_size(const Options &options, Space space);
uint16_t initial_value(const Options &options, Space space, int k);

// The modbus-sim command-line options that reproduce these options
// ("--slave 1 --registers 258,772 --fault none ..."), for a peer run as a
// separate process.
std::vector<std::string> to_arguments(const Options &options);

}  // namespace modbus_sim
