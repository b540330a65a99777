// line-tap as a panel runs it: the real program between the driver (the
// library's own port set-up and slave loop, in a process of its own) on the
// tap's link and a Modbus slave on a pty pair that stands for the device.
// Where a fault must come at a known frame, the test plays both ends.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loop_process.h"
#include "modbus_peer.h"
#include "plc_driver.h"
#include "process.h"
#include "target_program.h"
#include "test_support.h"
#include "tshark_table.h"

namespace {

using plc_test::now_ms;
using plc_test::Process;
using plc_test::TempDir;

// The bound on any one wait: far beyond what the event takes on a loaded
// machine, there only to end a test whose event never comes.
constexpr int kWaitMs = 20000;
const uint8_t kRequest[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};

// Every wait of this suite is the harness's, bounded by kWaitMs.
bool wait_until(const std::function<bool()> &done) { return plc_test::wait_until(done, kWaitMs); }

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    if (at < text.size())
        lines.push_back(text.substr(at));
    return lines;
}

// line-tap with args, as the target's programs start here.
std::vector<std::string> tap_command(const std::vector<std::string> &args) {
    std::vector<std::string> command{LINE_TAP_PATH};
    command.insert(command.end(), args.begin(), args.end());
    return plc_test::target_command(command);
}

bool file_exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string &path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    close(fd);
    return text;
}

std::string link_target(const std::string &path) {
    char target[512];
    ssize_t size = readlink(path.c_str(), target, sizeof target);
    return size > 0 ? std::string(target, static_cast<size_t>(size)) : std::string();
}

size_t entries_in(const std::string &dir) {
    size_t n = 0;
    if (DIR *listing = opendir(dir.c_str())) {
        // readdir64: on a 32-bit target readdir fails on ext4's 64-bit offsets.
        while (struct dirent64 *entry = readdir64(listing))
            n += entry->d_name[0] != '.';
        closedir(listing);
    }
    return n;
}

bool read_exactly(int fd, uint8_t *bytes, size_t size) {
    const long deadline = now_ms() + kWaitMs;
    size_t got = 0;
    while (got < size) {
        struct pollfd pfd = {fd, POLLIN, 0};
        const long left = deadline - now_ms();
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0)
            return false;
        ssize_t n = read(fd, bytes + got, size - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> reply(uint16_t first, uint16_t second, bool bad_crc = false) {
    std::vector<uint8_t> bytes = {0x01,
                                  0x03,
                                  0x04,
                                  static_cast<uint8_t>(first >> 8),
                                  static_cast<uint8_t>(first),
                                  static_cast<uint8_t>(second >> 8),
                                  static_cast<uint8_t>(second)};
    const uint16_t crc = crc16(bytes.data(), static_cast<uint8_t>(bytes.size()));
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
    bytes.push_back(static_cast<uint8_t>(crc) ^ (bad_crc ? 0xFF : 0));
    return bytes;
}

// The device's settings that the tap must put back: another rate and
// framing than any the tests ask the tap for.
struct termios distinct_settings(int fd) {
    struct termios tio;
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B4800);
    cfsetospeed(&tio, B4800);
    tio.c_cflag &= ~CSTOPB;
    tcsetattr(fd, TCSANOW, &tio);
    tcgetattr(fd, &tio);
    return tio;
}

bool same_settings(const struct termios &a, const struct termios &b) {
    return a.c_cflag == b.c_cflag && a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag &&
           a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b);
}

// The device's pty pair, kept from the children: a tap that held its master
// end would never see the device hang up.
std::unique_ptr<plc_test::PtyPair> device_pty() {
    auto pty = std::make_unique<plc_test::PtyPair>();
    fcntl(pty->master(), F_SETFD, FD_CLOEXEC);
    fcntl(pty->slave(), F_SETFD, FD_CLOEXEC);
    return pty;
}

