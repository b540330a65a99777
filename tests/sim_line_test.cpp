// The simulator rehearsing a real line: what UARTs set differently make of
// each other's bytes, the driver against a slave whose line differs from
// its own, and scenarios that change the slave while the driver polls.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "modbus_sim.h"
#include "plc_driver.h"
#include "process.h"
#include "rs485.h"
#include "scenario.h"
#include "test_support.h"
#include "uart_garble.h"

namespace plc_test {
namespace {

using modbus_sim::UartChar;

plc::LineSettings line_of(int32_t baud, const char *frame) {
    plc::LineSettings line;
    line.baud = baud;
    line.data_bits = static_cast<uint8_t>(frame[0] - '0');
    line.parity = frame[1] == 'O' ? 1 : frame[1] == 'E' ? 2 : 0;
    line.stop_bits = static_cast<uint8_t>(frame[2] - '0');
    return line;
}

std::string chars_text(const std::vector<UartChar> &chars) {
    std::string text;
    char item[16];
    for (const UartChar &c : chars) {
        snprintf(item, sizeof item, "%s%02X%s%s", text.empty() ? "" : " ", c.value,
                 c.framing_error ? "/F" : "", c.parity_error ? "/P" : "");
        text += item;
    }
    return text;
}

// Each case is worked out by hand from the bit times (F: framing error, P:
// parity error).
TEST(UartGarble, AReceiverSetDifferentlyReadsOtherCharacters) {
    struct Case {
        const char *name;
        std::vector<uint8_t> sent;
        plc::LineSettings from, to;
        const char *received;
    };
    const Case cases[] = {
        {"same line",
         {0x00, 0xFF, 0x55, 0xA5},
         line_of(9600, "8N1"),
         line_of(9600, "8N1"),
         "00 FF 55 A5"},
        {"same line, 7E2", {0x41, 0x7F}, line_of(1200, "7E2"), line_of(1200, "7E2"), "41 7F"},
        // Half the rate: every received bit lasts two sent ones.
        {"0x00 at 9600 read at 19200", {0x00}, line_of(9600, "8N1"), line_of(19200, "8N1"), "00/F"},
        {"0xFF at 9600 read at 19200", {0xFF}, line_of(9600, "8N1"), line_of(19200, "8N1"), "FE"},
        // One and a half sent bits to a received one: the low bits are over
        // by the 6th data sample, then the stop bit and the idle line follow.
        {"0x00 at 57600 read at 38400", {0x00}, line_of(57600, "8N1"), line_of(38400, "8N1"), "E0"},
        // The receiver takes the sender's stop bit for parity.
        {"odd count of ones, 8N1 read as 8E1",
         {0x01},
         line_of(9600, "8N1"),
         line_of(9600, "8E1"),
         "01"},
        {"even count of ones, 8N1 read as 8E1",
         {0x03},
         line_of(9600, "8N1"),
         line_of(9600, "8E1"),
         "03/P"},
        {"even parity read as odd", {0x01}, line_of(9600, "8E1"), line_of(9600, "8O1"), "01/P"},
        // A receiver looks at the first stop bit only.
        {"a second stop bit goes unnoticed",
         {0x12, 0x34},
         line_of(9600, "8N2"),
         line_of(9600, "8N1"),
         "12 34"},
        // 7 data bits read as 8: the stop bit becomes the top data bit, the
        // next start bit falls where the stop bit should be, and the next
        // character starts at the first low data bit after it.
        {"7N1 read as 8N1", {0x41, 0x41}, line_of(9600, "7N1"), line_of(9600, "8N1"), "C1/F F0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            chars_text(modbus_sim::receive_as_uart(c.sent.data(), c.sent.size(), c.from, c.to)),
            c.received);
    }
    // A line that drops characters with errors keeps only the sound ones.
    const uint8_t bytes[] = {0x00, 0xFF};
    EXPECT_EQ(modbus_sim::garble(bytes, 2, line_of(9600, "8N1"), line_of(19200, "8N1")),
              (std::vector<uint8_t>{0xFE}));
}

// The driver polls through the slave's line; the simulator knows the
// master's line from the pty, as a host that runs both does.
class LineMismatch : public ::testing::Test {
  protected:
    LineMismatch() : areas_(semaphore_.id()) {}

    // One poll cycle at the driver's rate; true when it stored the reply.
    bool poll_once(int32_t driver_rate, const char *slave_frame, int32_t slave_rate) {
        set_speed(line_.slave(), driver_rate);
        EXPECT_EQ(set_Parity(line_.slave(), 8, 1, 0), 0);
        modbus_sim::Options options;
        options.registers = {0x1234, 0x5678};
        options.line = line_of(slave_rate, slave_frame);
        options.master_known = true;
        options.master_line = line_of(driver_rate, "8N1");
        options.master_rate_from_descriptor = true;
        modbus_sim::Simulator simulator(options);
        simulator.set_log([this](const std::string &text) {
            std::lock_guard<std::mutex> lock(mutex_);
            log_ += text + "\n";
        });
        EXPECT_EQ(simulator.start(line_.master()), 0);
        areas_.words()[0] = 0;
        areas_.words()[1] = 0;
        EXPECT_EQ(SetLBON(0), 0);
        fflush(stdout);
        ProcessComx(line_.slave());
        simulator.stop();
        return areas_.words()[0] == 0x1234 && areas_.words()[1] == 0x5678;
    }
    std::string log() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }

