// The line monitor through panel-host: every frame on COM1 in the trace, the
// counts by outcome, the relay onto a device, late and stale replies, and the
// JSON forms of the same events. The real executables run as children, with
// the simulator in panel-host, or modbus-sim on a pty pair standing in for
// the device.
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_harness.h"
#include "line_monitor.h"
#include "process.h"

namespace {

using plc_test::now_ms;
using plc_test::Process;
using plc_test::sleep_ms;
using plc_test::TempDir;

using plc_test::kPanelctl;
using plc_test::kPanelHost;
using plc_test::remove_objects_left_by;
const std::string &kModbusSim = plc_test::kModbusSimTool;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The driver's banner ends in a carriage return and shares a line.
        size_t cr = line.rfind('\r');
        lines.push_back(cr == std::string::npos ? line : line.substr(cr + 1));
    }
    return lines;
}

// The trace's frame lines: "   123.4 tx 01 03 ...".
std::vector<std::string> frame_lines(const std::string &out) {
    static const std::regex frame(R"(^ *\d+\.\d (tx|rx) .*)");
    std::vector<std::string> frames;
    for (const std::string &line : lines_of(out)) {
        if (std::regex_match(line, frame))
            frames.push_back(line);
    }
    return frames;
}

bool any_line_matches(const std::vector<std::string> &lines, const std::string &pattern) {
    const std::regex re(pattern);
    for (const std::string &line : lines) {
        if (std::regex_search(line, re))
            return true;
    }
    return false;
}

// "N <label>" from the summary line "--- COM1: 7 requests, ..."; -1 if absent.
long summary_count(const std::string &out, const std::string &label) {
    size_t at = out.rfind("--- COM1: ");
    if (at == std::string::npos)
        return -1;
    std::string line = out.substr(at, out.find('\n', at) - at);
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"((\d+) )" + label + R"((,|$))")))
        return 0;  // rare outcomes are left out of the summary when none happened
    return std::stol(m[1]);
}

// panel-host for a fixed --duration with a state file of its own; stopped
// by its pid and cleaned up after, whatever way the test ends. An argument
// "@name" stands for the file name in the host's private directory.
class Host {
  public:
    Host(std::vector<std::string> extra, double duration_s) {
        // These runs show faulty lines: none is to fail the command.
        std::vector<std::string> args = {kPanelHost,
                                         "--state-file",
                                         dir_.file("state"),
                                         "--duration",
                                         std::to_string(duration_s),
                                         "--fail-on-loss",
                                         "100"};
        for (const std::string &arg : extra)
            args.push_back(arg.rfind('@', 0) == 0 ? dir_.file(arg.substr(1)) : arg);
        process_ = std::make_unique<Process>(args);
    }
    ~Host() {
        if (process_->running()) {
            process_->signal(SIGTERM);
            if (!process_->wait(5000))
                process_->signal(SIGKILL);
            process_->wait(5000);
        }
        remove_objects_left_by(process_->pid());
    }
    // Waits for the end; true when it ended with status 0.
    bool finished_cleanly() {
        EXPECT_TRUE(process_->wait(30000)) << "panel-host did not end";
        EXPECT_EQ(process_->exit_status(), 0) << process_->err();
        EXPECT_EQ(remove_objects_left_by(process_->pid()), std::vector<std::string>());
        return process_->exit_status() == 0;
    }
    Process &process() { return *process_; }
    std::string file(const std::string &name) const { return dir_.file(name); }
    // Waits until the host has named its semaphore set in its state file.
    bool wait_ready() {
        const long deadline = now_ms() + 10000;
        while (process_->running() && now_ms() < deadline) {
            std::ifstream in(file("state"));
            std::stringstream text;
            text << in.rdbuf();
            if (text.str().find("semid ") != std::string::npos)
                return true;
            sleep_ms(20);
        }
        return false;
    }

  private:
    TempDir dir_;
    std::unique_ptr<Process> process_;
};

// ---- simulate mode: each fault of the simulator, classified and counted ------

