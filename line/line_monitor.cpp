#include "line_monitor.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "plc_driver.h"

namespace line {

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kMinSilenceNs = kNsPerMs;  // a frame ends after 1 ms of silence at least
constexpr double kGapCharacters = 1.5;
// How many characters late a piece of a frame may be read: a UART's receive
// FIFO hands over its last bytes 4 character times after they came.
constexpr double kReadLatencyCharacters = 4;
// A reply after unanswered requests belongs to the one whose turnaround it
// comes nearest to the slave's usual one. The latest request is one of them
// only when its turnaround fits the usual one (from half of it to twice it,
// and a margin either way): a slave that answers the latest request answers
// it about as fast as ever, while one that answers an earlier request late
// dropped the ones that came while it was busy. Before the slave's pace is
// known, the latest when the reply is prompt, else the oldest unanswered
// one, since a slave answers one request at a time, in order.
constexpr double kTurnaroundSlack = 2.0;
constexpr int64_t kTurnaroundMarginNs = 5 * kNsPerMs;
// Unanswered requests kept for the replies that may still come.
constexpr size_t kUnansweredKept = 16;
// The longest Modbus RTU frame.
constexpr size_t kMaxFrameSize = 256;

std::string format(const char *pattern, double value) {
    char text[64];
    snprintf(text, sizeof text, pattern, value);
    return text;
}

// One decimal, as every time on the trace.
double tenth(double ms) { return round(ms * 10.0) / 10.0; }

std::string hex_byte(unsigned value) {
    char text[4];
    snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

std::string registers_text(const plc::ReplyCheck &check, uint16_t count) {
    std::string text;
    for (int k = 0; k < count; ++k)
        text += " " + std::to_string(check.registers[k]);
    return text;
}

// The decode of a reply check, in the words of the trace.
std::string describe(const plc::ReadRequest &request, const plc::ReplyCheck &check) {
    switch (check.kind) {
        case plc::ReplyKind::valid:
            return "reply" + registers_text(check, request.count);
        case plc::ReplyKind::truncated:
            return "truncated " + std::to_string(check.received_size) + " of " +
                   std::to_string(check.expected_size) + " bytes";
        case plc::ReplyKind::wrong_slave:
            return "wrong slave " + std::to_string(check.slave);
        case plc::ReplyKind::exception:
            return "exception " + hex_byte(check.exception_code) + " " +
                   plc::exception_name(check.exception_code);
        case plc::ReplyKind::wrong_function:
            return "wrong function " + hex_byte(check.function);
        case plc::ReplyKind::wrong_byte_count:
            return "wrong byte count " + std::to_string(check.byte_count) + ", expected " +
                   std::to_string(2 * request.count);
        case plc::ReplyKind::bad_crc:
            return "bad CRC " + hex_byte(check.received_crc >> 8) + " " +
                   hex_byte(check.received_crc) + ", computed " +
                   hex_byte(check.computed_crc >> 8) + " " + hex_byte(check.computed_crc);
        case plc::ReplyKind::noise: {
            std::string text = std::to_string(check.noise_bytes) +
                               (check.noise_bytes == 1 ? " byte" : " bytes") +
                               " of noise before the frame";
            return text;
        }
    }
    return "";
}

FrameKind kind_of(plc::ReplyKind kind) {
    switch (kind) {
        case plc::ReplyKind::valid:
            return FrameKind::valid;
        case plc::ReplyKind::truncated:
            return FrameKind::truncated;
        case plc::ReplyKind::wrong_slave:
            return FrameKind::wrong_slave;
        case plc::ReplyKind::exception:
            return FrameKind::exception;
        case plc::ReplyKind::wrong_function:
            return FrameKind::wrong_function;
        case plc::ReplyKind::wrong_byte_count:
            return FrameKind::wrong_byte_count;
        case plc::ReplyKind::bad_crc:
            return FrameKind::bad_crc;
        case plc::ReplyKind::noise:
            return FrameKind::noise;
    }
    return FrameKind::noise;
}

uint16_t crc_on_line(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

// A whole frame: its last two bytes are the CRC of the bytes before them.
bool whole_frame(const uint8_t *bytes, size_t size) {
    if (size < 4 || size > kMaxFrameSize)
        return false;
    return crc16(bytes, static_cast<uint8_t>(size - 2)) == crc_on_line(bytes + size - 2);
}

// The frame's own bytes and the piece after them make a whole frame, which
// they were not before.
bool completes_frame(const std::vector<uint8_t> &frame, const uint8_t *piece, int size) {
    if (whole_frame(frame.data(), frame.size()) || frame.size() + size > kMaxFrameSize)
        return false;
    uint8_t joined[kMaxFrameSize];
    std::copy(frame.begin(), frame.end(), joined);
    std::copy(piece, piece + size, joined + frame.size());
    return whole_frame(joined, frame.size() + size);
}

// The CRC a frame carries in its last two bytes, and the one its other bytes give.
void set_crcs_as_received(const std::vector<uint8_t> &bytes, FrameEvent *event) {
    if (bytes.size() < 4 || bytes.size() > kMaxFrameSize)
        return;
    const size_t body = bytes.size() - 2;
    event->crc_received = crc_on_line(bytes.data() + body);
    event->crc_computed = crc16(bytes.data(), static_cast<uint8_t>(body));
}

std::string request_text(const std::vector<uint8_t> &bytes) {
    plc::ReadRequest request;
    if (!plc::parse_read_request(bytes.data(), static_cast<int>(bytes.size()), &request))
        return "not a read request of " + std::to_string(bytes.size()) + " bytes";
    return "read holding registers " + std::to_string(request.first) + ".." +
           std::to_string(request.first + request.count - 1) + " of slave " +
           std::to_string(request.slave);
}

}  // namespace

const char *direction_name(Direction direction) { return direction == Direction::tx ? "tx" : "rx"; }

const char *kind_name(FrameKind kind) {
    switch (kind) {
        case FrameKind::request:
            return "request";
        case FrameKind::valid:
            return "valid";
        case FrameKind::bad_crc:
            return "bad_crc";
        case FrameKind::exception:
            return "exception";
        case FrameKind::wrong_slave:
            return "wrong_slave";
        case FrameKind::wrong_function:
            return "wrong_function";
        case FrameKind::wrong_byte_count:
            return "wrong_byte_count";
        case FrameKind::truncated:
            return "truncated";
        case FrameKind::noise:
            return "noise";
        case FrameKind::timeout:
            return "timeout";
    }
    return "noise";
}

std::string hex_of(const std::vector<uint8_t> &bytes) {
    std::string text;
    for (uint8_t b : bytes)
        text += (text.empty() ? "" : " ") + hex_byte(b);
    return text;
}

std::string text_line(const FrameEvent &event) {
    std::string line = format("%10.1f ", event.t_ms) + direction_name(event.direction) + " ";
    line += event.bytes.empty() ? "--" : hex_of(event.bytes);
    line += "  " + event.text;
    if (event.turnaround_ms >= 0)
        line += format("; turnaround %.1f ms", event.turnaround_ms);
    for (double gap : event.gaps_ms)
        line += format("; gap %.1f ms", gap);
    if (event.late)
        line += format("; late: %.1f ms after the request", event.late_ms) +
                format(", time-out %.1f ms", event.timeout_ms);
    if (event.stale)
        line += "; stale: answers the previous request";
    return line;
}

nlohmann::json to_json(const FrameEvent &event) {
    nlohmann::json j = {
        {"type", "frame"},
        {"t_ms", tenth(event.t_ms)},
        {"dir", direction_name(event.direction)},
        {"hex", hex_of(event.bytes)},
        {"kind", kind_name(event.kind)},
        {"text", event.text},
    };
    const struct {
        const char *name;
        int value;
    } fields[] = {
        {"slave", event.slave},
        {"function", event.function},
        {"exception_code", event.exception_code},
    };
    for (const auto &field : fields) {
        if (field.value >= 0)
            j[field.name] = field.value;
    }
    // As the trace shows them: "FA 8D".
    if (event.crc_received >= 0) {
        j["crc_received"] = hex_byte(event.crc_received >> 8) + " " + hex_byte(event.crc_received);
        j["crc_computed"] = hex_byte(event.crc_computed >> 8) + " " + hex_byte(event.crc_computed);
    }
    if (event.turnaround_ms >= 0)
        j["turnaround_ms"] = tenth(event.turnaround_ms);
    if (!event.gaps_ms.empty()) {
        nlohmann::json gaps = nlohmann::json::array();
        for (double gap : event.gaps_ms)
            gaps.push_back(tenth(gap));
        j["gap_ms"] = gaps;
    }
    if (event.late) {
        j["late"] = true;
        j["late_ms"] = tenth(event.late_ms);
    }
    if (event.late || event.kind == FrameKind::timeout)
        j["timeout_ms"] = tenth(event.timeout_ms);
    if (event.stale)
        j["stale"] = true;
    if (!event.registers.empty())
        j["registers"] = event.registers;
    return j;
}

double LineCounts::loss_pct() const {
    if (requests == 0)
        return 0.0;
    uint64_t lost = requests > valid ? requests - valid : 0;
    return tenth(100.0 * static_cast<double>(lost) / static_cast<double>(requests));
}

nlohmann::json to_json(const LineCounts &c) {
    return {{"requests", c.requests},
            {"valid", c.valid},
            {"timeouts", c.timeouts},
            {"bad_crc", c.bad_crc},
            {"exceptions", c.exceptions},
            {"wrong_slave", c.wrong_slave},
            {"wrong_function", c.wrong_function},
            {"truncated", c.truncated},
            {"late", c.late},
            {"stale", c.stale},
            {"noise", c.noise},
            {"loss_pct", c.loss_pct()},
            {"dropped", c.dropped}};
}

std::string summary_text(const std::string &port, const LineCounts &c) {
    auto count = [](uint64_t n, const char *one, const char *many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string text = port + ": " + count(c.requests, "request", "requests") + ", " +
                       count(c.valid, "valid reply", "valid replies") + ", " +
                       count(c.timeouts, "time-out", "time-outs");
    // The rarer outcomes only when they happened, so that a clean line reads short.
    struct Rare {
        uint64_t n;
        const char *one, *many;
    } rare[] = {
        {c.bad_crc, "bad CRC", "bad CRC"},
        {c.exceptions, "exception", "exceptions"},
        {c.wrong_slave, "wrong slave", "wrong slave"},
        {c.wrong_function, "wrong function or byte count", "wrong function or byte count"},
        {c.truncated, "truncated", "truncated"},
        {c.late, "late", "late"},
        {c.stale, "stale", "stale"},
        {c.noise, "noise", "noise"},
    };
    for (const Rare &r : rare) {
        if (r.n > 0)
            text += ", " + count(r.n, r.one, r.many);
    }
    text += format(", %.1f %% loss", c.loss_pct());
    // Not an outcome on the line: what the trace lacks.
    if (c.dropped > 0)
        text += "; " + count(c.dropped, "trace line dropped", "trace lines dropped");
    return text;
}

LineMonitor::LineMonitor(const plc::LineSettings &line, int64_t start_ns, bool wire_timed)
    : start_ns_(start_ns), wire_timed_(wire_timed) {
    set_timing(line);
}

void LineMonitor::set_timing(const plc::LineSettings &line) {
    line_ = line;
    silence_ns_ = std::max(kMinSilenceNs, static_cast<int64_t>(plc::frame_silence_us(line) * 1e3));
    gap_ns_ = kGapCharacters * plc::character_time_us(line) * 1e3;
    character_ns_ = plc::character_time_us(line) * 1e3;
    wire_ns_ = wire_timed_ ? character_ns_ : 0.0;
    waits_ = plc::reply_waits(line);
}

plc::LineSettings LineMonitor::line() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_;
}

void LineMonitor::retime(int32_t baud) {
    std::lock_guard<std::mutex> lock(mutex_);
    plc::LineSettings line = line_;
    line.baud = baud;
    set_timing(line);
}

// Bytes are read once they are whole, often several at once: the next
// piece may come some characters after the silence has ended and still
// belong to the frame. Its arrival decides; this is when to stop waiting.
int64_t LineMonitor::frame_end_ns(const OpenFrame &frame) const {
    return frame.chunks.back().t_ns + silence_ns_ +
           static_cast<int64_t>(kReadLatencyCharacters * wire_ns_);
}

// The silence on the wire before a piece of size bytes read at t_ns, after
// the frame's last piece.
double LineMonitor::silence_before_ns(const OpenFrame &frame, int size, int64_t t_ns) const {
    return static_cast<double>(t_ns - frame.chunks.back().t_ns) - size * wire_ns_;
}

// The same before the frame's piece k.
double LineMonitor::silence_before_ns(const OpenFrame &frame, size_t k) const {
    return static_cast<double>(frame.chunks[k].t_ns - frame.chunks[k - 1].t_ns) -
           frame.chunks[k].size * wire_ns_;
}

void LineMonitor::add_listener(Listener listener) {
    std::lock_guard<std::mutex> order(dispatch_mutex_);
    listeners_.push_back(std::move(listener));
}

LineCounts LineMonitor::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

void LineMonitor::reset_counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_ = LineCounts();
}

int64_t LineMonitor::held_until_ns() const { return held_.chunks.back().t_ns + waits_.later_ns; }

int64_t LineMonitor::next_deadline_ns() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t next = -1;
    auto consider = [&next](int64_t t) {
        if (next < 0 || t < next)
            next = t;
    };
    for (const OpenFrame &frame : frames_) {
        if (frame.open())
            consider(frame_end_ns(frame));
    }
    if (held_.open())
        consider(held_until_ns());
    if (current_.window_open)
        consider(current_.window_deadline_ns);
    return next;
}

