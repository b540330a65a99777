// The peer in-process: the simulator serving on a thread of its own.
#include <errno.h>
#include <string.h>

#include <stdexcept>
#include <string>

#include "modbus_peer.h"
#include "modbus_sim.h"

namespace plc_test {

struct ModbusPeer::Impl {
    explicit Impl(const modbus_sim::Options &options) : simulator(options) {}
    modbus_sim::Simulator simulator;
    PeerCounts counts;
    bool stopped = false;
};

ModbusPeer::ModbusPeer(int master_fd, const modbus_sim::Options &options)
    : impl_(new Impl(options)) {
    // The errno text is taken before delete can change errno. No destructor runs for an object
    // whose constructor throws, so impl_ is freed here.
    if (impl_->simulator.start(master_fd) != 0) {
        std::string why = strerror(errno);
        delete impl_;
        throw std::runtime_error("modbus peer on fd " + std::to_string(master_fd) + ": " + why);
    }
}

ModbusPeer::~ModbusPeer() {
    stop();
    delete impl_;
}

PeerCounts ModbusPeer::stop() {
    // The counts are copied after the simulator's stop() and then kept, so the destructor's call
    // following a test's own stop() just returns them.
    if (!impl_->stopped) {
        impl_->simulator.stop();
        impl_->counts.requests_seen = impl_->simulator.requests_seen();
        impl_->counts.replies_sent = impl_->simulator.replies_sent();
        impl_->stopped = true;
    }
    return impl_->counts;
}

}  // namespace plc_test