TEST(LineMonitorTrace, EachSimulatorFaultGivesItsTraceLineAndCount) {
    const std::string reply = R"(rx 01 03 04( [0-9A-F]{2}){6}  )";
    struct Case {
        const char *fault;
        std::string line;   // a trace line matches this
        const char *count;  // this summary count equals the requests
        const char *also;   // and this one is at least the requests less one (or null)
    } cases[] = {
        {"none", reply + R"(reply \d+ \d+; turnaround \d+\.\d ms$)", "valid replies", nullptr},
        {"silence", R"(rx --  no reply within 113\.0 ms$)", "time-outs", nullptr},
        {"delay",
         reply + R"(reply \d+ \d+; late: 1[5-9]\d\.\d ms after the request, time-out 113\.0 ms$)",
         "time-outs", "late"},
        {"pieces", R"(rx ( ?[0-9A-F]{2}){3}  part 3 of the reply: reply \d+ \d+$)", "valid replies",
         nullptr},
        {"bad-crc", reply + R"(bad CRC [0-9A-F]{2} [0-9A-F]{2}, computed [0-9A-F]{2} [0-9A-F]{2};)",
         "bad CRC", nullptr},
        {"exception", R"(rx 01 83 02 C0 F1  exception 02 illegal data address;)", "exceptions",
         nullptr},
        {"wrong-slave", R"(rx 02 03 04( [0-9A-F]{2}){6}  wrong slave 2;)", "wrong slave", nullptr},
        {"truncated", R"(rx 01 03 04( [0-9A-F]{2}){4}  truncated 7 of 9 bytes;)", "truncated",
         nullptr},
        {"noise", R"(rx 00 FF 55 AA 01 03  6 bytes of noise on the idle line$)", "valid replies",
         "noise"},
    };
    // All at once: each host times its own line.
    std::vector<std::unique_ptr<Host>> hosts;
    for (const Case &c : cases)
        hosts.push_back(std::make_unique<Host>(
            std::vector<std::string>{"--trace", "--sim-fault", c.fault}, 1.6));
    for (size_t k = 0; k < hosts.size(); ++k) {
        const Case &c = cases[k];
        SCOPED_TRACE(c.fault);
        if (!hosts[k]->finished_cleanly())
            continue;
        const std::string out = hosts[k]->process().out();
        const std::vector<std::string> frames = frame_lines(out);
        EXPECT_TRUE(any_line_matches(frames, R"(tx 01 03 00 00 00 02 C4 0B  )"
                                             R"(read holding registers 0\.\.1 of slave 1$)"))
            << out;
        EXPECT_TRUE(any_line_matches(frames, c.line)) << out;
        const long requests = summary_count(out, "requests");
        EXPECT_GE(requests, 5) << out;
        EXPECT_EQ(summary_count(out, c.count), requests) << out;
        if (c.also != nullptr) {
            EXPECT_GE(summary_count(out, c.also), requests - 1) << out;
        }
        // The status line carries the counts so far.
        EXPECT_TRUE(any_line_matches(lines_of(out), R"(^status: .* \| COM1: \d+ requests, )"))
            << out;
    }
}

// ---- on a device: the relay, with modbus-sim at the far end of a pty pair ----

// A pty pair standing in for a serial device: panel-host opens the slave end
// by its path, modbus-sim serves the master end.
class FarEnd {
  public:
    explicit FarEnd(std::vector<std::string> sim_args) {
        char name[128];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            return;
        path_ = name;
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        std::vector<std::string> args = {kModbusSim, "--fd", std::to_string(master_)};
        args.insert(args.end(), sim_args.begin(), sim_args.end());
        sim_ = std::make_unique<Process>(args);
        // Only modbus-sim keeps the master end.
        fcntl(master_, F_SETFD, FD_CLOEXEC);
    }
    ~FarEnd() {
        if (sim_) {
            sim_->signal(SIGTERM);
            if (!sim_->wait(5000))
                sim_->signal(SIGKILL);
        }
        if (master_ >= 0)
            close(master_);
        if (slave_ >= 0)
            close(slave_);
    }
    bool wait_ready() {
        const long deadline = now_ms() + 10000;
        while (sim_ && sim_->out().find("ready\n") == std::string::npos) {
            if (now_ms() > deadline || !sim_->running())
                return false;
            sleep_ms(10);
        }
        return sim_ != nullptr;
    }
    const std::string &path() const { return path_; }
    int slave() const { return slave_; }
    Process &sim() { return *sim_; }
    // Pulls the plug: the simulator and both ends go.
    void hang_up() {
        sim_->signal(SIGKILL);
        sim_->wait(5000);
        close(master_);
        close(slave_);
        master_ = slave_ = -1;
    }