void LineMonitor::dispatch(const std::vector<FrameEvent> &events) {
    for (const FrameEvent &event : events) {
        for (const Listener &listener : listeners_)
            listener(event);
    }
}

void LineMonitor::bytes(Direction direction, const uint8_t *data, int size, int64_t t_ns) {
    if (size <= 0)
        return;
    std::lock_guard<std::mutex> order(dispatch_mutex_);
    std::vector<FrameEvent> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        advance_locked(t_ns, false, &events);
        // The line is half duplex: bytes one way end the frame going the other.
        Direction other = direction == Direction::tx ? Direction::rx : Direction::tx;
        if (frames_[static_cast<int>(other)].open())
            close_frame(other, false, &events);

        OpenFrame &frame = frames_[static_cast<int>(direction)];
        if (direction == Direction::tx) {
            release_held(&events);
            if (frame.open() && silence_before_ns(frame, size, t_ns) >= silence_ns_)
                close_frame(direction, false, &events);
        } else {
            // However late these bytes were read, when they make the frame
            // before them whole, they are its end.
            if (frame.open() && silence_before_ns(frame, size, t_ns) >= silence_ns_ &&
                !completes_frame(frame.bytes, data, size))
                close_frame(direction, false, &events);
            if (!frame.open() && held_.open()) {
                if (completes_frame(held_.bytes, data, size)) {
                    frame = std::move(held_);
                    held_ = OpenFrame();
                } else {
                    release_held(&events);
                }
            }
        }
        Chunk chunk{t_ns, size, false};
        if (direction == Direction::rx && !frame.open())
            start_reply_frame(&frame, t_ns);
        if (direction == Direction::tx) {
            if (!frame.open()) {
                // A new request: the driver has flushed what came before it.
                close_cycle();
                current_.exists = true;
            }
            current_.request_bytes.insert(current_.request_bytes.end(), data, data + size);
            plc::ReadRequest request;
            if (plc::parse_read_request(current_.request_bytes.data(),
                                        static_cast<int>(current_.request_bytes.size()), &request))
                current_.request = request;
            // The driver starts its wait when its write of the request returns.
            current_.request_end_ns = t_ns;
            current_.window_open = true;
            current_.window_deadline_ns = t_ns + waits_.first_ns;
        } else if (current_.window_open) {
            current_.taken.insert(current_.taken.end(), data, data + size);
            chunk.taken = true;
            if (reply_.active && reply_.owner != &current_)
                current_.taken_stale = true;
            const int taken = static_cast<int>(current_.taken.size());
            if (taken >= plc::expected_reply_size(current_.request, current_.taken.data(), taken)) {
                current_.window_open = false;  // the driver has what it waited for
                judge_cycle();
            } else
                current_.window_deadline_ns = t_ns + waits_.later_ns;
        }
        frame.bytes.insert(frame.bytes.end(), data, data + size);
        frame.chunks.push_back(chunk);
    }
    dispatch(events);
}

