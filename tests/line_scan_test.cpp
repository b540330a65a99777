// line-scan against a hidden device. A pty carries the rate and the stop
// bits but never parity or data bits, so here the device's setting is hidden
// behind a wire in this process that garbles the bytes between the scanner's
// setting of the moment and the hidden one with the simulator's UART model,
// the simulator answering on the far side. line_scan_tool_test.cpp hides it
// behind modbus-sim on a pty of its own, in every build.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_harness.h"
#include "line_monitor.h"
#include "line_options.h"
#include "modbus_frame.h"
#include "modbus_peer.h"
#include "process.h"
#include "scan_core.h"
#include "scan_options.h"
#include "scan_plan.h"
#include "scan_report.h"
#include "sim_options.h"
#include "test_support.h"
#include "uart_garble.h"

namespace {

using plc::LineSettings;
using plc_test::CommandResult;
using plc_test::Process;
using plc_test::PtyPair;

const std::string kLineScan = LINE_SCAN_PATH;

LineSettings setting(int32_t baud, const char *framing) {
    scan::Framing f;
    EXPECT_TRUE(scan::parse_framing(framing, &f)) << framing;
    LineSettings line;
    line.baud = baud;
    line.data_bits = f.data_bits;
    line.parity = f.parity;
    line.stop_bits = f.stop_bits;
    return line;
}

// The one way these tests wait for a child: until a line of its output holds text.
bool wait_for_output(const Process &process, const std::string &text, int timeout_ms) {
    return bool(plc_test::wait_for_line(process, plc_test::literal(text),
                                        plc_test::deadline_in(timeout_ms)));
}

// A pty's settings as the tests compare them before and after a scan.
std::string termios_text(int fd) {
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return "unreadable";
    std::ostringstream text;
    text << std::hex << tio.c_iflag << " " << tio.c_oflag << " " << tio.c_cflag << " "
         << tio.c_lflag << " " << cfgetispeed(&tio) << " " << cfgetospeed(&tio);
    for (cc_t c : tio.c_cc)
        text << " " << static_cast<int>(c);
    return text.str();
}

// Settings nobody would leave a line in: cooked, 1200 bit/s, 2 stop bits.
void set_distinct_settings(int fd) {
    struct termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    tio.c_lflag |= ICANON | ECHO;
    tio.c_cflag |= CSTOPB;
    cfsetispeed(&tio, B1200);
    cfsetospeed(&tio, B1200);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
}

// The wire between the scanner's pty and the slave's: each side receives
// what a UART at its own setting makes of the other's bytes. Bytes pass at
// once and the simulator answers at once, so that a loaded machine cannot
// make it later than a device; a request garbled into no valid frame is
// dropped here, as a device drops it at the silence after it (the simulator
// unpaced cannot tell a frame's end by its silence).
class GarblingWire {
  public:
    using LineOf = std::function<LineSettings()>;

    GarblingWire(int scanner_fd, int slave_fd, LineOf scanner_line, LineSettings hidden)
        : scanner_fd_(scanner_fd),
          slave_fd_(slave_fd),
          scanner_line_(std::move(scanner_line)),
          hidden_(hidden) {
        if (pipe(wake_) != 0)
            plc_test::fail_errno("pipe");
        thread_ = std::thread([this] { run(); });
    }
    ~GarblingWire() {
        const char byte = 1;
        if (write(wake_[1], &byte, 1) != 1)
            ADD_FAILURE() << "cannot stop the wire";
        thread_.join();
        close(wake_[0]);
        close(wake_[1]);
    }