  private:
    int master_ = -1, slave_ = -1;
    std::string path_;
    std::unique_ptr<Process> sim_;
};

long last_status_lw0(const std::string &out) {
    long lw0 = -1;
    std::smatch m;
    for (const std::string &line : lines_of(out)) {
        if (std::regex_search(line, m, std::regex(R"(^status: .* LW0=(\d+) )")))
            lw0 = std::stol(m[1]);
    }
    return lw0;
}

TEST(LineMonitorRelay, TracesBothDirectionsOfADeviceAndSetsItsLine) {
    FarEnd far({"--pattern", "counting", "--registers", "5,1005"});
    ASSERT_TRUE(far.wait_ready());
    Host host(
        {"--device", far.path(), "--trace", "--lb0", "1", "--baud", "19200", "--stop-bits", "2"},
        1.5);
    ASSERT_TRUE(host.finished_cleanly());
    const std::string out = host.process().out();
    const std::vector<std::string> frames = frame_lines(out);
    EXPECT_TRUE(any_line_matches(frames, R"(tx 01 03 00 00 00 02 C4 0B  read holding)")) << out;
    EXPECT_TRUE(any_line_matches(frames, R"(rx 01 03 04( [0-9A-F]{2}){6}  reply \d+ \d+;)")) << out;
    EXPECT_NE(out.find("relaying " + far.path() + " (19200 8N2) to COM1"), std::string::npos)
        << out;
    // LW0 follows the registers: the last status shows a value the slave sent.
    const long lw0 = last_status_lw0(out);
    EXPECT_GT(lw0, 5) << out;
    EXPECT_TRUE(
        any_line_matches(frames, "reply " + std::to_string(lw0) + " " + std::to_string(lw0 + 1000)))
        << out;
    EXPECT_EQ(summary_count(out, "time-outs"), 0) << out;
    EXPECT_EQ(host.process().err(), "");  // the driver set the rate the configuration asked for

    // The settings reached the far end; a pty keeps the rate and the stop bits.
    struct termios tio;
    ASSERT_EQ(tcgetattr(far.slave(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B19200));
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
}

TEST(LineMonitorRelay, ADeviceThatCannotTakeTheSettingsIsOneLine) {
    FarEnd far({});
    ASSERT_TRUE(far.wait_ready());
    // A pty drops parity silently: read back, it is refused.
    Host host({"--device", far.path(), "--trace", "--parity", "even"}, 1);
    ASSERT_TRUE(host.process().wait(10000));
    EXPECT_EQ(host.process().exit_status(), 1);
    const std::string err = host.process().err();
    EXPECT_EQ(err, "panel-host: " + far.path() + " cannot take 9600 8E1 (it keeps 9600 8N1)\n");
    EXPECT_EQ(remove_objects_left_by(host.process().pid()), std::vector<std::string>());
    struct stat st;
    EXPECT_NE(stat(host.file("state").c_str(), &st), 0);
}

TEST(LineMonitorRelay, ADeviceThatHangsUpEndsInOneLineAndTheSummary) {
    FarEnd far({});
    ASSERT_TRUE(far.wait_ready());
    Host host({"--device", far.path(), "--trace", "--lb0", "1"}, 20);
    const long deadline = now_ms() + 10000;
    while (host.process().out().find("reply 258 772") == std::string::npos && now_ms() < deadline)
        sleep_ms(10);
    far.hang_up();
    ASSERT_TRUE(host.process().wait(10000));
    EXPECT_EQ(host.process().exit_status(), 1);
    EXPECT_EQ(host.process().err(),
              "panel-host: COM1 relay to " + far.path() + ": the line hung up\n");
    EXPECT_GE(summary_count(host.process().out(), "valid repl(y|ies)"), 1) << host.process().out();
    const plc_test::HostIds ids =
        plc_test::ids_from_output(host.process().out(), host.process().pid());
    ASSERT_TRUE(ids.complete()) << host.process().out();
    plc_test::expect_ids_gone(ids);
}

TEST(LineMonitorRelay, ALateReplyIsLateAndTheValueStoredFromItStale) {
    // 250 ms: past the driver's wait and into the next cycle's.
    FarEnd far({"--pattern", "counting", "--registers", "7,1007", "--fault", "delay", "--delay-ms",
                "250"});
    ASSERT_TRUE(far.wait_ready());
    Host host({"--device", far.path(), "--trace", "--lb0", "1"}, 1.5);
    ASSERT_TRUE(host.finished_cleanly());
    const std::string out = host.process().out();
    const std::vector<std::string> frames = frame_lines(out);
    // The first reply comes 250 ms after its request, in the next cycle's wait.
    EXPECT_TRUE(any_line_matches(frames, R"(reply 7 1007; late: 2[45]\d\.\d ms after the )"
                                         R"(request, time-out 113\.0 ms; stale: answers the )"
                                         R"(previous request$)"))
        << out;
    const std::regex stale(R"(reply (\d+) \d+; late: \d+\.\d ms after the request, )"
                           R"(time-out 113\.0 ms; stale: answers the previous request$)");
    std::set<long> stale_values;
    std::smatch m;
    for (const std::string &line : frames) {
        if (std::regex_search(line, m, stale))
            stale_values.insert(std::stol(m[1]));
    }
    // No reply of its own reached the driver: LW0 holds what a stale one carried.
    EXPECT_EQ(stale_values.count(last_status_lw0(out)), 1u) << out;
    EXPECT_EQ(summary_count(out, "valid replies"), 0) << out;
    EXPECT_GE(summary_count(out, "stale"), 1) << out;
    EXPECT_GE(summary_count(out, "late"), summary_count(out, "stale")) << out;
    EXPECT_NE(out.find("100.0 % loss"), std::string::npos) << out;
}

TEST(ModbusSimVerbose, PrintsRequestReplyAndNoiseWithTimesAndTheFault) {
    for (const char *fault : {"bad-crc", "noise", "silence"}) {
        SCOPED_TRACE(fault);
        FarEnd far({"--verbose", "--fault", fault});
        ASSERT_TRUE(far.wait_ready());
        struct termios tio;
        ASSERT_EQ(tcgetattr(far.slave(), &tio), 0);
        cfmakeraw(&tio);
        ASSERT_EQ(tcsetattr(far.slave(), TCSANOW, &tio), 0);
        const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
        ASSERT_EQ(write(far.slave(), request, sizeof request), 8);
        const std::string last = std::string(fault) == "noise"     ? "noise 00 FF 55 AA 01 03\n"
                                 : std::string(fault) == "silence" ? "no reply (fault=silence)\n"
                                                                   : "fault=bad-crc\n";
        const long deadline = now_ms() + 5000;
        while (far.sim().out().find(last) == std::string::npos && now_ms() < deadline)
            sleep_ms(10);
        const std::vector<std::string> lines = lines_of(far.sim().out());
        EXPECT_TRUE(any_line_matches(
            lines,
            std::string(R"(^ +\d+\.\d request 01 03 00 00 00 02 C4 0B fault=)") + fault + "$"))
            << far.sim().out();
        if (std::string(fault) == "bad-crc") {
            EXPECT_TRUE(any_line_matches(
                lines, R"(^ +\d+\.\d reply 01 03 04 01 02 03 04( [0-9A-F]{2}){2} fault=bad-crc$)"))
                << far.sim().out();
        } else if (std::string(fault) == "noise") {
            EXPECT_TRUE(any_line_matches(lines, R"(^ +\d+\.\d reply 01 03 04 .* fault=noise$)"));
            EXPECT_TRUE(any_line_matches(lines, R"(^ +\d+\.\d noise 00 FF 55 AA 01 03$)"))
                << far.sim().out();
        } else {
            EXPECT_TRUE(any_line_matches(lines, R"(^ +\d+\.\d no reply \(fault=silence\)$)"))
                << far.sim().out();
        }
    }
}

// ---- machine-readable forms -------------------------------------------------

std::string tenth(double ms) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", ms);
    return text;
}