void LineMonitor::advance(int64_t now_ns) {
    std::lock_guard<std::mutex> order(dispatch_mutex_);
    std::vector<FrameEvent> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        advance_locked(now_ns, true, &events);
    }
    dispatch(events);
}

void LineMonitor::finish(int64_t now_ns) {
    std::lock_guard<std::mutex> order(dispatch_mutex_);
    std::vector<FrameEvent> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        advance_locked(now_ns, true, &events);
        for (Direction direction : {Direction::tx, Direction::rx}) {
            if (frames_[static_cast<int>(direction)].open())
                close_frame(direction, false, &events);
        }
        release_held(&events);
        // A cycle still waiting is left out: the driver has not judged it yet.
        current_ = Cycle();
        reply_ = Reply();
    }
    dispatch(events);
}

// Whatever falls due by now_ns, in the order it falls due.
void LineMonitor::advance_locked(int64_t now_ns, bool expire_held,
                                 std::vector<FrameEvent> *events) {
    enum What { tx_frame, rx_frame, window, held };
    for (;;) {
        int64_t due = -1;
        What what = tx_frame;
        auto consider = [&](int64_t t, What w) {
            if (due < 0 || t < due) {
                due = t;
                what = w;
            }
        };
        for (int d = 0; d < 2; ++d) {
            if (frames_[d].open())
                consider(frame_end_ns(frames_[d]), d == 0 ? tx_frame : rx_frame);
        }
        if (current_.window_open)
            consider(current_.window_deadline_ns, window);
        if (expire_held && held_.open())
            consider(held_until_ns(), held);
        if (due < 0 || due > now_ns)
            return;
        switch (what) {
            case tx_frame:
                close_frame(Direction::tx, true, events);
                break;
            case rx_frame:
                close_frame(Direction::rx, true, events);
                break;
            case window:
                close_window(events);
                break;
            case held:
                release_held(events);
                break;
        }
    }
}