    PtyPair line_;
    SemaphoreSet semaphore_;
    BoundAreas areas_;
    std::mutex mutex_;
    std::string log_;
};

TEST_F(LineMismatch, AMasterAt19200GetsNoValidReplyFromASlaveAt9600) {
    EXPECT_FALSE(poll_once(19200, "8N1", 9600));
    EXPECT_NE(log().find("garbled request: 8 bytes at 19200 8N1 came as "), std::string::npos)
        << log();
}

TEST_F(LineMismatch, MatchingLinesWork) {
    EXPECT_TRUE(poll_once(19200, "8N1", 19200));
    EXPECT_EQ(log().find("garbled"), std::string::npos) << log();
}

TEST(ScenarioFile, IsCheckedLineByLine) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        const char *error;  // empty: accepted
    };
    const Case cases[] = {
        {"# a comment\n\nat 0 s: fault bad-crc every 5th\nat 1.5s: silence for 3 s\n"
         "at 250 ms: set HR0 1\nat 2 s: delay 250 ms for 10 requests\n"
         "at 3 s: framing 19200 8E1 for 1 s\n",
         ""},
        {"", "no steps"},
        {"fault bad-crc\n", "line 1: expected 'at TIME: COMMAND', got 'fault bad-crc'"},
        {"at 0 s: silence\nat five s: silence\n",
         "line 2: bad time 'five s' (seconds such as 5 s, 1.5 s or 250 ms)"},
        {"at 5: silence\n", "line 1: bad time '5' (seconds such as 5 s, 1.5 s or 250 ms)"},
        {"at 1 s: fault lightning\n",
         "line 1: unknown fault 'lightning' (none, silence, "
         "delay, pieces, bad-crc, exception, wrong-slave, "
         "truncated, noise)"},
        // Every number is plain, finite and within the longest time.
        {"at nan s: silence\n", "line 1: bad time 'nan s' (seconds such as 5 s, 1.5 s or 250 ms)"},
        {"at inf s: silence\n", "line 1: bad time 'inf s' (seconds such as 5 s, 1.5 s or 250 ms)"},
        {"at -1 s: silence\n", "line 1: bad time '-1 s' (seconds such as 5 s, 1.5 s or 250 ms)"},
        {"at 1e3 ms: silence\n",
         "line 1: bad time '1e3 ms' (seconds such as 5 s, 1.5 s or 250 ms)"},
        {"at 0x10 s: silence\n",
         "line 1: bad time '0x10 s' (seconds such as 5 s, 1.5 s or 250 ms)"},
        {"at 1.2.3 s: silence\n",
         "line 1: bad time '1.2.3 s' (seconds such as 5 s, 1.5 s or 250 ms)"},
        {"at 1000001 s: silence\n", "line 1: time '1000001 s' is past the longest, 1000000 s"},
        {"at 1 s: silence for 99999999999999999999 s\n",
         "line 1: time '99999999999999999999 s' is past the longest, 1000000 s"},
        {"at 1 s: silence for nan s\n", "line 1: unexpected 'for' (every N, for N requests)"},
        {"at 1000000 s: silence\n", ""},
        {"at 1 s: silence\nat 2\0 s: silence\n"s, "line 2: not text (byte 0x00)"},
        {"at 1 s: get HR0\n", "line 1: 'get HR0' changes nothing; a step must"},
        {"at 1 s: set HR0 1 for 2 s\n", "line 1: a set stays; it takes no 'for'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        modbus_sim::Scenario scenario;
        std::string error;
        bool accepted = modbus_sim::parse_scenario(c.text, &scenario, &error);
        EXPECT_EQ(accepted, c.error[0] == '\0') << error;
        if (!accepted) {
            EXPECT_EQ(error, c.error);
        }
    }
    modbus_sim::Scenario scenario;
    std::string error;
    ASSERT_TRUE(modbus_sim::parse_scenario("at 2 s: silence for 1 s\nat 1 s: set HR0 7\n",
                                           &scenario, &error));
    ASSERT_EQ(scenario.steps.size(), 2u);
    EXPECT_EQ(scenario.steps[0].text, "set HR0 7") << "in time order";
    EXPECT_EQ(scenario.steps[1].text, "silence for 1.0 s");
}