std::vector<nlohmann::json> json_lines(const std::string &text) {
    std::vector<nlohmann::json> objects;
    for (const std::string &line : lines_of(text)) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
        objects.push_back(j);
    }
    return objects;
}

TEST(LineMonitorJson, TraceFileLinesParseAndMatchTheTextTrace) {
    // Between them: requests, replies with turnaround and with lateness,
    // time-outs and noise.
    const char *faults[] = {"delay", "noise"};
    std::vector<std::unique_ptr<Host>> hosts;
    for (const char *fault : faults)
        hosts.push_back(
            std::make_unique<Host>(std::vector<std::string>{"--trace", "--trace-file",
                                                            "@trace.jsonl", "--sim-fault", fault},
                                   1.2));
    for (size_t k = 0; k < hosts.size(); ++k) {
        SCOPED_TRACE(faults[k]);
        Host &host = *hosts[k];
        if (!host.finished_cleanly())
            continue;
        std::ifstream in(host.file("trace.jsonl"));
        std::stringstream file;
        file << in.rdbuf();
        const std::vector<nlohmann::json> events = json_lines(file.str());
        const std::vector<std::string> text = frame_lines(host.process().out());
        ASSERT_EQ(events.size(), text.size()) << file.str() << host.process().out();
        ASSERT_GE(events.size(), 10u);
        std::set<std::string> kinds;
        for (size_t e = 0; e < events.size(); ++e) {
            const nlohmann::json &j = events[e];
            const std::string &line = text[e];
            SCOPED_TRACE(line);
            kinds.insert(j.at("kind").get<std::string>());
            const std::string hex = j.at("hex");
            const std::string shown = hex.empty() ? "--" : hex;
            EXPECT_EQ(line.find(tenth(j.at("t_ms")) + " " + j.at("dir").get<std::string>() + " " +
                                shown + "  " + j.at("text").get<std::string>()),
                      line.find_first_not_of(' '));
            EXPECT_EQ(j.contains("turnaround_ms"),
                      line.find("; turnaround " +
                                (j.contains("turnaround_ms") ? tenth(j["turnaround_ms"]) : "") +
                                " ms") != std::string::npos);
            EXPECT_EQ(j.value("late", false),
                      line.find("; late: " + (j.contains("late_ms") ? tenth(j["late_ms"]) : "") +
                                " ms after the request") != std::string::npos);
            if (j.contains("registers")) {
                EXPECT_NE(line.find("reply " + std::to_string(j["registers"][0].get<int>()) + " " +
                                    std::to_string(j["registers"][1].get<int>())),
                          std::string::npos);
            }
        }
        EXPECT_TRUE(kinds.count("request") && kinds.count("valid")) << file.str();
        EXPECT_TRUE(kinds.count(k == 0 ? "timeout" : "noise")) << file.str();
    }
}