// The driver has stopped waiting and judged what it read; with nothing
// read, that is a time-out.
void LineMonitor::close_window(std::vector<FrameEvent> *events) {
    current_.window_open = false;
    judge_cycle();
    if (!current_.taken.empty())
        return;
    FrameEvent event;
    event.t_ms = ms_of(current_.window_deadline_ns);
    event.direction = Direction::rx;
    event.kind = FrameKind::timeout;
    event.timeout_ms = waits_.first_ns / 1e6;
    event.text = format("no reply within %.1f ms", event.timeout_ms);
    events->push_back(event);
}

// Counts the outcome of the current cycle, as the driver judged it.
void LineMonitor::judge_cycle() {
    {
        ++counts_.requests;
        if (current_.taken.empty()) {
            ++counts_.timeouts;
        } else {
            plc::ReplyCheck check = plc::check_read_reply(current_.request, current_.taken.data(),
                                                          static_cast<int>(current_.taken.size()));
            switch (check.kind) {
                case plc::ReplyKind::valid:
                    ++(current_.taken_stale ? counts_.stale : counts_.valid);
                    break;
                case plc::ReplyKind::truncated:
                    ++counts_.truncated;
                    break;
                case plc::ReplyKind::wrong_slave:
                    ++counts_.wrong_slave;
                    break;
                case plc::ReplyKind::exception:
                    ++counts_.exceptions;
                    break;
                case plc::ReplyKind::wrong_function:
                case plc::ReplyKind::wrong_byte_count:
                    ++counts_.wrong_function;
                    break;
                case plc::ReplyKind::bad_crc:
                    ++counts_.bad_crc;
                    break;
                case plc::ReplyKind::noise:
                    ++counts_.noise;
                    break;
            }
        }
    }
}

