// End-to-end tests of the modbus-sim executable: run as a child process on
// one end of a pty, with the driver's own poll cycle as the Modbus master on
// the other end.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plc_driver.h"
#include "process.h"
#include "test_support.h"

namespace plc_test {
namespace {

const std::string kModbusSim = MODBUS_SIM_PATH;

// It starts in milliseconds; the margin covers a loaded machine.
constexpr int kReadyTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;

size_t line_count(const std::string &text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Waits until the simulator has printed "ready"; false when it ends or the
// time runs out first.
bool wait_ready(Process &sim) {
    const long deadline = now_ms() + kReadyTimeoutMs;
    for (;;) {
        if (sim.out().find("ready\n") != std::string::npos)
            return true;
        if (sim.wait(0) || now_ms() >= deadline)
            return false;
        sleep_ms(10);
    }
}

// SIGTERM, then the simulator's exit status (-1 when it did not exit normally).
int terminate(Process &sim) {
    sim.signal(SIGTERM);
    if (!sim.wait(kStopTimeoutMs)) {
        ADD_FAILURE() << "modbus-sim did not end on SIGTERM";
        return -1;
    }
    return sim.exit_status();
}

// Sends standard output to /dev/null meanwhile: the poll cycle's console lines
// would bury the test's own report.
class QuietStdout {
  public:
    QuietStdout() {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) {
            dup2(null_fd, STDOUT_FILENO);
            close(null_fd);
        }
    }
    ~QuietStdout() {
        fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

  private:
    int saved_ = -1;
};

// ---- refused input ------------------------------------------------------------

TEST(ModbusSimArguments, BadInputIsRefusedWithOneLine) {
    // Nothing the test has open there, so nothing the simulator inherits.
    ASSERT_EQ(fcntl(1000, F_GETFD), -1);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"--device", "/dev/null", "--frobnicate"}, 2, "unknown option '--frobnicate'"},
        {{"--device"}, 2, "option '--device' needs a value"},
        {{"--device", "/dev/null", "--fault", "lightning"}, 2, "bad --fault 'lightning'"},
        {{"--device", "/dev/null", "--pattern", "random"},
         2,
         "bad --pattern 'random' (fixed or counting)"},
        // The same line options and messages as panel-host's, from the driver's rate table.
        {{"--device", "/dev/null", "--baud", "50"}, 2, "bad --baud '50' (one of 115200 57600"},
        {{"--device", "/dev/null", "--baud", "abc"}, 2, "bad --baud 'abc'"},
        {{"--device", "/dev/null", "--parity", "mark"}, 2, "bad --parity 'mark'"},
        {{"--device", "/dev/null", "--slave", "0"}, 2, "bad --slave '0' (1..247)"},
        {{"--device", "/dev/null", "--slave", "248"}, 2, "bad --slave '248' (1..247)"},
        // A leading zero is decimal: 010 is ten, so 0248 is out of range, not octal.
        {{"--device", "/dev/null", "--slave", "0248"}, 2, "bad --slave '0248' (1..247)"},
        {{"--device", "/dev/null", "--registers", "258,,772"}, 2, "bad --registers '258,,772'"},
        {{"--device", "/dev/null", "--registers", "258,70000"}, 2, "bad --registers '258,70000'"},
        {{"--device", "/dev/null", "--registers", "258,x"}, 2, "bad --registers '258,x'"},
        {{"--device", "/dev/null", "--verbose=maybe"}, 2, "--verbose"},
        {{}, 2, "give either --device PATH or --fd N"},
        {{"--device", "/dev/null", "--fd", "0"}, 2, "give either --device PATH or --fd N"},
        {{"--fd", "1000"}, 1, "fd 1000: Bad file descriptor"},
        {{"--device", "/nonexistent"}, 1, "/nonexistent: No such file or directory"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {kModbusSim};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.message);
        CommandResult r = run_command(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.rfind("modbus-sim: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(line_count(r.err), 1u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(ModbusSimArguments, HelpPrintsTheUsage) {
    for (const char *flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        CommandResult r = run_command({kModbusSim, flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("Usage: modbus-sim", 0), 0u) << r.out;
        for (const char *option : {"--device", "--baud", "--parity", "--data-bits", "--stop-bits",
                                   "--fd", "--slave", "--registers", "--pattern", "--fault",
                                   "--delay-ms", "--gap-ms", "--verbose", "--help", "--version"})
            EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
}

// ---- serving ------------------------------------------------------------------

constexpr uint16_t kSentinel0 = 0xBEEF;
constexpr uint16_t kSentinel1 = 0xCAFE;
constexpr int kCycles = 4;

TEST(ModbusSimServe, DriverPollsItAndTheCountsAddUp) {
    struct Case {
        const char *name;
        bool by_fd;                        // --fd on the pty slave, else --device with its path
        std::vector<std::string> options;  // after --registers 258,772
        uint16_t step;                     // the registers' rise from one cycle to the next
        bool answers;
    } cases[] = {
        {"fixed", false, {}, 0, true},
        {"counting", false, {"--pattern", "counting"}, 1, true},
        {"silence", false, {"--fault", "silence"}, 0, false},
        {"inherited descriptor", true, {}, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair line;
        // The child inherits the pty's descriptors (they are not close-on-exec).
        std::vector<std::string> args = {kModbusSim};
        if (c.by_fd)
            args.insert(args.end(), {"--fd", std::to_string(line.slave())});
        else
            args.insert(args.end(), {"--device", line.slave_path()});
        args.insert(args.end(), {"--registers", "258,772"});
        args.insert(args.end(), c.options.begin(), c.options.end());
        Process sim(args);
        ASSERT_TRUE(wait_ready(sim)) << sim.err();

        SemaphoreSet semaphore;
        BoundAreas areas(semaphore.id());
        areas.words()[0] = kSentinel0;
        areas.words()[1] = kSentinel1;
        ASSERT_EQ(SetLBON(0), 0);
        for (int k = 0; k < kCycles; ++k) {
            SCOPED_TRACE("cycle " + std::to_string(k));
            {
                QuietStdout quiet;
                ProcessComx(line.master());
            }
            const uint16_t rise = static_cast<uint16_t>(c.step * k);
            EXPECT_EQ(areas.words()[0], c.answers ? 258 + rise : kSentinel0);
            EXPECT_EQ(areas.words()[1], c.answers ? 772 + rise : kSentinel1);
        }

        EXPECT_EQ(terminate(sim), 0) << sim.err();
        const int replies = c.answers ? kCycles : 0;
        EXPECT_EQ(sim.out(), "ready\nrequests=" + std::to_string(kCycles) +
                                 " replies=" + std::to_string(replies) + " dropped_busy=0\n");
        EXPECT_EQ(sim.err(), "");
    }
}

speed_t line_speed(int fd) {
    struct termios tio;
    return tcgetattr(fd, &tio) == 0 ? cfgetospeed(&tio) : B0;
}

// The pty itself keeps the rate but forces 8 data bits without parity, so
// the framing options cannot be seen on it.
TEST(ModbusSimServe, SetsTheRateAndPutsTheLineBackOnExit) {
    struct Case {
        const char *baud;
        speed_t speed;
    } cases[] = {
        {"75", B75},  // below 110 bit/s the simulator sets the rate itself
        {"300", B300},
        {"115200", B115200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.baud);
        PtyPair line;
        const speed_t before = line_speed(line.slave());
        ASSERT_NE(before, c.speed);

        Process sim({kModbusSim, "--device", line.slave_path(), "--baud", c.baud});
        ASSERT_TRUE(wait_ready(sim)) << sim.err();
        EXPECT_EQ(line_speed(line.slave()), c.speed);

        EXPECT_EQ(terminate(sim), 0) << sim.err();
        EXPECT_EQ(line_speed(line.slave()), before);
    }
}

}  // namespace
}  // namespace plc_test
