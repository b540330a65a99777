// The line monitor: splits the bytes of each direction of a Modbus RTU line
// into frames by their silences, decodes and classifies each frame with the
// frame rules the driver uses, times it against the driver's own waits, and
// counts the outcome of every poll cycle. It does no I/O: whoever sits on
// the line hands it bytes with their arrival times and asks it to advance.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cycle_rules.h"
#include "line_timing.h"
#include "modbus_frame.h"

namespace line {

enum class Direction { tx, rx };  // tx: driver to slave, rx: slave to driver

enum class FrameKind {
    request,
    valid,
    bad_crc,
    exception,
    wrong_slave,
    wrong_function,
    wrong_byte_count,
    truncated,
    noise,
    timeout,
};

const char *direction_name(Direction direction);
const char *kind_name(FrameKind kind);

// One frame on the line, or a time-out where a reply should have been.
struct FrameEvent {
    double t_ms = 0;  // first byte, ms since the monitor started
    Direction direction = Direction::tx;
    std::vector<uint8_t> bytes;
    FrameKind kind = FrameKind::request;
    std::string text;                 // the decode: "reply 41 1041", "wrong slave 5"
    double turnaround_ms = -1;        // end of the request to the first reply byte; -1: none
    std::vector<double> gaps_ms;      // silences inside the frame longer than 1.5 characters
    bool late = false;                // ended after the driver stopped waiting for it
    double late_ms = 0;               // for late: from the end of its request to its end
    double timeout_ms = 0;            // for late and timeout: the driver's first wait
    bool stale = false;               // the driver took it as the answer to a later request
    std::vector<uint16_t> registers;  // of a valid reply
    // The frame's fields as decoded; -1 where the frame does not reach them.
    int slave = -1;           // byte 0
    int function = -1;        // byte 1
    int exception_code = -1;  // of an exception reply
    int crc_received = -1;    // as on the line: the byte sent first in the high half
    int crc_computed = -1;    // the same, computed for the bytes before it
};

// "   1234.5 rx 01 03 04 00 29 04 11 3A 1F  reply 41 1041; turnaround 1.2 ms"
std::string text_line(const FrameEvent &event);
// The same event as one JSON object (type "frame", t_ms, dir, hex, kind,
// text, and the decoded fields and timing where the frame has them).
nlohmann::json to_json(const FrameEvent &event);
std::string hex_of(const std::vector<uint8_t> &bytes);

// The outcome of every request, as the driver saw it.
struct LineCounts {
    uint64_t requests = 0;
    uint64_t valid = 0;
    uint64_t timeouts = 0;
    uint64_t bad_crc = 0;
    uint64_t exceptions = 0;
    uint64_t wrong_slave = 0;
    uint64_t wrong_function = 0;  // wrong function or wrong byte count
    uint64_t truncated = 0;
    uint64_t late = 0;
    uint64_t stale = 0;
    uint64_t noise = 0;
    // Trace lines an output could not take (a reader that stopped reading):
    // the line went on without them.
    uint64_t dropped = 0;

    // Requests without a valid answer of their own, in percent.
    double loss_pct() const;
};

nlohmann::json to_json(const LineCounts &counts);
// "COM1: 120 requests, 118 valid replies, 2 time-outs, 1.7 % loss"
std::string summary_text(const std::string &port, const LineCounts &counts);

class LineMonitor {
  public:
    using Listener = std::function<void(const FrameEvent &)>;

    // start_ns: the monotonic time that t_ms counts from. wire_timed: the
    // bytes took their character times on the way (a serial line, a paced
    // simulator), so a piece read is whole that long after it began; on a
    // bare pty they come at once.
    LineMonitor(const plc::LineSettings &line, int64_t start_ns, bool wire_timed = true);
    LineMonitor(const LineMonitor &) = delete;
    LineMonitor &operator=(const LineMonitor &) = delete;

    // Listeners are called one at a time, in the order of the events, on the
    // thread that fed the bytes; they may ask for counts() but must not feed
    // bytes. One added while the line runs gets the events from then on.
    void add_listener(Listener listener);

    // size bytes read from the line at monotonic time t_ns.
    void bytes(Direction direction, const uint8_t *data, int size, int64_t t_ns);
    // Ends the frames whose silence has passed and the waits that ran out by now_ns.
    void advance(int64_t now_ns);
    // When advance() has something to do next; -1 when nothing waits.
    int64_t next_deadline_ns() const;
    // Ends whatever is open, as at the end of the line's life.
    void finish(int64_t now_ns);