void LineMonitor::close_cycle() {
    if (current_.window_open) {
        current_.window_open = false;
        judge_cycle();  // a new request ends the driver's wait
    }
    if (current_.exists) {
        earlier_.push_back(current_);
        if (earlier_.size() > kUnansweredKept)
            earlier_.pop_front();
    }
    current_ = Cycle();
    reply_ = Reply();
}

void LineMonitor::close_frame(Direction direction, bool by_silence,
                              std::vector<FrameEvent> *events) {
    OpenFrame &frame = frames_[static_cast<int>(direction)];
    if (by_silence && direction == Direction::rx &&
        !whole_frame(frame.bytes.data(), frame.bytes.size())) {
        release_held(events);
        held_ = std::move(frame);
        frame = OpenFrame();
        return;
    }
    emit_frame(direction, &frame, events);
}

void LineMonitor::release_held(std::vector<FrameEvent> *events) {
    if (held_.open())
        emit_frame(Direction::rx, &held_, events);
}

// Says the frame and empties it.
void LineMonitor::emit_frame(Direction direction, OpenFrame *frame,
                             std::vector<FrameEvent> *events) {
    FrameEvent event;
    if (direction == Direction::tx) {
        event.t_ms = ms_of(frame->chunks.front().t_ns);
        event.direction = Direction::tx;
        event.bytes = frame->bytes;
        event.kind = FrameKind::request;
        event.text = request_text(frame->bytes);
        if (!frame->bytes.empty())
            event.slave = frame->bytes[0];
        if (frame->bytes.size() >= 2)
            event.function = frame->bytes[1];
        set_crcs_as_received(frame->bytes, &event);
    } else {
        event = rx_event(*frame);
    }
    // Silences between the pieces read, less the pieces' own time on the wire.
    for (size_t k = 1; k < frame->chunks.size(); ++k) {
        double gap = silence_before_ns(*frame, k);
        if (gap > gap_ns_)
            event.gaps_ms.push_back(gap / 1e6);
    }
    *frame = OpenFrame();
    events->push_back(event);
}

