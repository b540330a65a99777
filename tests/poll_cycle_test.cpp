// One poll cycle (ProcessComx) against a Modbus RTU slave on the far side of
// a pty, with the test's own areas and semaphore bound into the driver.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "modbus_peer.h"
#include "plc_driver.h"
#include "test_support.h"

namespace plc_test {
namespace {

constexpr char kBanner[] = "COM1 Working...\r\n";
constexpr uint16_t kSentinel0 = 0xBEEF;
constexpr uint16_t kSentinel1 = 0xCAFE;

// Runs fn with standard output going to an unnamed temporary file and
// returns what it printed.
std::string capture_stdout(const std::function<void()> &fn) {
    fflush(stdout);
    FILE *sink = tmpfile();
    if (sink == nullptr)
        throw std::runtime_error("tmpfile failed");
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(sink), STDOUT_FILENO);
    fn();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    char buf[512];
    ssize_t got;
    off_t at = 0;
    while ((got = pread(fileno(sink), buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<size_t>(got));
        at += got;
    }
    fclose(sink);
    return text;
}

bool wait_readable(int fd, int timeout_ms) {
    struct pollfd pfd = {fd, POLLIN, 0};
    return poll(&pfd, 1, timeout_ms) == 1;
}

class PollCycle : public ::testing::Test {
  protected:
    void start_peer(const modbus_sim::Options &options) {
        peer_ = std::make_unique<ModbusPeer>(line_.master(), options);
    }
    PeerCounts stop_peer() { return peer_->stop(); }

    uint16_t &lw(int n) { return areas_.words()[n]; }
    bool lb(int n) { return (areas_.bits()[n / 32] >> (n % 32)) & 1u; }
    void set_lb(int n, bool on) {
        uint32_t mask = 1u << (n % 32);
        uint32_t &word = areas_.bits()[n / 32];
        word = on ? word | mask : word & ~mask;
    }

    // One ProcessComx on the driver's end of the line; returns its console output.
    std::string cycle() {
        return capture_stdout([this] { ProcessComx(line_.slave()); });
    }

    // Indices of the LW words that differ from before.
    std::vector<int> changed_words(const std::vector<uint16_t> &before) {
        std::vector<int> changed;
        for (size_t k = 0; k < before.size(); ++k) {
            if (areas_.words()[k] != before[k])
                changed.push_back(static_cast<int>(k));
        }
        return changed;
    }
    std::vector<uint16_t> words() { return {areas_.words(), areas_.words() + PLC_LW_WORDS}; }
    std::vector<uint32_t> bits() { return {areas_.bits(), areas_.bits() + PLC_LB_WORDS}; }

    SemaphoreSet semaphore_;
    BoundAreas areas_{semaphore_.id()};
    PtyPair line_;
    std::unique_ptr<ModbusPeer> peer_;  // declared last: stops before the line closes
};

TEST_F(PollCycle, SwitchedOffOnlyPrintsTheBanner) {
    set_lb(1, true);
    set_lb(2, true);
    lw(0) = kSentinel0;
    lw(1) = kSentinel1;
    lw(3) = 7;
    lw(4) = 0x1234;
    std::vector<uint32_t> bits_before = bits();
    std::vector<uint16_t> words_before = words();

    EXPECT_EQ(cycle(), kBanner);

    EXPECT_TRUE(drain(line_.master(), 100).empty()) << "nothing goes out on the line";
    EXPECT_EQ(bits(), bits_before);
    EXPECT_EQ(words(), words_before);
    EXPECT_EQ(semaphore_.value(), 1);
}

TEST_F(PollCycle, SendsTheReadHoldingRegistersRequest) {
    set_lb(0, true);
    cycle();
    EXPECT_EQ(drain(line_.master(), 500),
              (std::vector<uint8_t>{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}));
}

TEST_F(PollCycle, StoresRegistersAndTogglesTheHeartbeat) {
    start_peer(modbus_sim::Options{});  // registers 0x0102 and 0x0304: bytes 1, 2, 3, 4
    set_lb(0, true);
    set_lb(2, true);
    lw(3) = 0xFFFF;
    lw(4) = 0xA5C3;  // bit 5 clear; the others must stay
    std::vector<uint16_t> words_before = words();

    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("cycle " + std::to_string(k));
        bool odd = k % 2 == 1;
        EXPECT_EQ(cycle(), std::string(kBanner) + "LW3=65535\r\n");
        EXPECT_EQ(lw(0), 258);
        EXPECT_EQ(lw(1), 772);
        EXPECT_EQ(lb(1), odd);
        EXPECT_EQ(lw(4), odd ? 0xA5E3 : 0xA5C3);
        EXPECT_TRUE(lb(0));
        EXPECT_TRUE(lb(2));
    }
    EXPECT_EQ(changed_words(words_before), (std::vector<int>{0, 1, 4}));
    EXPECT_EQ(semaphore_.value(), 1);
    PeerCounts counts = stop_peer();
    EXPECT_EQ(counts.requests_seen, 3u);
    EXPECT_EQ(counts.replies_sent, 3u);
}

// Each cycle must take its own reply: the counting peer answers
// 0x0102 + n and 0x0304 + n to its n-th request (n from 0).
void expect_counted_reply(uint16_t lw0, uint16_t lw1, int cycle_index) {
    EXPECT_EQ(lw0, 0x0102 + cycle_index);
    EXPECT_EQ(lw1, 0x0304 + cycle_index);
}

TEST_F(PollCycle, TakesAReplyThatArrivesInPieces) {
    modbus_sim::Options options;
    options.pattern = modbus_sim::Pattern::counting;
    options.fault = modbus_sim::Fault::pieces;
    options.gap_ms = 25;  // well inside the 100 ms a read waits, long enough to split it
    start_peer(options);
    set_lb(0, true);
    lw(0) = kSentinel0;
    lw(1) = kSentinel1;

    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("cycle " + std::to_string(k + 1));
        cycle();
        expect_counted_reply(lw(0), lw(1), k);
    }
}

