// Modbus RTU slave simulator core, built on libmodbus. Serves coils, discrete
// inputs, input and holding registers on a descriptor it is given (a pty
// master, a serial device), answers like a device (exceptions at once, the
// diagnostics echo), and can misbehave on purpose, so that a master's error
// paths can be exercised.
// Usable in-process (on a thread of its own) and behind the modbus-sim tool.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim_options.h"

namespace modbus_sim {

class RtuLine;
class ReplayScript;
struct ReplayTurn;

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
    void set_fault(Fault fault);  // for every request from now on
    void set_fault_plan(const FaultPlan &plan);
    // The plan in force, its delay filled in; *served: the requests served
    // under it so far.
    FaultPlan fault_plan(int64_t *served = nullptr) const;
    // What the slave's own line changes where it serves.
    enum class LineEffect {
        garbled,  // beside a known master: bytes between lines set apart are garbled
        device,   // a serial device: its UART is set so
        timing,   // a pty or another descriptor, paced: its character times alone
        none,     // a pty or another descriptor, not paced: nothing at all
    };
    LineEffect line_effect() const;
    // "a pseudo-terminal", or what else is served, for a message.
    std::string served_kind() const;
    // The slave's own line from now on: the timing of a paced line, what
    // the master's bytes are garbled against, and a serial device's own
    // settings. False with *error when the device refuses them; nothing
    // changes then.
    bool set_line(const plc::LineSettings &line, std::string *error = nullptr);
    plc::LineSettings line() const;
    int size(Space space) const;
    void set_register(int address, uint16_t value);  // a holding register
    uint16_t get_register(int address) const;        // 0 past the end
    // Any space; a bit is set for any value but 0. False past its end.
    bool set_value(Space space, int address, uint16_t value);
    bool get_value(Space space, int address, uint16_t *value) const;
    uint64_t requests_seen() const { return requests_seen_.load(); }
    uint64_t replies_sent() const { return replies_sent_.load(); }
    // Requests that came while the slave was still working on one (the
    // delay fault, a turnaround): dropped unanswered, as a busy device
    // drops them, and not among requests_seen().
    uint64_t dropped_busy() const { return dropped_busy_.load(); }
    // CLOCK_MONOTONIC in ns: when the first byte of the last request
    // answered came in, and when the last byte of its reply went out.
    int64_t last_request_ns() const { return last_request_ns_.load(); }
    int64_t last_reply_ns() const { return last_reply_ns_.load(); }

    // Receives one line for each request served, on the serving thread (the
    // tool's --verbose). Set it before start() or serve().
    void set_log(std::function<void(const std::string &)> log);

    // Plays a recorded slave back instead of the registers and faults: each
    // request is answered as the script says, every frame the master sends
    // being one, whatever slave it names. report takes the replay's own
    // lines (a divergence, the end); ended is called once the replay is
    // over, when serving stops. Both on the serving thread. Set before
    // start() or serve().
    void replay(std::shared_ptr<ReplayScript> script,
                std::function<void(const std::string &)> report, std::function<void()> ended);
    // The script played, or null.
    const ReplayScript *replay_script() const { return replay_.get(); }

  private:
    // Implementation detail; see modbus_sim.cpp.
    struct State;
    // A request taken off the line, and when its first byte was read.
    struct Request {
        std::vector<uint8_t> bytes;
        int64_t started_ns = 0;
    };
    int attach(int fd);
    void serve_loop(int fd);
    std::unique_ptr<RtuLine> new_line(int fd);
    bool addressed_here(const std::vector<uint8_t> &frame) const;
    void drop_busy(const std::vector<uint8_t> &request);
    bool work_until(RtuLine &line, int64_t due_ns);
    void answer(RtuLine &line, const Request &taken);
    // The answer source: a sound device's reply to the request.
    std::vector<uint8_t> sound_reply(const std::vector<uint8_t> &request);
    std::vector<uint8_t> build_reply(const std::vector<uint8_t> &request, int exception_code);
    std::vector<uint8_t> diagnose(const std::vector<uint8_t> &request);
    std::vector<uint8_t> exception_status(const std::vector<uint8_t> &request);
    void spoil(std::vector<uint8_t> *reply, Fault fault) const;
    bool send_reply(RtuLine &line, const std::vector<uint8_t> &reply, Fault fault,
                    int64_t turnaround_ns);
    void advance_pattern();
    bool pause_ms(int ms) const;
    void replay_loop(RtuLine &line);
    int await_request(RtuLine &line, int64_t until_ns, Request *arrived);
    size_t play(RtuLine &line, const Request &request, const ReplayTurn &turn, Request *arrived,
                bool *cut);

    Options options_;
    Fault next_fault(int *delay_ms);
    FaultPlan effective(FaultPlan plan) const;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> line_changes_{0};
    std::atomic<int> served_fd_{-1};
    std::atomic<uint64_t> requests_seen_{0};
    std::atomic<uint64_t> replies_sent_{0};
    std::atomic<uint64_t> dropped_busy_{0};
    // On the serving thread: from when the slave took up the last request
    // answered until its reply was out; a request begun then came while it
    // was busy.
    int64_t busy_from_ns_ = 0;
    int64_t busy_until_ns_ = 0;
    // Requests already on the line when the slave took one up, served next.
    std::deque<Request> queued_;
    std::atomic<int64_t> last_request_ns_{0};
    std::atomic<int64_t> last_reply_ns_{0};
    std::thread thread_;
    State *state_ = nullptr;
    std::shared_ptr<ReplayScript> replay_;
    std::function<void(const std::string &)> replay_report_;
    std::function<void()> replay_ended_;
};

}  // namespace modbus_sim