  private:
    // from -> to, garbled between the two lines; requests only when whole.
    static bool pass(int from, int to, const LineSettings &sent, const LineSettings &received,
                     bool requests) {
        uint8_t buffer[512];
        ssize_t got = read(from, buffer, sizeof buffer);
        if (got <= 0)
            return got < 0 && errno == EAGAIN;
        std::vector<uint8_t> seen =
            modbus_sim::garble(buffer, static_cast<size_t>(got), sent, received);
        plc::ReadRequest request;
        if (seen.empty() || (requests && !plc::parse_read_request(
                                             seen.data(), static_cast<int>(seen.size()), &request)))
            return true;
        return write(to, seen.data(), seen.size()) == static_cast<ssize_t>(seen.size());
    }
    void run() {
        for (;;) {
            struct pollfd fds[3] = {
                {scanner_fd_, POLLIN, 0}, {slave_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(fds, 3, -1) < 0 && errno != EINTR)
                return;
            if (fds[2].revents != 0)
                return;
            if ((fds[0].revents & POLLIN) &&
                !pass(scanner_fd_, slave_fd_, scanner_line_(), hidden_, true))
                return;
            if ((fds[1].revents & POLLIN) &&
                !pass(slave_fd_, scanner_fd_, hidden_, scanner_line_(), false))
                return;
        }
    }

    int scanner_fd_, slave_fd_;
    LineOf scanner_line_;
    LineSettings hidden_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// A Modbus slave at a hidden setting, behind the wire: the scanner opens
// scanner_path(); the simulator answers on a pty of its own. Without
// scanner_line the wire knows the scanner's setting as a pty carries it: the
// rate and the stop bits read back from it, parity and data bits taken to be
// the hidden ones (for a scanner in another process).
class HiddenDevice {
  public:
    HiddenDevice(const LineSettings &hidden, GarblingWire::LineOf scanner_line = {},
                 modbus_sim::Options options = {})
        : hidden_(hidden),
          peer_(slave_side_.master(), with_line(options, hidden)),
          wire_(
              scanner_side_.master(), slave_side_.slave(),
              scanner_line ? std::move(scanner_line) : [this] { return read_back(); }, hidden) {}

    const std::string &scanner_path() const { return scanner_side_.slave_path(); }
    int scanner_fd() const { return scanner_side_.slave(); }
    // What the simulator saw, for a failure's message.
    std::string counts() {
        plc_test::PeerCounts c = peer_.stop();
        return "the simulator saw " + std::to_string(c.requests_seen) + " requests and sent " +
               std::to_string(c.replies_sent) + " replies";
    }

  private:
    static modbus_sim::Options with_line(modbus_sim::Options options, const LineSettings &line) {
        options.line = line;
        return options;
    }
    LineSettings read_back() const {
        LineSettings line = hidden_;
        LineSettings seen;
        if (plc::read_line_settings(scanner_side_.master(), &seen)) {
            line.baud = seen.baud;
            line.stop_bits = seen.stop_bits;
        }
        return line;
    }

    const LineSettings hidden_;
    PtyPair scanner_side_;
    PtyPair slave_side_;
    plc_test::ModbusPeer peer_;
    GarblingWire wire_;
};

// Drives the scan in this process and hands the wire the scanner's whole
// setting of the moment, which no pty could carry.
class InProcessScan : public scan::ScanListener {
  public:
    LineSettings current() {
        std::lock_guard<std::mutex> lock(mutex_);
        return current_;
    }
    void planned(const scan::ScanPlan &, bool) override {}
    void trying(int, int, const scan::Try &attempt, int64_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = attempt.line;
    }
    void tried(const scan::TryResult &result) override { results.push_back(result); }
    void finished(const scan::ScanSummary &) override {}

    scan::ScanSummary run(const std::string &path, const std::vector<int32_t> &rates,
                          const std::vector<scan::Framing> &framings) {
        scan::ScanDevice device;
        std::string error;
        EXPECT_TRUE(device.open(path, &error)) << error;
        scan::ScanRequest request;
        request.plan = scan::make_plan(rates, framings, {1});
        return scan::run_scan(device, request, -1, *this);
    }

    std::vector<scan::TryResult> results;

  private:
    std::mutex mutex_;
    LineSettings current_;
};

std::string tries_text(const std::vector<scan::TryResult> &results) {
    std::string text;
    for (const scan::TryResult &r : results)
        text += "\n  " + scan::setting_text(r.attempt.line) + " " + scan::outcome_name(r.outcome) +
                " " + line::hex_of(r.bytes) + " " + r.text;
    return text;
}

// ---- the order ------------------------------------------------------------------

TEST(ScanPlan, EverySettingOnceTheCommonOnesFirst) {
    const std::vector<LineSettings> &order = scan::setting_order();
    ASSERT_EQ(order.size(), static_cast<size_t>(scan::kSettingCount));
    for (size_t a = 0; a < order.size(); ++a) {
        for (size_t b = a + 1; b < order.size(); ++b)
            ASSERT_FALSE(scan::same_setting(order[a], order[b])) << scan::setting_text(order[a]);
        EXPECT_GE(plc::rate_row(order[a].baud), 0);
    }
    const char *first[] = {"9600 8N1",  "19200 8E1", "9600 8E1",
                           "19200 8N1", "38400 8N1", "115200 8N1"};
    for (size_t k = 0; k < 6; ++k)
        EXPECT_EQ(scan::setting_text(order[k]), first[k]);
    // The slowest rate, whose tries take longest, comes last.
    EXPECT_EQ(order.back().baud, 75);
}

// ---- the hidden device in this process: every dimension -------------------------

struct HiddenCase {
    const char *name;
    int32_t baud;
    const char *framing;
    std::vector<int32_t> rates;  // what the scan is narrowed to
    std::vector<scan::Framing> framings;
};

void PrintTo(const HiddenCase &c, std::ostream *os) { *os << c.name; }

class HiddenSetting : public ::testing::TestWithParam<HiddenCase> {};

// The first hit is the hidden rate, parity and data bits. A receiver checks
// the first stop bit alone, so 1 and 2 stop bits both answer; the scan
// tries the other at once and reports both.
TEST_P(HiddenSetting, IsTheFirstHit) {
    const HiddenCase &c = GetParam();
    const LineSettings hidden = setting(c.baud, c.framing);
    InProcessScan scan;
    HiddenDevice device(hidden, [&scan] { return scan.current(); });
    scan::ScanSummary summary = scan.run(device.scanner_path(), c.rates, c.framings);

    ASSERT_FALSE(summary.hits.empty())
        << "nothing found (" << device.counts() << "): " << tries_text(scan.results);
    const scan::TryResult &first = summary.hits.front();
    EXPECT_EQ(first.attempt.line.baud, hidden.baud);
    EXPECT_EQ(first.attempt.line.parity, hidden.parity);
    EXPECT_EQ(first.attempt.line.data_bits, hidden.data_bits);
    EXPECT_EQ(first.registers, (std::vector<uint16_t>{0x0102, 0x0304}));
    EXPECT_TRUE(std::any_of(
        summary.hits.begin(), summary.hits.end(),
        [&](const scan::TryResult &hit) { return scan::same_setting(hit.attempt.line, hidden); }))
        << "the hidden " << c.framing << " is not among the hits";
    if (!scan::same_setting(first.attempt.line, hidden)) {
        EXPECT_TRUE(first.twin_answers);
    }
    // Nothing answered before the first hit, and the scan stopped after its twin.
    for (const scan::TryResult &r : scan.results) {
        if (r.index < first.index) {
            EXPECT_EQ(r.outcome, scan::Outcome::silent) << scan::setting_text(r.attempt.line);
        }
    }
    EXPECT_LE(summary.done, first.index + 1);
    EXPECT_TRUE(summary.near_misses.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, HiddenSetting,
    ::testing::Values(HiddenCase{"at_2400_7O2", 2400, "7O2", {4800, 2400}, {}},
                      HiddenCase{"at_19200_8E1", 19200, "8E1", {}, {}},
                      HiddenCase{"at_115200_8N2", 115200, "8N2", {57600, 115200}, {}},
                      // A silent try at 75 bit/s waits 1.8 s.
                      HiddenCase{"at_75_8E1", 75, "8E1", {75}, {{8, 0, 1}, {8, 2, 1}}}),
    [](const ::testing::TestParamInfo<HiddenCase> &info) { return info.param.name; });

// Bytes that are no frame the driver takes: shown with the monitor's class
// and what to try, and no hit.
TEST(NearMiss, ShowsTheBytesTheirClassAndWhatToTry) {
    const LineSettings line = setting(9600, "8N1");
    modbus_sim::Options bad_crc;
    bad_crc.fault = modbus_sim::Fault::bad_crc;
    InProcessScan scan;
    HiddenDevice device(
        line, [&scan] { return scan.current(); }, bad_crc);
    scan::ScanRequest request;
    request.plan.settings = {line};
    request.plan.slaves = {1};
    scan::ScanDevice port;
    std::string error;
    ASSERT_TRUE(port.open(device.scanner_path(), &error)) << error;
    scan::ScanSummary summary = scan::run_scan(port, request, -1, scan);

    EXPECT_TRUE(summary.hits.empty());
    ASSERT_EQ(summary.near_misses.size(), 1u);
    const scan::TryResult &miss = summary.near_misses.front();
    EXPECT_EQ(miss.kind, "bad_crc");
    EXPECT_EQ(miss.bytes.size(), 9u);
    EXPECT_NE(miss.text.find("bad CRC"), std::string::npos) << miss.text;
    EXPECT_NE(miss.hint.find("--rates 9600 --all"), std::string::npos) << miss.hint;
    EXPECT_NE(miss.hint.find("rates beside it (4800 and 19200)"), std::string::npos) << miss.hint;
}

// An adapter that hears its own sending: the request comes back as sent.
TEST(NearMiss, AnEchoIsNamed) {
    PtyPair line;
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        uint8_t buffer[64];
        while (!stop) {
            struct pollfd pfd = {line.master(), POLLIN, 0};
            if (poll(&pfd, 1, 20) == 1) {
                ssize_t got = read(line.master(), buffer, sizeof buffer);
                if (got > 0 && write(line.master(), buffer, static_cast<size_t>(got)) != got)
                    return;
            }
        }
    });
    scan::ScanRequest request;
    request.plan.settings = {setting(9600, "8N1")};
    request.plan.slaves = {1};
    scan::ScanDevice port;
    std::string error;
    ASSERT_TRUE(port.open(line.slave_path(), &error)) << error;
    InProcessScan listener;
    scan::ScanSummary summary = scan::run_scan(port, request, -1, listener);
    stop = true;
    echo.join();
    ASSERT_EQ(summary.near_misses.size(), 1u);
    EXPECT_EQ(line::hex_of(summary.near_misses[0].bytes), "01 03 00 00 00 02 C4 0B");
    EXPECT_NE(summary.near_misses[0].hint.find("hears its own sending"), std::string::npos);
}

// ---- line-scan, the real program ------------------------------------------------

// The device at address 17 is found among 1-20, with the plain note that the
// driver polls slave 1.
TEST(LineScan, FindsAnotherAddressAndSaysTheDriverPollsSlave1) {
    const LineSettings hidden = setting(9600, "8N1");
    modbus_sim::Options at_17;
    at_17.slave = 17;
    HiddenDevice device(hidden, {}, at_17);
    CommandResult r = plc_test::run_command(
        {kLineScan, "--device", device.scanner_path(), "--slaves", "1-20", "--rates", "9600"},
        30000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("240 tries (12 settings, 20 slaves)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("found: slave 17 at 9600 8N1 (reply 258 772"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--device " + device.scanner_path() +
                         " --baud 9600 --parity none --data-bits 8 --stop-bits 1"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("{.device = \"" + device.scanner_path() +
                         "\", .baud = 9600, .parity = 0 /* none */, .data_bits = 8, "
                         ".stop_bits = 1}"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("the driver polls slave 1 only: set the device's address to 1 (it "
                         "answers at 17)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("found: slave 16"), std::string::npos) << r.out;
}

// A silent line: every setting tried, the answer said plainly, a status that
// says so, and the device's settings as they were.
TEST(LineScan, SilentLineSaysNoAnswerAndPutsTheDeviceBack) {
    PtyPair line;
    set_distinct_settings(line.slave());
    const std::string before = termios_text(line.slave());
    CommandResult r = plc_test::run_command(
        {kLineScan, "--device", line.slave_path(), "--rates", "115200,57600"}, 30000);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("no answer at any of 24 settings"), std::string::npos) << r.out;
    // Without a terminal the progress comes as a line every 10 %.
    EXPECT_NE(r.err.find("line-scan: 50 % (12 of 24 tries)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line-scan: 100 % (24 of 24 tries)"), std::string::npos) << r.err;
    EXPECT_EQ(termios_text(line.slave()), before);
}

// Ctrl-C in the middle of a 75 bit/s wait: out at once, with what was found
// so far, the device put back. At once is well before the try's wait of
// 1.8 s would have ended, whatever a busy machine adds.
TEST(LineScan, CtrlCStopsAtOnceWithThePartialResult) {
    constexpr long kSlowTryMs = 1800;
    const LineSettings hidden = setting(9600, "8N1");
    HiddenDevice device(hidden);
    const int scanner_fd = device.scanner_fd();
    set_distinct_settings(scanner_fd);
    const std::string before = termios_text(scanner_fd);
    Process scan({kLineScan, "--device", device.scanner_path(), "--rates", "9600,75", "--framings",
                  "8N1", "--all"});
    // The hit at 9600 is in; the 75 bit/s try that follows waits 1.8 s.
    ASSERT_TRUE(wait_for_output(scan, "found: slave 1 at 9600 8N1", 10000)) << scan.out();
    const long sent = plc_test::now_ms();
    scan.signal(SIGINT);
    ASSERT_TRUE(scan.wait(5000));
    EXPECT_LT(plc_test::now_ms() - sent, kSlowTryMs / 3);
    EXPECT_EQ(scan.exit_status(), 130) << scan.err();
    EXPECT_NE(scan.out().find("stopped by Ctrl-C after 1 of 2 tries"), std::string::npos)
        << scan.out();
    EXPECT_NE(scan.out().find("1 setting answers so far:\n  slave 1 at 9600 8N1"),
              std::string::npos)
        << scan.out();
    EXPECT_EQ(termios_text(scanner_fd), before);
}

// The device lock: a line another process holds is refused before its
// settings are touched.
TEST(LineScan, RefusesADeviceAnotherProcessHolds) {
    PtyPair line;
    set_distinct_settings(line.slave());
    const std::string before = termios_text(line.slave());
    int held = open(line.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    CommandResult r = plc_test::run_command({kLineScan, "--device", line.slave_path()});
    close(held);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line-scan: " + line.slave_path() + " is in use by"), std::string::npos)
        << r.err;
    EXPECT_EQ(termios_text(line.slave()), before);
}

// ---- help, manual and completion agree ------------------------------------------

TEST(LineScan, HelpManualAndCompletionNameTheSameOptions) {
    CommandResult help = plc_test::run_command({kLineScan, "--help"});
    EXPECT_EQ(help.status, 0);
    std::ifstream in(std::string(PLC_SOURCE_DIR) + "/scan/line-scan.1");
    std::stringstream page;
    page << in.rdbuf();
    // What the completion offers after "--", as bash would.
    CommandResult offered = plc_test::run_command(
        {"/bin/bash", "-c",
         "source " + std::string(PLC_BINARY_DIR) +
             "/scan/line-scan.bash; COMP_WORDS=(line-scan --); COMP_CWORD=1; _line_scan; "
             "printf '%s\\n' \"${COMPREPLY[@]}\""});
    std::istringstream options(offered.out);
    int count = 0;
    for (std::string option; std::getline(options, option); ++count) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
        std::string escaped = std::regex_replace(option, std::regex("-"), "\\-");
        EXPECT_NE(page.str().find(escaped), std::string::npos) << option;
    }
    EXPECT_EQ(count, 8);
    CommandResult rates = plc_test::run_command(
        {"/bin/bash", "-c",
         "source " + std::string(PLC_BINARY_DIR) +
             "/scan/line-scan.bash; COMP_WORDS=(line-scan --rates 9600,11); COMP_CWORD=2; "
             "_line_scan; printf '%s\\n' \"${COMPREPLY[@]}\""});
    EXPECT_EQ(rates.out, "9600,115200\n9600,110\n");
}

}  // namespace