// The first bytes of a frame from the slave: the start of a reply, and to
// which request, or stray bytes on an idle line.
void LineMonitor::start_reply_frame(OpenFrame *frame, int64_t t_ns) {
    if (!current_.exists || (reply_.active && reply_.complete)) {
        frame->idle_noise = true;
        return;
    }
    if (reply_.active)
        return;  // the rest of a reply
    reply_ = Reply();
    reply_.active = true;
    reply_.owner = answered_request(t_ns);
    typical_turnaround_ns_ = static_cast<double>(t_ns - reply_.owner->request_end_ns);
    // The requests before the one answered get no answer now, and those
    // after it found the slave busy: none of them is answered later.
    for (Cycle &cycle : earlier_)
        cycle.answered = true;
    current_.answered = true;
}

LineMonitor::Cycle *LineMonitor::answered_request(int64_t t_ns) {
    Cycle *oldest = nullptr;
    for (Cycle &cycle : earlier_) {
        if (!cycle.answered) {
            oldest = &cycle;
            break;
        }
    }
    if (oldest == nullptr)
        return &current_;
    const double latest = static_cast<double>(t_ns - current_.request_end_ns);
    // Read no later than the request: it was there before the slave had it.
    const bool latest_possible = latest > 0;
    if (typical_turnaround_ns_ < 0) {
        // Prompt: within the silence a slave keeps after the request, and
        // on a wire the request's own time there, since it is timed from
        // the moment the driver wrote it.
        const double soonest = plc::kRequestSize * wire_ns_ + silence_ns_;
        return latest_possible && latest <= kTurnaroundSlack * soonest + kTurnaroundMarginNs
                   ? &current_
                   : oldest;
    }
    const double usual = typical_turnaround_ns_;
    auto off_usual = [&](const Cycle &cycle) {
        return fabs(static_cast<double>(t_ns - cycle.request_end_ns) - usual);
    };
    Cycle *nearest = oldest;
    for (Cycle &cycle : earlier_) {
        if (!cycle.answered && off_usual(cycle) <= off_usual(*nearest))
            nearest = &cycle;
    }
    const bool latest_fits = latest_possible &&
                             latest <= kTurnaroundSlack * usual + kTurnaroundMarginNs &&
                             latest >= usual / kTurnaroundSlack - kTurnaroundMarginNs;
    return latest_fits && off_usual(current_) <= off_usual(*nearest) ? &current_ : nearest;
}

