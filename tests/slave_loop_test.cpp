// ruk_plc_slave_main as a host runs it: in a process of its own, on System V
// shared memory areas and a semaphore set, polling a Modbus RTU slave on the
// far side of a pty. The test plays the host: it switches LB0, watches LW0
// and LW1, and hands the loop a new descriptor.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "loop_process.h"
#include "modbus_peer.h"
#include "plc_driver.h"
#include "test_support.h"

namespace plc_test {
namespace {

constexpr int kDeadlineMs = 10000;
constexpr char kBanner[] = "COM1 Working...\r\n";

// What the host shares with the loop's process besides the two areas.
struct Control {
    int32_t fd;         // the word at fd_ptr
    uint16_t info[2];   // what ruk_plc_driver_info gave the child
    int32_t init_done;  // 1 once ruk_plc_init returned in the child
};

struct FileCloser {
    void operator()(FILE *file) const { fclose(file); }
};

class SlaveLoop : public ::testing::Test {
  protected:
    SlaveLoop() : console_(tmpfile()) {
        if (!console_)
            fail_errno("tmpfile");
        control()->fd = -1;
    }

    uint32_t *bit_area() { return bits_.as<uint32_t>(); }
    uint16_t *word_area() { return words_.as<uint16_t>(); }
    volatile Control *control() { return control_.as<Control>(); }

    // Starts the loop in a child process, on the areas, the semaphore and
    // the descriptor word in shared memory.
    void start_loop(int fd) {
        control()->fd = fd;
        start_child([this] {
            ruk_plc_slave_main(0, bit_area(), word_area(), semaphore_.id(),
                               const_cast<int32_t *>(&control()->fd));
        });
    }
    void start_child(const std::function<void()> &body) {
        child_ = std::make_unique<LoopChild>(body, fileno(console_.get()));
    }

    uint16_t lw(int n) { return static_cast<volatile uint16_t *>(word_area())[n]; }
    bool lb(int n) {
        return (static_cast<volatile uint32_t *>(bit_area())[n / 32] >> (n % 32)) & 1u;
    }
    // As a host does it: one access under the semaphore.
    void set_lb(int n, bool on) {
        struct sembuf down = {0, -1, 0};
        struct timespec limit = {kDeadlineMs / 1000, 0};
        if (semtimedop(semaphore_.id(), &down, 1, &limit) != 0)
            fail_errno("semtimedop");
        volatile uint32_t &word = static_cast<volatile uint32_t *>(bit_area())[n / 32];
        uint32_t mask = 1u << (n % 32);
        word = on ? (word | mask) : (word & ~mask);
        struct sembuf up = {0, 1, 0};
        semop(semaphore_.id(), &up, 1);
    }

    std::string console() {
        std::string text;
        char buf[4096];
        ssize_t got;
        off_t at = 0;
        while ((got = pread(fileno(console_.get()), buf, sizeof buf, at)) > 0) {
            text.append(buf, static_cast<size_t>(got));
            at += got;
        }
        return text;
    }
    int banners() {
        std::string text = console();
        int count = 0;
        for (size_t at = text.find(kBanner); at != std::string::npos;
             at = text.find(kBanner, at + 1))
            ++count;
        return count;
    }

    // Polls for cond until the deadline; gives up early when the child died.
    bool wait_until(const std::function<bool()> &cond) {
        long deadline = now_ms() + kDeadlineMs;
        while (now_ms() < deadline) {
            if (cond())
                return true;
            if (child_ && !child_->alive()) {
                ADD_FAILURE() << "the loop's process ended";
                return false;
            }
            usleep(10000);
        }
        return cond();
    }
    bool wait_for_banners(int count) {
        return wait_until([&] { return banners() >= count; });
    }

    static modbus_sim::Options serving(uint16_t reg0, uint16_t reg1) {
        modbus_sim::Options options;
        options.registers = {reg0, reg1};
        return options;
    }

