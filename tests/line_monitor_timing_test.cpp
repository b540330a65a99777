// The line monitor on its own, fed bytes with the times a real line gives
// them: how frames split, which silences it reports inside a frame, and to
// which request it gives a reply.
#include <gtest/gtest.h>

#include <vector>

#include "line_monitor.h"

namespace {

using line::Direction;
using line::FrameEvent;
using line::FrameKind;

constexpr int64_t kMs = 1000000;
const std::vector<uint8_t> kRequest = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
// The reply 41 1041 to kRequest.
const std::vector<uint8_t> kReply = {0x01, 0x03, 0x04, 0x00, 0x29, 0x04, 0x11, 0xE9, 0x37};

struct Monitor {
    explicit Monitor(int32_t baud) : monitor(settings(baud), 0) {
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
        double second_gap_ms;  // the silence before the third piece
        size_t frames;
        std::vector<double> gaps_ms;  // of the first frame
    } cases[] = {
        {5, 1, {20}},       // 5 ms is no gap
        {25, 1, {20, 25}},  // both reported
        {40, 2, {20}},      // 40 ms ends the frame
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.second_gap_ms);
        Monitor m(1200);
        m.request(0);
        double t = 50;
        m.send(Direction::rx, kReply, 0, 3, t);
        t += 20 + piece_ms;
        m.send(Direction::rx, kReply, 3, 6, t);
        t += c.second_gap_ms + piece_ms;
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
            EXPECT_EQ(rx[1].text, "part 2 of the reply: reply 41 1041");
        }
        EXPECT_EQ(m.monitor.counts().valid, 1u);
    }
}

TEST(LineMonitorTiming, AReplyGoesToItsOwnRequestOrTheOldestUnansweredOne) {
    // A prompt slave that misses one request: the next reply is its own.
    {
        Monitor m(9600);
        m.request(0);
        m.reply(1);
        m.request(200);  // never answered
        m.request(400);
        m.reply(401);
        m.monitor.advance(600 * kMs);
        const line::LineCounts counts = m.monitor.counts();
        EXPECT_EQ(counts.requests, 3u);
        EXPECT_EQ(counts.valid, 2u);
        EXPECT_EQ(counts.timeouts, 1u);
        EXPECT_EQ(counts.stale + counts.late, 0u);
    }
    // A slave 250 ms slow from the start: its first reply falls into the
    // second request's wait and answers the first.
    {
        Monitor m(9600);
        m.request(0);
        m.request(213);
        m.reply(250);
        m.monitor.advance(400 * kMs);
        const std::vector<FrameEvent> rx = m.rx();
        ASSERT_EQ(rx.size(), 2u);
        EXPECT_EQ(rx[0].kind, FrameKind::timeout);
        EXPECT_EQ(rx[0].text, "no reply within 113.0 ms");
        EXPECT_TRUE(rx[1].late && rx[1].stale);
        EXPECT_NEAR(rx[1].late_ms, 250, 0.01);
        EXPECT_EQ(line::text_line(rx[1]),
                  "     250.0 rx 01 03 04 00 29 04 11 E9 37  reply 41 1041; late: 250.0 ms after "
                  "the request, time-out 113.0 ms; stale: answers the previous request");
        const line::LineCounts counts = m.monitor.counts();
        EXPECT_EQ(counts.requests, 2u);
        EXPECT_EQ(counts.timeouts, 1u);
        EXPECT_EQ(counts.stale, 1u);
        EXPECT_EQ(counts.valid, 0u);
        EXPECT_EQ(line::summary_text("COM1", counts),
                  "COM1: 2 requests, 0 valid replies, 1 time-out, 1 late, 1 stale, 100.0 % loss");
    }
}

}  // namespace
