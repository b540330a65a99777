// The recorded slave: how a recording falls into exchanges, what the script
// answers a master with, and the simulator playing it on a pty to a master
// that times every byte.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modbus_sim.h"
#include "monotonic_clock.h"
#include "replay_script.h"
#include "test_support.h"

namespace plc_test {
namespace {

using modbus_sim::Exchange;
using modbus_sim::Recording;
using modbus_sim::ReplayOptions;
using modbus_sim::ReplayProgress;
using modbus_sim::ReplayScript;
using modbus_sim::ReplayTurn;

constexpr int64_t kNsPerMs = 1000000;

using plc_test::bytes_of;

const std::string kPoll = "01 03 00 00 00 02 C4 0B";   // the driver's request
const std::string kOther = "01 03 00 05 00 02 D4 0A";  // registers 5 and 6
// The data are two registers, 0 and 1000 (03 E8). The frame is 9 bytes: address, function, byte
// count, 4 data bytes and 2 of CRC. The counts of 9 that the tests on the line pass to
// Master::exchange rest on this length.
const std::string kValid = "01 03 04 00 00 03 E8 FA 8D";
// The valid answer with its last byte inverted, 8D to 72: the length is right and only the CRC
// fails.
const std::string kBadCrc = "01 03 04 00 00 03 E8 FA 72";
const std::string kNoise = "00 FF 55";

const plc::LineSettings k9600{9600, 0, 8, 1};
// About 1.04 ms: 8N1 puts 10 bits on the line for a character, and 10 / 9600 s is 1.042 ms. A
// recording gives the time a frame began, so the tests add this per byte to work out when it
// ended.
const double kCharacterMs = plc::character_time_us(k9600) / 1000.0;

// One line of a recording in short form: t_ms counts from the start of the recording, and tx is
// true for the master's request, false for what came back. An empty hex is a time-out entry, with
// no bytes on the line.
struct Frame {
    double t_ms;
    bool tx;
    std::string hex;
};

// The frames are kept in the order given, nothing sorts them, so a test lists them by time. The
// line is 9600 8N1 for all of them, which the expected times built from kCharacterMs depend on.
Recording recording_of(const std::vector<Frame> &frames) {
    Recording recording;
    recording.line = k9600;
    for (const Frame &f : frames)
        recording.frames.push_back({f.t_ms, f.tx, bytes_of(f.hex)});
    return recording;
}

std::vector<Exchange> exchanges(const std::vector<Frame> &frames) {
    return modbus_sim::exchanges_of(recording_of(frames));
}

// Offsets count from the exchange's own request, not from the start of the recording: a request at
// 100 ms answered at 113.5 ms gives 13.5.
double offset_ms(const modbus_sim::ReplyPiece &piece) {
    return static_cast<double>(piece.offset_ns) / kNsPerMs;
}

// ---- a recording as exchanges ------------------------------------------------

TEST(ReplayExchanges, TheSlavesFramesGoWithTheRequestBefore) {
    size_t left_out = 0;
    const std::vector<Exchange> found = modbus_sim::exchanges_of(
        recording_of({
            {5.0, false, kValid},  // the answer to a request before the recording
            {100.0, true, kPoll},
            {113.5, false, kValid},
            {130.0, false, kNoise},  // after the whole answer: the idle line
            {230.0, true, kPoll},
            {343.0, false, ""},  // the monitor's time-out: nothing on the line
            {450.0, true, kPoll},
            {463.5, false, "01 03 04"},  // an answer in two pieces
            {470.0, false, "00 00 03 E8 FA 72"},
            {480.0, false, kNoise},
        }),
        &left_out);
    // The frame at 5.0 ms has no request before it to belong to, so it is counted here and makes
    // no exchange.
    EXPECT_EQ(left_out, 1u);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].request_ms, 100.0);
    EXPECT_EQ(found[0].request, bytes_of(kPoll));
    ASSERT_EQ(found[0].pieces.size(), 2u);
    EXPECT_DOUBLE_EQ(offset_ms(found[0].pieces[0]), 13.5);
    EXPECT_EQ(found[0].pieces[0].bytes, bytes_of(kValid));
    EXPECT_FALSE(found[0].pieces[0].idle);
    // The first piece already has the 9 bytes that the request calls for, so whatever follows it
    // before the next request belongs to the idle line.
    EXPECT_TRUE(found[0].pieces[1].idle);
    EXPECT_TRUE(found[1].pieces.empty()) << "a time-out is silence";
    // 3 bytes and then 6 make up the 9 of the answer, so only the third piece is idle. This answer
    // ends in the wrong CRC byte 72: it is the length that completes an answer, not a matching
    // checksum.
    ASSERT_EQ(found[2].pieces.size(), 3u);
    EXPECT_FALSE(found[2].pieces[1].idle) << "the rest of an answer is a part of it";
    EXPECT_TRUE(found[2].pieces[2].idle);
}

