// Opening the device and setting rate and framing, on a real pty.
//
// A pty keeps CS8 and clears PARENB whatever it is given, so reading the
// attributes back cannot show data size or parity. This executable therefore
// defines tcsetattr itself: the driver's objects are linked in statically, so
// its calls land here, are recorded, and go on to the C library's.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "plc_driver.h"
#include "test_support.h"

namespace {

// Holds the latest call and a running count. Tests assign {} just before the code under test,
// which also clears a forced failure.
struct TcsetattrLog {
    int calls = 0;
    int fd = -1;
    int action = -1;
    struct termios last = {};
    int fail_with = 0;  // when set, calls fail with this errno and apply nothing
};

// Tests that run the driver in a child reset and read this inside the child, and pass the verdict
// out as its exit status.
TcsetattrLog g_tcsetattr;

}  // namespace

// C linkage and the matching signature let this definition stand in for the library's, so the
// tests' own calls are recorded as well as the driver's.
extern "C" int tcsetattr(int fd, int action, const struct termios *attributes) noexcept {
    using Real = int (*)(int, int, const struct termios *);
    // RTLD_NEXT looks past this executable; an ordinary lookup would find this very function and
    // recurse without end. The static keeps the result after the first call.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
    ++g_tcsetattr.calls;
    g_tcsetattr.fd = fd;
    g_tcsetattr.action = action;
    // The copy is taken before the real call, so it shows what was asked for, whatever the pty
    // then keeps.
    if (attributes != nullptr)
        g_tcsetattr.last = *attributes;
    // The call is already recorded here but has not reached the terminal. errno is set because the
    // driver's message prints its text.
    if (g_tcsetattr.fail_with != 0) {
        errno = g_tcsetattr.fail_with;
        return -1;
    }
    return real(fd, action, attributes);
}

namespace {

using plc_test::ChildResult;
using plc_test::PtyPair;
using plc_test::run_in_child;

// The complete input flags expected after set_Parity, not a minimum: any other flag left over from
// the starting state fails the comparison.
constexpr tcflag_t kRawInput = IGNBRK | IGNPAR | IXANY;

struct RateRow {
    int32_t rate;
    speed_t code;
    // Zero is a real entry for several rates, which is why a rate without a row is answered with
    // -1.
    int32_t adjust_time;
};

// The order counts: row k is compared with index k of the driver's three parallel arrays.
const RateRow kRates[PLC_RATE_COUNT] = {
    {115200, B115200, 0}, {57600, B57600, 4000}, {38400, B38400, 10000}, {19200, B19200, 11000},
    {9600, B9600, 25000}, {4800, B4800, 40000},  {2400, B2400, 70000},   {1200, B1200, 140000},
    {300, B300, 600000},  {150, B150, 0},        {134, B134, 0},         {110, B110, 0},
    {75, B75, 0},
};

// Several of these, such as 600 and 230400, are rates termios does have, so it is the driver's
// table that decides and not the system's.
const int32_t kUntabledRates[] = {600, 200, 1800, 50, 230400, 0, -1};

// ASSERT needs a function returning void, so a failure here is only noted and the caller gets
// zeroed attributes.
struct termios attributes_of(int fd) {
    struct termios tio = {};
    EXPECT_EQ(tcgetattr(fd, &tio), 0);
    return tio;
}

// This goes through the recording tcsetattr and counts as a call, so callers clear the log
// afterwards.
void apply(int fd, const struct termios &tio) { ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0); }

// Everything a port keeps, in one comparable line.
std::string describe(const struct termios &tio) {
    std::ostringstream out;
    out << std::hex << "iflag=" << tio.c_iflag << " oflag=" << tio.c_oflag
        << " cflag=" << tio.c_cflag << " lflag=" << tio.c_lflag << std::dec
        << " line=" << int(tio.c_line) << " ispeed=" << cfgetispeed(&tio)
        << " ospeed=" << cfgetospeed(&tio) << " cc=";
    // cc_t is a character type; without the cast, control codes would go into the text as raw
    // characters.
    for (cc_t c : tio.c_cc)
        out << int(c) << ',';
    return out.str();
}

// set_Parity's result, and whether it applied anything, as a child's status.
enum ChildStatus { kRefusedUnapplied = 0, kNotRefused = 1, kApplied = 2 };

void exit_with_refusal(int32_t result) {
    // The result is judged first, so kApplied means that -1 was returned although attributes had
    // been handed over.
    if (result != -1)
        plc_test::exit_child(kNotRefused);
    plc_test::exit_child(g_tcsetattr.calls == 0 ? kRefusedUnapplied : kApplied);
}

// ---- rate tables and set_speed ------------------------------------------------------

