// A program built for the target, as a test starts it. A cross-built test
// runs under the emulator, which runs a build machine's program that the test
// starts (the native modbus-sim) but not a target one: there is no binfmt
// handler, so a target program starts through the emulator, as ctest starts
// the test itself. Natively the command is the program itself.
#pragma once

#include <string>
#include <vector>

namespace plc_test {

// command[0] is the target program's path; the result is what to execute.
std::vector<std::string> target_command(std::vector<std::string> command);

}  // namespace plc_test