class LineTapTool : public ::testing::Test {
  protected:
    LineTapTool() {
        const char *old = getenv("XDG_RUNTIME_DIR");
        had_runtime_ = old != nullptr;
        old_runtime_ = had_runtime_ ? old : "";
        mkdir(runtime_dir().c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
        // The device: a named path, as a udev link names a port, so that it
        // can be moved aside.
        device_path_ = dir_.file("ttyDEV");
        symlink(device_->slave_path().c_str(), device_path_.c_str());
        original_ = distinct_settings(device_->slave());
    }
    ~LineTapTool() override {
        peer_.reset();
        if (had_runtime_)
            setenv("XDG_RUNTIME_DIR", old_runtime_.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        unlink(device_path_.c_str());
        unlink(link_path().c_str());
        rmdir(records_dir().c_str());
        rmdir(runtime_dir().c_str());
    }

    std::string runtime_dir() const { return dir_.file("run"); }
    std::string records_dir() const { return runtime_dir() + "/line-tap"; }
    std::string link_path() const { return dir_.file("com1"); }
    std::string file(const std::string &name) const { return dir_.file(name); }

    std::unique_ptr<Process> start_tap(std::vector<std::string> args, bool with_link = true) {
        std::vector<std::string> all = {"--device", device_path_};
        if (with_link) {
            all.push_back("--link");
            all.push_back(link_path());
        }
        all.insert(all.end(), args.begin(), args.end());
        auto tap = std::make_unique<Process>(tap_command(all));
        EXPECT_TRUE(wait_until([&] { return tap->err().find("relaying") != std::string::npos; }))
            << tap->err();
        return tap;
    }
    // Ends the tap with sig and checks that it left nothing behind.
    void end_tap(Process *tap, int sig, int status) {
        if (sig != 0)
            tap->signal(sig);
        ASSERT_TRUE(tap->wait(kWaitMs));
        EXPECT_EQ(tap->exit_status(), status) << tap->err();
        const std::string out = tap->out();
        EXPECT_TRUE(out.find("--- COM1: ") != std::string::npos ||
                    out.find("{\"counts\":") != std::string::npos)
            << out;
        expect_put_back();
    }
    void expect_put_back() {
        EXPECT_FALSE(file_exists(link_path()));
        EXPECT_EQ(link_target(device_path_), device_->slave_path());
        EXPECT_FALSE(file_exists(device_path_ + ".line-tap"));
        struct termios now;
        ASSERT_EQ(tcgetattr(device_->slave(), &now), 0);
        EXPECT_TRUE(same_settings(now, original_));
        EXPECT_EQ(entries_in(records_dir()), 0u);
    }

    void start_peer(bool counting = true) {
        modbus_sim::Options sim;
        sim.pattern = counting ? modbus_sim::Pattern::counting : modbus_sim::Pattern::fixed;
        sim.registers = {100, 2000};
        peer_ = std::make_unique<plc_test::ModbusPeer>(device_->master(), sim);
    }

    // The test as the driver on the link and the slave on the device: one
    // exchange, waited for until the tap has traced both frames, so that
    // the next one comes after a silence.
    void exchange(int link_fd, const std::vector<uint8_t> &answer, Process *tap) {
        auto replies = [tap] {
            const std::string out = tap->out();
            return count_of(out, " rx ") + count_of(out, "\"dir\":\"rx\"");
        };
        const size_t traced = replies();
        ASSERT_EQ(write(link_fd, kRequest, sizeof kRequest), static_cast<ssize_t>(sizeof kRequest));
        uint8_t request[sizeof kRequest];
        ASSERT_TRUE(read_exactly(device_->master(), request, sizeof request));
        ASSERT_EQ(write(device_->master(), answer.data(), answer.size()),
                  static_cast<ssize_t>(answer.size()));
        std::vector<uint8_t> got(answer.size());
        ASSERT_TRUE(read_exactly(link_fd, got.data(), got.size()));
        ASSERT_TRUE(wait_until([&] { return replies() > traced; }));
    }
    int open_link() {
        int fd = open(link_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << link_path();
        if (fd >= 0) {
            struct termios tio;
            tcgetattr(fd, &tio);
            cfmakeraw(&tio);
            cfsetispeed(&tio, B115200);
            cfsetospeed(&tio, B115200);
            tcsetattr(fd, TCSANOW, &tio);
        }
        return fd;
    }

    TempDir dir_;
    std::unique_ptr<plc_test::PtyPair> device_ = device_pty();
    std::string device_path_;
    struct termios original_;
    std::unique_ptr<plc_test::ModbusPeer> peer_;
    bool had_runtime_ = false;
    std::string old_runtime_;
};

// The driver's port set-up and slave loop at rate on path, in a process of
// its own, LB0 on from the start.
class Driver {
  public:
    Driver(const std::string &path, int32_t rate) : path_(path) {
        bits_.as<uint32_t>()[0] = 1u;
        child_ = std::make_unique<plc_test::LoopChild>(
            [this, rate] {
                serial_config config = {};
                config.device = path_.c_str();
                config.baud = rate;
                config.parity = 0;
                config.data_bits = 8;
                config.stop_bits = 1;
                serial_port port = {};
                ruk_plc_init(&config, &port);
                ruk_plc_slave_main(0, bits_.as<uint32_t>(), words_.as<uint16_t>(), semaphore_.id(),
                                   &port.fd);
            },
            null_.fd);
    }
    uint16_t lw(int n) { return static_cast<volatile uint16_t *>(words_.as<uint16_t>())[n]; }
    bool alive() { return child_->alive(); }

  private:
    struct Null {
        int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ~Null() { close(fd); }
    } null_;
    std::string path_;
    plc_test::SharedSegment bits_{PLC_LB_WORDS * sizeof(uint32_t)};
    plc_test::SharedSegment words_{PLC_LW_WORDS * sizeof(uint16_t)};
    plc_test::SemaphoreSet semaphore_;
    std::unique_ptr<plc_test::LoopChild> child_;
};

speed_t device_speed(int fd) {
    struct termios tio;
    tcgetattr(fd, &tio);
    return cfgetospeed(&tio);
}

TEST_F(LineTapTool, TheDriverAndTheSimulatorAreRelayedAndTracedAndTheDeviceFollowsTheDriversRate) {
    start_peer();
    // Even parity and 2 stop bits for the device: a pty keeps the stop bits
    // and drops parity, which the tap says.
    auto tap = start_tap({"--trace", "--baud", "9600", "--parity", "even", "--stop-bits", "2"});
    EXPECT_NE(tap->err().find("parity and data bits are not enforced"), std::string::npos)
        << tap->err();
    EXPECT_EQ(device_speed(device_->slave()), B9600);
    uint16_t reached = 0;
    {
        Driver driver(link_path(), 19200);
        ASSERT_TRUE(wait_until([&] {
            return tap->err().find("the driver set COM1 to 19200 bit/s") != std::string::npos;
        })) << tap->err();
        EXPECT_NE(tap->err().find("(--baud says 9600)"), std::string::npos) << tap->err();
        struct termios device;
        ASSERT_EQ(tcgetattr(device_->slave(), &device), 0);
        EXPECT_EQ(cfgetospeed(&device), B19200);
        EXPECT_NE(device.c_cflag & CSTOPB, 0u);
        // The registers count on in LW0, through the tap.
        ASSERT_TRUE(wait_until([&] { return driver.lw(0) >= 103; })) << tap->out();
        ASSERT_TRUE(driver.alive());
        reached = driver.lw(0);
    }
    // The driver set up anew at another rate: the device follows again.
    Driver again(link_path(), 38400);
    ASSERT_TRUE(wait_until([&] {
        return tap->err().find("the driver set COM1 to 38400 bit/s") != std::string::npos;
    })) << tap->err();
    EXPECT_EQ(device_speed(device_->slave()), B38400);
    ASSERT_TRUE(wait_until([&] { return again.lw(0) >= reached + 3; }));

    end_tap(tap.get(), SIGINT, 0);
    const std::string out = tap->out();
    // Both directions, decoded; a loaded machine may have the relay read
    // several frames at once now and then, which the trace shows as one.
    EXPECT_GE(count_of(out, " tx 01 03 00 00 00 02 C4 0B"), 6u) << out;
    EXPECT_GE(count_of(out, "  read holding registers 0..1 of slave 1"), 3u) << out;
    EXPECT_GE(count_of(out, " rx 01 03 04 "), 3u) << out;
    EXPECT_GE(count_of(out, "  reply "), 3u) << out;
    EXPECT_NE(out.find(" valid replies"), std::string::npos);
}

TEST_F(LineTapTool, TsharkReadsThePcapAsModbusRtuRequestsAndRepliesWithABadCrcFlagged) {
    if (std::string(PLC_TSHARK).empty())
        GTEST_SKIP() << "tshark is not installed";
    const std::string pcap = file("line.pcapng");
    auto tap = start_tap({"--trace", "--baud", "115200", "--pcap", pcap});
    int link = open_link();
    ASSERT_GE(link, 0);
    exchange(link, reply(41, 1041), tap.get());
    exchange(link, reply(42, 1042, true), tap.get());
    exchange(link, reply(43, 1043), tap.get());
    close(link);
    end_tap(tap.get(), SIGTERM, 0);

    const auto rows = capture_test::tshark_fields(
        PLC_TSHARK, pcap,
        {"frame.p2p_dir", "modbus.func_code", "modbus.regval_uint16", "mbrtu.crc16.status"});
    const std::vector<std::vector<std::string>> expected = {
        {"0", "3", "", "1"},        {"1", "3", "41,1041", "1"}, {"0", "3", "", "1"},
        {"1", "3", "42,1042", "0"}, {"0", "3", "", "1"},        {"1", "3", "43,1043", "1"},
    };
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE("packet " + std::to_string(k + 1));
        // A bad CRC leaves the registers undecoded or decoded: only its status counts.
        if (expected[k][3] == "0") {
            EXPECT_EQ(rows[k][0], expected[k][0]);
            EXPECT_EQ(rows[k][3], "0");
        } else {
            EXPECT_EQ(rows[k], expected[k]);
        }
    }
}

TEST_F(LineTapTool, CaptureFilesRotateBySizeAndAtOnceOnSigusr1) {
    const std::string trace = file("line.jsonl");
    auto tap = start_tap({"--trace", "--baud", "115200", "--trace-file", trace, "--max-bytes",
                          "4096", "--keep", "2"});
    int link = open_link();
    ASSERT_GE(link, 0);
    // A frame's JSON line is some 300 bytes: 4096 bytes are passed within
    // a dozen exchanges.
    for (int k = 0; k < 40 && !file_exists(trace + ".1"); ++k)
        exchange(link, reply(static_cast<uint16_t>(k), 7), tap.get());
    ASSERT_TRUE(file_exists(trace + ".1"));
    EXPECT_LE(read_file(trace + ".1").size(), 4096u);
    EXPECT_FALSE(file_exists(trace + ".2"));

    // SIGUSR1: the file rotates at once, whatever its size.
    const std::string before = read_file(trace + ".1");
    tap->signal(SIGUSR1);
    exchange(link, reply(1, 2), tap.get());
    ASSERT_TRUE(wait_until([&] { return file_exists(trace + ".2"); }));
    EXPECT_EQ(read_file(trace + ".2"), before);
    close(link);
    end_tap(tap.get(), SIGTERM, 0);
    EXPECT_LE(read_file(trace).size(), 4096u);
}

// The frames of a JSON-lines text, as their "hex" and "kind" fields.
struct JsonFrame {
    std::string hex;
    bool fault;
};
std::vector<JsonFrame> json_frames(const std::string &text) {
    std::vector<JsonFrame> frames;
    for (const std::string &line : lines_of(text)) {
        if (line.find("\"type\":\"frame\"") == std::string::npos)
            continue;
        const size_t hex = line.find("\"hex\":\"") + 7;
        const bool sound = line.find("\"kind\":\"request\"") != std::string::npos ||
                           line.find("\"kind\":\"valid\"") != std::string::npos;
        const bool late = line.find("\"late\":true") != std::string::npos ||
                          line.find("\"stale\":true") != std::string::npos;
        frames.push_back({line.substr(hex, line.find('"', hex) - hex), !sound || late});
    }
    return frames;
}

TEST_F(LineTapTool, TheFlightRecorderWritesNothingOnACleanLineAndNPlusMFramesAroundAFault) {
    constexpr size_t kBefore = 6, kAfter = 4;
    struct Case {
        const char *name;
        int fault_at;  // the exchange whose reply has a bad CRC; -1: none
    } cases[] = {{"a clean line", -1}, {"a bad CRC in exchange 12", 12}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string trace = file("recorded.jsonl");
        unlink(trace.c_str());
        auto tap = start_tap(
            {"--trace", "--json", "--baud", "115200", "--trace-file", trace, "--on-fault", "6,4"});
        int link = open_link();
        ASSERT_GE(link, 0);
        for (int k = 0; k < 20; ++k)
            exchange(link, reply(static_cast<uint16_t>(k), 0, k == c.fault_at), tap.get());
        close(link);
        end_tap(tap.get(), SIGTERM, 0);
        // What the recorder must keep of every frame on the line, which the
        // console shows: a reply that a loaded machine made late is a fault
        // of its own.
        const std::vector<JsonFrame> line = json_frames(tap->out());
        ASSERT_EQ(line.size(), 40u);
        std::vector<std::string> kept;
        size_t after_left = 0, next = 0;
        for (size_t k = 0; k < line.size(); ++k) {
            if (after_left > 0) {
                kept.push_back(line[k].hex);
                after_left = line[k].fault ? kAfter : after_left - 1;
                next = k + 1;
            } else if (line[k].fault) {
                for (size_t j = std::max(next, k + 1 >= kBefore ? k + 1 - kBefore : 0); j <= k; ++j)
                    kept.push_back(line[j].hex);
                after_left = kAfter;
                next = k + 1;
            }
        }
        std::vector<std::string> written;
        for (const JsonFrame &frame : json_frames(read_file(trace)))
            written.push_back(frame.hex);
        EXPECT_EQ(written, kept);
        if (c.fault_at < 0)
            continue;
        // The bad CRC, in its window: the 5 frames before it, the 4 after.
        const std::string bad = line[2 * c.fault_at + 1].hex;
        const auto at = std::find(written.begin(), written.end(), bad);
        ASSERT_NE(at, written.end());
        EXPECT_GE(written.size(), kBefore + kAfter);
        EXPECT_GE(at - written.begin(), static_cast<long>(kBefore - 1));
        EXPECT_GE(written.end() - at, static_cast<long>(kAfter + 1));
    }
}

TEST_F(LineTapTool, EveryWayOutPutsBackTheDeviceItsSettingsAndAMovedNode) {
    struct Case {
        const char *name;
        bool move_aside;
        int sig;  // 0: the way out comes by itself
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"SIGINT", false, SIGINT, {}, 0},
        {"SIGTERM, moved aside", true, SIGTERM, {}, 0},
        {"SIGHUP, moved aside", true, SIGHUP, {}, 0},
        {"--duration, moved aside", true, 0, {"--duration", "1"}, 0},
        {"the device hangs up, moved aside", true, 0, {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--baud", "19200", "--stop-bits", "2"});
        if (c.move_aside)
            args.push_back("--move-aside");
        auto tap = start_tap(args, !c.move_aside);
        if (c.move_aside) {
            // The driver finds the tap at the device's own path.
            EXPECT_EQ(link_target(device_path_ + ".line-tap"), device_->slave_path());
            EXPECT_EQ(link_target(device_path_).compare(0, 9, "/dev/pts/"), 0);
            EXPECT_NE(link_target(device_path_), device_->slave_path());
        }
        EXPECT_EQ(device_speed(device_->slave()), B19200);
        if (c.status == 1) {
            // The far side of the device goes: the tap's read fails.
            device_ = device_pty();
            ASSERT_TRUE(tap->wait(kWaitMs));
            EXPECT_EQ(tap->exit_status(), 1);
            EXPECT_NE(tap->out().find("--- COM1: "), std::string::npos);
            EXPECT_FALSE(file_exists(device_path_ + ".line-tap"));
            EXPECT_FALSE(file_exists(link_path()));
            EXPECT_EQ(entries_in(records_dir()), 0u);
            // The node that went with its pty is back all the same.
            EXPECT_TRUE(file_exists(device_path_));
            unlink(device_path_.c_str());
            symlink(device_->slave_path().c_str(), device_path_.c_str());
            original_ = distinct_settings(device_->slave());
            continue;
        }
        end_tap(tap.get(), c.sig, c.status);
    }
}

TEST_F(LineTapTool, AfterAKillTheNextStartPutsBackWhatTheTapLeft) {
    auto killed = start_tap({"--baud", "19200", "--move-aside"}, false);
    killed->signal(SIGKILL);
    ASSERT_TRUE(killed->wait(kWaitMs));
    // Left as it was: the node aside, the link at its path, the settings.
    EXPECT_TRUE(file_exists(device_path_ + ".line-tap"));
    EXPECT_EQ(device_speed(device_->slave()), B19200);

    auto next = start_tap({"--baud", "9600", "--move-aside"}, false);
    const std::string err = next->err();
    EXPECT_NE(err.find("left things behind: removed the link " + device_path_), std::string::npos)
        << err;
    EXPECT_NE(err.find("moved " + device_path_ + ".line-tap back"), std::string::npos) << err;
    EXPECT_NE(err.find("put back the settings"), std::string::npos) << err;
    end_tap(next.get(), SIGTERM, 0);

    // A link left by a killed tap at --link is that tap's, and is cleared.
    auto linked = start_tap({});
    linked->signal(SIGKILL);
    ASSERT_TRUE(linked->wait(kWaitMs));
    EXPECT_TRUE(file_exists(link_path()));
    auto after = start_tap({});
    EXPECT_NE(after->err().find("removed the link " + link_path()), std::string::npos)
        << after->err();
    end_tap(after.get(), SIGTERM, 0);
}

TEST_F(LineTapTool, BadInputGetsOneLineAndANonZeroStatus) {
    auto running = start_tap({});
    const std::string other_link = file("other");
    const std::string not_ours = file("plain");
    int fd = open(not_ours.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    close(fd);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {"a missing device",
         {"--device", file("missing"), "--link", other_link},
         1,
         "No such file or directory"},
        {"a link path that is not the tap's",
         {"--device", file("missing"), "--link", not_ours},
         1,
         "exists and is not a link that line-tap made"},
        {"an unwritable capture file",
         {"--device", device_path_, "--link", other_link, "--pcap", file("no/such/dir.pcapng")},
         1,
         "--pcap"},
        {"--max-bytes 0",
         {"--device", device_path_, "--link", other_link, "--pcap", file("x"), "--max-bytes", "0"},
         2,
         "--max-bytes"},
        {"a second tap on the device",
         {"--device", device_path_, "--link", other_link},
         1,
         "is tapped by"},
        {"the link of the running tap",
         {"--device", file("missing"), "--link", link_path()},
         1,
         "is the link of"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const plc_test::CommandResult result = plc_test::run_command(tap_command(c.args), kWaitMs);
        EXPECT_EQ(result.status, c.status) << result.err;
        const std::vector<std::string> lines = lines_of(result.err);
        ASSERT_EQ(lines.size(), 1u) << result.err;
        EXPECT_EQ(lines[0].compare(0, 10, "line-tap: "), 0) << lines[0];
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(file_exists(other_link));
    }
    EXPECT_TRUE(file_exists(not_ours));
    end_tap(running.get(), SIGTERM, 0);
}

}  // namespace
