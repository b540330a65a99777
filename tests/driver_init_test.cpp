// Driver registration, port initialisation and the host hooks. ruk_plc_init
// opens a descriptor for good and may end the process, so it runs in a child;
// the port record lives in shared memory so the test sees what it stored.
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "plc_driver.h"
#include "test_support.h"

namespace {

using plc_test::ChildResult;
using plc_test::PtyPair;
using plc_test::run_in_child;

// Fills the whole port record before the driver runs, so that a byte still holding it shows the
// driver did not store there.
constexpr uint8_t kUntouched = 0xA5;
// A 32-bit field whose four bytes all still hold the fill pattern; used to show that t15_us was
// never stored.
constexpr uint32_t kUntouchedWord = 0xA5A5A5A5u;
// The directory does not exist either, so open fails with ENOENT and the driver prints "No such
// file or directory".
const char kMissingDevice[] = "/nonexistent/plc-test-tty";

// A serial_port record shared with child processes, filled with a pattern
// that shows which bytes were written.
class SharedPort {
  public:
    SharedPort() {
        // MAP_SHARED is what makes the child's stores visible here. In private memory a forked
        // child writes to its own copy, and the test would read back nothing but the fill pattern.
        void *mem = mmap(nullptr, sizeof(serial_port), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        // Throwing from the constructor means the destructor does not run, so munmap is not called
        // on MAP_FAILED.
        if (mem == MAP_FAILED)
            throw std::runtime_error("mmap");
        port_ = static_cast<serial_port *>(mem);
        memset(port_, kUntouched, sizeof *port_);
    }
    ~SharedPort() { munmap(port_, sizeof *port_); }
    // The object owns its mapping; a copy would unmap the same address a second time.
    SharedPort(const SharedPort &) = delete;
    SharedPort &operator=(const SharedPort &) = delete;

    serial_port *get() { return port_; }
    // host_private belongs to the host, so ruk_plc_init must leave every byte of it alone, whether
    // the start succeeds or fails.
    bool host_bytes_untouched() const {
        for (uint8_t byte : port_->host_private) {
            if (byte != kUntouched)
                return false;
        }
        return true;
    }

  private:
    serial_port *port_;
};

// Compares the device number behind each descriptor, so two separate opens of one terminal match
// although their descriptor numbers differ. A bad descriptor such as -1 makes fstat fail and the
// answer is false.
bool same_device(int a, int b) {
    struct stat sa;
    struct stat sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

// The last three parameters share one type, and data_bits comes before parity, so swapped
// arguments still compile. The record keeps the device pointer and not the text: the caller's
// string must outlive it, which is why the tests hold the path in a local std::string.
serial_config config_for(const char *device, int32_t baud, uint8_t data_bits, uint8_t parity,
                         uint8_t stop_bits) {
    serial_config config;
    config.device = device;
    config.baud = baud;
    config.parity = parity;
    config.data_bits = data_bits;
    config.stop_bits = stop_bits;
    return config;
}

// ---- driver info --------------------------------------------------------------------

TEST(DriverInfo, FillsKindAndVersionOnly) {
    // The record is longer than the two words the driver fills, and the 7s behind them show a
    // store that goes too far.
    uint16_t record[4] = {7, 7, 7, 7};
    EXPECT_EQ(ruk_plc_driver_info(record), record);
    EXPECT_EQ(record[0], 23);
    EXPECT_EQ(record[1], 1);
    EXPECT_EQ(record[2], 7);
    EXPECT_EQ(record[3], 7);
}

// ---- successful start ------------------------------------------------------------------

struct Start {
    int32_t baud;
    uint8_t data_bits;
    uint8_t parity;
    uint8_t stop_bits;
    // The expected values are 1.5 * (1 + data_bits + parity + stop_bits) bit times in whole
    // microseconds, with the parity code itself as a term. For 19200, 8, 1, 1 that is 16.5 / 19200
    // s = 859.375, cut to 859. Rates of 0 and below expect 0, while 600 still gets its 25000
    // although the port stays at 38400.
    uint32_t t15_us;
    speed_t speed;  // what the port runs at afterwards
};

// The pty starts at 38400 bit/s; a rate outside the table leaves it there.
const Start kStarts[] = {
    {38400, 8, 0, 1, 390, B38400}, {19200, 8, 1, 1, 859, B19200}, {115200, 8, 2, 1, 156, B115200},
    {19200, 7, 2, 2, 937, B19200}, {600, 8, 0, 1, 25000, B38400}, {0, 8, 0, 1, 0, B38400},
    {-9600, 8, 0, 1, 0, B38400},
};

TEST(RukPlcInit, OpensAndConfiguresThePortAndStoresFdAndT15) {
    for (const Start &s : kStarts) {
        SCOPED_TRACE(testing::Message()
                     << s.baud << " bit/s " << int(s.data_bits) << " bits parity " << int(s.parity)
                     << " stop " << int(s.stop_bits));
        PtyPair pty(false);
        struct termios tio;
        // Sets a known rate first, so that the speed read back afterwards tells a rate the driver
        // applied from one it left alone.
        ASSERT_EQ(tcgetattr(pty.slave(), &tio), 0);
        cfsetispeed(&tio, B38400);
        cfsetospeed(&tio, B38400);
        ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &tio), 0);
        SharedPort port;
        const std::string device = pty.slave_path();
        const serial_config config =
            config_for(device.c_str(), s.baud, s.data_bits, s.parity, s.stop_bits);

        ChildResult child = run_in_child([&] {
            ruk_plc_init(&config, port.get());
            // The device is compared inside the child because a descriptor number means something
            // only in the process that opened it. The result travels back as the exit status.
            plc_test::exit_child(same_device(port.get()->fd, pty.slave()) ? 0 : 1);
        });

        EXPECT_EQ(child.exit_status, 0) << "1: fd is not the opened device";
        EXPECT_EQ(child.out, "");
        EXPECT_EQ(child.err, "");
        // Only the sign can be checked here: the number names a descriptor of the child, which has
        // ended.
        EXPECT_GE(port.get()->fd, 0);
        EXPECT_EQ(port.get()->t15_us, s.t15_us);
        EXPECT_TRUE(port.host_bytes_untouched());
        // Terminal settings belong to the device and not to a descriptor, so the test can read
        // what the child set through its own open slave end.
        ASSERT_EQ(tcgetattr(pty.slave(), &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), s.speed);
        EXPECT_EQ(cfgetispeed(&tio), s.speed);
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, s.stop_bits == 2);
        // The whole word is compared, so any further input flag fails. ICRNL, for one, would turn
        // a 0x0D inside a binary frame into 0x0A.
        EXPECT_EQ(tio.c_iflag, tcflag_t{IGNBRK | IGNPAR | IXANY});
        // With these off, bytes arrive without waiting for a line end, are not sent back, and
        // raise no signals.
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    }
}