    // Destroyed in reverse: the peers stop, then the child is ended, then the
    // lines, the segments and the semaphore set go.
    SemaphoreSet semaphore_;
    SharedSegment bits_{PLC_LB_WORDS * sizeof(uint32_t)};
    SharedSegment words_{PLC_LW_WORDS * sizeof(uint16_t)};
    SharedSegment control_{sizeof(Control)};
    PtyPair line_a_;
    PtyPair line_b_;
    PtyPair cooked_line_{false};  // left cooked: ruk_plc_init must make it raw
    std::unique_ptr<FILE, FileCloser> console_;
    std::unique_ptr<LoopChild> child_;
    // Started after the fork, so the child inherits no serving thread.
    std::unique_ptr<ModbusPeer> peer_a_;
    std::unique_ptr<ModbusPeer> peer_b_;
};

TEST_F(SlaveLoop, PollsThePeerIntoTheHostsAreas) {
    bit_area()[0] = 1u;  // LB0 on
    word_area()[3] = 0xFFFF;
    start_loop(line_a_.slave());
    peer_a_ = std::make_unique<ModbusPeer>(line_a_.master(), serving(0x0102, 0x0304));

    ASSERT_TRUE(wait_until([&] { return lw(0) == 258 && lw(1) == 772; }));
    EXPECT_TRUE(wait_until([&] { return lb(1); }));
    EXPECT_TRUE(wait_until([&] { return !lb(1); }));
    EXPECT_TRUE(wait_until([&] { return (lw(4) & 0x20) != 0; }));
    std::string text = console();
    EXPECT_NE(text.find(std::string(kBanner) + "LW3=65535\r\n"), std::string::npos) << text;
}

TEST_F(SlaveLoop, LB0SwitchesThePollingOffAndOn) {
    bit_area()[0] = 1u;
    start_loop(line_a_.slave());
    modbus_sim::Options options = serving(100, 200);
    options.pattern = modbus_sim::Pattern::counting;
    peer_a_ = std::make_unique<ModbusPeer>(line_a_.master(), options);
    ASSERT_TRUE(wait_until([&] { return lw(0) >= 101; })) << "polling runs";

    set_lb(0, false);
    // The cycle in flight may still store a reply; the one after the next
    // banner no longer polls.
    ASSERT_TRUE(wait_for_banners(banners() + 2));
    uint16_t frozen = lw(0);
    bool heartbeat = lb(1);
    size_t quiet_from = console().size();
    ASSERT_TRUE(wait_for_banners(banners() + 3));
    EXPECT_EQ(lw(0), frozen);
    EXPECT_EQ(lb(1), heartbeat);
    EXPECT_EQ(console().find("LW3=", quiet_from), std::string::npos) << "the banner alone";

    set_lb(0, true);
    EXPECT_TRUE(wait_until([&] { return lw(0) != frozen; })) << "polling resumes";
}

TEST_F(SlaveLoop, UsesANewDescriptorFromTheNextCycle) {
    bit_area()[0] = 1u;
    start_loop(line_a_.slave());
    peer_a_ = std::make_unique<ModbusPeer>(line_a_.master(), serving(0x1111, 0x2222));
    peer_b_ = std::make_unique<ModbusPeer>(line_b_.master(), serving(0x3333, 0x4444));
    ASSERT_TRUE(wait_until([&] { return lw(0) == 0x1111 && lw(1) == 0x2222; }));

    control()->fd = line_b_.slave();
    ASSERT_TRUE(wait_until([&] { return lw(0) == 0x3333 && lw(1) == 0x4444; }));
    // The old line is polled no more.
    ASSERT_TRUE(wait_for_banners(banners() + 3));
    EXPECT_EQ(lw(0), 0x3333);
    EXPECT_EQ(lw(1), 0x4444);
}

// The host's whole sequence in one process: driver info, port set-up on the
// pty's path, then the loop on the descriptor that ruk_plc_init stored.
TEST_F(SlaveLoop, RunsTheHostSequenceEndToEnd) {
    bit_area()[0] = 1u;
    std::string path = cooked_line_.slave_path();
    start_child([&] {
        volatile Control *shared = control();
        uint16_t info[2] = {7, 7};
        ruk_plc_driver_info(info);
        shared->info[0] = info[0];
        shared->info[1] = info[1];
        serial_config config = {path.c_str(), 9600, 0, 8, 1};
        serial_port port;
        memset(&port, 0, sizeof port);
        port.fd = -1;
        ruk_plc_init(&config, &port);
        shared->fd = port.fd;
        shared->init_done = 1;
        ruk_plc_slave_main(0, bit_area(), word_area(), semaphore_.id(), &port.fd);
    });
    peer_a_ = std::make_unique<ModbusPeer>(cooked_line_.master(), serving(0x0102, 0x0304));

    ASSERT_TRUE(wait_until([&] { return control()->init_done == 1; }));
    EXPECT_EQ(control()->info[0], 23);
    EXPECT_EQ(control()->info[1], 1);
    EXPECT_GE(control()->fd, 0);
    EXPECT_TRUE(wait_until([&] { return lw(0) == 258 && lw(1) == 772; }));
}

}  // namespace
}  // namespace plc_test
