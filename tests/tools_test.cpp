// End-to-end tests of panel-host in simulate mode and of the three tools'
// command lines and installation: the real executables, run as child
// processes, with the driver library, a simulated slave on a pty and the
// host's own System V objects.
#include <dlfcn.h>
#include <errno.h>
#include <gnu/libc-version.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_harness.h"
#include "sim_options.h"

namespace plc_test {
namespace {

// A loadable library that lacks ruk_plc_slave_main, for the refusal that names a single entry
// point.
const std::string kPartialDriver = PARTIAL_DRIVER_PATH;

// LW1 - LW0 as the simulated slave keeps them (1000): panelctl reads one
// line under one lock, and the driver stores both registers under one lock.
void expect_registers_paired(const std::string &watch_line) {
    // A failed ASSERT leaves this helper but not the test that called it, so the caller runs on
    // after a malformed line. The difference is compared only once both numbers have been read.
    long lw0 = -1, lw1 = -1;
    ASSERT_EQ(sscanf(watch_line.c_str(), "LW0=%ld LW1=%ld", &lw0, &lw1), 2) << watch_line;
    EXPECT_EQ(lw1 - lw0, 1000) << watch_line;
}

// ---- simulate mode, the whole loop --------------------------------------------

TEST(PanelHostSimulate, RegistersFollowTheSimulatorAndNothingIsLeft) {
    // The run ends by its own --duration, so the first half of the test has to fit into those
    // three seconds; the second half then checks the exit status and the totals in the complete
    // output.
    RunningHost host({"--duration", "3"});
    ASSERT_TRUE(host.wait_ready()) << host.process().err();

    long first = host.wait_lw0_change(0, 2000);
    CommandResult a = panelctl(host.state_file(), {"watch", "LW0", "LW1", "--count", "1"});
    ASSERT_EQ(a.status, 0) << a.err;
    // substr(4) skips "LW0=" and stol stops at the blank: "LW0=12 LW1=1012" gives 12.
    const long lw0_a = std::stol(a.out.substr(4));
    host.wait_lw0_change(lw0_a, 2000);
    CommandResult b = panelctl(host.state_file(), {"watch", "LW0", "LW1", "--count", "1"});
    ASSERT_EQ(b.status, 0) << b.err;
    expect_registers_paired(a.out);
    expect_registers_paired(b.out);
    const long lw0_b = std::stol(b.out.substr(4));
    EXPECT_GT(first, 0);
    EXPECT_GT(lw0_b, lw0_a) << "LW0 did not follow the counting slave";

    ASSERT_TRUE(host.process().wait(10000));
    EXPECT_EQ(host.process().exit_status(), 0) << host.process().err();
    const std::string out = host.process().out();
    EXPECT_GE(count_of(out, "status: "), 2u);
    EXPECT_GT(count_of(out, "COM1 Working..."), 10u);
    // The slave answered request k with the count k - 1 in register 0.
    long answered = last_status_value(out, "answered");
    // With 30 requests answered the last count sent was 29, so an LW0 of 28, 29 or 30 passes in
    // the last status line.
    EXPECT_GT(answered, 10);
    EXPECT_NEAR(last_status_value(out, "LW0"), answered - 1, 1) << out;
    EXPECT_GT(last_status_value(out, "cycles"), 10);
    host.expect_nothing_left();
}

TEST(PanelHostSimulate, Lb0SwitchesPollingOffAndOnThroughPanelctl) {
    // No --duration here: the host runs until the SIGTERM near the end, and it has to leave with
    // status 0 and without objects on that path too.
    RunningHost host({});
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    ASSERT_GT(host.wait_lw0_change(0, 3000), 0) << "polling never started";

    // Off: the banner goes on, LW0 stands still. A cycle already past its
    // LB0 test when the switch came still stores its reply: LW0 stands once
    // a few banners went by without a change, which polling never allows.
    ASSERT_EQ(panelctl(host.state_file(), {"set", "LB0", "0"}).status, 0);
    auto banners = [&] { return count_of(host.process().out(), "COM1 Working..."); };
    // Each round compares LW0 across at least three further banners. If it reads 41, then 42, a
    // late reply came in, so 42 becomes the new reference and the next round has to find 42 again.
    // Ten rounds with a change each mean that polling was not switched off.
    long frozen = host.get("LW0");
    for (int round = 0;; ++round) {
        ASSERT_LT(round, 10) << "LW0 still follows the slave";
        const size_t seen = banners();
        ASSERT_TRUE(wait_until([&] { return banners() >= seen + 3; })) << "the banner stopped";
        const long now = host.get("LW0");
        if (now == frozen)
            break;
        frozen = now;
    }
    EXPECT_EQ(host.get("LB0"), 0);

    // On again: LW0 moves.
    ASSERT_EQ(panelctl(host.state_file(), {"set", "LB0", "1"}).status, 0);
    // The comparison starts from the value LW0 stood still at, so a change can come only from
    // polling that has resumed.
    EXPECT_NE(host.wait_lw0_change(frozen, 2000), frozen) << "polling did not resume";

    host.process().signal(SIGTERM);
    ASSERT_TRUE(host.process().wait(5000));
    EXPECT_EQ(host.process().exit_status(), 0) << host.process().err();
    host.expect_nothing_left();
}

TEST(PanelHostSimulate, PanelctlReadsAndWritesUpToThePanelLimits) {
    // LB0 at 0 keeps the driver from polling, so replies of the simulated slave do not change
    // words while the test writes and reads them.
    RunningHost host({"--lb0", "0"});
    ASSERT_TRUE(host.wait_ready()) << host.process().err();

    ASSERT_EQ(panelctl(host.state_file(), {"set", "LW8999", "0xBEEF"}).status, 0);
    EXPECT_EQ(host.get("LW8999"), 0xBEEF);
    // Signed values are stored as their 16 bits.
    ASSERT_EQ(panelctl(host.state_file(), {"set", "LW10", "-1"}).status, 0);
    ASSERT_EQ(panelctl(host.state_file(), {"set", "LW11", "-32768"}).status, 0);
    // A word is read back unsigned: -1 is stored as 0xFFFF and comes back as 65535, -32768 as
    // 0x8000 and comes back as 32768.
    EXPECT_EQ(host.get("LW10"), 65535);
    EXPECT_EQ(host.get("LW11"), 32768);
    ASSERT_EQ(panelctl(host.state_file(), {"set", "lb8999", "1"}).status, 0);
    EXPECT_EQ(host.get("LB8999"), 1);
    // The neighbour has to stay 0: the bits are packed into 32-bit words, and setting one must not
    // disturb the others.
    EXPECT_EQ(host.get("LB8998"), 0);
    EXPECT_EQ(host.get("LW9999"), 0);
    EXPECT_EQ(host.get("LB9999"), 0);

    CommandResult watch = panelctl(
        host.state_file(), {"watch", "LW8999", "LB8999", "--interval", "20", "--count", "3"});
    // The same word as written above: 0xBEEF is 48879 in decimal, which is how watch prints it.
    EXPECT_EQ(watch.status, 0) << watch.err;
    EXPECT_EQ(watch.out, "LW8999=48879 LB8999=1\nLW8999=48879 LB8999=1\nLW8999=48879 LB8999=1\n");
    // panelctl waits while someone else holds the host's semaphore.
    const int semid = host.ids().semid;
    // SEM_UNDO lets the kernel take the operation back if this process dies while it holds the
    // semaphore, so the host would not stay blocked.
    struct sembuf take = {0, -1, SEM_UNDO}, give = {0, +1, SEM_UNDO};
    ASSERT_EQ(semop(semid, &take, 1), 0);
    Process blocked({kPanelctl, "--state-file", host.state_file(), "set", "LW7", "77"});
    // The result is kept and judged after the semaphore has been given back. An assertion that
    // left the test here would keep the lock, and both panelctl and the host would go on waiting
    // for it.
    bool ended_early = blocked.wait(300);
    semop(semid, &give, 1);
    EXPECT_FALSE(ended_early) << "panelctl wrote without the semaphore";
    ASSERT_TRUE(blocked.wait(5000));
    EXPECT_EQ(blocked.exit_status(), 0) << blocked.err();
    EXPECT_EQ(host.get("LW7"), 77);

    // Every access gives the lock back: it stands at 1 whenever nobody holds it.
    const long deadline = now_ms() + 1000;
    // The host takes the semaphore for its own cycles as well, so a single look may find 0 in a
    // sound run. Within a second the value has to be seen at 1.
    while (semctl(semid, 0, GETVAL) != 1 && now_ms() < deadline)
        sleep_ms(1);
    EXPECT_EQ(semctl(semid, 0, GETVAL), 1);
}

TEST(PanelHostSimulate, PanelctlFindsTheDefaultStateFile) {
    RunningHost host({"--sim-registers", "0x10,0x20"}, true);
    // The host names the state file it found by itself.
    ASSERT_TRUE(host.wait_ready("^panel-host: state file " + literal(host.state_file()) + "$"))
        << host.process().out() << host.process().err();

    // The directory part of the path: everything before the last slash.
    const std::string dir = host.state_file().substr(0, host.state_file().rfind('/'));
    CommandResult r;
    {
        // The inner block limits the runtime directory setting to the one panelctl call that gets
        // no --state-file; the calls after it name the file themselves again.
        RuntimeDir runtime(dir.c_str());
        r = run_command({kPanelctl, "get", "LB0"});
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
    // The hex register list: counting up from 16 and 32.
    const long lw0 = host.wait_lw0_change(0, 3000);
    // 0x10 read as hex is 16, so LW0 can never be below it once a reply is stored. Both registers
    // count up together, which keeps LW1 - LW0 at 32 - 16 = 16 whatever the count is.
    EXPECT_GE(lw0, 16);
    CommandResult pair = panelctl(host.state_file(), {"watch", "LW0", "LW1", "--count", "1"});
    long a = -1, b = -1;
    ASSERT_EQ(sscanf(pair.out.c_str(), "LW0=%ld LW1=%ld", &a, &b), 2) << pair.out;
    EXPECT_EQ(b - a, 16);
}

// A host for a fixed --duration in the background, with a state file of its
// own. extra may name files in its directory as "@name"; files are written
// there first. shell_redirect: redirections for the host's descriptors.
class HostRun {
  public:
    // The files are written before the process starts, so the host finds them when it reads its
    // options. An argument "@steps" becomes the path of "steps" in this run's own directory, which
    // lets several runs use the same name side by side.
    HostRun(std::vector<std::string> extra, const std::string &duration = "1.5",
            const std::vector<std::pair<std::string, std::string>> &files = {},
            const std::string &shell_redirect = "") {
        for (const auto &f : files)
            write_file(dir_.file(f.first), f.second);
        std::vector<std::string> args = {kPanelHost, "--state-file", dir_.file("state"),
                                         "--duration", duration};
        // rfind with position 0 can match at the very start only, so an '@' further inside an
        // argument is left alone.
        for (const std::string &arg : extra)
            args.push_back(arg.rfind('@', 0) == 0 ? dir_.file(arg.substr(1)) : arg);
        // The command becomes sh -c 'exec "$@" 2>/dev/full' sh panel-host ... The word after the
        // script is $0, so the host and its arguments are $1 onwards and pass unsplit. Because of
        // exec the host keeps the shell's process id, and the signals and the clean-up by pid in
        // the destructor reach the host itself.
        if (!shell_redirect.empty())
            args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$@\" " + shell_redirect, "sh"});
        process_ = std::make_unique<Process>(args);
    }
    // SIGTERM comes first so that the host can tidy up by itself, and SIGKILL follows after five
    // seconds. The objects are removed last, when the process that used them has been waited for.
    // This also covers a test that an assertion ended early.
    ~HostRun() {
        if (process_->running()) {
            process_->signal(SIGTERM);
            if (!process_->wait(5000))
                process_->signal(SIGKILL);
            process_->wait(5000);
        }
        remove_objects_left_by(process_->pid());
    }
    std::string file(const std::string &name) const { return dir_.file(name); }
    // Waits for the end: true when it came.
    bool finished() { return process_->wait(20000); }
    Process &process() { return *process_; }