TEST(ReplayExchanges, AnAnswerIsWholeAtItsFunctionsLength) {
    // For a read the size is 3 bytes of header, the byte count and 2 of CRC: a count of 06 gives 3
    // + 6 + 2 = 11. With that count still to come the size is 0, ask again with more bytes; -1
    // means that the function gives no way to tell. An exception is 5 bytes whatever was asked.
    struct Case {
        const char *name;
        std::string request, reply;
        int size;
    } cases[] = {
        {"a read, as the driver's frame rules say", kPoll, "01 03 04", 9},
        {"a read's exception", kPoll, "01 83", 5},
        {"a read of another slave's map", "02 04 00 00 00 03 B0 38", "02 04 06", 11},
        {"too few bytes to tell", "02 04 00 00 00 03 B0 38", "02 04", 0},
        {"a write's echo", "01 06 00 01 00 07 99 C8", "01 06", 8},
        {"a multiple write's answer", "01 10 00 00 00 02 04 00 01 00 02 23 AE", "01 10", 8},
        {"a function of unknown length", "01 41 00 00 E0 30", "01 41", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> reply = bytes_of(c.reply);
        EXPECT_EQ(modbus_sim::reply_size(bytes_of(c.request), reply.data(), reply.size()), c.size);
    }
}

// ---- the script ------------------------------------------------------------------

TEST(ReplayScript, TheRecordedRequestGetsTheRecordedAnswer) {
    ReplayScript script(exchanges({{100, true, kPoll},
                                   {113.5, false, kValid},
                                   {230, true, kPoll},
                                   {393, false, kBadCrc}}),
                        k9600, ReplayOptions());
    // Progress counts exchanges taken so far, so it is 0 until the first request and then matches
    // the turn's own number, which starts at 1.
    EXPECT_EQ(script.progress().exchange, 0u);
    ReplayTurn turn = script.take(bytes_of(kPoll));
    EXPECT_EQ(turn.exchange, 1u);
    EXPECT_TRUE(turn.divergence.empty());
    ASSERT_EQ(turn.pieces.size(), 1u);
    EXPECT_DOUBLE_EQ(offset_ms(turn.pieces[0]), 13.5);
    // Each turn is closed before the next request is taken: finish() says that all its pieces went
    // out. A request that comes sooner goes through cut() instead.
    script.finish();
    turn = script.take(bytes_of(kPoll));
    ASSERT_EQ(turn.pieces.size(), 1u);
    EXPECT_EQ(turn.pieces[0].bytes, bytes_of(kBadCrc));
    // 393 - 230 = 163 ms. The delay is kept as recorded even if the master has stopped waiting by
    // then.
    EXPECT_DOUBLE_EQ(offset_ms(turn.pieces[0]), 163.0) << "a late answer stays late";
    const ReplayProgress progress = script.progress();
    EXPECT_EQ(progress.exchange, 2u);
    EXPECT_EQ(progress.of, 2u);
    EXPECT_EQ(progress.recorded_ms, 230.0);
    EXPECT_EQ(modbus_sim::progress_text(progress), "exchange 2 of 2 at 230.0 ms, 0 divergences");
}

TEST(ReplayScript, SpeedShrinksTheIdleLinesSilencesAlone) {
    // An answer in two pieces, 6.5 ms apart, then noise 200 ms after its end.
    const std::vector<Exchange> recorded = exchanges({
        {0, true, kPoll},
        {20, false, "01 03 04"},
        {30, false, "00 00 03 E8 FA 8D"},
        {30 + 6 * kCharacterMs + 200, false, kNoise},
    });
    for (double speed : {1.0, 10.0, 0.5}) {
        SCOPED_TRACE(speed);
        ReplayOptions options;
        options.speed = speed;
        ReplayScript script(recorded, k9600, options);
        const ReplayTurn turn = script.take(bytes_of(kPoll));
        ASSERT_EQ(turn.pieces.size(), 3u);
        EXPECT_NEAR(offset_ms(turn.pieces[0]), 20.0, 1e-6) << "the turnaround";
        EXPECT_NEAR(offset_ms(turn.pieces[1]), 30.0, 1e-6) << "the silence inside the answer";
        // The answer ends 6 characters after its second piece began, at about 36.25 ms, and only
        // the 200 ms after that are divided by the speed. The noise is thus due at about 236.25 ms
        // at speed 1, 56.25 ms at speed 10 and 436.25 ms at speed 0.5.
        EXPECT_NEAR(offset_ms(turn.pieces[2]), 30 + 6 * kCharacterMs + 200 / speed, 1e-3);
    }
}

TEST(ReplayScript, AnotherRequestIsSaidInOneLineWithBothFrames) {
    const std::vector<Exchange> recorded =
        exchanges({{100, true, kOther}, {113.5, false, kValid}, {230, true, kOther}});
    // The sent frame is set against a recording that holds kOther, so each row diverges exactly
    // once. The rows differ in whether the frame is sound and whether the script is strict, which
    // together decide if the recorded answer is still given.
    struct Case {
        const char *name;
        std::string sent;
        bool strict;
        bool answered;
        const char *says;
    } cases[] = {
        {"a sound frame gets the recorded answer", kPoll, false, true,
         "replay: exchange 1 of 2 (100.0 ms into the recording): the master sent 01 03 00 00 00 "
         "02 C4 0B, the recording has 01 03 00 05 00 02 D4 0A"},
        {"a frame the slave cannot read gets none", "F8 00 FE", false, false,
         "the master sent F8 00 FE (not a sound frame: no answer), the recording has"},
        {"strict stops", kPoll, true, false, "the master sent 01 03 00 00 00 02 C4 0B"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReplayOptions options;
        options.strict = c.strict;
        ReplayScript script(recorded, k9600, options);
        const ReplayTurn turn = script.take(bytes_of(c.sent));
        EXPECT_NE(turn.divergence.find(c.says), std::string::npos) << turn.divergence;
        // The text is reported as a single line, so it must not bring a line break of its own.
        EXPECT_EQ(turn.divergence.find('\n'), std::string::npos);
        EXPECT_EQ(!turn.pieces.empty(), c.answered);
        EXPECT_EQ(turn.stop, c.strict);
        EXPECT_EQ(script.progress().divergences, 1u);
        EXPECT_EQ(script.over(), c.strict);
        EXPECT_EQ(script.progress().state,
                  c.strict ? ReplayProgress::State::stopped : ReplayProgress::State::playing);
    }
}

TEST(ReplayScript, ARequestBeforeTheAnswerIsOutDivergesAndOneBeforeTheNoiseDoesNot) {
    const std::vector<Exchange> recorded = exchanges(
        {{0, true, kPoll}, {150, false, kValid}, {300, false, kNoise}, {400, true, kPoll}});
    // Strictness changes only whether the replay stops; the divergence is worded and counted the
    // same way in both runs.
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "default");
        ReplayOptions options;
        options.strict = strict;
        ReplayScript script(recorded, k9600, options);
        ReplayTurn turn = script.take(bytes_of(kPoll));
        // Before the answer: the recording has no request there.
        const ReplayTurn early = script.cut(turn, 0, bytes_of(kPoll), 120 * kNsPerMs);
        EXPECT_NE(early.divergence.find("the master sent 01 03 00 00 00 02 C4 0B 120.0 ms after "
                                        "its request, before the recorded answer was out; the "
                                        "recording's next request, 01 03 00 00 00 02 C4 0B, "
                                        "came 400.0 ms after"),
                  std::string::npos)
            << early.divergence;
        EXPECT_EQ(early.stop, strict);
        EXPECT_EQ(script.progress().divergences, 1u);
    }
    // Only the idle line's noise was still to come: the master sets the pace.
    ReplayScript script(recorded, k9600, ReplayOptions());
    const ReplayTurn turn = script.take(bytes_of(kPoll));
    // The second argument is how many of the turn's pieces were already out: 0 above, with the
    // answer due at 150 ms still to come at 120 ms, and 1 here, with the answer out and only the
    // noise due at 300 ms left. Dropping that noise is no divergence.
    const ReplayTurn cut = script.cut(turn, 1, bytes_of(kPoll), 200 * kNsPerMs);
    EXPECT_TRUE(cut.divergence.empty()) << cut.divergence;
    EXPECT_EQ(script.progress().divergences, 0u);
}

