// The slave loop against a slave that keeps a real wire's character times
// (modbus-sim's paced line) on a pty whose rate the driver set itself, so
// that the cycle's own wait rule sees the rate. The registers count: reply n
// carries LW0 = 1 + n and LW1 = 1001 + n, which names the reply a stored
// pair came from and shows a pair that no reply carried.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/sem.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "cycle_rules.h"
#include "line_timing.h"
#include "loop_process.h"
#include "modbus_frame.h"
#include "modbus_peer.h"
#include "monotonic_clock.h"
#include "plc_driver.h"
#include "test_support.h"

namespace plc_test {
namespace {

constexpr uint16_t kFirst = 1;
constexpr uint16_t kPairDistance = 1000;

// What a locked reader saw of LW0/LW1 meanwhile.
struct PairWatch {
    std::set<uint16_t> taken;  // LW0 of every reply that was stored
    long reads = 0;
    long mixed = 0;         // pairs that no reply carried
    long first_new_ms = 0;  // when the first and the last new pair were seen
    long last_new_ms = 0;
    // The share of the replies sent between the first and the last one
    // stored that were stored: the registers count once per reply sent.
    double share() const {
        if (taken.empty())
            return 0.0;
        return static_cast<double>(taken.size()) / (*taken.rbegin() - *taken.begin() + 1);
    }
};

void on_timer(int) {}

class PacedLine : public ::testing::Test {
  protected:
    PacedLine() : console_(tmpfile()) {
        if (console_ == nullptr)
            fail_errno("tmpfile");
    }
    ~PacedLine() override {
        peer_.reset();
        child_.reset();
        fclose(console_);
    }

    uint16_t *words() { return words_.as<uint16_t>(); }
    // When each cycle of a counted run ended, on the monotonic clock.
    int64_t *cycle_ends() { return ends_.as<int64_t>(); }

    // The driver's port set-up at rate, the loop in a process of its own
    // (with a timer signal every timer_us, when given), the paced slave on
    // the far end. With cycles, the process runs that many cycles as the
    // slave loop does, notes when each one ended in cycle_ends() and exits.
    void start(int32_t rate, long timer_us = 0, int cycles = 0) {
        int fd = line_.slave();
        set_speed(fd, rate);
        ASSERT_EQ(set_Parity(fd, 8, 1, 0), 0);
        bits_.as<uint32_t>()[0] = 1u;  // LB0 on: the cycle polls
        ASSERT_LE(cycles, kMaxCycles);
        child_ = std::make_unique<LoopChild>(
            [this, fd, timer_us, cycles] {
                if (timer_us > 0)
                    start_timer(timer_us);
                int32_t descriptor = fd;
                if (cycles == 0)
                    ruk_plc_slave_main(0, bits_.as<uint32_t>(), words(), semaphore_.id(),
                                       &descriptor);
                globle_semid = semaphore_.id();
                globle_local_bit = bits_.as<uint32_t>();
                local_short = words();
                int64_t *ends = cycle_ends();
                for (int k = 0; k < cycles; ++k) {
                    ProcessComx(descriptor);
                    ends[k] = plc::monotonic_ns();
                }
                fflush(stdout);
                _exit(0);
            },
            fileno(console_));

        modbus_sim::Options options;
        options.registers = {kFirst, kFirst + kPairDistance};
        options.pattern = modbus_sim::Pattern::counting;
        options.pace = true;
        options.line.baud = rate;
        options.turnaround_ms = turnaround_ms_;
        peer_ = std::make_unique<ModbusPeer>(line_.master(), options);
    }

    // As a host with a timer has it: a handler installed without
    // SA_RESTART, so that every tick ends the system call it lands in.
    static void start_timer(long interval_us) {
        struct sigaction action = {};
        action.sa_handler = on_timer;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGALRM, &action, nullptr);
        struct itimerval timer = {{0, interval_us}, {0, interval_us}};
        setitimer(ITIMER_REAL, &timer, nullptr);
    }

    // Reads LW0/LW1 under the semaphore until `replies` different replies
    // were stored or deadline_ms passed: as fast as it can, or pause_us
    // apart.
    PairWatch watch_pairs(size_t replies, long deadline_ms, long pause_us = 0) {
        PairWatch watch;
        const long deadline = now_ms() + deadline_ms;
        volatile uint16_t *lw = words();
        while (watch.taken.size() < replies && now_ms() < deadline) {
            if (!child_->alive()) {
                ADD_FAILURE() << "the loop's process ended";
                break;
            }
            struct sembuf down = {0, -1, 0};
            struct sembuf up = {0, 1, 0};
            if (semop(semaphore_.id(), &down, 1) != 0) {
                if (errno == EINTR)
                    continue;
                fail_errno("semop");
            }
            uint16_t lw0 = lw[0];
            uint16_t lw1 = lw[1];
            semop(semaphore_.id(), &up, 1);
            ++watch.reads;
            if (pause_us > 0)
                usleep(static_cast<useconds_t>(pause_us));
            if (lw0 == 0 && lw1 == 0)
                continue;  // nothing stored yet
            if (lw1 != static_cast<uint16_t>(lw0 + kPairDistance))
                ++watch.mixed;
            else if (watch.taken.insert(lw0).second) {
                watch.last_new_ms = now_ms();
                if (watch.taken.size() == 1)
                    watch.first_new_ms = watch.last_new_ms;
            }
        }
        return watch;
    }