// Each step is waited for in the scenario's own trace lines, then the
// driver polls while the step lasts, and what it stored is compared with
// the step's effect. Only a cycle that ran wholly within its step tells what
// the step serves: on a busy machine the scenario may move on while the test
// waits or polls, and a reply may miss the driver's wait, so a step is
// judged by the cycles that ran within it.
TEST(ScenarioRun, TheDriverStoresWhatEachStepServes) {
    const char *text =
        "at 0 s: set HR0 100 HR1 200\n"
        "at 2 s: fault bad-crc\n"
        "at 4 s: fault none\n"
        "at 4 s: set HR0 300 HR1 400\n"
        "at 6 s: silence for 2 s\n"
        "at 10 s: framing 9600 8E1\n";
    struct Expect {
        const char *line;  // the trace line to wait for
        bool stored;       // whether a cycle within the step stores
        uint16_t lw0, lw1;
    };
    const Expect expected[] = {
        {"scenario: step 1 at 0.0 s: set HR0 100 HR1 200", true, 100, 200},
        {"scenario: step 2 at 2.0 s: bad-crc", false, 0, 0},
        {"scenario: step 4 at 4.0 s: set HR0 300 HR1 400", true, 300, 400},
        {"scenario: step 5 at 6.0 s: silence for 2.0 s", false, 0, 0},
        {"scenario: step 5 ends at 8.0 s", true, 300, 400},
        {"scenario: step 6 at 10.0 s: framing 9600 8E1", false, 0, 0},
    };
    // Cycles within a step that store nothing, enough to say it serves nothing.
    constexpr int kSilentCycles = 3;
    modbus_sim::Scenario scenario;
    std::string error;
    ASSERT_TRUE(modbus_sim::parse_scenario(text, &scenario, &error)) << error;

    PtyPair line;
    set_speed(line.slave(), 9600);
    ASSERT_EQ(set_Parity(line.slave(), 8, 1, 0), 0);
    modbus_sim::Options options;
    options.master_known = true;  // the framing step then garbles
    options.master_line = line_of(9600, "8N1");
    options.master_rate_from_descriptor = true;
    modbus_sim::Simulator simulator(options);
    ASSERT_EQ(simulator.start(line.master()), 0);
    std::mutex mutex;
    std::string trace;
    modbus_sim::ScenarioRunner runner(simulator, scenario, [&](const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex);
        trace += text + "\n";
    });
    auto trace_now = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return trace;
    };
    SemaphoreSet semaphore;
    BoundAreas areas(semaphore.id());
    ASSERT_EQ(SetLBON(0), 0);
    runner.start();
    for (const Expect &e : expected) {
        SCOPED_TRACE(e.line);
        const std::string own = std::string(e.line) + "\n";
        ASSERT_TRUE(wait_until([&] { return trace_now().find(own) != std::string::npos; }))
            << trace_now();
        std::string status = runner.status();
        EXPECT_TRUE(status.rfind("step ", 0) == 0 || status == "done") << status;
        // The step lasts until the trace shows the next step or the end of one.
        auto in_force = [&] {
            const std::string t = trace_now();
            return t.find("scenario: step ", t.find(own) + own.size()) == std::string::npos;
        };
        int within = 0, served = 0;
        while (in_force() && within < 50 && (e.stored ? served == 0 : within < kSilentCycles)) {
            areas.words()[0] = 0;
            areas.words()[1] = 0;
            fflush(stdout);
            ProcessComx(line.slave());
            if (!in_force())
                break;  // the next step may have served this cycle
            ++within;
            const uint16_t lw0 = areas.words()[0], lw1 = areas.words()[1];
            if (lw0 == 0 && lw1 == 0)
                continue;  // nothing stored: a fault, or a reply past the wait
            EXPECT_TRUE(e.stored) << "stored " << lw0 << " " << lw1;
            EXPECT_EQ(lw0, e.lw0);
            EXPECT_EQ(lw1, e.lw1);
            ++served;
        }
        EXPECT_GE(within, 1) << "no cycle ran within the step\n" << trace_now();
        if (e.stored) {
            EXPECT_GE(served, 1) << within << " cycles within the step stored nothing";
        }
    }
    EXPECT_TRUE(wait_until([&] { return runner.status() == "done"; }, 5000)) << runner.status();
    runner.stop();
    simulator.stop();
}

// A pty has no RS-485 mode: one line says so, and says why.
TEST(Rs485, ADeviceWithoutTheModeGetsOneClearLine) {
    PtyPair line;
    modbus_sim::Rs485 rs485;
    ASSERT_TRUE(modbus_sim::parse_rs485_mode("rts-after-send", &rs485));
    EXPECT_FALSE(rs485.rts_on_send);
    EXPECT_FALSE(modbus_sim::parse_rs485_mode("rts", &rs485));
    std::string error;
    EXPECT_FALSE(modbus_sim::apply_rs485(line.slave(), rs485, &error));
    EXPECT_EQ(error.rfind("RS-485 mode not supported by this device (", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace plc_test
