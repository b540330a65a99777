/*
 * Groups a recording into exchanges and plays them back one request at a time. Each request goes
 * to take(), which moves on by one exchange and returns the pieces to send; cut() reports a turn
 * that the next request broke into, and finish() closes the turn, ending or rewinding the replay
 * after the last exchange. The position and progress are shared under one mutex, while the
 * exchanges, line and options are const and are read without it. Once the state has left playing,
 * nothing here sets it back.
 */
#include "replay_script.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "frame_crc.h"
#include "modbus_frame.h"

namespace modbus_sim {
namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr uint8_t kDiagnostics = 0x08;

std::string hex_of(const std::vector<uint8_t> &bytes) {
    std::string text;
    char hex[4];
    for (uint8_t b : bytes) {
        snprintf(hex, sizeof hex, "%02X", b);
        text += (text.empty() ? "" : " ") + std::string(hex);
    }
    return text.empty() ? "nothing" : text;
}

std::string ms_text(double ms) {
    char text[32];
    snprintf(text, sizeof text, "%.1f ms", ms);
    return text;
}

// A frame the slave can read: whole, and its CRC, low byte first, matches.
bool sound(const std::vector<uint8_t> &frame) {
    // The shortest frame is an address, a function code and two CRC bytes.
    if (frame.size() < 4)
        return false;
    const uint16_t crc = frame_crc(frame.data(), frame.size() - 2);
    return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

}  // namespace

bool parse_speed(const std::string &text, double *speed) {
    char *end = nullptr;
    errno = 0;
    const double value = strtod(text.c_str(), &end);
    // strtod also takes "inf", "nan" and a number with text after it, such as "10x"; these tests
    // turn them away. *speed is written only on success.
    if (errno != 0 || end == text.c_str() || *end != '\0' || !isfinite(value) || value <= 0 ||
        value > kMaxReplaySpeed)
        return false;
    *speed = value;
    return true;
}

// Read requests are measured by the frame parser; other functions go by the function byte of the
// reply itself, so a result needs its first two or three bytes.
int reply_size(const std::vector<uint8_t> &request, const uint8_t *reply, size_t size) {
    plc::ReadRequest read;
    if (plc::parse_read_request(request.data(), static_cast<int>(request.size()), &read))
        return plc::expected_reply_size(read, reply, static_cast<int>(size));
    if (size < 2)
        return 0;
    if ((reply[1] & plc::kExceptionFlag) != 0)
        return plc::kExceptionReplySize;
    switch (reply[1]) {
        case 1:   // read coils
        case 2:   // read discrete inputs
        case 3:   // read holding registers
        case 4:   // read input registers
        case 17:  // report server id
        case 23:  // read/write multiple registers
            // Address, function, count and two CRC bytes surround the data: a count of 4 makes 9
            // bytes.
            return size < 3 ? 0 : 5 + reply[2];
        case 5:   // write single coil: the echo
        case 6:   // write single register: the echo
        case 15:  // write multiple coils: address and count
        case 16:  // write multiple registers: address and count
            return 8;
        case 7:  // read exception status: one byte
            return 5;
        case kDiagnostics:  // the echo of the request
            return static_cast<int>(request.size());
        default:
            return -1;
    }
}

std::vector<Exchange> exchanges_of(const Recording &recording, size_t *left_out) {
    std::vector<Exchange> exchanges;
    size_t before_first = 0;
    std::vector<uint8_t> reply;  // what the slave sent since the request
    for (const RecordedFrame &frame : recording.frames) {
        if (frame.bytes.empty())
            continue;  // a time-out or another verdict: nothing was on the line
        if (frame.from_master) {
            Exchange exchange;
            exchange.request_ms = frame.t_ms;
            exchange.request = frame.bytes;
            exchanges.push_back(std::move(exchange));
            // The bytes gathered so far belong to the exchange before; kept, they would make the
            // new answer look whole too early.
            reply.clear();
            continue;
        }
        if (exchanges.empty()) {
            ++before_first;
            continue;
        }
        Exchange &exchange = exchanges.back();
        ReplyPiece piece;
        piece.offset_ns = llround((frame.t_ms - exchange.request_ms) * kNsPerMs);
        piece.bytes = frame.bytes;
        const int whole = reply_size(exchange.request, reply.data(), reply.size());
        // Judged on the bytes before this piece. With a reply of 8 bytes that came as 5, 3 and 1,
        // the first two pieces see 0 and 5 bytes and belong to the answer, the third sees 8 and is
        // idle. A length of 0 or -1 keeps the piece in the answer, so its timing is not sped up.
        piece.idle = !reply.empty() && whole > 0 && reply.size() >= static_cast<size_t>(whole);
        reply.insert(reply.end(), frame.bytes.begin(), frame.bytes.end());
        exchange.pieces.push_back(std::move(piece));
    }
    if (left_out != nullptr)
        *left_out = before_first;
    return exchanges;
}

std::string progress_text(const ReplayProgress &progress) {
    std::string text = "exchange " + std::to_string(progress.exchange) + " of " +
                       std::to_string(progress.of) + " at " + ms_text(progress.recorded_ms) + ", " +
                       std::to_string(progress.divergences) +
                       (progress.divergences == 1 ? " divergence" : " divergences");
    if (progress.pass > 1)
        text += ", pass " + std::to_string(progress.pass);
    if (progress.state == ReplayProgress::State::ended)
        text += ", ended";
    else if (progress.state == ReplayProgress::State::stopped)
        text += ", stopped at a divergence";
    return text;
}

ReplayScript::ReplayScript(std::vector<Exchange> exchanges, const plc::LineSettings &line,
                           const ReplayOptions &options)
    : exchanges_(std::move(exchanges)),
      line_(line),
      options_(options),
      character_ns_(static_cast<int64_t>(plc::character_time_us(line) * 1000.0)) {
    // Counted from the member, as the parameter of nearly the same name has been moved from.
    progress_.of = exchanges_.size();
    if (exchanges_.empty())
        progress_.state = ReplayProgress::State::ended;
}

// The pieces at their times in the replay: a silence on the idle line, from
// the end of the piece before to the start of the next, shrinks by the
// speed; everything the answer is made of keeps its recorded time.
std::vector<ReplyPiece> ReplayScript::scheduled(const Exchange &exchange) const {
    std::vector<ReplyPiece> pieces = exchange.pieces;
    // Starts at 1, so the first piece keeps its recorded turnaround at whatever speed.
    for (size_t k = 1; k < pieces.size(); ++k) {
        const ReplyPiece &before = exchange.pieces[k - 1];
        const int64_t end_before = static_cast<int64_t>(before.bytes.size()) * character_ns_;
        const int64_t silence = exchange.pieces[k].offset_ns - before.offset_ns - end_before;
        // With a character time of 1 ms and speed 10, 8 bytes sent at 10 ms end at 18; an idle
        // piece recorded at 118 has a silence of 100, cut to 10, and goes out at 28. Pieces that
        // touch or overlap keep their spacing undivided.
        if (!pieces[k].idle || silence <= 0)
            pieces[k].offset_ns = pieces[k - 1].offset_ns + end_before + silence;
        else
            pieces[k].offset_ns = pieces[k - 1].offset_ns + end_before +
                                  llround(static_cast<double>(silence) / options_.speed);
    }
    return pieces;
}

// "replay: exchange 7 of 40 (1234.5 ms into the recording)".
std::string ReplayScript::where(size_t index) const {
    return "replay: exchange " + std::to_string(index + 1) + " of " +
           std::to_string(exchanges_.size()) + " (" + ms_text(exchanges_[index].request_ms) +
           " into the recording)";
}

ReplayTurn ReplayScript::take(const std::vector<uint8_t> &request) {
    std::lock_guard<std::mutex> lock(mutex_);
    ReplayTurn turn;
    if (progress_.state != ReplayProgress::State::playing || exchanges_.empty()) {
        turn.stop = true;
        return turn;
    }
    // Relies on finish() after each turn: it rewinds or ends the replay once next_ reaches the
    // size, which keeps this index in range.
    const size_t index = next_++;
    const Exchange &exchange = exchanges_[index];
    turn.exchange = index + 1;
    progress_.exchange = index + 1;
    progress_.recorded_ms = exchange.request_ms;
    // An exact match comes before the CRC test, so a damaged request that was recorded as such
    // gets its recorded answer.
    if (request == exchange.request) {
        turn.pieces = scheduled(exchange);
        return turn;
    }
    ++progress_.divergences;
    const bool readable = sound(request);
    turn.divergence = where(index) + ": the master sent " + hex_of(request) +
                      (readable ? "" : " (not a sound frame: no answer)") + ", the recording has " +
                      hex_of(exchange.request);
    // The exchange counts as met even here, but the turn goes back without pieces.
    if (options_.strict) {
        progress_.state = ReplayProgress::State::stopped;
        turn.stop = true;
        return turn;
    }
    if (readable)
        turn.pieces = scheduled(exchange);
    return turn;
}

// next_ stays as it is: take() has already moved it past this turn, so the request that broke in
// can still meet the exchange after it.
ReplayTurn ReplayScript::cut(const ReplayTurn &turn, size_t sent,
                             const std::vector<uint8_t> &request, int64_t after_ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    ReplayTurn result;
    result.exchange = turn.exchange;
    // Only stray bytes were still to come: the master sets the pace, and
    // the idle line's noise gives way to its next request.
    bool answer_left = false;
    for (size_t k = sent; k < turn.pieces.size(); ++k)
        answer_left = answer_left || !turn.pieces[k].idle;
    // With pieces answer, answer, idle, a request after one piece is a divergence and after two is
    // not. Exchange 0 marks a turn from a replay already over, and would wrap the index below.
    if (!answer_left || turn.exchange == 0)
        return result;
    const size_t index = turn.exchange - 1;
    ++progress_.divergences;
    result.divergence = where(index) + ": the master sent " + hex_of(request) + " " +
                        ms_text(static_cast<double>(after_ns) / kNsPerMs) +
                        " after its request, before the recorded answer was out; ";
    if (index + 1 < exchanges_.size())
        result.divergence +=
            "the recording's next request, " + hex_of(exchanges_[index + 1].request) + ", came " +
            ms_text(exchanges_[index + 1].request_ms - exchanges_[index].request_ms) + " after";
    else
        result.divergence += "the recording has no request after it";
    if (options_.strict) {
        progress_.state = ReplayProgress::State::stopped;
        result.stop = true;
    }
    return result;
}

void ReplayScript::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A no-op in the middle of the recording, and after a strict stop, which must not turn into
    // ended.
    if (progress_.state != ReplayProgress::State::playing || next_ < exchanges_.size())
        return;
    if (options_.loop) {
        // Only the position starts again; the divergences add up over the passes.
        next_ = 0;
        ++progress_.pass;
    } else {
        progress_.state = ReplayProgress::State::ended;
    }
}

ReplayProgress ReplayScript::progress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the fields agree with each other.
    return progress_;
}

bool ReplayScript::over() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_.state != ReplayProgress::State::playing;
}

double ReplayScript::span_ms() const {
    // front() and back() need at least one exchange.
    if (exchanges_.empty())
        return 0;
    return exchanges_.back().request_ms - exchanges_.front().request_ms;
}

}  // namespace modbus_sim
