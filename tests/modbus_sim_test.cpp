// End-to-end tests of the modbus-sim executable: run as a child process on
// one end of a pty, with the driver's own poll cycle as the Modbus master on
// the other end.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modbus_frame.h"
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

// Waits until the simulator has printed a line holding text; false when it
// ends or the time runs out first.
bool wait_for_output(Process &sim, const std::string &text, int timeout_ms = kReadyTimeoutMs) {
    return bool(wait_for_line(sim, literal(text), deadline_in(timeout_ms)));
}

bool wait_ready(Process &sim) {
    return bool(wait_for_line(sim, "^ready$", deadline_in(kReadyTimeoutMs)));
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
        {{}, 2, "give one of --device PATH, --pty LINK or --fd N"},
        {{"--device", "/dev/null", "--fd", "0"},
         2,
         "give one of --device PATH, --pty LINK or --fd N"},
        {{"--device", "/dev/null", "--pty", "/tmp/x"},
         2,
         "give one of --device PATH, --pty LINK or --fd N"},
        // A pty carries no parity: what the master's is, is said only beside --pty.
        {{"--device", "/dev/null", "--master-parity", "none"}, 2, "--master-parity requires --pty"},
        {{"--pty", "/tmp/x", "--master-data-bits", "9"}, 2, "bad --master-data-bits '9' (7 or 8)"},
        {{"--pty", "/tmp/x", "--pace", "--no-pace"}, 2, "--pace excludes --no-pace"},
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
        for (const char *option :
             {"--device", "--baud", "--parity", "--data-bits", "--stop-bits", "--fd", "--pty",
              "--master-parity", "--master-data-bits", "--no-pace", "--slave", "--registers",
              "--pattern", "--fault", "--delay-ms", "--gap-ms", "--verbose", "--help", "--version"})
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

// ---- a pty of its own (--pty LINK) ----------------------------------------------

// Where the link points; "" when path is no link.
std::string link_target(const std::string &path) {
    char target[256];
    ssize_t size = readlink(path.c_str(), target, sizeof target - 1);
    return size < 0 ? std::string() : std::string(target, static_cast<size_t>(size));
}

bool path_exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The link names the pty's slave end while the simulator serves, and is gone
// however it ends: a signal, or a failure after the link was made.
TEST(ModbusSimPty, TheLinkGoesOnEveryWayOut) {
    struct Case {
        const char *name;
        int signal;                     // 0: it ends by itself
        std::vector<std::string> args;  // after --pty LINK
        int status;
    } cases[] = {
        {"SIGINT", SIGINT, {}, 0},
        {"SIGTERM", SIGTERM, {}, 0},
        {"SIGHUP", SIGHUP, {}, 0},
        {"a control socket it cannot make", 0, {"--control", "/nonexistent/sim.sock"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string link = dir.file("com1");
        std::vector<std::string> args = {kModbusSim, "--pty", link};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process sim(args);
        if (c.signal != 0) {
            ASSERT_TRUE(wait_ready(sim)) << sim.err();
            const std::string target = link_target(link);
            EXPECT_EQ(target.rfind("/dev/pts/", 0), 0u) << target;
            EXPECT_NE(sim.out().find("pty: " + link + " -> " + target + ", paced at 9600 8N1"),
                      std::string::npos)
                << sim.out();
            sim.signal(c.signal);
        }
        ASSERT_TRUE(sim.wait(kStopTimeoutMs));
        EXPECT_EQ(sim.exit_status(), c.status) << sim.err();
        EXPECT_FALSE(path_exists(link));
    }
}

// A path that is taken is refused in one line and left as it was, unless it
// is a link a killed simulator left, whose pty is gone.
TEST(ModbusSimPty, RefusesATakenPathButTakesOverAStaleLink) {
    TempDir dir;
    const std::string live = dir.file("live");
    Process other({kModbusSim, "--pty", live});
    ASSERT_TRUE(wait_ready(other)) << other.err();
    const std::string other_pty = link_target(live);

    const std::string file = dir.file("file");
    FILE *kept = fopen(file.c_str(), "w");
    ASSERT_NE(kept, nullptr);
    fclose(kept);
    const std::string elsewhere = dir.file("elsewhere");
    ASSERT_EQ(symlink(file.c_str(), elsewhere.c_str()), 0);
    struct Case {
        std::string path, message;
    } refused[] = {
        {file, "--pty " + file + " exists and is not a link"},
        {elsewhere, "--pty " + elsewhere + " exists (a link to " + file + ")"},
        {live, "--pty " + live + " exists (a link to " + other_pty + ", which is open"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.path);
        const std::string before = link_target(c.path);
        CommandResult r = run_command({kModbusSim, "--pty", c.path});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("modbus-sim: " + c.message, 0), 0u) << r.err;
        EXPECT_EQ(line_count(r.err), 1u) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(link_target(c.path), before);
    }
    EXPECT_TRUE(other.running());

    const std::string stale = dir.file("stale");
    ASSERT_EQ(symlink("/dev/pts/999999", stale.c_str()), 0);
    Process sim({kModbusSim, "--pty", stale});
    ASSERT_TRUE(wait_ready(sim)) << sim.err();
    EXPECT_EQ(link_target(stale).rfind("/dev/pts/", 0), 0u);
    EXPECT_NE(link_target(stale), "/dev/pts/999999");
    EXPECT_EQ(terminate(sim), 0) << sim.err();
    EXPECT_FALSE(path_exists(stale));
    EXPECT_EQ(terminate(other), 0) << other.err();
}

// The link opened as the driver opens its device, at a rate and stop bits.
int open_as_master(const std::string &link, speed_t speed, bool two_stop_bits) {
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios tio;
    if (fd < 0 || tcgetattr(fd, &tio) != 0)
        fail_errno("open the link");
    cfmakeraw(&tio);
    tio.c_cflag = two_stop_bits ? (tio.c_cflag | CSTOPB) : (tio.c_cflag & ~CSTOPB);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        fail_errno("set the link");
    return fd;
}

// The driver's poll through the link: the simulator reads the rate and stop
// bits the driver set back from the pty, takes the parity and data bits from
// --master-parity and --master-data-bits or else its own, and a master whose
// line differs so that a UART cannot read it gets no answer.
TEST(ModbusSimPty, TheDriverIsAnsweredOnlyAtALineTheSimulatorReads) {
    struct Case {
        const char *name;
        std::vector<std::string> sim;  // after --pty LINK
        speed_t speed;                 // the driver's
        bool two_stop_bits;
        bool answers;
    } cases[] = {
        {"the same rate; parity taken as its own",
         {"--baud", "9600", "--parity", "even"},
         B9600,
         false,
         true},
        {"the master's parity said to differ",
         {"--baud", "9600", "--parity", "even", "--master-parity", "none"},
         B9600,
         false,
         false},
        {"the master's data bits said to differ",
         {"--baud", "9600", "--master-data-bits", "7"},
         B9600,
         false,
         false},
        {"another rate", {"--baud", "19200"}, B9600, false, false},
        {"the other number of stop bits",
         {"--baud", "2400", "--stop-bits", "2"},
         B2400,
         false,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string link = dir.file("com1");
        std::vector<std::string> args = {kModbusSim, "--pty", link};
        args.insert(args.end(), c.sim.begin(), c.sim.end());
        Process sim(args);
        ASSERT_TRUE(wait_ready(sim)) << sim.err();
        const int fd = open_as_master(link, c.speed, c.two_stop_bits);

        SemaphoreSet semaphore;
        BoundAreas areas(semaphore.id());
        areas.words()[0] = kSentinel0;
        ASSERT_EQ(SetLBON(0), 0);
        // Paced, an answer may miss a cycle's wait on a loaded machine, as a
        // slow device's does: the driver polls on until one is in time. On a
        // line the simulator cannot read, a few cycles show none comes.
        const long deadline = now_ms() + kReadyTimeoutMs;
        for (int k = 0;
             c.answers ? areas.words()[0] == kSentinel0 && now_ms() < deadline : k < kCycles; ++k) {
            QuietStdout quiet;
            ProcessComx(fd);
        }
        close(fd);
        EXPECT_EQ(areas.words()[0], c.answers ? 258 : kSentinel0);
        EXPECT_EQ(terminate(sim), 0) << sim.err();
        // A request the simulator's UART could not read is none at all.
        if (!c.answers) {
            EXPECT_NE(sim.out().find("requests=0 replies=0"), std::string::npos) << sim.out();
        }
    }
}

// A master that sets its line anew while a long reply is on the wire (a
// scanner that gave up waiting) reads the rest at its new line: garbled,
// never the whole reply.
TEST(ModbusSimPty, AMasterThatSetsItsLineAnewMidReplyReadsTheRestGarbled) {
    TempDir dir;
    const std::string link = dir.file("com1");
    // 60 registers, each its own address: 125 bytes, 1 s at 1200 bit/s.
    Process sim({kModbusSim, "--pty", link, "--baud", "1200", "--registers", "0", "--holding", "60",
                 "--fill", "address", "--verbose"});
    ASSERT_TRUE(wait_ready(sim)) << sim.err();
    const int fd = open_as_master(link, B1200, false);
    const plc::ReadRequest read{1, 0, 60};
    uint8_t request[plc::kRequestSize];
    plc::build_read_request(read, request);
    ASSERT_EQ(write(fd, request, sizeof request), static_cast<ssize_t>(sizeof request));
    ASSERT_TRUE(wait_until_queued(fd, 1, kReadyTimeoutMs));
    struct termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
    // Logged once the last byte is out: each byte is a wake-up of the paced
    // simulator, which a loaded machine may make many times later.
    ASSERT_TRUE(wait_for_output(sim, " reply 01 03 78", 60000)) << sim.out();
    const std::vector<uint8_t> got = drain(fd, kStopTimeoutMs);
    close(fd);
    EXPECT_NE(plc::check_read_reply(read, got.data(), static_cast<int>(got.size())).kind,
              plc::ReplyKind::valid)
        << got.size() << " bytes";
    EXPECT_NE(sim.out().find("garbled reply: "), std::string::npos) << sim.out();
    EXPECT_EQ(terminate(sim), 0) << sim.err();
}

}  // namespace
}  // namespace plc_test