  private:
    // Declared before process_ and so destroyed after it: the directory outlives the process
    // object that works in it.
    TempDir dir_;
    std::unique_ptr<Process> process_;
};

// getline removes the line feed but keeps a carriage return before it, so the lines returned can
// still be compared with text ending in "\r". The needle may stand anywhere in the line.
std::vector<std::string> lines_containing(const std::string &text, const std::string &needle) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

TEST(PanelHostSimulate, DriverConsoleIsPassedOnMarkedOrLeftOut) {
    struct Case {
        std::vector<std::string> options;
        bool on_stderr;      // with --json the driver's lines go to standard error
        const char *prefix;  // nullptr: left out
    } cases[] = {
        {{}, false, ""},
        {{"--driver-console", "on"}, false, ""},
        {{"--driver-console", "prefix"}, false, "driver: "},
        {{"--driver-console", "off"}, false, nullptr},
        {{"--json", "--driver-console", "prefix"}, true, "driver: "},
    };
    // All hosts are started before the first is waited for, so the runs overlap and the table
    // takes about as long as one run of 1.5 seconds.
    std::vector<std::unique_ptr<HostRun>> runs;
    for (const Case &c : cases)
        runs.push_back(std::make_unique<HostRun>(c.options));
    for (size_t k = 0; k < runs.size(); ++k) {
        const Case &c = cases[k];
        SCOPED_TRACE(c.options.empty() ? "default" : c.options.back());
        Process &host = runs[k]->process();
        ASSERT_TRUE(runs[k]->finished());
        EXPECT_EQ(host.exit_status(), 0) << host.err();
        // Looking at just the stream that should carry the driver's lines makes a case fail when
        // they went to the other one.
        const std::string driver_side = c.on_stderr ? host.err() : host.out();
        for (const char *line : {"COM1 Working...\r", "LW3=0\r"}) {
            const std::vector<std::string> found = lines_containing(driver_side, line);
            if (c.prefix == nullptr) {
                EXPECT_TRUE(found.empty()) << driver_side;
                continue;
            }
            EXPECT_GT(found.size(), 5u) << driver_side;
            // The whole line is compared, not just searched for: a missing or doubled prefix
            // fails, and so does a driver line that got mixed with the host's own text.
            for (const std::string &l : found)
                EXPECT_EQ(l, c.prefix + std::string(line)) << driver_side;
        }
        // The cycles are counted either way.
        if (!c.on_stderr) {
            // With --json standard output holds JSON objects, not the text lines last_status_value
            // is used on here, so that case is left out.
            EXPECT_GT(last_status_value(host.out(), "cycles"), 5) << host.out();
        }
    }
}

// Loss has to exceed the --fail-on-loss percentage. With every second reply spoiled about 50 % is
// lost, which breaks a limit of 10 but not one of 60, and a limit of 100 cannot be exceeded even
// by a silent slave. Without the option, a line with no valid reply at all still ends in status 3.
TEST(PanelHostSimulate, ADurationRunFailsWithStatus3WhenItsLineDoes) {
    // Declared before the runs, so it is destroyed after them and the pty stays there for the host
    // that was given it as --device.
    SimulatorOnPty silent({"--fault", "silence"});
    ASSERT_TRUE(silent.wait_ready());
    const std::string failed = "panel-host: the line failed: 0 valid replies to ";
    struct Case {
        const char *name;
        std::vector<std::string> options;
        int status;
        std::string line;  // the one line on standard error
    } cases[] = {
        {"a sound line", {}, 0, ""},
        {"a silent slave", {"--sim-fault", "silence"}, 3, failed},
        {"a silent slave, failing never",
         {"--sim-fault", "silence", "--fail-on-loss", "100"},
         0,
         ""},
        {"a silent device", {"--device", silent.path(), "--lb0", "1"}, 3, failed},
        // Every second reply with a bad CRC: half lost.
        {"half lost, 10 % allowed",
         {"--sim-scenario", "@steps", "--fail-on-loss", "10"},
         3,
         "more than --fail-on-loss 10 %"},
        {"half lost, 60 % allowed", {"--sim-scenario", "@steps", "--fail-on-loss", "60"}, 0, ""},
    };
    // Every run gets the steps file, but it takes effect only where the options name "@steps".
    // Starting all runs first lets their 2.5 seconds overlap.
    std::vector<std::unique_ptr<HostRun>> runs;
    for (const Case &c : cases)
        runs.push_back(
            std::make_unique<HostRun>(c.options, "2.5",
                                      std::vector<std::pair<std::string, std::string>>{
                                          {"steps", "at 0 s: fault bad-crc every 2nd\n"}}));
    for (size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        Process &host = runs[k]->process();
        ASSERT_TRUE(runs[k]->finished());
        EXPECT_EQ(host.exit_status(), cases[k].status) << host.err();
        // An empty line in the table means that the message must not appear at all; other output
        // on standard error is no failure.
        if (cases[k].line.empty()) {
            EXPECT_EQ(host.err().find("the line failed"), std::string::npos) << host.err();
        } else {
            const std::vector<std::string> said = lines_containing(host.err(), "the line failed");
            // The message may come once only, so a host that repeated it while the line stayed
            // dead would fail here.
            ASSERT_EQ(said.size(), 1u) << host.err();
            EXPECT_NE(said[0].find(cases[k].line), std::string::npos) << said[0];
        }
    }
}

// The zone of the local time now, as a status line writes it: "+01:00".
std::string local_zone() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // "%z" gives a sign and four digits, such as "+0100": with the closing null six bytes, which
    // fit. The return splits that into "+01" and "00" and puts the colon between them.
    char zone[8];
    strftime(zone, sizeof zone, "%z", &local);
    return std::string(zone, 3) + ":" + std::string(zone + 3, 2);
}

