// Modbus RTU slave simulator core, built on libmodbus. Serves holding
// registers on a descriptor it is given (a pty master, a serial device) and
// can misbehave on purpose, so that a master's error paths can be exercised.
// Usable in-process (on a thread of its own) and behind the modbus-sim tool.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim_options.h"

namespace modbus_sim {

class RtuLine;

class Simulator {
  public:
    explicit Simulator(Options options);
    ~Simulator();  // stops and joins the serving thread
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Serves on fd (not owned, not closed) on a thread of its own until
    // stop(). Returns 0, or -1 with errno set (EBADF: fd is not open,
    // EBUSY: already serving).
    int start(int fd);
    // Serves on the calling thread until stop() is called from elsewhere or
    // from a signal handler (it only sets a flag). 0, or -1 with errno set.
    int serve(int fd);
    // Ends serving within about 100 ms and joins the thread start() made.
    void stop();

    // Thread-safe while serving.
    void set_fault(Fault fault);
    void set_register(int address, uint16_t value);
    uint16_t get_register(int address) const;
    uint64_t requests_seen() const { return requests_seen_.load(); }
    uint64_t replies_sent() const { return replies_sent_.load(); }

    // Receives one line for each request served, on the serving thread (the
    // tool's --verbose). Set it before start() or serve().
    void set_log(std::function<void(const std::string &)> log);

  private:
    // Implementation detail; see modbus_sim.cpp.
    struct State;
    int attach(int fd);
    void serve_loop(int fd);
    void answer(RtuLine &line, const std::vector<uint8_t> &request);
    std::vector<uint8_t> build_reply(const std::vector<uint8_t> &request, int exception_code);
    void advance_pattern();
    bool pause_ms(int ms) const;

    Options options_;
    std::atomic<int> fault_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> requests_seen_{0};
    std::atomic<uint64_t> replies_sent_{0};
    std::thread thread_;
    State *state_ = nullptr;
};

}  // namespace modbus_sim