    int turnaround_ms_ = 2;
    SemaphoreSet semaphore_;
    SharedSegment bits_{PLC_LB_WORDS * sizeof(uint32_t)};
    SharedSegment words_{PLC_LW_WORDS * sizeof(uint16_t)};
    static constexpr int kMaxCycles = 64;
    SharedSegment ends_{kMaxCycles * sizeof(int64_t)};
    PtyPair line_;
    FILE *console_;
    std::unique_ptr<LoopChild> child_;
    // Started after the fork, so that the child inherits no serving thread.
    std::unique_ptr<ModbusPeer> peer_;
};

// Replies that take their real time on the wire: a request of 8 characters,
// the slave's silence of 3.5, a reply of 9. Each is stored, at every rate.
struct RateCase {
    int32_t rate;
    size_t replies;  // to see stored: a few seconds of exchanges
};

void PrintTo(const RateCase &c, std::ostream *out) { *out << c.rate << " bit/s"; }

class PacedLineRate : public PacedLine, public ::testing::WithParamInterface<RateCase> {};

TEST_P(PacedLineRate, EveryReplyIsTaken) {
    const RateCase c = GetParam();
    start(c.rate);
    // An exchange takes 20.5 character times of 10 bits, the pause 100 ms;
    // twice that for each reply leaves room for a loaded machine.
    long cycle_ms = 100 + 20500L * 10 / c.rate;
    PairWatch watch = watch_pairs(c.replies, 2 * static_cast<long>(c.replies) * cycle_ms + 5000);
    PeerCounts counts = peer_->stop();
    ASSERT_EQ(watch.taken.size(), c.replies);
    EXPECT_EQ(watch.mixed, 0);
    EXPECT_DOUBLE_EQ(watch.share(), 1.0);
    EXPECT_GE(counts.replies_sent, watch.taken.size());
    long sent = *watch.taken.rbegin() - *watch.taken.begin() + 1;
    printf("paced line at %d bit/s: %zu of %ld replies taken (%.0f %%)\n", c.rate,
           watch.taken.size(), sent, 100.0 * watch.share());
    RecordProperty("replies_taken_percent", std::to_string(100.0 * watch.share()));
}

INSTANTIATE_TEST_SUITE_P(Rates, PacedLineRate,
                         ::testing::Values(RateCase{300, 4}, RateCase{1200, 8}, RateCase{9600, 12}),
                         [](const ::testing::TestParamInfo<RateCase> &info) {
                             return "At" + std::to_string(info.param.rate);
                         });

// At 75 bit/s one character takes 133 ms, longer than the plain time-out:
// the reply still comes together from its single bytes.
TEST_F(PacedLine, AReplyIsGatheredAcrossLongCharacterTimes) {
    start(75);
    // 20.5 characters of 133 ms, and the first cycle's pause.
    PairWatch watch = watch_pairs(1, 2 * 2900 + 5000);
    ASSERT_EQ(watch.taken.size(), 1u);
    EXPECT_EQ(*watch.taken.begin(), kFirst) << "the first reply, not a later one";
    EXPECT_EQ(watch.mixed, 0);
}

// A host's timer interrupts the cycle's pause, its write and its reply waits:
// no cycle is shorter than its pause and its exchange on the wire, the
// shortest not much longer, and each sends one whole request and stores its
// own reply.
struct SignalCase {
    const char *name;
    long timer_us;
};

void PrintTo(const SignalCase &c, std::ostream *out) { *out << c.name; }

class PacedLineSignal : public PacedLine, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(PacedLineSignal, EachCycleIsOnePauseAndOneWholeExchange) {
    constexpr int kCycles = 40;
    constexpr int32_t kRate = 115200;
    turnaround_ms_ = 0;
    start(kRate, GetParam().timer_us, kCycles);
    // Twice the cycle's length each, and room for a loaded machine.
    ASSERT_TRUE(child_->wait(kCycles * 2 * 110 + 5000)) << "the cycles did not end";
    ASSERT_EQ(child_->exit_status(), 0);
    PeerCounts counts = peer_->stop();
    EXPECT_EQ(counts.requests_seen, static_cast<uint64_t>(kCycles)) << "one whole request a cycle";
    EXPECT_EQ(counts.replies_sent, static_cast<uint64_t>(kCycles));
    // The registers count once a reply: the last cycle stored the last one.
    EXPECT_EQ(words()[0], kFirst + kCycles - 1);
    EXPECT_EQ(words()[1], kFirst + kPairDistance + kCycles - 1);

