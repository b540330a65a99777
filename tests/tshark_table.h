// What Debian's tshark, the real consumer of a capture, makes of a file: its
// -T fields table, one row of fields a packet.
#pragma once

#include <string>
#include <vector>

namespace capture_test {

// tshark takes a second or two to start, many more on a loaded machine: the
// bound only keeps a hung one from holding the suite.
constexpr int kToolTimeoutMs = 100000;

// The fields of every packet of path, with the Modbus RTU CRC checked.
std::vector<std::vector<std::string>> tshark_fields(const std::string &tshark,
                                                    const std::string &path,
                                                    const std::vector<std::string> &fields);

}  // namespace capture_test
