// The line monitor on its own, fed bytes with the times a real line gives
// them: how frames split, which silences it reports inside a frame, and to
// which request it gives a reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "line_monitor.h"
#include "plc_driver.h"
#include "test_support.h"

namespace {

using line::Direction;
using line::FrameEvent;
using line::FrameKind;

constexpr int64_t kMs = 1000000;
const std::vector<uint8_t> kRequest = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
// The reply 41 1041 to kRequest.
const std::vector<uint8_t> kReply = {0x01, 0x03, 0x04, 0x00, 0x29, 0x04, 0x11, 0xE9, 0x37};

using plc_test::bytes_of;

struct Monitor {
    explicit Monitor(int32_t baud, bool wire_timed = true)
        : monitor(settings(baud), 0, wire_timed) {
        monitor.add_listener([this](const FrameEvent &event) { events.push_back(event); });
    }
    static plc::LineSettings settings(int32_t baud) {
        plc::LineSettings line;
        line.baud = baud;
        return line;
    }
    void send(Direction direction, const std::vector<uint8_t> &bytes, size_t from, size_t to,
              double t_ms) {
        monitor.bytes(direction, bytes.data() + from, static_cast<int>(to - from),
                      static_cast<int64_t>(t_ms * kMs));
    }
    void request(double t_ms) { send(Direction::tx, kRequest, 0, kRequest.size(), t_ms); }
    void reply(double t_ms) { send(Direction::rx, kReply, 0, kReply.size(), t_ms); }
    std::vector<FrameEvent> rx() const {
        std::vector<FrameEvent> found;
        for (const FrameEvent &event : events) {
            if (event.direction == Direction::rx)
                found.push_back(event);
        }
        return found;
    }
    line::LineMonitor monitor;
    std::vector<FrameEvent> events;
};

TEST(LineMonitorTiming, SilencesInsideAFrameAreGapsAndLongerOnesSplitIt) {
    // At 1200 bit/s a character takes 9.17 ms: a gap is over 13.75 ms, a
    // frame ends after 32.1 ms. A piece is read once its last byte is whole.
    const double piece_ms = 3 * 10 * 1000.0 / 1200;
    struct Case {
        double first_gap_ms, second_gap_ms;  // the silences before the second and third piece
        size_t frames;
        std::vector<double> gaps_ms;  // of the first frame
    } cases[] = {
        {20, 5, 1, {20}},       // 5 ms is no gap
        {20, 25, 1, {20, 25}},  // both reported
        // The third piece makes the frame whole, CRC and all: it is the
        // frame's end, however long the silence before it.
        {20, 40, 1, {20, 40}},
        // 40 ms ends the frame, and the second piece does not make it whole.
        {40, 5, 2, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first_gap_ms << " " << c.second_gap_ms);
        Monitor m(1200);
        m.request(0);
        double t = 50;
        m.send(Direction::rx, kReply, 0, 3, t);
        t += c.first_gap_ms + piece_ms;
        m.monitor.advance(static_cast<int64_t>((t - 1) * kMs));
        m.send(Direction::rx, kReply, 3, 6, t);
        t += c.second_gap_ms + piece_ms;
        m.monitor.advance(static_cast<int64_t>((t - 1) * kMs));
        m.send(Direction::rx, kReply, 6, 9, t);
        m.monitor.advance(static_cast<int64_t>((t + 1000) * kMs));
        const std::vector<FrameEvent> rx = m.rx();
        ASSERT_EQ(rx.size(), c.frames);
        ASSERT_EQ(rx[0].gaps_ms.size(), c.gaps_ms.size());
        for (size_t k = 0; k < c.gaps_ms.size(); ++k)
            EXPECT_NEAR(rx[0].gaps_ms[k], c.gaps_ms[k], 0.01);
        EXPECT_NEAR(rx[0].turnaround_ms, 50, 0.01);
        // Either way the driver took the whole reply.
        EXPECT_EQ(rx.back().kind, FrameKind::valid);
        EXPECT_EQ(rx.back().registers, (std::vector<uint16_t>{41, 1041}));
        if (c.frames == 2) {
            EXPECT_EQ(rx[0].text, "truncated 3 of 9 bytes");
            EXPECT_EQ(rx[1].text, "part 2 of the reply: reply 41 1041");
        }
        EXPECT_EQ(m.monitor.counts().valid, 1u);
    }
}

TEST(LineMonitorTiming, AReadThatCameLateIsThePieceItCompletes) {
    // At 9600 bit/s a frame ends 3.6 ms after its last piece, and the driver
    // waits 100 ms for each further piece. A relay's thread that does not
    // run for a while reads the rest of a reply late: when those bytes make
    // the frame whole, CRC and all, they are its end, not a frame of their own.
    struct Case {
        const char *name;
        size_t split;       // the first piece is kReply[0, split)
        double late_ms;     // the rest is read this long after it
        bool woke_between;  // the relay's thread woke in between and saw nothing
        size_t rest;        // bytes of the rest read then
        size_t frames;      // frames from the slave in the trace
    } cases[] = {
        {"late rest", 5, 30, false, 4, 1},
        {"late rest after a wake-up", 5, 30, true, 4, 1},
        {"one byte late", 8, 60, true, 1, 1},
        // A piece that does not make the frame whole is a frame of its own.
        {"rest incomplete", 5, 30, true, 3, 2},
        // Past the driver's wait: it gave up on the first piece.
        {"after the driver's wait", 5, 150, true, 4, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Monitor m(9600);
        m.request(0);
        m.send(Direction::rx, kReply, 0, c.split, 10);
        if (c.woke_between)
            m.monitor.advance(static_cast<int64_t>((10 + c.late_ms - 1) * kMs));
        m.send(Direction::rx, kReply, c.split, c.split + c.rest, 10 + c.late_ms);
        m.monitor.advance(static_cast<int64_t>(1000 * kMs));
        const std::vector<FrameEvent> rx = m.rx();
        ASSERT_EQ(rx.size(), c.frames);
        const line::LineCounts counts = m.monitor.counts();
        if (c.frames == 1) {
            EXPECT_EQ(rx[0].kind, FrameKind::valid);
            EXPECT_EQ(rx[0].bytes, kReply);
            EXPECT_EQ(counts.valid, 1u);
            EXPECT_EQ(counts.truncated, 0u);
        } else {
            EXPECT_EQ(rx[0].kind, FrameKind::truncated);
            EXPECT_EQ(rx[0].text, "truncated " + std::to_string(c.split) + " of 9 bytes");
            EXPECT_EQ(counts.valid, 0u);
            EXPECT_EQ(counts.truncated, 1u);
        }
    }
}

// ---- to which request a reply goes -------------------------------------------

// A line as the driver and a slave make it, byte for byte and to the
// millisecond. The driver pauses 100 ms between cycles, flushes its input,
// writes the request and waits 113 ms (at 9600 bit/s) for the first reply
// byte: a cycle without a reply lasts 213 ms, one with a reply ends 100 ms
// after it. A busy slave drops the requests that come while it works.
struct Step {
    double t_ms;
    Direction direction;  // tx: the request; rx: a reply with the registers n, 1000 + n
    int n = 0;
};
constexpr Direction tx = Direction::tx;
constexpr Direction rx = Direction::rx;

std::vector<uint8_t> reply_with(int n) {
    std::vector<uint8_t> reply = {0x01,
                                  0x03,
                                  0x04,
                                  static_cast<uint8_t>(n >> 8),
                                  static_cast<uint8_t>(n),
                                  static_cast<uint8_t>((1000 + n) >> 8),
                                  static_cast<uint8_t>(1000 + n)};
    const uint16_t crc = crc16(reply.data(), static_cast<uint8_t>(reply.size()));
    reply.push_back(static_cast<uint8_t>(crc >> 8));
    reply.push_back(static_cast<uint8_t>(crc));
    return reply;
}

// What the trace says of a frame from the slave, in short: "timeout",
// "valid", "late 250", "late 250 stale".
std::string outcome(const FrameEvent &event) {
    std::string text = line::kind_name(event.kind);
    if (event.late)
        text = "late " + std::to_string(static_cast<int>(lround(event.late_ms)));
    if (event.stale)
        text += " stale";
    return text;
}

TEST(LineMonitorTiming, AReplyGoesToTheLatestRequestItFitsByTime) {
    struct Case {
        const char *name;
        bool wire_timed;  // a serial line, or a paced slave; else a pty
        std::vector<Step> line;
        std::vector<std::string> replies;  // outcome() of each frame from the slave
        uint64_t valid, timeouts, late, stale;
    } cases[] = {
        // The reply lands in the next cycle's wait, which the driver takes
        // as that request's answer: stale. The cycle after it finds the
        // slave free again. Every reply comes 250 ms after its request.
        {"250 ms late, requests dropped while busy",
         false,
         {{0, tx},
          {213, tx},
          {250, rx, 0},
          {350.5, tx},
          {563.5, tx},
          {600.5, rx, 1},
          {701, tx},
          {914, tx},
          {951, rx, 2},
          {1051.5, tx},
          {1264.5, tx},
          {1301.5, rx, 3}},
         {"timeout", "late 250 stale", "timeout", "late 250 stale", "timeout", "late 250 stale",
          "timeout", "late 250 stale"},
         0,
         4,
         4,
         4},
        // The same on a wire, where the request's 8 characters take 8.3 ms
        // before the slave has it, and the reply's first one 1 ms.
        {"250 ms late on a wire",
         true,
         {{0, tx},
          {213, tx},
          {259.7, rx, 0},
          {369.1, tx},
          {582.1, tx},
          {628.8, rx, 1},
          {738.2, tx},
          {951.2, tx},
          {997.9, rx, 2}},
         {"timeout", "late 260 stale", "timeout", "late 260 stale", "timeout", "late 260 stale"},
         0,
         3,
         3,
         3},
        // A busy machine holds one reply back past the next cycle's wait: it
        // is still the answer to the request the slave worked on, nearest
        // to its usual turnaround, not a quick one to the request it dropped.
        {"250 ms late, one reply held back",
         false,
         {{0, tx},
          {213, tx},
          {250, rx, 0},
          {350.5, tx},
          {563.5, tx},
          {700.5, rx, 1},
          {800.5, tx},
          {1013.5, tx},
          {1050.5, rx, 2}},
         {"timeout", "late 250 stale", "timeout", "timeout", "late 350", "timeout",
          "late 250 stale"},
         0,
         4,
         3,
         2},
        // The relay's thread did not run for a while: it reads the next
        // request and the late reply in one wake-up, timed alike. The
        // reply was there before the slave had the request, and the driver,
        // which flushed its input before that request, takes it.
        {"a late reply read together with the next request",
         false,
         {{148.6, tx}, {591.6, tx}, {591.6, rx, 0}},
         {"timeout", "late 443 stale"},
         0,
         1,
         1,
         1},
        // 150 ms: after the wait and before the next request, which the
        // driver flushes it for. Late, never stored.
        {"150 ms late, flushed",
         false,
         {{0, tx}, {150, rx, 0}, {213, tx}, {363, rx, 1}, {426, tx}, {576, rx, 2}},
         {"timeout", "late 150", "timeout", "late 150", "timeout", "late 150"},
         0,
         3,
         3,
         0},
        // A prompt slave turns slow: the first late reply answers the
        // request it fits by time, and so does every one after it.
        {"prompt, then 250 ms late",
         false,
         {{0, tx},
          {0.2, rx, 0},
          {100.5, tx},
          {100.7, rx, 1},
          {200.9, tx},
          {413.9, tx},
          {450.9, rx, 2},
          {551.2, tx},
          {764.2, tx},
          {801.2, rx, 3}},
         {"valid", "valid", "timeout", "late 250 stale", "timeout", "late 250 stale"},
         2,
         2,
         2,
         2},
        // The first prompt reply after a silence is the latest request's:
        // the slave's pace is known from before it.
        {"silence, then prompt again",
         false,
         {{0, tx},
          {0.2, rx, 0},
          {100.5, tx},
          {100.7, rx, 1},
          {201, tx},
          {414, tx},
          {627, tx},
          {840, tx},
          {840.2, rx, 2},
          {940.5, tx},
          {940.7, rx, 3}},
         {"valid", "valid", "timeout", "timeout", "timeout", "valid", "valid"},
         4,
         3,
         0,
         0},
        // Silent from the start, so the pace is not known yet: a prompt reply
        // is the latest request's.
        {"silent from the start, then prompt",
         false,
         {{0, tx}, {213, tx}, {426, tx}, {639, tx}, {639.2, rx, 0}, {739.5, tx}, {739.7, rx, 1}},
         {"timeout", "timeout", "timeout", "valid", "valid"},
         2,
         3,
         0,
         0},
        // The same on a wire: each reply starts 13.3 ms after its request
        // (8 characters of the request, 3.5 of silence, the first byte).
        {"silent from the start on a wire, then prompt",
         true,
         {{0, tx}, {213, tx}, {426, tx}, {439.3, rx, 0}, {548.7, tx}, {562, rx, 1}},
         {"timeout", "timeout", "valid", "valid"},
         2,
         2,
         0,
         0},
        // A request the slave missed costs that request alone.
        {"a prompt slave that misses one request",
         false,
         {{0, tx}, {1, rx, 0}, {101.5, tx}, {314.5, tx}, {315.5, rx, 1}},
         {"valid", "timeout", "valid"},
         2,
         1,
         0,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Monitor m(9600, c.wire_timed);
        double end_ms = 0;
        for (const Step &step : c.line) {
            const std::vector<uint8_t> bytes = step.direction == tx ? kRequest : reply_with(step.n);
            m.send(step.direction, bytes, 0, bytes.size(), step.t_ms);
            end_ms = step.t_ms;
        }
        m.monitor.advance(static_cast<int64_t>((end_ms + 1000) * kMs));
        std::vector<std::string> replies;
        for (const FrameEvent &event : m.rx())
            replies.push_back(outcome(event));
        EXPECT_EQ(replies, c.replies);
        const line::LineCounts counts = m.monitor.counts();
        EXPECT_EQ(counts.requests, static_cast<uint64_t>(std::count_if(
                                       c.line.begin(), c.line.end(),
                                       [](const Step &step) { return step.direction == tx; })));
        EXPECT_EQ(counts.valid, c.valid);
        EXPECT_EQ(counts.timeouts, c.timeouts);
        EXPECT_EQ(counts.late, c.late);
        EXPECT_EQ(counts.stale, c.stale);
    }
}

// The line a trace shows, its times within the tenth they were rounded to.
bool same_trace_line(const std::string &said, const std::string &shown) {
    static const std::regex time(R"(\d+\.\d)");
    if (std::regex_replace(said, time, "#") != std::regex_replace(shown, time, "#"))
        return false;
    std::sregex_iterator a(said.begin(), said.end(), time), b(shown.begin(), shown.end(), time);
    for (; a != std::sregex_iterator(); ++a, ++b) {
        if (fabs(std::stod(a->str()) - std::stod(b->str())) > 0.15)
            return false;
    }
    return true;
}

// The README's traces of late replies, real runs on a pty (timed by arrival):
// fed the frames they show at the times they show, the monitor says them
// again line for line, time-outs and all.
TEST(LineMonitorTiming, TheReadmesTracesOfLateRepliesComeOutAsTheySay) {
    const std::vector<std::vector<std::string>> traces = {
        // --sim-fault delay (150 ms), --sim-pace off
        {"     100.8 tx 01 03 00 00 00 02 C4 0B  read holding registers 0..1 of slave 1",
         "     213.8 rx --  no reply within 113.0 ms",
         "     251.2 rx 01 03 04 00 00 03 E8 FA 8D  reply 0 1000; late: 150.4 ms after the "
         "request, time-out 113.0 ms",
         "     315.2 tx 01 03 00 00 00 02 C4 0B  read holding registers 0..1 of slave 1"},
        // modbus-sim --fault delay --delay-ms 250 on a pty pair, panel-host --device
        {"     102.0 tx 01 03 00 00 00 02 C4 0B  read holding registers 0..1 of slave 1",
         "     215.1 rx --  no reply within 113.0 ms",
         "     315.6 tx 01 03 00 00 00 02 C4 0B  read holding registers 0..1 of slave 1",
         "     352.6 rx 01 03 04 00 00 03 E8 FA 8D  reply 0 1000; late: 250.5 ms after the "
         "request, time-out 113.0 ms; stale: answers the previous request",
         "     453.0 tx 01 03 00 00 00 02 C4 0B  read holding registers 0..1 of slave 1",
         "     566.0 rx --  no reply within 113.0 ms",
         "     666.4 tx 01 03 00 00 00 02 C4 0B  read holding registers 0..1 of slave 1",
         "     706.6 rx 01 03 04 00 01 03 E9 6A 8D  reply 1 1001; late: 253.7 ms after the "
         "request, time-out 113.0 ms; stale: answers the previous request"},
    };
    for (const std::vector<std::string> &trace : traces) {
        SCOPED_TRACE(trace.front());
        Monitor m(9600, false);
        double t_ms = 0;
        for (const std::string &text : trace) {
            std::istringstream in(text);
            std::string dir;
            in >> t_ms >> dir;
            const size_t hex = text.find(dir) + 3;
            const std::vector<uint8_t> bytes =
                bytes_of(text.substr(hex, text.find("  ", hex) - hex));
            if (!bytes.empty())  // "--": the time-out the monitor says itself
                m.send(dir == "tx" ? Direction::tx : Direction::rx, bytes, 0, bytes.size(), t_ms);
        }
        m.monitor.advance(static_cast<int64_t>((t_ms + 10) * kMs));
        ASSERT_EQ(m.events.size(), trace.size());
        for (size_t k = 0; k < trace.size(); ++k)
            EXPECT_PRED2(same_trace_line, line::text_line(m.events[k]), trace[k]);
    }
}

// ---- each reply, byte for byte, judged and counted ---------------------------

TEST(LineMonitorJudging, EachReplyIsJudgedCountedAndDecodedAsTheDriverJudgesIt) {
    using Counts = line::LineCounts;
    struct Case {
        const char *reply;  // in hex, as the slave sends it
        FrameKind kind;
        const char *text;
        uint64_t Counts::*count;  // the one outcome counted
        nlohmann::json fields;    // of the frame's JSON object
    } cases[] = {
        {"01 03 04 00 29 04 11 E9 37",
         FrameKind::valid,
         "reply 41 1041",
         &Counts::valid,
         {{"slave", 1}, {"function", 3}, {"crc_received", "E9 37"}, {"crc_computed", "E9 37"}}},
        {"01 03 04 00 29 04 11 E9 38",
         FrameKind::bad_crc,
         "bad CRC E9 38, computed E9 37",
         &Counts::bad_crc,
         {{"slave", 1}, {"crc_received", "E9 38"}, {"crc_computed", "E9 37"}}},
        {"01 83 02 C0 F1",
         FrameKind::exception,
         "exception 02 illegal data address",
         &Counts::exceptions,
         {{"slave", 1}, {"function", 0x83}, {"exception_code", 2}, {"crc_received", "C0 F1"}}},
        {"02 03 04 00 29 04 11 DA 37",
         FrameKind::wrong_slave,
         "wrong slave 2",
         &Counts::wrong_slave,
         {{"slave", 2}, {"crc_received", "DA 37"}, {"crc_computed", "DA 37"}}},
        // Sound frames, CRC and all, that do not answer the request.
        {"01 04 04 00 29 04 11 E8 80",
         FrameKind::wrong_function,
         "wrong function 04",
         &Counts::wrong_function,
         {{"slave", 1}, {"function", 4}, {"crc_received", "E8 80"}, {"crc_computed", "E8 80"}}},
        {"01 84 02 C2 C1",
         FrameKind::wrong_function,
         "wrong function 84",
         &Counts::wrong_function,
         {{"function", 0x84}, {"crc_computed", "C2 C1"}}},
        {"01 03 02 00 29 79 9A",
         FrameKind::wrong_byte_count,
         "wrong byte count 2, expected 4",
         &Counts::wrong_function,
         {{"crc_received", "79 9A"}, {"crc_computed", "79 9A"}}},
        {"01 03 06 00 29 04 11 00 07 6C 44",
         FrameKind::wrong_byte_count,
         "wrong byte count 6, expected 4",
         &Counts::wrong_function,
         {{"crc_received", "6C 44"}, {"crc_computed", "6C 44"}}},
        // The same with a CRC that does not match: still not a bad CRC of
        // the reply asked for.
        {"01 04 04 00 29 04 11 E8 81",
         FrameKind::wrong_function,
         "wrong function 04",
         &Counts::wrong_function,
         {{"crc_received", "E8 81"}, {"crc_computed", "E8 80"}}},
        {"01 03 04 00 29 04",
         FrameKind::truncated,
         "truncated 6 of 9 bytes",
         &Counts::truncated,
         {{"slave", 1}, {"function", 3}}},
        {"AA 55 01 03 04 00 29 04 11 E9 37",
         FrameKind::noise,
         "2 bytes of noise before the frame, then reply 41 1041",
         &Counts::noise,
         {{"crc_received", "E9 37"}}},
    };
    uint64_t Counts::*outcomes[] = {
        &Counts::valid,      &Counts::timeouts,    &Counts::bad_crc,
        &Counts::exceptions, &Counts::wrong_slave, &Counts::wrong_function,
        &Counts::truncated,  &Counts::stale,       &Counts::noise};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        Monitor m(9600);
        m.request(0);
        const std::vector<uint8_t> reply = bytes_of(c.reply);
        m.send(Direction::rx, reply, 0, reply.size(), 10);
        m.monitor.advance(1000 * kMs);
        const std::vector<FrameEvent> rx = m.rx();
        ASSERT_EQ(rx.size(), 1u);
        EXPECT_EQ(rx[0].kind, c.kind);
        EXPECT_EQ(rx[0].text, c.text);
        const Counts counts = m.monitor.counts();
        EXPECT_EQ(counts.requests, 1u);
        for (uint64_t Counts::*outcome : outcomes)
            EXPECT_EQ(counts.*outcome, outcome == c.count ? 1u : 0u);
        const nlohmann::json j = line::to_json(rx[0]);
        EXPECT_EQ(j.at("type"), "frame");
        EXPECT_EQ(j.at("kind"), line::kind_name(c.kind));
        for (const auto &field : c.fields.items())
            EXPECT_EQ(j.value(field.key(), nlohmann::json()), field.value()) << field.key();
        if (c.kind != FrameKind::exception) {
            EXPECT_FALSE(j.contains("exception_code"));
        }
    }
}

TEST(LineMonitorJudging, CountsStartAgainFromZeroWhileTheLineGoesOn) {
    Monitor m(9600);
    m.request(0);
    m.reply(10);
    m.request(200);
    m.monitor.reset_counts();
    EXPECT_EQ(m.monitor.counts().requests, 0u);
    // The cycle under way is counted when the driver judges it.
    m.reply(210);
    m.request(400);
    m.monitor.advance(600 * kMs);
    const line::LineCounts counts = m.monitor.counts();
    EXPECT_EQ(counts.requests, 2u);
    EXPECT_EQ(counts.valid, 1u);
    EXPECT_EQ(counts.timeouts, 1u);
}

}  // namespace
