// The simulator as a device answers a standard master: libmodbus on the far
// end of a pty, one case for each function code served, exceptions that come
// at once, and a slow device that never falls more than a cycle behind.
#include <errno.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame_crc.h"
#include "modbus_sim.h"
#include "monotonic_clock.h"
#include "test_support.h"

namespace plc_test {
namespace {

using modbus_sim::Space;

constexpr int kSlave = 7;

// A libmodbus master on the pty's driver end, the simulator on the other.
class SimFunctions : public ::testing::Test {
  protected:
    SimFunctions() : simulator_(serving()) {
        master_ = modbus_new_rtu(line_.slave_path().c_str(), 115200, 'N', 8, 1);
        if (master_ == nullptr || modbus_set_slave(master_, kSlave) != 0 ||
            modbus_connect(master_) != 0)
            fail_errno("libmodbus master");
        modbus_set_response_timeout(master_, 2, 0);
        if (simulator_.start(line_.master()) != 0)
            fail_errno("simulator");
    }
    ~SimFunctions() override {
        simulator_.stop();
        modbus_close(master_);
        modbus_free(master_);
    }

    // Ten of each, valued by address; a few listed values in front.
    static modbus_sim::Options serving() {
        modbus_sim::Options options;
        options.slave = kSlave;
        options.registers = {100, 101};
        options.holding_count = 10;
        options.input_count = 10;
        options.coil_count = 10;
        options.discrete_count = 10;
        options.coils = {1, 1};
        options.fill = modbus_sim::Fill::address;
        return options;
    }

    uint16_t value(Space space, int address) {
        uint16_t v = 0xFFFF;
        EXPECT_TRUE(simulator_.get_value(space, address, &v));
        return v;
    }

    // A frame of our own making, CRC appended, and the reply read raw.
    std::vector<uint8_t> exchange_raw(std::vector<uint8_t> request, size_t reply_size) {
        uint16_t crc = modbus_sim::frame_crc(request.data(), request.size());
        request.push_back(static_cast<uint8_t>(crc & 0xFF));
        request.push_back(static_cast<uint8_t>(crc >> 8));
        int fd = modbus_get_socket(master_);
        EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        std::vector<uint8_t> reply;
        long deadline = now_ms() + 2000;
        while (reply.size() < reply_size && now_ms() < deadline) {
            struct pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0)
                continue;
            uint8_t buf[260];
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0)
                reply.insert(reply.end(), buf, buf + got);
        }
        return reply;
    }

    PtyPair line_;
    modbus_sim::Simulator simulator_;
    modbus_t *master_ = nullptr;
};