TEST(RateTables, HoldTheRatesInOrder) {
    for (int k = 0; k < PLC_RATE_COUNT; ++k) {
        SCOPED_TRACE(testing::Message() << "row " << k);
        EXPECT_EQ(name_arr[k], kRates[k].rate);
        EXPECT_EQ(speed_arr[k], static_cast<int32_t>(kRates[k].code));
        EXPECT_EQ(adjust_time_bps_arr[k], kRates[k].adjust_time);
    }
}

TEST(SetSpeed, SetsBothSpeedsForEveryTabledRate) {
    for (const RateRow &row : kRates) {
        SCOPED_TRACE(testing::Message() << row.rate << " bit/s");
        PtyPair pty;
        struct termios start = attributes_of(pty.slave());
        // 600 bit/s has no row in the table, so every tabled rate has to change both speeds to
        // pass.
        cfsetispeed(&start, B600);
        cfsetospeed(&start, B600);
        apply(pty.slave(), start);
        // Read back after applying, because the pty may alter what it is given and the later
        // comparison needs what it really kept.
        start = attributes_of(pty.slave());
        g_tcsetattr = {};

        set_speed(pty.slave(), row.rate);

        EXPECT_EQ(g_tcsetattr.calls, 1);
        EXPECT_EQ(g_tcsetattr.fd, pty.slave());
        EXPECT_EQ(g_tcsetattr.action, TCSANOW);
        struct termios now = attributes_of(pty.slave());
        EXPECT_EQ(cfgetispeed(&now), row.code);
        EXPECT_EQ(cfgetospeed(&now), row.code);
        // Nothing but the speed changes.
        cfsetispeed(&now, B600);
        // Linux also codes the speed in c_cflag, so both speeds go back to 600 before the
        // comparison; any difference left is then a setting that should not have moved.
        cfsetospeed(&now, B600);
        EXPECT_EQ(describe(now), describe(start));
    }
}

TEST(SetSpeed, UntabledRateChangesNothingAndPrintsNothing) {
    for (int32_t rate : kUntabledRates) {
        SCOPED_TRACE(testing::Message() << rate << " bit/s");
        PtyPair pty;
        const std::string before = describe(attributes_of(pty.slave()));
        ChildResult child = run_in_child([&] {
            g_tcsetattr = {};
            set_speed(pty.slave(), rate);
            plc_test::exit_child(g_tcsetattr.calls == 0 ? 0 : 1);
        });
        EXPECT_EQ(child.exit_status, 0) << "attributes were applied";
        EXPECT_EQ(child.out, "");
        EXPECT_EQ(child.err, "");
        // The settings belong to the terminal and not to a process, so the parent can see here
        // what the child did.
        EXPECT_EQ(describe(attributes_of(pty.slave())), before);
    }
}

TEST(SetSpeed, FailedApplyPrintsTheTcsetattrLine) {
    // Descriptor -1 fails with EBADF, whose text ends the expected line. Exit status 0 shows that
    // set_speed returns normally after the failure.
    ChildResult child = run_in_child([] { set_speed(-1, 9600); });
    EXPECT_EQ(child.exit_status, 0);
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err, "tcsetattr fd1: Bad file descriptor\n");
}

TEST(SetAdjustTimeBps, AnswersTheRowsAdjustTimeOrMinusOne) {
    for (const RateRow &row : kRates)
        EXPECT_EQ(set_adjust_time_bps(row.rate), row.adjust_time) << row.rate << " bit/s";
    for (int32_t rate : kUntabledRates)
        EXPECT_EQ(set_adjust_time_bps(rate), -1) << rate << " bit/s";
}

// ---- set_Parity framing -------------------------------------------------------------

// data bits, parity code, stop bits
class Framing : public testing::TestWithParam<std::tuple<int, int, int>> {};