TEST(LineMonitorJson, JsonConsoleCarriesFramesStatusAndSummaryOnly) {
    Host host({"--json", "--trace", "--sim-fault", "delay"}, 1.5);
    ASSERT_TRUE(host.finished_cleanly());
    const std::vector<nlohmann::json> objects = json_lines(host.process().out());
    ASSERT_GE(objects.size(), 3u) << host.process().out();
    size_t frames = 0, statuses = 0;
    for (const nlohmann::json &j : objects) {
        if (j.contains("dir"))
            ++frames;
        if (j.value("type", "") == "status") {
            ++statuses;
            EXPECT_TRUE(j.contains("LW0") && j.contains("counts")) << j.dump();
        }
    }
    EXPECT_GE(frames, 6u);
    EXPECT_GE(statuses, 1u);
    const nlohmann::json &summary = objects.back();
    EXPECT_EQ(summary.value("type", ""), "summary") << summary.dump();
    const nlohmann::json &counts = summary.at("counts");
    EXPECT_GE(counts.at("requests").get<int>(), 5);
    EXPECT_EQ(counts.at("timeouts"), counts.at("requests"));
    EXPECT_GE(counts.at("late").get<int>(), counts.at("requests").get<int>() - 1);
    EXPECT_EQ(counts.at("loss_pct").get<double>(), 100.0);
    // The driver's console lines went to standard error.
    EXPECT_NE(host.process().err().find("COM1 Working..."), std::string::npos);
}