TEST(ReplayScript, TheEndOfTheRecordingEndsTheReplayOrStartsItAgain) {
    // The second exchange has no answer. It still has to be taken and finished like the other, or
    // the end of the recording would not be reached.
    const std::vector<Exchange> recorded =
        exchanges({{100, true, kPoll}, {113.5, false, kValid}, {230, true, kPoll}});
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "loop" : "once");
        ReplayOptions options;
        options.loop = loop;
        ReplayScript script(recorded, k9600, options);
        for (int k = 0; k < 2; ++k) {
            script.take(bytes_of(kPoll));
            // Taking the last exchange does not end the replay, since its pieces may still have to
            // go out; finish() does.
            EXPECT_FALSE(script.over());
            script.finish();
        }
        EXPECT_EQ(script.over(), !loop);
        if (!loop) {
            EXPECT_EQ(script.progress().state, ReplayProgress::State::ended);
            // A request after the end gets a turn that says stop.
            EXPECT_TRUE(script.take(bytes_of(kPoll)).stop);
            continue;
        }
        const ReplayTurn again = script.take(bytes_of(kPoll));
        // The exchange number starts again at 1 on each pass, so it takes the pass count to tell
        // the second round from the first.
        EXPECT_EQ(again.exchange, 1u);
        EXPECT_EQ(again.pieces.size(), 1u);
        EXPECT_EQ(script.progress().pass, 2u);
        EXPECT_NE(modbus_sim::progress_text(script.progress()).find(", pass 2"), std::string::npos);
    }
}

