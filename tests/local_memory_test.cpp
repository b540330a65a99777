// Locked, bounds-checked access to the local bits and words, against a real
// private semaphore set and areas owned by the test.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plc_driver.h"
#include "test_support.h"

namespace {

using plc_test::BoundAreas;
using plc_test::SemaphoreSet;
constexpr long kHangGuardMs = 5000;

// Source and destination of the block copies; large enough for a copy over
// the whole word area.
uint8_t g_copy_buffer[2 * PLC_LW_WORDS];

int waiting_for_lock(const SemaphoreSet &sem) { return semctl(sem.id(), 0, GETNCNT); }

bool wait_for(const std::function<bool()> &condition) {
    const long deadline = plc_test::now_ms() + kHangGuardMs;
    while (!condition()) {
        if (plc_test::now_ms() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// How a call went while the test held the lock.
struct HeldCall {
    bool waited = false;  // it came to wait on the semaphore
    int32_t result = 0;
};

// Runs call on a thread of its own while semaphore 0 stands at 0. When the call
// comes to wait for the lock, while_waiting runs (the call is parked in semop)
// and the lock is then handed over, so a faulty accessor fails the test
// instead of hanging the suite.
HeldCall call_with_lock_held(
    SemaphoreSet &sem, const std::function<int32_t()> &call,
    const std::function<void()> &while_waiting = [] {}) {
    sem.set(0);
    std::atomic<bool> done{false};
    int32_t result = 0;
    std::thread caller([&] {
        result = call();
        done = true;
    });
    HeldCall outcome;
    wait_for([&] {
        outcome.waited = waiting_for_lock(sem) > 0;
        return outcome.waited || done;
    });
    if (outcome.waited)
        while_waiting();
    if (!done)
        sem.set(1);
    caller.join();
    outcome.result = result;
    return outcome;
}

class LocalMemory : public ::testing::Test {
  protected:
    LocalMemory() : areas_(sem_.id()) {}

    uint32_t *bits() { return areas_.bits(); }
    uint16_t *words() { return areas_.words(); }
    std::vector<uint32_t> bit_snapshot() { return {bits(), bits() + PLC_LB_WORDS}; }
    std::vector<uint16_t> word_snapshot() { return {words(), words() + PLC_LW_WORDS}; }

    SemaphoreSet sem_{1};
    BoundAreas areas_;
};

// ---- limits -------------------------------------------------------------------

struct LimitCase {
    const char *call;
    std::function<int32_t()> run;
    bool accepted;
    int32_t answer;  // refused: the table's answer; accepted: the value read or 0
};

const LimitCase kLimits[] = {
    {"Read_LW(0)", [] { return Read_LW(0); }, true, 0x1234},
    {"Read_LW(9999)", [] { return Read_LW(9999); }, true, 0xBEEF},
    {"Read_LW(10000)", [] { return Read_LW(10000); }, false, 10000},
    {"Read_LW(0xFFFFFFFF)", [] { return Read_LW(0xFFFFFFFFu); }, false, -1},

    {"Write_LW(8999, v)", [] { return Write_LW(8999, 0x12345); }, true, 0},
    {"Write_LW(9000, v)", [] { return Write_LW(9000, 1); }, false, 9000},
    {"Write_LW(0xFFFFFFFF, v)", [] { return Write_LW(0xFFFFFFFFu, 1); }, false, -1},

    {"CopyToLW(8998, src, 3)", [] { return CopyToLW(8998, g_copy_buffer, 3); }, true, 0},
    {"CopyToLW(8999, src, 2)", [] { return CopyToLW(8999, g_copy_buffer, 2); }, true, 0},
    {"CopyToLW(0, src, 18000)", [] { return CopyToLW(0, g_copy_buffer, 18000); }, true, 0},
    {"CopyToLW(9000, src, 0)", [] { return CopyToLW(9000, g_copy_buffer, 0); }, true, 0},
    // An empty copy may name no buffer at all.
    {"CopyToLW(0, null, 0)", [] { return CopyToLW(0, nullptr, 0); }, true, 0},
    {"CopyToLW(8999, src, 3)", [] { return CopyToLW(8999, g_copy_buffer, 3); }, false, 8999},
    {"CopyToLW(9000, src, 1)", [] { return CopyToLW(9000, g_copy_buffer, 1); }, false, 9000},
    {"CopyToLW(9001, src, 0)", [] { return CopyToLW(9001, g_copy_buffer, 0); }, false, 9001},
    {"CopyToLW(0, src, 18001)", [] { return CopyToLW(0, g_copy_buffer, 18001); }, false, 0},
    // The covered end would wrap to word 0 in 32 bits.
    {"CopyToLW(0xFFFFFFFF, src, 2)", [] { return CopyToLW(0xFFFFFFFFu, g_copy_buffer, 2); }, false,
     -1},
    // len + 1 overflows 32 bits; the end would wrap to word 0.
    {"CopyToLW(0x40000000, src, INT32_MAX)",
     [] { return CopyToLW(0x40000000u, g_copy_buffer, INT32_MAX); }, false, 0x40000000},
    {"CopyToLW(5, src, -1)", [] { return CopyToLW(5, g_copy_buffer, -1); }, false, 5},
    {"CopyToLW(5, src, INT32_MIN)", [] { return CopyToLW(5, g_copy_buffer, INT32_MIN); }, false, 5},

    {"CopyFromLW(9999, dst, 2)", [] { return CopyFromLW(9999, g_copy_buffer, 2); }, true, 0},
    {"CopyFromLW(0, dst, 20000)", [] { return CopyFromLW(0, g_copy_buffer, 20000); }, true, 0},
    {"CopyFromLW(10000, dst, 0)", [] { return CopyFromLW(10000, g_copy_buffer, 0); }, true, 0},
    {"CopyFromLW(0, null, 0)", [] { return CopyFromLW(0, nullptr, 0); }, true, 0},
    {"CopyFromLW(9999, dst, 3)", [] { return CopyFromLW(9999, g_copy_buffer, 3); }, false, 9999},
    {"CopyFromLW(10001, dst, 0)", [] { return CopyFromLW(10001, g_copy_buffer, 0); }, false, 10001},
    {"CopyFromLW(0, dst, 20001)", [] { return CopyFromLW(0, g_copy_buffer, 20001); }, false, 0},
    {"CopyFromLW(0xFFFFFFF0, dst, 40)", [] { return CopyFromLW(0xFFFFFFF0u, g_copy_buffer, 40); },
     false, -16},
    {"CopyFromLW(7, dst, -2)", [] { return CopyFromLW(7, g_copy_buffer, -2); }, false, 7},

    {"GetLB(0)", [] { return GetLB(0); }, true, 0},
    {"GetLB(9999)", [] { return GetLB(9999); }, true, 1},
    {"GetLB(10000)", [] { return GetLB(10000); }, false, -1},
    {"GetLB(0xFFFFFFFF)", [] { return GetLB(0xFFFFFFFFu); }, false, -1},

    {"SetLBON(8999)", [] { return SetLBON(8999); }, true, 0},
    {"SetLBOFF(0)", [] { return SetLBOFF(0); }, true, 0},
    {"SetLBON(9000)", [] { return SetLBON(9000); }, false, 9000},
    {"SetLBOFF(9000)", [] { return SetLBOFF(9000); }, false, 9000},
    {"SetLBON(0xFFFFFFFF)", [] { return SetLBON(0xFFFFFFFFu); }, false, -1},
    {"SetLBOFF(0x80000000)", [] { return SetLBOFF(0x80000000u); }, false, INT32_MIN},

    {"GetLWB(9999, 15)", [] { return GetLWB(9999, 15); }, true, 1},
    {"GetLWB(0, 0)", [] { return GetLWB(0, 0); }, true, 0},
    {"GetLWB(10000, 0)", [] { return GetLWB(10000, 0); }, false, -1},
    {"GetLWB(5, 16)", [] { return GetLWB(5, 16); }, false, -1},
    {"GetLWB(0, 0xFFFFFFFF)", [] { return GetLWB(0, 0xFFFFFFFFu); }, false, -1},

    {"SetLWBON(8999, 15)", [] { return SetLWBON(8999, 15); }, true, 0},
    {"SetLWBOFF(0, 0)", [] { return SetLWBOFF(0, 0); }, true, 0},
    {"SetLWBON(5, 16)", [] { return SetLWBON(5, 16); }, false, -1},
    {"SetLWBON(9000, 0)", [] { return SetLWBON(9000, 0); }, false, -1},
    {"SetLWBOFF(9000, 0)", [] { return SetLWBOFF(9000, 0); }, false, -1},
    {"SetLWBOFF(0, 32)", [] { return SetLWBOFF(0, 32); }, false, -1},
};

// Each call runs while the test holds the lock: an accepted call must wait for
// it and touch nothing before it has it, then leave the semaphore at 1; a
// refused call must come back at once with its answer, leaving the semaphore
// and both areas alone.
TEST_F(LocalMemory, LimitsDecideBetweenOneLockedAccessAndAnAnswerWithoutLock) {
    for (const LimitCase &c : kLimits) {
        SCOPED_TRACE(c.call);
        std::fill(bits(), bits() + PLC_LB_WORDS, 0u);
        std::fill(words(), words() + PLC_LW_WORDS, uint16_t{0});
        words()[0] = 0x1234;
        words()[9999] = 0xBEEF;
        bits()[312] = UINT32_C(1) << 15;  // LB9999
        const std::vector<uint32_t> bits_before = bit_snapshot();
        const std::vector<uint16_t> words_before = word_snapshot();

        bool untouched_while_waiting = false;
        HeldCall outcome = call_with_lock_held(sem_, c.run, [&] {
            untouched_while_waiting =
                bit_snapshot() == bits_before && word_snapshot() == words_before;
        });

        EXPECT_EQ(outcome.result, c.answer);
        if (c.accepted) {
            EXPECT_TRUE(outcome.waited) << "an accepted call must take the lock";
            EXPECT_TRUE(untouched_while_waiting) << "memory was touched before the lock was held";
            EXPECT_EQ(sem_.value(), 1);
        } else {
            EXPECT_FALSE(outcome.waited) << "a refused call must not take the lock";
            EXPECT_EQ(sem_.value(), 0) << "a refused call must not unlock either";
            EXPECT_TRUE(bit_snapshot() == bits_before && word_snapshot() == words_before)
                << "a refused call must not touch memory";
        }
        sem_.set(1);
    }
}

// ---- bit and word layout ---------------------------------------------------------

struct BitPlace {
    uint32_t lb;
    size_t word;
    unsigned bit;
    bool writable;
};

const BitPlace kBitPlaces[] = {
    {0, 0, 0, true},      {31, 0, 31, true},      {32, 1, 0, true},
    {8999, 281, 7, true}, {9999, 312, 15, false},
};

TEST_F(LocalMemory, LocalBitsArePackedLeastSignificantFirst) {
    for (const BitPlace &p : kBitPlaces) {
        SCOPED_TRACE(testing::Message() << "LB" << p.lb);
        std::vector<uint32_t> only_this(PLC_LB_WORDS, 0u);
        only_this[p.word] = UINT32_C(1) << p.bit;

        // Read as a bit test, so the top bit of a word reads as 1, never as a sign.
        std::copy(only_this.begin(), only_this.end(), bits());
        EXPECT_EQ(GetLB(p.lb), 1);
        bits()[p.word] = ~(UINT32_C(1) << p.bit);
        EXPECT_EQ(GetLB(p.lb), 0);
        if (!p.writable)
            continue;

        std::fill(bits(), bits() + PLC_LB_WORDS, 0u);
        EXPECT_EQ(SetLBON(p.lb), 0);
        EXPECT_EQ(bit_snapshot(), only_this);
        std::fill(bits(), bits() + PLC_LB_WORDS, ~0u);
        EXPECT_EQ(SetLBOFF(p.lb), 0);
        for (size_t k = 0; k < PLC_LB_WORDS; ++k)
            EXPECT_EQ(bits()[k], ~only_this[k]) << "word " << k;
    }
    EXPECT_EQ(sem_.value(), 1);
}

struct WordBitPlace {
    uint32_t index;
    uint32_t bit;
    bool writable;
};

const WordBitPlace kWordBitPlaces[] = {
    {0, 0, true}, {4, 5, true}, {8999, 15, true}, {9999, 15, false}};

TEST_F(LocalMemory, WordBitsCountFromTheLeastSignificant) {
    for (const WordBitPlace &p : kWordBitPlaces) {
        SCOPED_TRACE(testing::Message() << "LW" << p.index << " bit " << p.bit);
        const uint16_t mask = static_cast<uint16_t>(1u << p.bit);

        words()[p.index] = mask;
        EXPECT_EQ(GetLWB(p.index, p.bit), 1);
        words()[p.index] = static_cast<uint16_t>(~mask);
        EXPECT_EQ(GetLWB(p.index, p.bit), 0);
        if (!p.writable)
            continue;

        std::fill(words(), words() + PLC_LW_WORDS, uint16_t{0x0F0F});
        std::vector<uint16_t> expected = word_snapshot();
        EXPECT_EQ(SetLWBON(p.index, p.bit), 0);
        expected[p.index] = static_cast<uint16_t>(expected[p.index] | mask);
        EXPECT_EQ(word_snapshot(), expected);
        EXPECT_EQ(SetLWBOFF(p.index, p.bit), 0);
        expected[p.index] = static_cast<uint16_t>(expected[p.index] & ~mask);
        EXPECT_EQ(word_snapshot(), expected);
    }
    EXPECT_EQ(sem_.value(), 1);
}

TEST_F(LocalMemory, WordsStoreTheLowSixteenBitsAndReadZeroExtended) {
    EXPECT_EQ(Write_LW(8999, 0x12345), 0);
    EXPECT_EQ(words()[8999], 0x2345);
    EXPECT_EQ(Write_LW(0, -1), 0);
    EXPECT_EQ(words()[0], 0xFFFF);
    EXPECT_EQ(Read_LW(0), 65535);
    words()[9999] = 0x8001;
    EXPECT_EQ(Read_LW(9999), 0x8001);
    EXPECT_EQ(sem_.value(), 1);
}

// ---- block copies ------------------------------------------------------------------

struct CopyCase {
    uint32_t index;
    int32_t len;
};

const CopyCase kCopiesTo[] = {{0, 1}, {100, 5}, {8998, 3}, {8999, 2}, {9000, 0}, {0, 18000}};
const CopyCase kCopiesFrom[] = {{0, 1}, {100, 5}, {9998, 3}, {9999, 2}, {10000, 0}, {0, 20000}};

// The bytes move raw in the word area's memory order; with an odd length the
// byte at the higher address of the last covered word stays as it was.
TEST_F(LocalMemory, CopyToLWWritesExactlyTheGivenBytes) {
    uint8_t *area = reinterpret_cast<uint8_t *>(words());
    for (const CopyCase &c : kCopiesTo) {
        SCOPED_TRACE(testing::Message() << "CopyToLW(" << c.index << ", src, " << c.len << ")");
        std::fill(area, area + 2 * PLC_LW_WORDS, uint8_t{0xA5});
        for (size_t k = 0; k < sizeof g_copy_buffer; ++k)
            g_copy_buffer[k] = static_cast<uint8_t>(k * 13 + 1);

        EXPECT_EQ(CopyToLW(c.index, g_copy_buffer, c.len), 0);

        std::vector<uint8_t> expected(2 * PLC_LW_WORDS, 0xA5);
        std::copy(g_copy_buffer, g_copy_buffer + c.len, expected.begin() + 2 * c.index);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), area));
    }
    EXPECT_EQ(sem_.value(), 1);
}

TEST_F(LocalMemory, CopyFromLWReadsExactlyTheAskedBytes) {
    const uint8_t *area = reinterpret_cast<const uint8_t *>(words());
    for (size_t k = 0; k < PLC_LW_WORDS; ++k)
        words()[k] = static_cast<uint16_t>(k * 7 + 0x0102);
    for (const CopyCase &c : kCopiesFrom) {
        SCOPED_TRACE(testing::Message() << "CopyFromLW(" << c.index << ", dst, " << c.len << ")");
        std::fill(g_copy_buffer, g_copy_buffer + sizeof g_copy_buffer, uint8_t{0x5A});

        EXPECT_EQ(CopyFromLW(c.index, g_copy_buffer, c.len), 0);

        std::vector<uint8_t> expected(sizeof g_copy_buffer, 0x5A);
        std::copy(area + 2 * c.index, area + 2 * c.index + c.len, expected.begin());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), g_copy_buffer));
    }
    EXPECT_EQ(sem_.value(), 1);
}