// ---- start that fails ---------------------------------------------------------------------

struct FailedStart {
    const char *name;
    // Selects both the path to open and the fd expected afterwards: -1 for the missing device, a
    // real descriptor otherwise.
    bool missing_device;
    int32_t baud;
    uint8_t data_bits;
    uint8_t parity;
    uint8_t stop_bits;
    // Standard output and standard error are captured apart, so the order of messages is checked
    // within each stream but not between the two.
    const char *out;
    const char *err;
};

// The process ends with a failure status after the messages, in their order;
// fd is stored before that, t15_us is not.
TEST(RukPlcInit, StartThatFailsEndsTheProcessAfterItsMessages) {
    // The first two cases differ only in the rate. 600 is outside the driver's table and is not
    // applied, so its expected errors lack the tcsetattr line that 9600 produces on the bad
    // descriptor.
    const FailedStart cases[] = {
        {"missing device", true, 9600, 8, 0, 1, "Set Parity Error\n",
         "Can't Open Serial Port: No such file or directory\n"
         "tcsetattr fd1: Bad file descriptor\n"
         "SetupSerial 1: Bad file descriptor\n"},
        {"missing device, rate outside the table", true, 600, 8, 0, 1, "Set Parity Error\n",
         "Can't Open Serial Port: No such file or directory\n"
         "SetupSerial 1: Bad file descriptor\n"},
        {"9 data bits", false, 9600, 9, 0, 1, "Set Parity Error\n", "Unsupported data size\n"},
        {"parity code 3", false, 9600, 8, 3, 1, "Unsupported parity\nSet Parity Error\n", ""},
        {"3 stop bits", false, 9600, 8, 0, 3, "Set Parity Error\n", "Unsupported stop bits\n"},
    };
    for (const FailedStart &c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair pty(false);
        SharedPort port;
        const std::string device = c.missing_device ? kMissingDevice : pty.slave_path();
        const serial_config config =
            config_for(device.c_str(), c.baud, c.data_bits, c.parity, c.stop_bits);

        ChildResult child = run_in_child([&] {
            ruk_plc_init(&config, port.get());
            // 99 differs from the status 1 expected below, so a ruk_plc_init that returned instead
            // of ending the process would show up as such.
            plc_test::exit_child(99);  // must not be reached
        });

        EXPECT_EQ(child.exit_status, 1);
        EXPECT_EQ(child.out, c.out);
        EXPECT_EQ(child.err, c.err);
        // The shared record outlives the child, so this also proves that fd was stored before the
        // process ended, even when open had failed.
        if (c.missing_device)
            EXPECT_EQ(port.get()->fd, -1);
        else
            EXPECT_GE(port.get()->fd, 0);
        EXPECT_EQ(port.get()->t15_us, kUntouchedWord);
        EXPECT_TRUE(port.host_bytes_untouched());
    }
}