    // The slave's side of an exchange on the wire: the request's characters
    // and the silence that ends it, then the reply's characters.
    plc::LineSettings line;
    line.baud = kRate;
    const double wire_ms =
        ((plc::kRequestSize + plc::read_reply_size(2)) * plc::character_time_us(line) +
         plc::frame_silence_us(line)) /
        1000.0;
    const double pause_ms = plc::kCyclePauseNs / 1e6;
    std::vector<double> lengths_ms;
    for (int k = 1; k < kCycles; ++k)
        lengths_ms.push_back((cycle_ends()[k] - cycle_ends()[k - 1]) / 1e6);
    std::sort(lengths_ms.begin(), lengths_ms.end());
    const double shortest_ms = lengths_ms.front();
    const double median_ms = lengths_ms[lengths_ms.size() / 2];
    printf(
        "%s: cycles of %.2f ms (median; shortest %.2f, longest %.2f), pause %.0f ms and "
        "%.2f ms on the wire\n",
        GetParam().name, median_ms, shortest_ms, lengths_ms.back(), pause_ms, wire_ms);
    RecordProperty("median_cycle_ms", std::to_string(median_ms));
    // No signal shortens the pause. A loaded machine lengthens many cycles,
    // but seldom all: the shortest is the pause and the exchange, and a few
    // percent for the wake-ups.
    EXPECT_GE(shortest_ms, pause_ms + wire_ms);
    EXPECT_LE(shortest_ms, (pause_ms + wire_ms) * 1.03);
}

INSTANTIATE_TEST_SUITE_P(Timers, PacedLineSignal,
                         ::testing::Values(SignalCase{"Every1ms", 1000},
                                           SignalCase{"Every100us", 100}),
                         [](const ::testing::TestParamInfo<SignalCase> &info) {
                             return info.param.name;
                         });

// A reader that takes the lock as often as it can sees every stored pair
// whole: both registers are stored in one hold.
TEST_F(PacedLine, ATightLockedReaderNeverSeesAMixedPair) {
    start(115200);
    PairWatch watch = watch_pairs(20, 20000);
    EXPECT_EQ(watch.taken.size(), 20u);
    EXPECT_EQ(watch.mixed, 0) << "in " << watch.reads << " locked reads";
    EXPECT_GT(watch.reads, 1000);
}

// The reply's bytes come one character time apart: at 9600 bit/s the 9
// bytes of a two-register reply span 8 character times from the first to
// the last, 9.4 ms with the first byte's own time on the wire.
TEST(PacedReply, TakesItsCharacterTimesOnTheWire) {
    PtyPair line;
    modbus_sim::Options options;
    options.pace = true;
    options.line.baud = 9600;
    ModbusPeer peer(line.master(), options);
    const double character_ms = plc::character_time_us(options.line) / 1000.0;

    uint8_t request[plc::kRequestSize];
    plc::build_read_request(plc::kPollRequest, request);
    // A reader that wakes late sees the first bytes together and the span
    // shorter than it was: the longest of a few exchanges is the line's.
    double span_ms = 0;
    for (int exchange = 0; exchange < 3; ++exchange) {
        ASSERT_EQ(write(line.slave(), request, sizeof request),
                  static_cast<ssize_t>(sizeof request));
        std::vector<long> arrivals_us;
        std::vector<uint8_t> reply;
        const long deadline = now_ms() + 5000;
        while (reply.size() < 9 && now_ms() < deadline) {
            struct pollfd pfd = {line.slave(), POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0)
                continue;
            uint8_t buf[16];
            ssize_t got = read(line.slave(), buf, sizeof buf);
            const long now_us = static_cast<long>(plc::monotonic_ns() / 1000);
            for (ssize_t k = 0; k < got; ++k) {
                reply.push_back(buf[k]);
                arrivals_us.push_back(now_us);
            }
        }
        ASSERT_EQ(reply.size(), 9u);
        EXPECT_EQ(plc::check_read_reply(plc::kPollRequest, reply.data(), 9).kind,
                  plc::ReplyKind::valid);
        span_ms = std::max(span_ms, (arrivals_us.back() - arrivals_us.front()) / 1000.0);
    }
    printf("paced reply at 9600 bit/s: %.2f ms from the first byte to the last\n", span_ms);
    EXPECT_GE(span_ms + character_ms, 9 * character_ms - 0.01);
    EXPECT_GE(span_ms + character_ms, 9.37);
}

}  // namespace
}  // namespace plc_test
