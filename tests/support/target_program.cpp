#include "target_program.h"

#include <sstream>

namespace plc_test {

std::vector<std::string> target_command(std::vector<std::string> command) {
#ifdef PLC_TARGET_EMULATOR
    // The emulator and its options, separated by spaces.
    std::vector<std::string> emulated;
    std::istringstream words(PLC_TARGET_EMULATOR);
    for (std::string word; words >> word;)
        emulated.push_back(word);
    emulated.insert(emulated.end(), command.begin(), command.end());
    return emulated;
#else
    return command;
#endif
}

}  // namespace plc_test