TEST_F(SimFunctions, EachFunctionCodeIsServed) {
    struct Case {
        const char *name;
        std::function<void(modbus_t *)> run;
    };
    const Case cases[] = {
        {"01 read coils",
         [](modbus_t *m) {
             uint8_t bits[4] = {};
             ASSERT_EQ(modbus_read_bits(m, 0, 4, bits), 4);
             EXPECT_EQ(std::vector<uint8_t>(bits, bits + 4), (std::vector<uint8_t>{1, 1, 0, 1}));
         }},
        {"02 read discrete inputs",
         [](modbus_t *m) {
             uint8_t bits[4] = {};
             ASSERT_EQ(modbus_read_input_bits(m, 6, 4, bits), 4);
             EXPECT_EQ(std::vector<uint8_t>(bits, bits + 4), (std::vector<uint8_t>{0, 1, 0, 1}));
         }},
        {"03 read holding registers",
         [](modbus_t *m) {
             uint16_t regs[3] = {};
             ASSERT_EQ(modbus_read_registers(m, 1, 3, regs), 3);
             EXPECT_EQ(std::vector<uint16_t>(regs, regs + 3), (std::vector<uint16_t>{101, 2, 3}));
         }},
        {"04 read input registers",
         [](modbus_t *m) {
             uint16_t regs[2] = {};
             ASSERT_EQ(modbus_read_input_registers(m, 8, 2, regs), 2);
             EXPECT_EQ(std::vector<uint16_t>(regs, regs + 2), (std::vector<uint16_t>{8, 9}));
         }},
        {"05 write single coil",
         [this](modbus_t *m) {
             ASSERT_EQ(modbus_write_bit(m, 0, 0), 1);
             EXPECT_EQ(value(Space::coil, 0), 0);
         }},
        {"06 write single register",
         [this](modbus_t *m) {
             ASSERT_EQ(modbus_write_register(m, 9, 4321), 1);
             EXPECT_EQ(value(Space::holding_register, 9), 4321);
         }},
        {"07 read exception status",
         [](modbus_t *m) {
             // libmodbus has no call of its own for it, but frames it.
             const uint8_t request[] = {kSlave, 0x07};
             ASSERT_EQ(modbus_send_raw_request(m, request, sizeof request), 4);
             uint8_t reply[MODBUS_RTU_MAX_ADU_LENGTH] = {};
             ASSERT_EQ(modbus_receive_confirmation(m, reply), 5) << modbus_strerror(errno);
             EXPECT_EQ(std::vector<uint8_t>(reply, reply + 3),
                       (std::vector<uint8_t>{kSlave, 0x07, 0x00}))
                 << "no exception coil set";
         }},
        {"15 write multiple coils",
         [this](modbus_t *m) {
             const uint8_t bits[3] = {1, 1, 1};
             ASSERT_EQ(modbus_write_bits(m, 4, 3, bits), 3);
             EXPECT_EQ(value(Space::coil, 4), 1);
             EXPECT_EQ(value(Space::coil, 6), 1);
             EXPECT_EQ(value(Space::coil, 7), 1);
         }},
        {"16 write multiple registers",
         [this](modbus_t *m) {
             const uint16_t regs[2] = {11, 22};
             ASSERT_EQ(modbus_write_registers(m, 4, 2, regs), 2);
             EXPECT_EQ(value(Space::holding_register, 4), 11);
             EXPECT_EQ(value(Space::holding_register, 5), 22);
         }},
        {"22 mask write register",
         [this](modbus_t *m) {
             // 6 = 0b0110: keep bit 2, set bit 0.
             ASSERT_EQ(modbus_mask_write_register(m, 6, 0x0004, 0x0001), 1);
             EXPECT_EQ(value(Space::holding_register, 6), 5);
         }},
        {"23 read/write multiple registers",
         [](modbus_t *m) {
             const uint16_t write[2] = {500, 600};
             uint16_t read[3] = {};
             ASSERT_EQ(modbus_write_and_read_registers(m, 2, 2, write, 1, 3, read), 3);
             EXPECT_EQ(std::vector<uint16_t>(read, read + 3),
                       (std::vector<uint16_t>{101, 500, 600}));
         }},
        {"17 report server id",
         [](modbus_t *m) {
             uint8_t id[64] = {};
             ASSERT_GT(modbus_report_slave_id(m, sizeof id, id), 2);
             EXPECT_EQ(id[1], 0xFF) << "run indicator: on";
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.run(master_);
    }
}

// Sub-function 0 returns the request as it came; libmodbus cannot parse
// this reply, so it is read raw.
TEST_F(SimFunctions, DiagnosticsEchoesTheQuery) {
    std::vector<uint8_t> reply = exchange_raw({kSlave, 0x08, 0x00, 0x00, 0xA5, 0x37}, 8);
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 6),
              (std::vector<uint8_t>{kSlave, 0x08, 0x00, 0x00, 0xA5, 0x37}));
    // Another sub-function is not served.
    reply = exchange_raw({kSlave, 0x08, 0x00, 0x01, 0x00, 0x00}, 5);
    ASSERT_EQ(reply.size(), 5u);
    EXPECT_EQ(reply[1], 0x88);
    EXPECT_EQ(reply[2], MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
}

// A device answers a request it refuses at once; libmodbus on its own
// sleeps its response time-out (500 ms) before some of these. "At once" is
// far below that sleep, whatever else a busy machine runs meanwhile.
constexpr double kLibmodbusSleepMs = 500;
constexpr double kAtOnceMs = kLibmodbusSleepMs / 5;

TEST_F(SimFunctions, ExceptionsComeAtOnce) {
    struct Case {
        const char *name;
        std::vector<uint8_t> request;
        uint8_t code;
    };
    const Case cases[] = {
        {"address past the registers", {kSlave, 0x03, 0x00, 0x0A, 0x00, 0x01}, 0x02},
        {"too many registers", {kSlave, 0x03, 0x00, 0x00, 0x00, 0x7E}, 0x03},
        {"unknown function", {kSlave, 0x29, 0x00, 0x00, 0x00, 0x00}, 0x01},
    };
    // The best of a few tries: a loaded machine may hold any one of them up.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        double best_ms = 1e9;
        for (int attempt = 0; attempt < 3; ++attempt) {
            int64_t started = plc::monotonic_ns();
            std::vector<uint8_t> reply = exchange_raw(c.request, 5);
            best_ms = std::min(best_ms, (plc::monotonic_ns() - started) / 1e6);
            ASSERT_EQ(reply.size(), 5u);
            EXPECT_EQ(reply[1], c.request[1] | 0x80);
            EXPECT_EQ(reply[2], c.code);
        }
        EXPECT_LT(best_ms, kAtOnceMs);
    }
    // And through libmodbus's own master, with its error for the code.
    uint16_t regs[1];
    double best_ms = 1e9;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int64_t started = plc::monotonic_ns();
        EXPECT_EQ(modbus_read_registers(master_, 20, 1, regs), -1);
        EXPECT_EQ(errno, EMBXILADD);
        best_ms = std::min(best_ms, (plc::monotonic_ns() - started) / 1e6);
    }
    EXPECT_LT(best_ms, kAtOnceMs);
}