TEST(PanelHostSimulate, StatusLinesCarryTheTimeAndTheLinesTheOutputDropped) {
    // Date and time with exactly three digits of milliseconds and a numeric zone with a colon. A
    // "Z" for UTC does not match; UTC has to read "+00:00".
    const std::regex time_of_day(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)");
    const std::string zone = local_zone();
    // Text, on an output that takes everything.
    HostRun text({});
    // JSON, with standard error (the messages and the driver's console) on
    // a device that takes nothing.
    HostRun json({"--json"}, "1.5", {}, "2>/dev/full");
    ASSERT_TRUE(text.finished());
    ASSERT_TRUE(json.finished());

    EXPECT_EQ(text.process().exit_status(), 0) << text.process().err();
    const std::vector<std::string> statuses = lines_containing(text.process().out(), "status: ");
    ASSERT_GE(statuses.size(), 1u);
    for (const std::string &line : statuses) {
        // "status: " is eight characters long, so the time begins at index 8 and runs to the next
        // blank.
        const std::string time = line.substr(8, line.find(' ', 8) - 8);
        EXPECT_TRUE(std::regex_match(time, time_of_day)) << line;
        // The last six characters are the zone, as in "+01:00", and have to be the one this
        // process sees.
        EXPECT_EQ(time.substr(time.size() - 6), zone) << line;
        EXPECT_NE(line.find(" console_dropped=0"), std::string::npos) << line;
    }

    EXPECT_EQ(json.process().exit_status(), 0);
    // Stays null until a status object is found, so the is_object check after the loop also fails
    // a run that printed none.
    nlohmann::json last;
    std::istringstream lines(json.process().out());
    for (std::string line; std::getline(lines, line);) {
        // The false turns exceptions off: text that does not parse gives a discarded value, which
        // the next assertion reports together with the line. Every line on standard output has to
        // be JSON, not just the status lines.
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        EXPECT_TRUE(j.contains("type")) << line;
        if (j.value("type", "") == "status") {
            EXPECT_TRUE(std::regex_match(j.value("time", ""), time_of_day)) << line;
            last = j;
        }
    }
    ASSERT_TRUE(last.is_object()) << json.process().out();
    // At least the driver's two lines a cycle went nowhere, and are counted.
    EXPECT_GE(last.at("console_dropped").get<long>(), 2 * last.at("cycles").get<long>()) << last;
}