// ---- unbound areas -----------------------------------------------------------------

enum class Area { kBits, kWords };

struct UnboundCase {
    const char *call;
    Area area;
    std::function<int32_t()> run;
};

const UnboundCase kUnbound[] = {
    {"Read_LW", Area::kWords, [] { return Read_LW(1); }},
    {"Write_LW", Area::kWords, [] { return Write_LW(1, 5); }},
    {"CopyToLW", Area::kWords, [] { return CopyToLW(1, g_copy_buffer, 4); }},
    {"CopyFromLW", Area::kWords, [] { return CopyFromLW(1, g_copy_buffer, 4); }},
    {"GetLWB", Area::kWords, [] { return GetLWB(1, 1); }},
    {"SetLWBON", Area::kWords, [] { return SetLWBON(1, 1); }},
    {"SetLWBOFF", Area::kWords, [] { return SetLWBOFF(1, 1); }},
    {"GetLB", Area::kBits, [] { return GetLB(1); }},
    {"SetLBON", Area::kBits, [] { return SetLBON(1); }},
    {"SetLBOFF", Area::kBits, [] { return SetLBOFF(1); }},
};

// Before the host binds an area, each of its accessors answers -1 without
// locking; the other area, if bound, works as usual.
TEST(LocalMemoryUnbound, AccessorsOfAnUnboundAreaAnswerMinusOneWithoutLock) {
    SemaphoreSet sem(1);
    uint32_t bits[PLC_LB_WORDS] = {};
    uint16_t words[PLC_LW_WORDS] = {};
    struct UnbindOnExit {
        ~UnbindOnExit() {
            globle_local_bit = nullptr;
            local_short = nullptr;
            globle_semid = 0;
        }
    } unbind;
    globle_semid = sem.id();
    for (const UnboundCase &c : kUnbound) {
        SCOPED_TRACE(c.call);
        globle_local_bit = c.area == Area::kBits ? nullptr : bits;
        local_short = c.area == Area::kWords ? nullptr : words;
        HeldCall outcome = call_with_lock_held(sem, c.run);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_FALSE(outcome.waited);
        EXPECT_EQ(sem.value(), 0);
    }
    globle_local_bit = bits;
    local_short = nullptr;
    sem.set(1);
    EXPECT_EQ(SetLBON(3), 0) << "the bound bit area works while the word area is unbound";
    EXPECT_EQ(bits[0], 8u);
}