// Starts from a cooked port at 19200 bit/s whose settings differ from the
// requested ones wherever the pty lets them, then checks what set_Parity hands
// the kernel and what the pty keeps of it.
TEST_P(Framing, HandsTheKernelRawModeWithTheFraming) {
    // The tuple holds parity before stop bits, while set_Parity takes stop bits before parity.
    const auto [data_bits, parity, stop_bits] = GetParam();
    PtyPair pty(false);
    struct termios start = attributes_of(pty.slave());
    cfsetispeed(&start, B19200);
    cfsetospeed(&start, B19200);
    // CRTSCTS has to be cleared by the call, while CLOCAL and HUPCL have to survive it.
    start.c_cflag |= CRTSCTS | CLOCAL | HUPCL;
    // Stop bits and parity sense start as the opposite of what is asked: for one stop bit CSTOPB
    // is on, and for odd parity PARODD is off. A call that left them alone would fail.
    start.c_cflag = stop_bits == 1 ? start.c_cflag | CSTOPB : start.c_cflag & ~CSTOPB;
    start.c_cflag = parity == 1 ? start.c_cflag & ~PARODD : start.c_cflag | PARODD;
    start.c_iflag |= INPCK | PARMRK | ISTRIP;
    // These two and the line discipline below start away from zero, so the zeros expected later
    // must come from set_Parity.
    start.c_cc[VMIN] = 4;
    start.c_cc[VTIME] = 5;
    start.c_line = 3;
    apply(pty.slave(), start);
    start = attributes_of(pty.slave());
    g_tcsetattr = {};

    ASSERT_EQ(set_Parity(pty.slave(), data_bits, stop_bits, parity), 0);

    // The checks below read the recorded attributes, which mean nothing if no call was made.
    ASSERT_EQ(g_tcsetattr.calls, 1);
    EXPECT_EQ(g_tcsetattr.fd, pty.slave());
    EXPECT_EQ(g_tcsetattr.action, TCSANOW);
    const struct termios &given = g_tcsetattr.last;
    EXPECT_EQ(given.c_cflag & CSIZE, data_bits == 7 ? CS7 : CS8);
    EXPECT_EQ((given.c_cflag & PARENB) != 0, parity != 0);
    if (parity != 0)
        EXPECT_EQ((given.c_cflag & PARODD) != 0, parity == 1);
    else
        EXPECT_EQ(given.c_cflag & PARODD, start.c_cflag & PARODD) << "no parity keeps PARODD";
    EXPECT_EQ((given.c_cflag & CSTOPB) != 0, stop_bits == 2);
    EXPECT_EQ(given.c_cflag & CRTSCTS, 0u);
    const tcflag_t framing = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
    // Outside the framing bits the control flags must equal the starting ones, and that includes
    // the speed bits.
    EXPECT_EQ(given.c_cflag & ~framing, start.c_cflag & ~framing) << "other control flags";
    EXPECT_EQ(cfgetispeed(&given), B19200);
    EXPECT_EQ(cfgetospeed(&given), B19200);
    EXPECT_EQ(given.c_iflag, kRawInput);
    // Just these four local flags go; whatever else the cooked port had set must remain.
    EXPECT_EQ(given.c_lflag, start.c_lflag & ~(ICANON | ECHO | ECHOE | ISIG));
    EXPECT_EQ(given.c_oflag, start.c_oflag & ~OPOST);
    // With VMIN and VTIME both 0, a read returns at once with what is queued, even if that is
    // nothing.
    EXPECT_EQ(given.c_cc[VMIN], 0);
    EXPECT_EQ(given.c_cc[VTIME], 0);
    EXPECT_EQ(given.c_line, 0);

    // The second half looks at the pty itself and leaves out data size and parity, which it does
    // not keep.
    const struct termios kept = attributes_of(pty.slave());
    EXPECT_EQ(cfgetispeed(&kept), B19200);
    EXPECT_EQ(cfgetospeed(&kept), B19200);
    EXPECT_EQ((kept.c_cflag & CSTOPB) != 0, stop_bits == 2);
    EXPECT_EQ(kept.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(kept.c_iflag, kRawInput);
    EXPECT_EQ(kept.c_lflag, given.c_lflag);
    EXPECT_EQ(kept.c_oflag, given.c_oflag);
    EXPECT_EQ(kept.c_cc[VMIN], 0);
    EXPECT_EQ(kept.c_cc[VTIME], 0);
    EXPECT_EQ(kept.c_line, 0);
}

// The parity code indexes the name table, so data bits 8, code 2 and one stop bit give "8Even1".
// Test names have to be unique and free of punctuation.
std::string framing_name(const testing::TestParamInfo<Framing::ParamType> &info) {
    static const char *const kParity[] = {"None", "Odd", "Even"};
    return std::to_string(std::get<0>(info.param)) + kParity[std::get<1>(info.param)] +
           std::to_string(std::get<2>(info.param));
}

// Two data sizes, three parities and two stop bit counts make 12 tests.
INSTANTIATE_TEST_SUITE_P(AllFramings, Framing,
                         testing::Combine(testing::Values(7, 8), testing::Values(0, 1, 2),
                                          testing::Values(1, 2)),
                         framing_name);

// ---- set_Parity refusals ------------------------------------------------------------

struct Refusal {
    bool bad_descriptor;
    int data_bits;
    int stop_bits;
    int parity;
    const char *out;
    const char *err;
};

// Exactly one message on its stream, the checks in the order data size,
// parity, stop bits, and nothing applied.
TEST(SetParity, RefusalsPrintTheirOneMessageAndApplyNothing) {
    // Rows with several bad values fix the order: 9, 3, 5 is wrong throughout but reports only the
    // data size, and 8, 3, 5 reports parity and not stop bits. The parity message goes to standard
    // output, the others to standard error.
    const Refusal refusals[] = {
        {false, 9, 1, 0, "", "Unsupported data size\n"},
        {false, 6, 1, 0, "", "Unsupported data size\n"},
        {false, 9, 3, 5, "", "Unsupported data size\n"},
        {false, 8, 1, 3, "Unsupported parity\n", ""},
        {false, 7, 1, -1, "Unsupported parity\n", ""},
        {false, 8, 3, 5, "Unsupported parity\n", ""},
        {false, 8, 0, 0, "", "Unsupported stop bits\n"},
        {false, 7, 3, 2, "", "Unsupported stop bits\n"},
        {true, 8, 1, 0, "", "SetupSerial 1: Bad file descriptor\n"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(testing::Message()
                     << "set_Parity(" << (r.bad_descriptor ? "-1" : "pty") << ", " << r.data_bits
                     << ", " << r.stop_bits << ", " << r.parity << ")");
        // The pty is opened for the bad-descriptor row too, so that there are attributes to
        // compare before and after.
        PtyPair pty(false);
        const int fd = r.bad_descriptor ? -1 : pty.slave();
        const std::string before = describe(attributes_of(pty.slave()));

        ChildResult child = run_in_child([&] {
            g_tcsetattr = {};
            exit_with_refusal(set_Parity(fd, r.data_bits, r.stop_bits, r.parity));
        });

        EXPECT_EQ(child.exit_status, kRefusedUnapplied)
            << "1: did not return -1; 2: applied attributes";
        EXPECT_EQ(child.out, r.out);
        EXPECT_EQ(child.err, r.err);
        EXPECT_EQ(describe(attributes_of(pty.slave())), before);
    }
}

// The kernel refusing the attributes is hard to provoke on a pty; the
// recording tcsetattr fails the call instead.
TEST(SetParity, FailedApplyPrintsSetupSerial3) {
    PtyPair pty;
    const std::string before = describe(attributes_of(pty.slave()));
    ChildResult child = run_in_child([&] {
        g_tcsetattr = {};
        // This must follow the reset, which would otherwise clear it.
        g_tcsetattr.fail_with = EIO;
        plc_test::exit_child(set_Parity(pty.slave(), 8, 1, 0) == -1 ? 0 : 1);
    });
    EXPECT_EQ(child.exit_status, 0);
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err, "SetupSerial 3: Input/output error\n");
    EXPECT_EQ(describe(attributes_of(pty.slave())), before);
}

// ---- queues ---------------------------------------------------------------------------

struct SetupStep {
    const char *name;
    // A plain function pointer is enough because the steps capture nothing and get the descriptor
    // as an argument.
    void (*run)(int fd);
};

// Bytes that came in before the port was set up are not taken for replies.
TEST(PortSetup, DiscardsPendingInput) {
    const SetupStep steps[] = {
        {"set_speed", [](int fd) { set_speed(fd, 9600); }},
        {"set_Parity", [](int fd) { EXPECT_EQ(set_Parity(fd, 8, 1, 0), 0); }},
    };
    for (const SetupStep &step : steps) {
        SCOPED_TRACE(step.name);
        PtyPair pty;
        // These look like the start of a register reply. On a cooked terminal 0x03 and 0x04 would
        // act as control characters, so the pty is not opened with false here.
        const uint8_t stale[] = {0x01, 0x03, 0x04, 0x00};
        ASSERT_EQ(write(pty.master(), stale, sizeof stale), 4);
        // The bytes must have arrived before the step runs, or the flush could miss them and they
        // would turn up afterwards.
        ASSERT_TRUE(plc_test::wait_until_queued(pty.slave(), 4, 2000));
        step.run(pty.slave());
        // A timeout of 0 looks only at what is queued now, and a single leftover byte is enough to
        // fail.
        EXPECT_FALSE(plc_test::wait_until_queued(pty.slave(), 1, 0));
    }
}

// ---- OpenDev ----------------------------------------------------------------------------

TEST(OpenDev, MissingDevicePrintsThePerrorLine) {
    ChildResult child = run_in_child(
        [] { plc_test::exit_child(OpenDev("/nonexistent/plc-test-tty") == -1 ? 0 : 1); });
    EXPECT_EQ(child.exit_status, 0) << "OpenDev must answer -1";
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err, "Can't Open Serial Port: No such file or directory\n");
}

TEST(OpenDev, OpensReadWriteAndNonBlocking) {
    PtyPair pty;
    // This is a second descriptor on the same terminal, separate from the one PtyPair holds, so
    // the test closes it itself.
    int fd = OpenDev(pty.slave_path().c_str());
    ASSERT_GE(fd, 0);
    int flags = fcntl(fd, F_GETFL);
    EXPECT_NE(flags & O_NONBLOCK, 0);
    // The access mode is a small field and not a set of flags, so it is masked out and compared as
    // a whole.
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    close(fd);
}

}  // namespace