FrameEvent LineMonitor::rx_event(const OpenFrame &frame) {
    FrameEvent event;
    const int64_t first_ns = frame.chunks.front().t_ns;
    const int64_t last_ns = frame.chunks.back().t_ns;
    event.t_ms = ms_of(first_ns);
    event.direction = Direction::rx;
    event.bytes = frame.bytes;

    if (!frame.bytes.empty())
        event.slave = frame.bytes[0];
    if (frame.bytes.size() >= 2)
        event.function = frame.bytes[1];
    if (frame.idle_noise) {
        // Nothing asked for it, or the answer is already in: stray bytes on
        // an idle line, which the driver flushes before its next request.
        set_crcs_as_received(frame.bytes, &event);
        event.kind = FrameKind::noise;
        event.text = std::to_string(frame.bytes.size()) +
                     (frame.bytes.size() == 1 ? " byte" : " bytes") + " of noise on the idle line";
        ++counts_.noise;
        return event;
    }

    const bool continuation = reply_.frames > 0;
    Cycle &owner = *reply_.owner;
    const bool for_earlier = reply_.owner != &current_;
    owner.answered = true;
    reply_.frames += 1;
    reply_.bytes.insert(reply_.bytes.end(), frame.bytes.begin(), frame.bytes.end());

    const int size = static_cast<int>(reply_.bytes.size());
    plc::ReplyCheck check = plc::check_read_reply(owner.request, reply_.bytes.data(), size);
    reply_.complete = size >= plc::expected_reply_size(owner.request, reply_.bytes.data(), size);
    event.kind = kind_of(check.kind);
    event.text = describe(owner.request, check);
    if (check.kind == plc::ReplyKind::noise)
        event.text +=
            ", then " +
            describe(owner.request,
                     plc::check_read_reply(owner.request, reply_.bytes.data() + check.noise_bytes,
                                           size - check.noise_bytes));
    if (check.kind == plc::ReplyKind::valid)
        event.registers.assign(check.registers, check.registers + owner.request.count);
    // The fields of the reply as a whole, this frame being its latest part.
    event.slave = check.slave;
    event.function = size >= 2 ? check.function : -1;
    if (check.kind == plc::ReplyKind::exception)
        event.exception_code = check.exception_code;
    switch (check.kind) {
        case plc::ReplyKind::valid:
        case plc::ReplyKind::bad_crc:
        case plc::ReplyKind::exception:
        case plc::ReplyKind::noise:  // of the sound frame after the noise
            event.crc_received = check.received_crc;
            event.crc_computed = check.computed_crc;
            break;
        case plc::ReplyKind::truncated:
            break;  // its last bytes are no CRC
        default:
            set_crcs_as_received(reply_.bytes, &event);
    }
    if (continuation)
        event.text = "part " + std::to_string(reply_.frames) + " of the reply: " + event.text;

    const bool taken = frame.chunks.front().taken;
    if (!for_earlier && taken) {
        if (!continuation)
            event.turnaround_ms = (first_ns - owner.request_end_ns) / 1e6;
        return event;
    }
    // The request's own wait was over before this frame came.
    event.late = true;
    event.late_ms = (last_ns - owner.request_end_ns) / 1e6;
    event.timeout_ms = waits_.first_ns / 1e6;
    if (!owner.late_counted) {
        owner.late_counted = true;
        ++counts_.late;
    }
    // The driver read it in this cycle's wait, as this request's answer.
    if (for_earlier && taken)
        event.stale = check.kind == plc::ReplyKind::valid;
    return event;
}

}  // namespace line
