// A recorded slave, played back: the frames of a recording grouped into
// exchanges (a request and what the slave sent after it), and the script
// that meets each request of a live master with the recorded exchange at
// hand: what to send, when, and where the master differs from the
// recording. Pure: no I/O, no clock; the simulator puts the pieces on the
// line at the times given.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "line_timing.h"

namespace modbus_sim {

// One frame on the recorded line.
struct RecordedFrame {
    double t_ms = 0;          // its first byte, ms from the recording's start
    bool from_master = true;  // a request; false: from the slave
    std::vector<uint8_t> bytes;
};

struct Recording {
    plc::LineSettings line;  // the recorded line's rate and framing
    std::vector<RecordedFrame> frames;
};

// A frame the slave sent after a request.
struct ReplyPiece {
    int64_t offset_ns = 0;  // its first byte, from the request's first byte
    std::vector<uint8_t> bytes;
    // Sent once the reply was whole (or, with none, once the request was
    // over): stray bytes on the idle line, not a part of the answer.
    bool idle = false;
};

struct Exchange {
    double request_ms = 0;  // the request's time in the recording
    std::vector<uint8_t> request;
    std::vector<ReplyPiece> pieces;  // empty: the slave kept silent
};

// The recording's exchanges, in order. What the slave sent before the
// first request answers nothing that a replay can meet; *left_out counts
// those frames.
std::vector<Exchange> exchanges_of(const Recording &recording, size_t *left_out = nullptr);

// Bytes the reply to request needs, judged from the reply's first bytes:
// 0 while too few are in to tell, -1 for a function whose reply length is
// not known.
int reply_size(const std::vector<uint8_t> &request, const uint8_t *reply, size_t size);

struct ReplayOptions {
    bool loop = false;    // at the end of the recording, start again
    bool strict = false;  // stop at the first divergence
    // Divides the recorded silences on the idle line, never a turnaround,
    // a silence inside a reply or a character time. More than 0.
    double speed = 1.0;
};

constexpr double kMaxReplaySpeed = 1e6;
// A speed as --speed takes it: a number more than 0 and at most
// kMaxReplaySpeed ("10", "0.5").
bool parse_speed(const std::string &text, double *speed);

// Where a replay stands, for status lines and the web panel.
struct ReplayProgress {
    size_t exchange = 0;     // the exchange met last, from 1; 0 before the first
    size_t of = 0;           // exchanges in the recording
    double recorded_ms = 0;  // its request's time in the recording
    uint64_t divergences = 0;
    uint64_t pass = 1;  // with loop: the time through the recording, from 1
    enum class State { playing, ended, stopped } state = State::playing;
};

// "exchange 12 of 40 at 1234.5 ms, 1 divergence" (", pass 2" when looping;
// ", ended" or ", stopped at a divergence" once over).
std::string progress_text(const ReplayProgress &progress);

// What the slave does about one request of the master.
struct ReplayTurn {
    size_t exchange = 0;  // from 1
    // What to send, each piece's offset from the request's first byte,
    // the speed applied. Empty: silence.
    std::vector<ReplyPiece> pieces;
    // One line when the master differs from the recording, else empty.
    std::string divergence;
    bool stop = false;  // strict and diverged: nothing is sent, the replay is over
};

class ReplayScript {
  public:
    // line: the recorded line, whose character time spaces a piece's bytes.
    ReplayScript(std::vector<Exchange> exchanges, const plc::LineSettings &line,
                 const ReplayOptions &options);

    // The master sent request: the recorded exchange at hand answers it
    // and the replay moves past it. A request other than the recorded one
    // is a divergence; it is still given the recorded answer (the replay
    // goes on as recorded), unless its CRC fails: a slave never answers
    // a frame it cannot read.
    ReplayTurn take(const std::vector<uint8_t> &request);
    // The master sent request after_ns from the turn's request, when only
    // `sent` of its pieces were out: where the recording has no request.
    // The rest of the turn is not sent. The divergence line, and whether
    // the replay stops.
    ReplayTurn cut(const ReplayTurn &turn, size_t sent, const std::vector<uint8_t> &request,
                   int64_t after_ns);
    // The turn is over: after the last exchange the replay ends, or starts
    // again with loop.
    void finish();

    ReplayProgress progress() const;
    bool over() const;
    size_t size() const { return exchanges_.size(); }
    const plc::LineSettings &line() const { return line_; }
    // The recording's time from its first request to its last.
    double span_ms() const;

  private:
    std::vector<ReplyPiece> scheduled(const Exchange &exchange) const;
    std::string where(size_t index) const;

    const std::vector<Exchange> exchanges_;
    const plc::LineSettings line_;
    const ReplayOptions options_;
    const int64_t character_ns_;
    mutable std::mutex mutex_;  // guards the fields below: progress() is read from other threads
    size_t next_ = 0;           // the exchange the next request meets
    ReplayProgress progress_;
};

}  // namespace modbus_sim