    LineCounts counts() const;
    // Starts the counts from zero, as if the line had just come up; frames
    // and the cycle under way go on.
    void reset_counts();
    plc::LineSettings line() const;
    // The line goes on at another rate (the driver set its port anew):
    // frames from now on are timed and waited for at that rate.
    void retime(int32_t baud);
    // The monotonic time that t_ms counts from.
    int64_t start_ns() const { return start_ns_; }

  private:
    struct Chunk {
        int64_t t_ns;
        int size;
        bool taken;  // the driver read it as part of its reply
    };
    struct OpenFrame {
        std::vector<uint8_t> bytes;
        std::vector<Chunk> chunks;
        bool idle_noise = false;  // came after the answer was in, or before any request
        bool open() const { return !chunks.empty(); }
    };
    // One request and what came back for it.
    struct Cycle {
        bool exists = false;
        plc::ReadRequest request = plc::kPollRequest;
        std::vector<uint8_t> request_bytes;
        int64_t request_end_ns = 0;
        bool window_open = false;  // the driver still waits
        int64_t window_deadline_ns = 0;
        std::vector<uint8_t> taken;  // what the driver read
        bool taken_stale = false;    // and it answers the previous request
        bool answered = false;       // a reply to it or to a later one has begun
        bool late_counted = false;
    };
    // The reply being received in the current cycle.
    struct Reply {
        bool active = false;
        Cycle *owner = nullptr;  // the request it answers
        bool complete = false;
        int frames = 0;
        std::vector<uint8_t> bytes;
    };

    int64_t frame_end_ns(const OpenFrame &frame) const;
    double silence_before_ns(const OpenFrame &frame, int size, int64_t t_ns) const;
    double silence_before_ns(const OpenFrame &frame, size_t k) const;
    // expire_held: a held frame whose wait has passed is given up; not
    // when the bytes that may complete it are in hand.
    void advance_locked(int64_t now_ns, bool expire_held, std::vector<FrameEvent> *events);
    void close_window(std::vector<FrameEvent> *events);
    // by_silence: the frame's silence has passed, and a frame from the
    // slave that is not whole waits for a late piece in held_.
    void close_frame(Direction direction, bool by_silence, std::vector<FrameEvent> *events);
    void emit_frame(Direction direction, OpenFrame *frame, std::vector<FrameEvent> *events);
    void release_held(std::vector<FrameEvent> *events);
    int64_t held_until_ns() const;  // the driver's later wait after its last piece
    void judge_cycle();
    void close_cycle();
    void start_reply_frame(OpenFrame *frame, int64_t t_ns);
    // The request that a reply beginning at t_ns answers.
    Cycle *answered_request(int64_t t_ns);
    FrameEvent rx_event(const OpenFrame &frame);
    void dispatch(const std::vector<FrameEvent> &events);
    double ms_of(int64_t t_ns) const { return (t_ns - start_ns_) / 1e6; }

    // The timing of the line's rate; under mutex_ once the line runs.
    void set_timing(const plc::LineSettings &line);

    const int64_t start_ns_;
    const bool wire_timed_;

    mutable std::mutex mutex_;  // guards the state below
    plc::LineSettings line_;
    int64_t silence_ns_ = 0;   // ends a frame
    double gap_ns_ = 0;        // a silence worth reporting inside a frame
    double character_ns_ = 0;  // one character on the wire
    double wire_ns_ = 0;       // what a byte read took on the way: 0 on a bare pty
    plc::ReplyWaits waits_{};  // the driver's, from the end of each request
    OpenFrame frames_[2];      // by Direction
    // A frame from the slave that its silence ended before it was whole. A
    // read that comes late (the relay's thread was not running) looks like
    // a silence: when the next piece makes it a whole frame, CRC and all,
    // the piece belongs to it, and it is reopened; otherwise it is said as
    // it stands.
    OpenFrame held_;
    Cycle current_;
    std::deque<Cycle> earlier_;  // the latest last
    Reply reply_;
    double typical_turnaround_ns_ = -1;  // of the last reply in time, to its request
    LineCounts counts_;

    std::mutex dispatch_mutex_;  // keeps listeners' calls one at a time; guards listeners_
    std::vector<Listener> listeners_;
};

}  // namespace line