// ---- on the line -------------------------------------------------------------------

// The master's end of the pty: writes a request and times what comes back.
class Master {
  public:
    // The descriptor is borrowed: this class has no destructor and does not close it.
    explicit Master(int fd) : fd_(fd) {}
    // Writes request; then reads count bytes, each with when it was read.
    void exchange(const std::string &request, size_t count) {
        const std::vector<uint8_t> bytes = bytes_of(request);
        // The clock is read before the write, so a measured time can be too long but not too
        // short. That suits the tests, which mostly check that a byte did not come too soon.
        sent_ns_ = plc::monotonic_ns();
        // A failed ASSERT leaves only this method, not the test that called it; the read is
        // skipped and received() keeps what the call before left there.
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        read_bytes(count);
    }
    // Writes request and returns at once.
    void send(const std::string &request) {
        const std::vector<uint8_t> bytes = bytes_of(request);
        sent_ns_ = plc::monotonic_ns();
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Forgets the bytes of the last call, then reads until count bytes are in or 10 s have passed.
    // Running out of time is no failure here: received() is just shorter, and the caller has to
    // check its size. Times count from the latest write, whether exchange() or send() made it.
    void read_bytes(size_t count) {
        received_.clear();
        read_ms_.clear();
        const long deadline = now_ms() + 10000;
        while (received_.size() < count && now_ms() < deadline) {
            // The wait is cut into steps of 100 ms so that the deadline is looked at again even
            // when nothing comes.
            struct pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0)
                continue;
            uint8_t byte;
            // One byte for each read, so that every byte gets a time of its own.
            if (read(fd_, &byte, 1) == 1) {
                received_.push_back(byte);
                read_ms_.push_back(static_cast<double>(plc::monotonic_ns() - sent_ns_) / kNsPerMs);
            }
        }
    }
    const std::vector<uint8_t> &received() const { return received_; }
    // When byte k was read, in ms from the request's write.
    double read_ms(size_t k) const { return read_ms_.at(k); }

  private:
    int fd_;
    int64_t sent_ns_ = 0;
    std::vector<uint8_t> received_;
    std::vector<double> read_ms_;
};