// ---- semaphore failure ---------------------------------------------------------------

// A failed semop does not stop the access; setters and copies pass on the
// failed unlock, getters still answer the value they read.
TEST(LocalMemorySemaphoreFailure, AccessGoesAheadAndSettersPassOnTheUnlockResult) {
    BoundAreas areas(-1);  // no such semaphore set: every semop fails
    uint16_t *words = areas.words();
    uint32_t *bits = areas.bits();
    words[3] = 0x8123;

    EXPECT_EQ(LockShm(), -1);
    EXPECT_EQ(unLockShm(), -1);
    EXPECT_EQ(Read_LW(3), 0x8123);
    EXPECT_EQ(Write_LW(5, 7), -1);
    EXPECT_EQ(words[5], 7);
    EXPECT_EQ(SetLBON(33), -1);
    EXPECT_EQ(bits[1], 2u);
    EXPECT_EQ(GetLB(33), 1);
    EXPECT_EQ(SetLBOFF(33), -1);
    EXPECT_EQ(bits[1], 0u);
    EXPECT_EQ(SetLWBON(6, 3), -1);
    EXPECT_EQ(words[6], 8);
    EXPECT_EQ(GetLWB(6, 3), 1);
    EXPECT_EQ(SetLWBOFF(6, 3), -1);
    EXPECT_EQ(words[6], 0);
    const uint8_t src[2] = {0x11, 0x22};
    EXPECT_EQ(CopyToLW(7, src, 2), -1);
    EXPECT_EQ(memcmp(&words[7], src, 2), 0);
    uint8_t dst[2] = {};
    EXPECT_EQ(CopyFromLW(3, dst, 2), -1);
    EXPECT_EQ(memcmp(dst, &words[3], 2), 0);
}

