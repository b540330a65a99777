// The simulator's command language, one command a line, shared by its
// control socket, its standard input and the steps of a scenario:
//   fault NAME [every N] [for N requests]   e.g. "fault bad-crc every 5"
//   delay MS [for N requests]               correct replies, MS late
//   silence [for N requests]                no replies
//   set REG VALUE [REG VALUE]...            e.g. "set HR0 100 HR1 200"
//   framing RATE FRAME                      the slave's own line, e.g. "framing 9600 8E1";
//                                           refused on an unpaced pty, which cannot enforce it
//   get REG | status | help
// REG is HR, IR, CO or DI with an address: HR0, co12. Every command is
// checked first; a refused one changes nothing and gets one line.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "line_timing.h"
#include "sim_options.h"

namespace modbus_sim {

class Simulator;

struct Address {
    Space space = Space::holding_register;
    int index = 0;
};

struct Command {
    enum class Kind { fault, set, get, framing, status, help } kind = Kind::help;
    FaultPlan plan;                                    // fault
    std::vector<std::pair<Address, uint16_t>> writes;  // set
    Address address;                                   // get
    plc::LineSettings line;                            // framing
};

// The fault plan in force, whole, as status shows it: "delay 250 ms every
// 2nd request for 10 requests (4 left)".
std::string fault_text(const Simulator &simulator);

// "HR12" for an address.
std::string address_name(const Address &address);
// "8E1" for the framing of a line.
std::string frame_name(const plc::LineSettings &line);

// False with *error (one line, no prefix) when text is not a command.
bool parse_command(const std::string &text, Command *command, std::string *error);

// What the command does, as a trace line says it: "bad-crc every 5th
// request", "set HR0 100 HR1 200", "framing 19200 8E1".
std::string describe(const Command &command);

// Carries the command out and returns its one line of answer: "ok: ..." or
// the value asked for; "error: ..." for an address past a space's end, when
// nothing is changed.
std::string apply_command(Simulator &simulator, const Command &command);

// parse_command and apply_command: the one line to send back.
std::string run_command(Simulator &simulator, const std::string &text);

}  // namespace modbus_sim