TEST(PanelctlJson, GetAndWatchGiveJsonObjectsAndTimestamps) {
    Host host({"--sim-pattern", "fixed", "--sim-registers", "41,1041"}, 20);
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    const std::string state = host.file("state");
    const long deadline = now_ms() + 5000;
    plc_test::CommandResult get;
    for (;;) {  // until the first reply is stored
        get = plc_test::run_command({kPanelctl, "--state-file", state, "get", "LW0", "--json"});
        if (get.out == "{\"LW0\":41}\n" || get.status != 0 || now_ms() > deadline)
            break;
        sleep_ms(20);
    }
    EXPECT_EQ(get.out, "{\"LW0\":41}\n") << get.err;

    plc_test::CommandResult watch =
        plc_test::run_command({kPanelctl, "--state-file", state, "watch", "LW0", "LB0", "--json",
                               "--timestamps", "--count", "2", "--interval", "20"});
    EXPECT_EQ(watch.status, 0) << watch.err;
    const std::vector<std::string> json = lines_of(watch.out);
    ASSERT_EQ(json.size(), 2u) << watch.out;
    const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})");
    for (const std::string &line : json) {
        nlohmann::ordered_json j = nlohmann::ordered_json::parse(line);
        EXPECT_EQ(j.dump(), line);
        ASSERT_EQ(j.size(), 3u) << line;
        EXPECT_TRUE(std::regex_match(j.begin().value().get<std::string>(), time)) << line;
        EXPECT_EQ(j.begin().key(), "time");
        EXPECT_EQ(j["LW0"], 41);
        EXPECT_EQ(j["LB0"], 1);
    }
    plc_test::CommandResult text = plc_test::run_command(
        {kPanelctl, "--state-file", state, "watch", "LW1", "--timestamps", "--count", "1"});
    EXPECT_TRUE(std::regex_match(text.out, std::regex(R"(\S+ LW1=1041\n)"))) << text.out;
    EXPECT_TRUE(std::regex_search(text.out, time)) << text.out;

    plc_test::CommandResult refused =
        plc_test::run_command({kPanelctl, "--state-file", state, "set", "LW5", "1", "--json"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--json belongs to get and watch"), std::string::npos);
    refused =
        plc_test::run_command({kPanelctl, "--state-file", state, "get", "LW5", "--timestamps"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--timestamps belongs to watch"), std::string::npos);
}

TEST(LineMonitorStart, ATraceFileThatCannotBeWrittenIsOneLineBeforeAnythingExists) {
    struct Case {
        std::string path;  // in the host's directory
        std::string reason;
    } cases[] = {
        {"@missing/trace.jsonl", "No such file or directory"},
        {"@", "Is a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Host host({"--trace-file", c.path}, 1);
        ASSERT_TRUE(host.process().wait(10000));
        EXPECT_EQ(host.process().exit_status(), 1);
        const std::string err = host.process().err();
        EXPECT_EQ(err.rfind("panel-host: cannot write the trace file ", 0), 0u) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(host.process().out(), "");
        EXPECT_EQ(remove_objects_left_by(host.process().pid()), std::vector<std::string>());
        struct stat st;
        EXPECT_NE(stat(host.file("state").c_str(), &st), 0);
    }
}

}  // namespace