// ---- hooks ------------------------------------------------------------------------------

// The hooks answer 0 before and after initialisation, and leave the exported
// delay alone.
TEST(HostHooks, AnswerZeroBeforeAndAfterInit) {
    using Hook = int32_t (*)(void);
    static const Hook kHooks[] = {ruk_plc_read, ruk_plc_write, write_sbit,
                                  write_nbits,  write_sword,   write_nwords};
    PtyPair pty;
    const std::string device = pty.slave_path();
    const serial_config config = config_for(device.c_str(), 9600, 8, 0, 1);

    ChildResult child = run_in_child([&] {
        int failures = 0;
        // Each hook that answers non-zero adds one to the count, which becomes the child's exit
        // status.
        for (Hook hook : kHooks)
            failures += hook() != 0;
        serial_port port;
        ruk_plc_init(&config, &port);
        for (Hook hook : kHooks)
            failures += hook() != 0;
        // A host calls the hooks with arguments of its own.
        using HostWriteWords = int32_t (*)(int32_t, const uint16_t *, int32_t);
        const uint16_t words[4] = {1, 2, 3, 4};
        // The step through void (*)(void) is the form GCC's -Wcast-function-type accepts for a
        // cast between unlike function types.
        auto host_call =
            reinterpret_cast<HostWriteWords>(reinterpret_cast<void (*)(void)>(&write_nwords));
        failures += host_call(100, words, 4) != 0;
        // Read in the child, because a change the driver made to this global would stay in the
        // child's copy of memory.
        failures += delay != 0;
        // At most 6 + 6 + 1 + 1 = 14 failures can add up, which fits the eight bits of an exit
        // status, so a failing run cannot wrap round to 0.
        plc_test::exit_child(failures);
    });
    EXPECT_EQ(child.exit_status, 0) << "hooks answering non-zero (or delay changed)";
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err, "");
}

}  // namespace