// A slave that takes 250 ms over each reply, polled as the driver polls:
// a pause, unread input discarded, the request, and 113 ms for the reply.
// The reply comes in the next cycle's wait and is taken there, one cycle
// late; that cycle's request, which came while the slave was busy, is
// dropped. Nothing queues up behind the slave, so it never falls further
// behind. Each cycle reads another register (valued by its address), so a
// reply says which request it answers.
TEST(SlowSlave, StaysOneCycleLateAndDropsWhatComesWhileBusy) {
    constexpr int kDelayMs = 250;
    constexpr long kRunMs = 5000;
    constexpr int kPauseMs = 100;
    constexpr int kWaitMs = 113;
    constexpr int kRegisters = 16;
    PtyPair line;
    modbus_sim::Options options;
    options.registers = {};
    options.holding_count = kRegisters;
    options.fill = modbus_sim::Fill::address;
    options.fault = modbus_sim::Fault::delay;
    options.delay_ms = kDelayMs;
    modbus_sim::Simulator simulator(options);
    ASSERT_EQ(simulator.start(line.master()), 0);
    modbus_t *master = modbus_new_rtu(line.slave_path().c_str(), 9600, 'N', 8, 1);
    ASSERT_NE(master, nullptr);
    ASSERT_EQ(modbus_set_slave(master, 1), 0);
    ASSERT_EQ(modbus_connect(master), 0) << modbus_strerror(errno);
    modbus_set_response_timeout(master, 0, kWaitMs * 1000);

    std::vector<long> sent;      // when each cycle's request went out
    std::vector<long> lateness;  // of each reply taken, from its request
    for (const long end = now_ms() + kRunMs; now_ms() < end;) {
        sleep_ms(kPauseMs);  // the master's own pace
        modbus_flush(master);
        const int cycle = static_cast<int>(sent.size());
        sent.push_back(now_ms());
        uint16_t value = 0;
        if (modbus_read_registers(master, cycle % kRegisters, 1, &value) != 1)
            continue;
        const int stale = ((cycle - value) % kRegisters + kRegisters) % kRegisters;
        EXPECT_LE(stale, 1) << "cycle " << cycle << " took the answer to " << cycle - stale;
        lateness.push_back(now_ms() - sent[static_cast<size_t>(cycle - stale)]);
    }
    modbus_close(master);
    modbus_free(master);
    // Every request was taken up or dropped, and counted either way.
    const uint64_t requests = sent.size();
    long deadline = now_ms() + 2000;
    while (simulator.requests_seen() + simulator.dropped_busy() < requests && now_ms() < deadline)
        sleep_ms(5);
    EXPECT_EQ(simulator.requests_seen() + simulator.dropped_busy(), requests);
    EXPECT_GT(simulator.dropped_busy(), 0u);
    // The lateness does not grow: the replies of the last third come no
    // later than those of the first, give or take one cycle. Medians, so
    // that a reply the machine itself held up does not count.
    ASSERT_GE(lateness.size(), 3u);
    auto median = [](std::vector<long> values) {
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    const size_t third = lateness.size() / 3;
    const long first = median({lateness.begin(), lateness.begin() + third});
    const long last = median({lateness.end() - third, lateness.end()});
    EXPECT_LE(last, first + kPauseMs + kWaitMs) << "first " << first << " ms, last " << last;
    RecordProperty("cycles", static_cast<int>(requests));
    RecordProperty("replies_taken", static_cast<int>(lateness.size()));
    RecordProperty("dropped_busy", static_cast<int>(simulator.dropped_busy()));
    RecordProperty("lateness_first_ms", static_cast<int>(first));
    RecordProperty("lateness_last_ms", static_cast<int>(last));
    simulator.stop();
}

}  // namespace
}  // namespace plc_test