// ---- interrupted wait ----------------------------------------------------------------

// A second process that takes the lock and keeps it until told to let go.
class LockHolder {
  public:
    explicit LockHolder(int semid) {
        int ready[2];
        int go[2];
        if (pipe(ready) != 0 || pipe(go) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            close(ready[0]);
            close(go[1]);
            struct sembuf op = {0, -1, 0};
            while (semop(semid, &op, 1) != 0 && errno == EINTR) {
            }
            char byte = 'h';
            (void)!write(ready[1], &byte, 1);
            (void)!read(go[0], &byte, 1);  // a byte or end of file: let go
            op.sem_op = 1;
            semop(semid, &op, 1);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        go_fd_ = go[1];
        char byte = 0;
        ssize_t got = read(ready[0], &byte, 1);
        close(ready[0]);
        if (got != 1)
            throw std::runtime_error("lock holder did not take the lock");
    }
    ~LockHolder() { let_go(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    void let_go() {
        if (pid_ <= 0)
            return;
        char byte = 'g';
        (void)!write(go_fd_, &byte, 1);
        close(go_fd_);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int go_fd_ = -1;
};

std::atomic<int> g_signals_seen{0};
void count_signal(int) { g_signals_seen.fetch_add(1); }

// Installs count_signal for SIGUSR1 without SA_RESTART; restores the old action.
class InterruptingHandler {
  public:
    InterruptingHandler() {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &old_);
    }
    ~InterruptingHandler() { sigaction(SIGUSR1, &old_, nullptr); }

  private:
    struct sigaction old_;
};

// A signal makes semop fail with EINTR however the handler was installed. The
// access must still wait for the lock, and the semaphore must end at 1: an
// unlock without a lock would leave it at 2 and mutual exclusion lost.
TEST_F(LocalMemory, SignalDuringTheWaitDoesNotBreakTheLock) {
    InterruptingHandler handler;
    std::atomic<bool> done{false};
    int32_t result = -99;
    LockHolder holder(sem_.id());
    std::thread accessor([&] {
        result = Write_LW(10, 0x55AA);
        done = true;
    });
    // Also when an assertion ends the test early: let go first, then join.
    struct LetGoThenJoin {
        LockHolder &holder;
        std::thread &thread;
        ~LetGoThenJoin() {
            holder.let_go();
            if (thread.joinable())
                thread.join();
        }
    } cleanup{holder, accessor};

    ASSERT_TRUE(wait_for([&] { return waiting_for_lock(sem_) == 1; }));
    for (int k = 0; k < 3; ++k) {
        int seen = g_signals_seen.load();
        pthread_kill(accessor.native_handle(), SIGUSR1);
        ASSERT_TRUE(wait_for([&] { return g_signals_seen.load() > seen; }));
        ASSERT_TRUE(wait_for([&] { return done || waiting_for_lock(sem_) == 1; }));
        ASSERT_FALSE(done) << "the access went ahead while another process held the lock";
        EXPECT_EQ(words()[10], 0) << "memory written without the lock";
    }

    holder.let_go();
    accessor.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(words()[10], 0x55AA);
    EXPECT_EQ(sem_.value(), 1);
}

}  // namespace