// The simulator on one end of a pty plays the recording to the test, the
// master, on the other; faster idle line (speed 10), never a faster answer.
TEST(ReplayOnTheLine, TheMasterGetsTheRecordedBytesNoSoonerThanRecorded) {
    // About 40 + 9.4 + 300 = 349.4 ms after the request, counted from the request at 3000 ms.
    const double noise_ms = 40 + 9 * kCharacterMs + 300;  // 300 ms after the answer
    Recording recording = recording_of({
        {0, true, kPoll},
        {20, false, kValid},
        {1000, true, kPoll},
        {1163, false, kBadCrc},  // past the driver's time-out
        {2000, true, kPoll},     // silence
        {3000, true, kPoll},
        {3040, false, kValid},
        {3000 + noise_ms, false, kNoise},
        {4000, true, kPoll},
        {4300, false, kValid},  // the master will not wait for this one
        {5000, true, kOther},
        {5020, false, kBadCrc},
    });
    ReplayOptions options;
    // At this speed the 300 ms of silence before the noise become 30 ms, while the answers keep
    // their offsets of 20, 163 and 40 ms.
    options.speed = 10;
    auto script = std::make_shared<ReplayScript>(modbus_sim::exchanges_of(recording),
                                                 recording.line, options);
    PtyPair line;
    modbus_sim::Options sim;
    // Without pacing the bytes of an answer would not be spread over the line's character times,
    // and the checks on the last byte's time would not hold.
    sim.pace = true;
    sim.line = k9600;
    modbus_sim::Simulator simulator(sim);
    std::mutex mutex;
    std::condition_variable changed;
    std::string said;
    bool ended = false;
    simulator.replay(
        script,
        [&](const std::string &text) {
            // The callbacks and the test share said and ended, so each side holds the mutex to
            // touch them.
            std::lock_guard<std::mutex> lock(mutex);
            said += text + "\n";
        },
        [&] {
            // The flag is set under the mutex before the notification, so the wait at the end of
            // the test cannot miss it.
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
            changed.notify_all();
        });
    // The pty's names run against the Modbus roles: the simulator, a Modbus slave, has the pty's
    // master end, and the test, the Modbus master, has its slave end.
    ASSERT_EQ(simulator.start(line.master()), 0);
    Master master(line.slave());
    // A paced byte is read once it is whole, and the last of n bytes no
    // sooner than n - 1 characters after the first.
    auto expect_answer = [&](const std::string &hex, double offset_ms) {
        EXPECT_EQ(master.received(), bytes_of(hex));
        // The check above does not stop the test, and read_ms() throws on bytes that never came.
        if (master.received().size() != bytes_of(hex).size())
            return;
        // There are only lower bounds, since a busy machine may deliver late. For kValid at 20 ms
        // the first byte may be read from 19.8 ms on, and the ninth from 20 + 8 * 1.042 - 0.2,
        // about 28.1 ms.
        EXPECT_GE(master.read_ms(0), offset_ms - 0.2);
        EXPECT_GE(master.read_ms(master.received().size() - 1),
                  offset_ms + (bytes_of(hex).size() - 1) * kCharacterMs - 0.2);
    };

    master.exchange(kPoll, 9);
    expect_answer(kValid, 20);
    // The request goes out at once, not 1000 ms after the first as recorded: the master sets the
    // pace between exchanges, the recording only the delay of the answer.
    master.exchange(kPoll, 9);
    expect_answer(kBadCrc, 163);
    // Silence: the next bytes that come are the next exchange's.
    master.send(kPoll);
    // Waits for 12 bytes, the answer and the noise. Stopping at 9 would leave the noise to be read
    // as the start of the next answer, or cut off by the next request.
    master.exchange(kPoll, 9 + 3);
    {
        SCOPED_TRACE("the answer and the idle line's noise");
        EXPECT_EQ(master.received(), bytes_of(kValid + " " + kNoise));
        ASSERT_EQ(master.received().size(), 12u);
        EXPECT_GE(master.read_ms(0), 40 - 0.2);
        // The noise comes sooner than recorded: its silence shrinks tenfold.
        EXPECT_GE(master.read_ms(9), 40 + 9 * kCharacterMs + 30 - 0.2);
        EXPECT_LT(master.read_ms(9), noise_ms);
    }
    // The master gives up before the recorded answer: it is not sent, and
    // the next request gets its own.
    master.send(kPoll);
    // This request cuts exchange 5, whose answer was due 300 ms after its request, and is itself
    // taken as exchange 6. The 20 ms count from this second write.
    master.exchange(kPoll, 9);
    expect_answer(kBadCrc, 20);

    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate also covers a replay that ended before the wait began; after 10 s without
        // an end it gives false and the check fails.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return ended; }));
    }
    // The mutex is free again at this point, so a callback still under way can take it and finish.
    simulator.stop();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_NE(said.find("replay: exchange 5 of 6 (4000.0 ms into the recording): the master sent "
                        "01 03 00 00 00 02 C4 0B"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("replay: exchange 6 of 6 (5000.0 ms into the recording): the master sent "
                        "01 03 00 00 00 02 C4 0B, the recording has 01 03 00 05 00 02 D4 0A"),
              std::string::npos)
        << said;
    // One divergence is the request that came before the answer of exchange 5, the other the poll
    // sent where exchange 6 has kOther. The silent exchange 3 adds none, as it had nothing left to
    // send.
    EXPECT_NE(said.find("replay: the recording is over: 6 exchanges, 2 divergences"),
              std::string::npos)
        << said;
    // Both pairs of requests written back to back count as two each.
    EXPECT_EQ(simulator.requests_seen(), 6u);
}

}  // namespace
}  // namespace plc_test