// ---- command lines, help, installation ----------------------------------------

std::string libc_path() {
    // dladdr names the file a loaded address came from, here the C library this test itself runs
    // with. That gives a real shared library that loads but has none of the driver's entry points.
    // The fixed path is used when the lookup gives no name.
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&gnu_get_libc_version), &info) == 0 ||
        info.dli_fname == nullptr)
        return "/lib/libc.so.6";
    return info.dli_fname;
}

// A command line the host cannot accept ends with status 2, and a driver it cannot use with status
// 1. The C library lacks every entry point and so gets the plural message, while the partial
// driver lacks one. Each case runs with the same state path, which must still not exist
// afterwards.
TEST(PanelHostStart, BadInputIsRefusedWithOneLineAndLeavesNothing) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"--frobnicate"}, 2, "unknown option '--frobnicate'"},
        {{"--baud", "12345"}, 2, "bad --baud '12345'"},
        {{"--baud", "9600x"}, 2, "bad --baud '9600x'"},
        {{"--parity", "mark"}, 2, "bad --parity 'mark'"},
        {{"--data-bits", "9"}, 2, "bad --data-bits '9'"},
        {{"--stop-bits", "3"}, 2, "bad --stop-bits '3'"},
        {{"--duration", "-1"}, 2, "bad --duration '-1'"},
        {{"--duration", "99999999999"}, 2, "at most 1000000000"},
        {{"--fail-on-loss", "5"}, 2, "--fail-on-loss requires --duration"},
        {{"--duration", "1", "--fail-on-loss", "101"}, 2, "bad --fail-on-loss '101'"},
        {{"--driver-console", "loud"}, 2, "bad --driver-console 'loud' (on, off or prefix)"},
        {{"--sim-registers", "5"}, 2, "bad --sim-registers '5' (2 or more"},
        {{"--sim-registers", "1,0x10000"}, 2, "bad --sim-registers '1,0x10000'"},
        {{"--device", ""}, 2, "--device needs a path"},
        {{"stray"}, 2, "unexpected argument 'stray'"},
        {{"--baud"}, 2, "option '--baud' needs a value"},
        {{"--driver", libc_path()}, 1, "missing entry points ruk_plc_driver_info, ruk_plc_init"},
        {{"--driver", kPartialDriver}, 1, "missing entry point ruk_plc_slave_main"},
        {{"--driver", dir.file("none.so")}, 1, "none.so"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        std::vector<std::string> args = {kPanelHost, "--state-file", dir.file("state")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process host(args);
        ASSERT_TRUE(host.wait(10000));
        EXPECT_EQ(host.exit_status(), c.status);
        const std::string err = host.err();
        // rfind with position 0 tests for a prefix: the message has to begin with the program's
        // name.
        EXPECT_EQ(err.rfind("panel-host: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // One line feed in all means a single line that is also terminated.
        EXPECT_EQ(count_of(err, "\n"), 1u) << err;
        EXPECT_EQ(host.out(), "");
        EXPECT_FALSE(file_exists(dir.file("state")));
        // The call removes whatever the process left and reports it, so a failing case does not
        // leave objects behind for the next one.
        EXPECT_EQ(remove_objects_left_by(host.pid()), kNothing);
    }
}

TEST(Tools, HelpAndVersion) {
    struct Tool {
        std::string path, name;
        std::vector<const char *> words;
    } tools[] = {
        {kPanelHost,
         "panel-host",
         {"--driver", "--device", "--baud", "--parity", "--data-bits", "--stop-bits", "--duration",
          "--state-file", "--lb0", "--sim-fault", "--sim-pattern", "--sim-registers"}},
        {kPanelctl, "panelctl", {"get", "set", "watch", "--interval", "--count", "--state-file"}},
        {kModbusSimTool, "modbus-sim", {"--device", "--fd", "--slave", "--fault"}},
    };
    // Both spellings of the help flag have to exit 0 and print to standard output, with nothing on
    // standard error. The listed words are a selection; the check of every option is made in
    // ManPagesAndCompletionKnowEveryOption.
    for (const Tool &tool : tools) {
        SCOPED_TRACE(tool.name);
        for (const char *flag : {"--help", "-h"}) {
            CommandResult help = run_command({tool.path, flag});
            EXPECT_EQ(help.status, 0);
            EXPECT_EQ(help.err, "");
            for (const char *word : tool.words)
                EXPECT_NE(help.out.find(word), std::string::npos) << word;
        }
        CommandResult version = run_command({tool.path, "--version"});
        EXPECT_EQ(version.status, 0);
        // The compiler joins the neighbouring string literals before the + is applied, so the
        // version macro has to be a string literal as well.
        EXPECT_EQ(version.out, tool.name + " " PLC_PROJECT_VERSION "\n");
    }
}

// An option given twice is named as such, and one missing its value as
// that, in one line with status 2 from every tool.
TEST(Tools, ARepeatedOptionIsRefusedAsRepeated) {
    TempDir dir;
    const std::string state = dir.file("state");
    // "--sim-registers 1,2" and "--sim-registers=3,4" count as the same option, so mixing the two
    // forms is a repetition too. Two uses are reported as "twice", three as "3 times". Equal
    // values, as with --count 1 and --count 1, are no excuse.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{kPanelHost, "--state-file", state, "--baud", "9600", "--baud", "19200"},
         "option '--baud' given twice"},
        {{kPanelHost, "--state-file", state, "--sim-registers", "1,2", "--sim-registers=3,4"},
         "option '--sim-registers' given twice"},
        {{kModbusSimTool, "--fd", "0", "--slave", "1", "--slave", "2", "--slave", "3"},
         "option '--slave' given 3 times"},
        {{kPanelctl, "--state-file", state, "--state-file", state, "get", "LW0"},
         "option '--state-file' given twice"},
        {{kPanelctl, "--state-file", state, "watch", "LW0", "--count", "1", "--count", "1"},
         "option '--count' given twice"},
        {{kPanelHost, "--state-file", state, "--baud"}, "option '--baud' needs a value"},
        {{kModbusSimTool, "--fd", "0", "--slave"}, "option '--slave' needs a value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        CommandResult r = run_command(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
        EXPECT_EQ(r.out, "");
        // The state path is the same in every case, so a file left by one would fail the cases
        // after it as well.
        EXPECT_FALSE(file_exists(state));
    }
}

// Every --option a tool's help names.
std::vector<std::string> options_in_help(const std::string &tool) {
    std::vector<std::string> options;
    const std::string help = run_command({tool, "--help"}).out;
    // In "--baud RATE" the name ends at the blank and gives "--baud". A bare "--" has size 2 and
    // is skipped, and a name mentioned again is not added twice. If the text ends inside a name,
    // end is npos and substr takes the rest.
    for (size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
        size_t end = help.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-", at + 2);
        std::string option = help.substr(at, end - at);
        if (option.size() > 2 && std::find(options.begin(), options.end(), option) == options.end())
            options.push_back(option);
    }
    return options;
}

// What a bash completion script (as configured in the build tree) offers
// after the words given, by the function it registers for its tool.
std::string complete(const std::string &script, const std::string &tool,
                     const std::vector<std::string> &words) {
    // Sets the variables bash fills before it calls a completion function. For {"--parity", ""}
    // this gives COMP_WORDS=(panel-host '--parity' '') and COMP_CWORD=2, the index of the word
    // being completed, because the tool itself is word 0. The words stand in single quotes, so
    // none of them may contain one.
    std::string line =
        "source '" + std::string(PLC_BINARY_DIR) + "/" + script + "' && COMP_WORDS=(" + tool;
    for (const std::string &w : words)
        line += " '" + w + "'";
    // "complete -p" prints the registration as "complete -F function tool", and its third word is
    // the function to call. A registration with another option ahead of -F would shift that word.
    // The function is called without arguments, so it has to work from COMP_WORDS and COMP_CWORD.
    // The parts are joined by &&, so a failing one shows in the exit status.
    line += ") && COMP_CWORD=" + std::to_string(words.size()) +
            " && read -r -a registered <<< \"$(complete -p " + tool +
            ")\" && \"${registered[2]}\" && printf '%s\\n' \"${COMPREPLY[@]}\"";
    CommandResult r = run_command({"/bin/bash", "-c", line});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// A man page as configured in the build tree, its roff dashes (\-) as typed.
std::string man_page(const std::string &page) {
    // A page that cannot be opened gives an empty text, and the searches in it then fail.
    std::ifstream in(std::string(PLC_BINARY_DIR) + "/" + page);
    std::stringstream man;
    man << in.rdbuf();
    std::string text = man.str();
    // Only the backslash is erased; the dash moves to its place and the search goes on from there.
    // "\-\-baud" becomes "--baud".
    for (size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at))
        text.erase(at, 1);
    return text;
}

// Runs of blanks and line breaks as one blank, so that wrapped text compares.
std::string one_line(const std::string &text) {
    std::string joined;
    for (char c : text) {
        // Tabs are not treated as blanks. Leading blanks are dropped because joined is still
        // empty, and a run at the end leaves one blank: "a  \n b" becomes "a b".
        const bool blank = c == ' ' || c == '\n';
        if (!blank || (!joined.empty() && joined.back() != ' '))
            joined += blank ? ' ' : c;
    }
    return joined;
}

TEST(Tools, ManPagesAndCompletionKnowEveryOption) {
    struct Tool {
        std::string path, name, man, completion;
    } tools[] = {
        {kPanelHost, "panel-host", "host/panel-host.1", "host/panel-host.bash"},
        {kPanelctl, "panelctl", "ctl/panelctl.1", "ctl/panelctl.bash"},
        {kModbusSimTool, "modbus-sim", "sim/modbus-sim.1", "sim/modbus-sim.bash"},
    };
    for (const Tool &tool : tools) {
        SCOPED_TRACE(tool.path);
        const std::string page = man_page(tool.man);
        // Completing "--" asks for everything that starts with two dashes, so one call gives the
        // whole list for the loop below.
        const std::string offered = complete(tool.completion, tool.name, {"--"});
        for (const std::string &option : options_in_help(tool.path)) {
            EXPECT_NE(page.find(option), std::string::npos) << option << " not in " << tool.man;
            // The line feed belongs to the search so that an option does not pass merely because a
            // longer one begins with the same letters.
            EXPECT_NE(offered.find(option + "\n"), std::string::npos) << option << " not completed";
        }
    }
    // Values, too.
    EXPECT_EQ(complete("host/panel-host.bash", "panel-host", {"--parity", ""}),
              "none\nodd\neven\n");
    // The order is part of the expectation: the candidates have to come as the script lists them,
    // here 115200 before 110. Nothing else may be offered for "11".
    EXPECT_EQ(complete("sim/modbus-sim.bash", "modbus-sim", {"--baud", "11"}), "115200\n110\n");
    EXPECT_EQ(complete("ctl/panelctl.bash", "panelctl", {"w"}), "watch\n");
}

// Wherever the simulator's faults are named, they are the simulator's own,
// in its order.
TEST(Tools, FaultNamesAreTheSimulatorsEverywhere) {
    // Two forms of the same names: the list as it stands in running text, and one name per line as
    // complete() returns them.
    const std::string list = modbus_sim::fault_list();
    std::string words;
    for (const std::string &name : modbus_sim::fault_names())
        words += name + "\n";
    // An empty list would be found in any text and make the searches below pass, so a known name
    // has to be in it first.
    ASSERT_NE(list.find("bad-crc"), std::string::npos) << list;
    for (const char *tool : {"panel-host", "modbus-sim"}) {
        SCOPED_TRACE(tool);
        const bool host = std::string(tool) == "panel-host";
        const std::string option = host ? "--sim-fault" : "--fault";
        const std::string path = host ? kPanelHost : kModbusSimTool;
        const std::string dir = host ? "host/" : "sim/";
        // Help and man page wrap their lines, so a line break may fall inside the list; one_line
        // undoes that before the search.
        EXPECT_NE(one_line(run_command({path, "--help"}).out).find(list), std::string::npos);
        CommandResult refused = run_command({path, option, "lightning"});
        EXPECT_EQ(refused.status, 2);
        EXPECT_NE(refused.err.find("bad " + option + " 'lightning' (" + list + ")"),
                  std::string::npos)
            << refused.err;
        EXPECT_NE(one_line(man_page(dir + tool + ".1")).find(list), std::string::npos);
        // Completing an empty word after the option has to give exactly the fault names, in the
        // simulator's order and with nothing added.
        EXPECT_EQ(complete(dir + tool + ".bash", tool, {option, ""}), words);
    }
    EXPECT_EQ(complete("ctl/panelctl.bash", "panelctl", {"sim", "fault", ""}), words);
}

// Runs a command with DESTDIR set.
CommandResult run_with_destdir(const std::string &destdir, const std::vector<std::string> &args) {
    // The variable is set in this process for the child to inherit, and removed right after the
    // command so that later ones do not get it. CMake puts DESTDIR in front of the absolute
    // install paths.
    setenv("DESTDIR", destdir.c_str(), 1);
    CommandResult r = run_command(args, 120000);
    unsetenv("DESTDIR");
    return r;
}

// The installed panel-host, run without --driver: it finds the library the
// install put elsewhere and runs its simulate mode (however many replies a
// loaded machine lets come in time).
void expect_installed_host_runs(const std::string &host, const std::string &library,
                                const std::string &state) {
    // With --fail-on-loss 100 lost replies cannot turn into status 3, so a slow machine does not
    // fail the run. What remains required is a clean exit and at least one answered request.
    Process installed({host, "--state-file", state, "--duration", "1.5", "--fail-on-loss", "100"});
    ASSERT_TRUE(installed.wait(10000));
    EXPECT_EQ(installed.exit_status(), 0) << installed.err();
    const std::string out = installed.out();
    // The path is compared as the host prints it, so callers have to pass it in the same spelling,
    // with a "/../" left in where the host builds it that way.
    EXPECT_NE(out.find("panel-host: driver " + library + ": kind 23"), std::string::npos) << out;
    EXPECT_GE(last_status_value(out, "answered"), 1) << out;
    EXPECT_EQ(remove_objects_left_by(installed.pid()), kNothing);
    EXPECT_FALSE(file_exists(state));
}

TEST(Install, InstalledHostFindsTheInstalledDriverAndRunsItsSimulateMode) {
    TempDir dir;
    const std::string dest = dir.file("dest");
    // Removes the installed tree on every way out of the test, a failed ASSERT included. It is
    // declared after dir and therefore destroyed first, while the temporary directory is still
    // there.
    struct Cleanup {
        std::string path;
        ~Cleanup() { run_command({"/bin/rm", "-rf", path}); }
    } cleanup{dest};
    const std::string prefix = "/opt/plc";
    CommandResult install = run_with_destdir(
        dest, {PLC_CMAKE_COMMAND, "--install", PLC_BINARY_DIR, "--prefix", prefix});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    // DESTDIR and the prefix are simply joined: files meant for /opt/plc are found under
    // dest/opt/plc, and nothing is written to the real /opt.
    const std::string root = dest + prefix + "/";
    for (const std::string &file :
         {std::string(PLC_INSTALL_BINDIR "/panel-host"),
          std::string(PLC_INSTALL_BINDIR "/panelctl"),
          std::string(PLC_INSTALL_BINDIR "/modbus-sim"),
          std::string(PLC_INSTALL_LIBDIR "/libplc_driver.so.1"),
          std::string(PLC_INSTALL_INCLUDEDIR "/plc_driver.h"),
          std::string(PLC_INSTALL_DOCDIR "/README.md"),
          std::string(PLC_INSTALL_DOCDIR "/docs/integration.md"),
          std::string(PLC_INSTALL_MANDIR "/man1/panel-host.1"),
          std::string(PLC_INSTALL_MANDIR "/man1/panelctl.1"),
          std::string(PLC_INSTALL_MANDIR "/man1/modbus-sim.1"),
          std::string(PLC_INSTALL_DATADIR "/bash-completion/completions/panel-host"),
          std::string(PLC_INSTALL_DATADIR "/bash-completion/completions/panelctl"),
          std::string(PLC_INSTALL_DATADIR "/bash-completion/completions/modbus-sim")})
        EXPECT_TRUE(file_exists(root + file)) << file;
    // The host runs from inside the staged tree, not from the prefix it was installed for. The
    // expected path starts at its own bin directory and goes through "..", so the library has to
    // be found relative to the executable.
    const std::string bin = root + PLC_INSTALL_BINDIR;
    expect_installed_host_runs(bin + "/panel-host",
                               bin + "/../" PLC_INSTALL_LIBDIR "/libplc_driver.so.1",
                               dir.file("state"));
}

TEST(Install, InstalledHostFindsThePackagedDriverOrTheLoadersOwn) {
    if (std::string(PLC_MULTIARCH).empty())
        GTEST_SKIP() << "no multiarch name for this target";
    TempDir dir;
    // The install script is run directly with -P, which lets -D replace the prefix and the library
    // directory of the configured build. The -D options have to stand before -P, or the script
    // would not see them.
    const std::string dest = dir.file("dest");
    struct Cleanup {
        std::string path;
        ~Cleanup() { run_command({"/bin/rm", "-rf", path}); }
    } cleanup{dest};
    // As the packages lay it out: the library in the multiarch directory.
    CommandResult install =
        run_with_destdir(dest, {PLC_CMAKE_COMMAND, "-DCMAKE_INSTALL_PREFIX=/usr",
                                "-DPLC_INSTALL_LIBDIR=lib/" PLC_MULTIARCH, "-P",
                                std::string(PLC_BINARY_DIR) + "/cmake_install.cmake"});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const std::string bin = dest + "/usr/bin";
    const std::string libdir = dest + "/usr/lib/" PLC_MULTIARCH;
    // Without the library in the multiarch directory neither of the two runs below would test
    // anything, so the test stops here.
    ASSERT_TRUE(file_exists(libdir + "/libplc_driver.so.1"));
    {
        SCOPED_TRACE("packaged");
        expect_installed_host_runs(bin + "/panel-host",
                                   bin + "/../lib/" PLC_MULTIARCH "/libplc_driver.so.1",
                                   dir.file("state"));
    }
    {
        SCOPED_TRACE("found by the dynamic loader");
        const std::string elsewhere = dir.file("elsewhere");
        // With the library moved away, nothing is left at the path relative to the executable, and
        // the host has to fall back on the dynamic loader's search. Both names lie under the same
        // temporary directory, so a plain rename is enough.
        ASSERT_EQ(rename(libdir.c_str(), elsewhere.c_str()), 0);
        // The loader reads this variable when a program starts, so it has to be set before the
        // host is launched. The driver line then shows the path in the directory named here.
        setenv("LD_LIBRARY_PATH", elsewhere.c_str(), 1);
        expect_installed_host_runs(bin + "/panel-host", elsewhere + "/libplc_driver.so.1",
                                   dir.file("state"));
        // A failed ASSERT inside the helper returns to this point, so the variable is unset and
        // the directory moved back even when the run failed.
        unsetenv("LD_LIBRARY_PATH");
        rename(elsewhere.c_str(), libdir.c_str());
    }
}

}  // namespace
}  // namespace plc_test
