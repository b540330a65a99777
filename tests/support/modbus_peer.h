// The far side of the line for the driver tests: a Modbus RTU slave serving
// on the master side of a pty pair. Natively it runs in-process on a thread;
// in a cross build it is the native modbus-sim tool run as a child process.
// Either way the destructor stops it deterministically.
#pragma once

#include <stdint.h>

#include "sim_options.h"

namespace plc_test {

struct PeerCounts {
    uint64_t requests_seen = 0;
    uint64_t replies_sent = 0;
};

class ModbusPeer {
  public:
    // Starts serving on master_fd (borrowed, not closed). Throws on failure.
    ModbusPeer(int master_fd, const modbus_sim::Options &options);
    ~ModbusPeer();
    ModbusPeer(const ModbusPeer &) = delete;
    ModbusPeer &operator=(const ModbusPeer &) = delete;

    // Stops serving and returns what the peer saw; later calls return the same.
    PeerCounts stop();

  private:
    struct Impl;
    Impl *impl_;
};

}  // namespace plc_test