TEST_F(PollCycle, NoiseOnTheIdleLineDoesNotHideTheNextReply) {
    modbus_sim::Options options;
    options.pattern = modbus_sim::Pattern::counting;
    options.fault = modbus_sim::Fault::noise;
    options.gap_ms = 20;  // the stray bytes follow the reply after the driver read it
    start_peer(options);
    set_lb(0, true);

    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("cycle " + std::to_string(k + 1));
        cycle();
        expect_counted_reply(lw(0), lw(1), k);
        // Normally the noise is waiting on the line when the next cycle starts.
        wait_readable(line_.slave(), 1000);
    }
}

struct RejectedReply {
    const char *name;
    modbus_sim::Fault fault;
};

void PrintTo(const RejectedReply &reply, std::ostream *out) { *out << reply.name; }

class RejectedReplies : public PollCycle, public ::testing::WithParamInterface<RejectedReply> {};

// LW0 and LW1 change only for a complete, valid answer to this cycle's request.
TEST_P(RejectedReplies, LeaveLW0AndLW1Alone) {
    modbus_sim::Options options;
    options.fault = GetParam().fault;
    options.delay_ms = 250;  // past the 100 ms wait for the reply to begin
    start_peer(options);
    set_lb(0, true);
    lw(0) = kSentinel0;
    lw(1) = kSentinel1;

    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("cycle " + std::to_string(k));
        cycle();
        EXPECT_EQ(lw(0), kSentinel0);
        EXPECT_EQ(lw(1), kSentinel1);
        EXPECT_EQ(lb(1), k % 2 == 1) << "the cycle ran";
        if (options.fault == modbus_sim::Fault::delay && k < 3) {
            // The late reply to this request is waiting when the next one goes out.
            ASSERT_TRUE(wait_readable(line_.slave(), 5000));
        }
    }
    PeerCounts counts = stop_peer();
    EXPECT_EQ(counts.requests_seen, 3u);
    if (options.fault != modbus_sim::Fault::silence) {
        EXPECT_GE(counts.replies_sent, 2u) << "the peer did answer";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RejectedReplies,
    ::testing::Values(RejectedReply{"BadCrc", modbus_sim::Fault::bad_crc},
                      RejectedReply{"ExceptionReply", modbus_sim::Fault::exception},
                      RejectedReply{"WrongSlave", modbus_sim::Fault::wrong_slave},
                      RejectedReply{"Truncated", modbus_sim::Fault::truncated},
                      RejectedReply{"Silence", modbus_sim::Fault::silence},
                      RejectedReply{"LateReplyToEarlierRequest", modbus_sim::Fault::delay}),
    [](const ::testing::TestParamInfo<RejectedReply> &info) { return info.param.name; });

// Replies that no simulator fault makes, written byte for byte by a slave that
// answers the one request it waits for.
struct CraftedReply {
    const char *name;
    std::vector<uint8_t> bytes;
    bool stored;  // LW0 = 41 and LW1 = 1041 from this reply
};

void PrintTo(const CraftedReply &reply, std::ostream *out) { *out << reply.name; }

class CraftedReplies : public PollCycle, public ::testing::WithParamInterface<CraftedReply> {};

TEST_P(CraftedReplies, AreStoredOnlyWhenTheyAnswerTheRequest) {
    set_lb(0, true);
    lw(0) = kSentinel0;
    lw(1) = kSentinel1;
    int master = line_.master();
    const std::vector<uint8_t> &reply = GetParam().bytes;
    bool request_seen = false;
    std::thread slave([&] {
        if (!wait_until_queued(master, 8, 5000))
            return;
        uint8_t request[8];
        request_seen = read(master, request, sizeof request) == 8;
        if (write(master, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
            request_seen = false;
    });
    cycle();
    slave.join();
    ASSERT_TRUE(request_seen);
    if (GetParam().stored) {
        EXPECT_EQ(lw(0), 41);
        EXPECT_EQ(lw(1), 1041);
    } else {
        EXPECT_EQ(lw(0), kSentinel0);
        EXPECT_EQ(lw(1), kSentinel1);
    }
    EXPECT_EQ(semaphore_.value(), 1);
}

// Each refused reply carries a CRC that is right for its bytes, so only the
// check it names can refuse it.
INSTANTIATE_TEST_SUITE_P(
    Frames, CraftedReplies,
    ::testing::Values(
        CraftedReply{"Valid", {0x01, 0x03, 0x04, 0x00, 0x29, 0x04, 0x11, 0xE9, 0x37}, true},
        CraftedReply{
            "WrongFunction", {0x01, 0x04, 0x04, 0x00, 0x29, 0x04, 0x11, 0xE8, 0x80}, false},
        CraftedReply{
            "WrongByteCount", {0x01, 0x03, 0x02, 0x00, 0x29, 0x04, 0x11, 0x61, 0x37}, false},
        CraftedReply{"WrongSlave", {0x05, 0x03, 0x04, 0x00, 0x29, 0x04, 0x11, 0xAC, 0xF7}, false},
        CraftedReply{
            "NoiseInFront", {0x7E, 0x01, 0x03, 0x04, 0x00, 0x29, 0x04, 0x11, 0xE9, 0x37}, false}),
    [](const ::testing::TestParamInfo<CraftedReply> &info) { return info.param.name; });

}  // namespace
}  // namespace plc_test
