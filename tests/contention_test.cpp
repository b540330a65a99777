// Five processes on one LB word, as on a busy panel: four set and clear
// their own bits of word 0 through the driver's accessors while a timer
// interrupts each of them every few hundred microseconds, and the slave loop
// toggles LB1 of the same word, polling a Modbus peer, under the same storm.
// The semaphore must keep every read-modify-write whole: no process ever
// loses a store, and the semaphore ends back at 1.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/sem.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "loop_process.h"
#include "modbus_peer.h"
#include "plc_driver.h"
#include "test_support.h"

namespace plc_test {
namespace {

constexpr int kWorkers = 4;
// All in word 0, beside the loop's LB0 and LB1; bit 31 as well, the top bit.
constexpr uint32_t kWorkerBits[kWorkers] = {7, 13, 22, 31};
constexpr int kIterations = 10000;  // set/clear pairs per worker
constexpr long kStormIntervalUs = 250;
constexpr int kDeadlineMs = 50000;
constexpr uint16_t kPeerRegisters[2] = {0x4321, 0x8765};

// What a worker reports back, in shared memory.
struct WorkerReport {
    int32_t pairs_done;
    int32_t lost;     // reads that did not show the worker's own last store
    int32_t refused;  // set or clear calls that did not return 0
    int32_t signals;  // storm signals the worker took
};

volatile sig_atomic_t signals_taken = 0;

void count_signal(int) { signals_taken = signals_taken + 1; }

// SIGALRM every kStormIntervalUs, without SA_RESTART, so that it interrupts
// whatever system call is waiting, semop included.
void start_signal_storm() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (sigaction(SIGALRM, &action, nullptr) != 0)
        fail_errno("sigaction");
    struct itimerval storm = {{0, kStormIntervalUs}, {0, kStormIntervalUs}};
    if (setitimer(ITIMER_REAL, &storm, nullptr) != 0)
        fail_errno("setitimer");
}

void stop_signal_storm() {
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
}

// One semaphore operation that gives up after kDeadlineMs, so that a lost
// unlock fails the test instead of hanging it.
void semaphore_step(int semid, short delta) {
    struct sembuf op = {0, delta, 0};
    struct timespec limit = {kDeadlineMs / 1000, 0};
    while (semtimedop(semid, &op, 1, &limit) != 0) {
        if (errno != EINTR)
            fail_errno("semtimedop");
    }
}

class Contention : public ::testing::Test {
  protected:
    Contention() : console_(tmpfile()) {
        if (console_ == nullptr)
            fail_errno("tmpfile");
    }
    ~Contention() override {
        // Children first: none may outlive the objects they use.
        workers_.clear();
        loop_.reset();
        if (console_ != nullptr)
            fclose(console_);
    }

    uint32_t *bits() { return bits_.as<uint32_t>(); }
    uint16_t *words() { return words_.as<uint16_t>(); }
    WorkerReport *reports() { return reports_.as<WorkerReport>(); }

    void bind_globals() {
        globle_semid = lock_.id();
        globle_local_bit = bits();
        local_short = words();
    }

    // Waits for the start, then sets and clears its bit, checking after
    // each store that the bit reads back as stored; ends with the bit on.
    void run_worker(int index) {
        uint32_t bit = kWorkerBits[index];
        WorkerReport &report = reports()[index];
        bind_globals();
        semaphore_step(start_.id(), -1);
        start_signal_storm();
        for (int k = 0; k < kIterations; ++k) {
            report.refused += SetLBON(bit) != 0;
            report.lost += GetLB(bit) != 1;
            report.refused += SetLBOFF(bit) != 0;
            report.lost += GetLB(bit) != 0;
            report.pairs_done = k + 1;
        }
        report.refused += SetLBON(bit) != 0;
        report.lost += GetLB(bit) != 1;
        stop_signal_storm();
        report.signals = signals_taken;
    }

    std::string console() {
        std::string text;
        char buf[4096];
        ssize_t got;
        off_t at = 0;
        while ((got = pread(fileno(console_), buf, sizeof buf, at)) > 0) {
            text.append(buf, static_cast<size_t>(got));
            at += got;
        }
        return text;
    }
    static int occurrences(const std::string &text, const std::string &what) {
        int count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++count;
        return count;
    }
    int banners() { return occurrences(console(), "COM1 Working...\r\n"); }

    // Polls for cond until the deadline; fails early when the loop died.
    bool wait_until(const std::function<bool()> &cond) {
        long deadline = now_ms() + kDeadlineMs;
        while (now_ms() < deadline) {
            if (cond())
                return true;
            if (loop_ && !loop_->alive()) {
                ADD_FAILURE() << "the slave loop's process ended";
                return false;
            }
            usleep(1000);
        }
        return cond();
    }

    SemaphoreSet lock_;      // the host's semaphore over both areas
    SemaphoreSet start_{0};  // lets the workers go all at once
    SharedSegment bits_{PLC_LB_WORDS * sizeof(uint32_t)};
    SharedSegment words_{PLC_LW_WORDS * sizeof(uint16_t)};
    SharedSegment reports_{kWorkers * sizeof(WorkerReport)};
    PtyPair line_;
    FILE *console_;
    std::unique_ptr<LoopChild> loop_;
    std::vector<std::unique_ptr<LoopChild>> workers_;
    // Started after the forks, so no child inherits its thread.
    std::unique_ptr<ModbusPeer> peer_;
};

TEST_F(Contention, FourProcessesAndTheSlaveLoopLoseNoUpdateUnderSignals) {
    long started = now_ms();
    bits()[0] = 1u;  // LB0 on: the loop polls and toggles LB1
    int fd = line_.slave();
    loop_ = std::make_unique<LoopChild>(
        [&] {
            start_signal_storm();
            ruk_plc_slave_main(0, bits(), words(), lock_.id(), &fd);
        },
        fileno(console_));
    for (int k = 0; k < kWorkers; ++k)
        workers_.push_back(std::make_unique<LoopChild>(
            [this, k] {
                run_worker(k);
                _exit(0);
            },
            STDOUT_FILENO));
    modbus_sim::Options options;
    options.registers = {kPeerRegisters[0], kPeerRegisters[1]};
    peer_ = std::make_unique<ModbusPeer>(line_.master(), options);

    volatile uint16_t *lw = words();
    ASSERT_TRUE(wait_until([&] { return lw[0] == kPeerRegisters[0]; })) << "the loop polls";
    semaphore_step(start_.id(), kWorkers);
    for (int k = 0; k < kWorkers; ++k) {
        ASSERT_TRUE(workers_[k]->wait(kDeadlineMs)) << "worker on LB" << kWorkerBits[k];
        EXPECT_EQ(workers_[k]->exit_status(), 0) << "worker on LB" << kWorkerBits[k];
    }
    long workers_ms = now_ms() - started;

    // LB0 off as a host does it; once the next cycle has begun, the one
    // before it has made its last toggle. With the lock held the loop can be
    // in no access at all: it is ended then, and the lock given back.
    semaphore_step(lock_.id(), -1);
    bits()[0] &= ~1u;
    semaphore_step(lock_.id(), 1);
    int banners_at_off = banners();
    ASSERT_TRUE(wait_until([&] { return banners() > banners_at_off; }));
    semaphore_step(lock_.id(), -1);
    loop_->kill_now();
    semaphore_step(lock_.id(), 1);
    peer_.reset();

    int toggles = occurrences(console(), "LW3=");
    uint32_t expected = toggles % 2 == 1 ? 1u << 1 : 0u;
    int total_signals = 0;
    for (int k = 0; k < kWorkers; ++k) {
        const WorkerReport &report = reports()[k];
        SCOPED_TRACE("worker on LB" + std::to_string(kWorkerBits[k]));
        EXPECT_EQ(report.pairs_done, kIterations);
        EXPECT_EQ(report.lost, 0);
        EXPECT_EQ(report.refused, 0);
        EXPECT_GT(report.signals, 0) << "the storm reached the worker";
        expected |= 1u << kWorkerBits[k];
        total_signals += report.signals;
    }
    EXPECT_EQ(bits()[0], expected) << "LB1 toggled " << toggles << " times";
    EXPECT_EQ(words()[4], toggles % 2 == 1 ? 0x20 : 0) << "LW4 bit 5 toggled with LB1";
    EXPECT_EQ(words()[1], kPeerRegisters[1]);
    EXPECT_EQ(lock_.value(), 1);
    EXPECT_GT(toggles, 0);
    printf("%d workers x %d set/clear pairs under %d signals, %d loop cycles: %ld ms\n", kWorkers,
           kIterations, total_signals, toggles, workers_ms);
}

}  // namespace
}  // namespace plc_test
