// The line monitor through panel-host: every frame on COM1 in the trace, the
// counts by outcome, the relay onto a device, late and stale replies, and the
// JSON forms of the same events. The real executables run as children, with
// the simulator in panel-host, or modbus-sim on a pty pair standing in for
// the device.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture_reader.h"
#include "flight_recorder.h"
#include "host_harness.h"
#include "line_monitor.h"
#include "process.h"
#include "tshark_table.h"

namespace {

using plc_test::now_ms;
using plc_test::Process;
using plc_test::sleep_ms;
using plc_test::TempDir;

using plc_test::for_duration;
using plc_test::kPanelctl;
using plc_test::kPanelHost;
using plc_test::remove_objects_left_by;
using plc_test::RunningHost;
using plc_test::SimulatorOnPty;
const std::string &kModbusSim = plc_test::kModbusSimTool;

// Every wait of these tests: until done() holds, at most timeout_ms, asking
// every step_ms (more for a question that runs a command).
bool wait_until(const std::function<bool()> &done, long timeout_ms, long step_ms = 10) {
    const long deadline = now_ms() + timeout_ms;
    while (!done()) {
        if (now_ms() >= deadline)
            return false;
        sleep_ms(step_ms);
    }
    return true;
}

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

// A reply the slave sent in pieces, as the trace shows it: the first piece
// and the "part N of the reply" lines after it. A busy machine may read the
// pieces in more or fewer parts than were sent; what they make and how they
// are decoded does not change.
struct PiecedReply {
    std::vector<std::string> bytes;  // of all its parts, in order
    std::vector<std::string> texts;  // what each part said
};

std::vector<PiecedReply> pieced_replies(const std::vector<std::string> &frames) {
    static const std::regex rx(R"(^ *\d+\.\d rx ((?: ?[0-9A-F]{2})+)  (.*)$)");
    std::vector<PiecedReply> replies;
    bool open = false;
    for (const std::string &frame : frames) {
        std::smatch m;
        if (!std::regex_match(frame, m, rx)) {
            open = false;
            continue;
        }
        const std::string text = m[2];
        const bool part = text.rfind("part ", 0) == 0;
        if (!part)
            replies.emplace_back();
        else if (!open)
            continue;  // the rest of a reply whose start came before the trace
        open = true;
        std::istringstream bytes(m[1].str());
        for (std::string byte; bytes >> byte;)
            replies.back().bytes.push_back(byte);
        replies.back().texts.push_back(text);
    }
    // Only those that came in more than one part.
    replies.erase(std::remove_if(replies.begin(), replies.end(),
                                 [](const PiecedReply &r) { return r.texts.size() < 2; }),
                  replies.end());
    return replies;
}

// Some reply came in parts that together are the whole 9-byte answer,
// decoded once, by its last part; and no reply in parts is decoded twice.
void expect_replies_whole_from_their_pieces(const std::vector<std::string> &frames,
                                            const std::string &out) {
    static const std::regex decoded(R"(reply \d+ \d+(;|$))");
    static const std::regex last(R"(^part \d+ of the reply: reply \d+ \d+(;|$))");
    bool whole = false;
    const std::vector<PiecedReply> replies = pieced_replies(frames);
    for (const PiecedReply &r : replies) {
        size_t decodes = 0;
        for (const std::string &text : r.texts)
            decodes += std::regex_search(text, decoded);
        EXPECT_LE(decodes, 1u) << out;
        whole |= r.bytes.size() == 9 && r.bytes[0] == "01" && r.bytes[1] == "03" &&
                 r.bytes[2] == "04" && decodes == 1 && std::regex_search(r.texts.back(), last);
    }
    EXPECT_TRUE(whole) << replies.size() << " replies in parts\n" << out;
}

// Every reply the trace calls late came after the time-out it states, by
// however much a busy machine added; returns how many there were.
size_t expect_late_after_the_time_out(const std::vector<std::string> &frames,
                                      const std::string &out) {
    static const std::regex late(R"(late: (\d+\.\d) ms after the request, time-out (\d+\.\d) ms)");
    size_t n = 0;
    for (const std::string &frame : frames) {
        std::smatch m;
        if (!std::regex_search(frame, m, late))
            continue;
        ++n;
        EXPECT_GT(std::stod(m[1]), std::stod(m[2])) << frame << "\n" << out;
    }
    return n;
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

// ---- simulate mode: each fault of the simulator, classified and counted ------

TEST(LineMonitorTrace, EachSimulatorFaultGivesItsTraceLineAndCount) {
    const std::string reply = R"(rx 01 03 04( [0-9A-F]{2}){6}  )";
    struct Case {
        const char *fault;
        std::string line;  // a trace line matches this
        // A busy machine delays a reply past the driver's wait now and then,
        // and the simulated slave's own timing with it: the fault's outcome
        // is that of most requests, not of all.
        const char *count;               // this summary count, of most requests
        const char *also;                // and this one (or null)
        const char *or_count = nullptr;  // counted with count
    } cases[] = {
        {"none", reply + R"(reply \d+ \d+; turnaround \d+\.\d ms$)", "valid replies", nullptr},
        {"silence", R"(rx --  no reply within 113\.0 ms$)", "time-outs", nullptr},
        // A reply 150 ms late, or later, which then may fall into the next
        // cycle's wait and be taken there: past the time-out, however far.
        {"delay",
         reply + R"(reply \d+ \d+; late: \d+\.\d ms after the request, time-out 113\.0 ms$)",
         "time-outs", "late", "stale"},
        // However many reads the pieces took: see expect_replies_whole_from_their_pieces.
        {"pieces", R"(rx( [0-9A-F]{2})+  part \d+ of the reply: reply \d+ \d+$)", "valid replies",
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
    // All at once: each host times its own line. Unpaced, each reply is one
    // write, so that a busy machine cannot spread it over the wait by
    // waking the slave late for each of its bytes.
    std::vector<std::unique_ptr<RunningHost>> hosts;
    for (const Case &c : cases)
        hosts.push_back(std::make_unique<RunningHost>(
            for_duration(3, {"--trace", "--sim-pace", "off", "--sim-fault", c.fault})));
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
        if (std::string(c.fault) == "pieces")
            expect_replies_whole_from_their_pieces(frames, out);
        expect_late_after_the_time_out(frames, out);
        const long requests = summary_count(out, "requests");
        EXPECT_GE(requests, 5) << out;
        EXPECT_GT(2 * (summary_count(out, c.count) +
                       (c.or_count != nullptr ? summary_count(out, c.or_count) : 0)),
                  requests)
            << out;
        if (c.also != nullptr) {
            EXPECT_GT(2 * summary_count(out, c.also), requests) << out;
        }
        // The status line carries the counts so far.
        EXPECT_TRUE(any_line_matches(lines_of(out), R"(^status: .* \| COM1: \d+ requests, )"))
            << out;
    }
}

// ---- on a device: the relay, with modbus-sim at the far end of a pty pair ----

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
    SimulatorOnPty far({"--pattern", "counting", "--registers", "5,1005"});
    ASSERT_TRUE(far.wait_ready());
    RunningHost host(for_duration(3, {"--device", far.path(), "--trace", "--lb0", "1", "--baud",
                                      "19200", "--stop-bits", "2"}));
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
    EXPECT_GE(summary_count(out, "valid repl(y|ies)"), 2) << out;
    EXPECT_EQ(host.process().err(), "");  // the driver set the rate the configuration asked for

    // The settings reached the far end; a pty keeps the rate and the stop bits.
    struct termios tio;
    ASSERT_EQ(tcgetattr(far.slave(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B19200));
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
}

TEST(LineMonitorRelay, OnAPseudoTerminalTheTraceGoesOnAndTimesFramesByArrival) {
    // A pty keeps 8 data bits without parity whatever it is asked, and
    // passes bytes at once: no fault of the line, said once each.
    struct Case {
        const char *name;
        std::vector<std::string> sim, host;
        std::string err;    // what panel-host says on standard error, %s the device
        const char *frame;  // a trace line matches this
        const char *count;  // a summary count of at least 1
    } cases[] = {
        {"8E1 asked for",
         {},
         {"--parity", "even"},
         "panel-host: warning: %s is a pseudo-terminal and keeps 9600 8N1 where 9600 8E1 was "
         "asked for: parity and data bits are not enforced there\n",
         R"(rx 01 03 04( [0-9A-F]{2}){6}  reply \d+ \d+; turnaround \d+\.\d ms$)",
         "valid repl(y|ies)"},
        // Sent 8.6 ms after the reply (3.5 characters and 5 ms) at once: on
        // a wire its 6 characters would have taken most of that.
        {"noise after the reply",
         {"--fault", "noise"},
         {},
         "",
         R"(rx 00 FF 55 AA 01 03  6 bytes of noise on the idle line$)",
         "noise"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimulatorOnPty far(c.sim);
        ASSERT_TRUE(far.wait_ready());
        std::vector<std::string> args = {"--device", far.path(), "--trace", "--lb0", "1"};
        args.insert(args.end(), c.host.begin(), c.host.end());
        RunningHost host(for_duration(3, args));
        ASSERT_TRUE(host.finished_cleanly());
        const std::string out = host.process().out();
        std::string err = c.err;
        const size_t at = err.find("%s");
        if (at != std::string::npos)
            err.replace(at, 2, far.path());
        EXPECT_EQ(host.process().err(), err);
        EXPECT_NE(out.find("\npanel-host: " + far.path() +
                           " is a pseudo-terminal, which passes bytes at once: frames on COM1 "
                           "are timed by their arrival\n"),
                  std::string::npos)
            << out;
        EXPECT_TRUE(any_line_matches(frame_lines(out), c.frame)) << out;
        EXPECT_GE(summary_count(out, c.count), 1) << out;
    }
}

TEST(LineMonitorRelay, ADeviceThatHangsUpEndsInOneLineAndTheSummary) {
    SimulatorOnPty far({});
    ASSERT_TRUE(far.wait_ready());
    RunningHost host(for_duration(20, {"--device", far.path(), "--trace", "--lb0", "1"}));
    // A reply taken in its own wait: a valid one.
    EXPECT_TRUE(host.wait_for_line("reply 258 772; turnaround", plc_test::deadline_in(10000)));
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
    SimulatorOnPty far({"--pattern", "counting", "--registers", "7,1007", "--fault", "delay",
                        "--delay-ms", "250"});
    ASSERT_TRUE(far.wait_ready());
    RunningHost host(for_duration(3, {"--device", far.path(), "--trace", "--lb0", "1"}));
    ASSERT_TRUE(host.finished_cleanly());
    const std::string out = host.process().out();
    const std::vector<std::string> frames = frame_lines(out);
    // Replies come 250 ms or more after their request, most in the next
    // cycle's wait: all past the time-out, however far a busy machine put them.
    EXPECT_TRUE(any_line_matches(frames, R"(reply \d+ \d+; late: \d+\.\d ms )"
                                         R"(after the request, time-out 113\.0 ms; stale: )"
                                         R"(answers the previous request$)"))
        << out;
    EXPECT_GE(expect_late_after_the_time_out(frames, out), 1u) << out;
    // Each on the request the slave worked on: between it and the reply
    // came the one request the slave dropped while busy, if any, never the
    // request it answered after (which kept the lateness growing).
    const std::regex late_reply(R"(^ *(\d+\.\d) rx .* reply (\d+) \d+; late: (\d+\.\d) ms )");
    const std::regex request(R"(^ *(\d+\.\d) tx )");
    std::set<long> late_values;
    double max_late_ms = 0;
    std::smatch m;
    for (size_t k = 0; k < frames.size(); ++k) {
        if (!std::regex_search(frames[k], m, late_reply))
            continue;
        late_values.insert(std::stol(m[2]));
        max_late_ms = std::max(max_late_ms, std::stod(m[3]));
        const double answered_ms = std::stod(m[1]) - std::stod(m[3]);
        int between = 0;
        for (size_t j = 0; j < k; ++j) {
            std::smatch r;
            between +=
                std::regex_search(frames[j], r, request) && std::stod(r[1]) > answered_ms + 0.2;
        }
        EXPECT_LE(between, 1) << frames[k] << "\n" << out;
    }
    // The slave holds each reply 250 ms: the latest came at least that late.
    EXPECT_GE(max_late_ms, 250) << out;
    // No reply of its own reached the driver: LW0 holds what a late one carried.
    EXPECT_EQ(late_values.count(last_status_lw0(out)), 1u) << out;
    EXPECT_EQ(summary_count(out, "valid replies"), 0) << out;
    EXPECT_GE(summary_count(out, "stale"), 1) << out;
    EXPECT_GE(summary_count(out, "late"), summary_count(out, "stale")) << out;
    EXPECT_NE(out.find("100.0 % loss"), std::string::npos) << out;
}

TEST(ModbusSimVerbose, PrintsRequestReplyAndNoiseWithTimesAndTheFault) {
    for (const char *fault : {"bad-crc", "noise", "silence"}) {
        SCOPED_TRACE(fault);
        SimulatorOnPty far({"--verbose", "--fault", fault});
        ASSERT_TRUE(far.wait_ready());
        struct termios tio;
        ASSERT_EQ(tcgetattr(far.slave(), &tio), 0);
        cfmakeraw(&tio);
        ASSERT_EQ(tcsetattr(far.slave(), TCSANOW, &tio), 0);
        const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
        ASSERT_EQ(write(far.slave(), request, sizeof request), 8);
        // The simulator's last line on this request (the request's own line
        // names the fault too).
        const std::string last = std::string(fault) == "noise" ? R"(noise 00 FF 55 AA 01 03$)"
                                 : std::string(fault) == "silence"
                                     ? R"(no reply \(fault=silence\)$)"
                                     : R"( reply .* fault=bad-crc$)";
        wait_for_line(far.sim(), last, plc_test::deadline_in(5000));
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

// ---- outputs nobody reads ---------------------------------------------------

// panel-host with one of its outputs on a FIFO that the test holds open and
// never reads once the host runs: its standard output, or its trace file.
class HeldOutputHost {
  public:
    enum Output { standard_output, trace_file };

    HeldOutputHost(Output held, std::vector<std::string> extra) {
        if (mkfifo(fifo_.c_str(), 0600) != 0)
            return;
        // Opened first, so that the host's open of the FIFO does not wait.
        reader_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        std::vector<std::string> args;
        if (held == standard_output)
            args = {"/bin/sh", "-c", "exec \"$@\" >\"$0\"", fifo_};  // the same pid
        args.insert(args.end(), {kPanelHost, "--state-file", state_});
        if (held == trace_file)
            args.insert(args.end(), {"--trace-file", fifo_});
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = std::make_unique<Process>(args);
    }
    ~HeldOutputHost() {
        if (process_ && process_->running()) {
            process_->signal(SIGKILL);
            process_->wait(5000);
        }
        if (process_)
            remove_objects_left_by(process_->pid());
        unlink(state_.c_str());
        unlink((state_ + ".sim").c_str());  // the simulator's control socket
        if (reader_ >= 0)
            close(reader_);
    }

    // Reads the FIFO until the host runs, then fills it: from now on each
    // write to it blocks.
    bool start_and_hold() {
        if (reader_ < 0 || !process_)
            return false;
        const bool ready = wait_until(
            [this] {
                plc_test::drain(reader_, 0);
                ids_ = plc_test::read_ids(state_);
                return !process_->running() || (ids_.complete() && ids_.pid == process_->pid());
            },
            10000);
        if (!ready || !process_->running())
            return false;
        driver_ = plc_test::children_of(process_->pid());
        // A description of its own: O_NONBLOCK on the host's would keep it from blocking.
        int filler = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (filler < 0)
            return false;
        static const char fill[4096] = {};
        while (write(filler, fill, sizeof fill) > 0) {
        }
        while (write(filler, fill, 1) > 0) {
        }
        close(filler);
        return true;
    }
    // Some thread of the host is stuck in write(2).
    bool stuck_in_write() const {
        const std::string stuck = std::to_string(SYS_write) + " ";
        const std::string tasks = "/proc/" + std::to_string(process_->pid()) + "/task/";
        for (pid_t task : tasks_of(process_->pid())) {
            std::ifstream in(tasks + std::to_string(task) + "/syscall");
            std::string text;
            std::getline(in, text);
            if (text.compare(0, stuck.size(), stuck) == 0)
                return true;
        }
        return false;
    }
    long lw0() const {
        plc_test::CommandResult r = plc_test::panelctl(state_, {"get", "LW0"});
        return r.status == 0 ? std::stol(r.out) : -1;
    }

    Process &process() { return *process_; }
    const plc_test::HostIds &ids() const { return ids_; }
    const std::vector<pid_t> &driver() const { return driver_; }
    const std::string &state() const { return state_; }

  private:
    static std::vector<pid_t> tasks_of(pid_t pid) {
        std::vector<pid_t> tasks;
        const std::string dir = "/proc/" + std::to_string(pid) + "/task";
        std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
        if (!d)
            return tasks;
        while (struct dirent *entry = readdir(d.get())) {
            if (entry->d_name[0] != '.')
                tasks.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
        }
        return tasks;
    }

    TempDir dir_;
    std::string fifo_ = dir_.file("held");
    // On tmpfs, as $XDG_RUNTIME_DIR is: the host's end is timed, not the
    // disk's freeing of the file's blocks when the ending host lets go of it.
    std::string state_ = "/dev/shm/plc_line_test." + std::to_string(getpid()) + "." +
                         std::to_string(++made_) + ".state";
    static inline int made_ = 0;
    int reader_ = -1;
    std::unique_ptr<Process> process_;
    plc_test::HostIds ids_;
    std::vector<pid_t> driver_;
};

TEST(LineMonitorStall, AnOutputNobodyReadsStallsNeitherTheLineNorTheEnd) {
    struct Case {
        const char *name;
        HeldOutputHost::Output held;
        std::vector<std::string> extra;
        // LW0 follows the slave throughout. Not where the driver's own
        // console lines share the held output: those stop the driver.
        bool lw0_follows;
    } cases[] = {
        {"JSON trace on a held standard output",
         HeldOutputHost::standard_output,
         {"--json", "--trace"},
         true},
        {"text trace on a held standard output",
         HeldOutputHost::standard_output,
         {"--trace"},
         false},
        {"trace file on a held FIFO", HeldOutputHost::trace_file, {}, true},
    };
    constexpr long kHeldMs = 10000;
    // The slave counts on with every reply, several times a second: a
    // stretch this long without a change is a stalled line.
    constexpr long kStillMs = 5000;
    // The host gives its main thread half a second to say its last lines;
    // one that waited for the held output would never end.
    constexpr long kEndMs = 2000;
    std::vector<std::unique_ptr<HeldOutputHost>> hosts;
    for (const Case &c : cases)
        hosts.push_back(std::make_unique<HeldOutputHost>(c.held, c.extra));
    for (size_t k = 0; k < hosts.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        ASSERT_TRUE(hosts[k]->start_and_hold()) << hosts[k]->process().err();
    }
    // All held at once, each on its own line.
    std::vector<long> last(hosts.size()), changes(hosts.size(), 0), still(hosts.size(), 0);
    for (size_t k = 0; k < hosts.size(); ++k)
        last[k] = hosts[k]->lw0();
    const long end = now_ms() + kHeldMs;
    while (now_ms() < end) {
        wait_until(
            [&] {
                bool all_moved = true;
                for (size_t k = 0; k < hosts.size(); ++k) {
                    if (!cases[k].lw0_follows)
                        continue;
                    const long now = hosts[k]->lw0();
                    if (now != last[k]) {
                        last[k] = now;
                        ++changes[k];
                    } else {
                        all_moved = false;
                    }
                }
                return all_moved;
            },
            kStillMs, 100);
        for (size_t k = 0; k < hosts.size(); ++k) {
            if (cases[k].lw0_follows && changes[k] == 0)
                ++still[k];
            changes[k] = 0;
        }
    }
    for (size_t k = 0; k < hosts.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        HeldOutputHost &host = *hosts[k];
        EXPECT_EQ(still[k], 0) << "stretches of " << kStillMs << " ms with LW0 standing still";
        EXPECT_TRUE(host.stuck_in_write()) << "the output was never held";
        ASSERT_TRUE(host.process().running()) << host.process().err();
        const long start = now_ms();
        host.process().signal(SIGTERM);
        EXPECT_TRUE(host.process().wait(kEndMs)) << "panel-host did not end";
        EXPECT_LT(now_ms() - start, kEndMs);
        host.process().wait(5000);
        EXPECT_EQ(host.process().exit_status(), 0) << host.process().err();
        plc_test::expect_ids_gone(host.ids());
        EXPECT_FALSE(plc_test::file_exists(host.state()));
        for (pid_t driver : host.driver())
            EXPECT_TRUE(wait_until([driver] { return plc_test::process_ended(driver); }, 1000));
        if (cases[k].held == HeldOutputHost::trace_file) {
            // The summary still reached the console the host's reader reads.
            EXPECT_NE(host.process().out().find("\n--- COM1: "), std::string::npos)
                << host.process().out();
        }
    }
}

// ---- captures: panel-host's files, read by their consumers -------------------

line::Capture read_capture_or_fail(const std::string &path) {
    line::Capture capture;
    std::string error;
    EXPECT_TRUE(line::read_capture(path, &capture, &error)) << error;
    return capture;
}

// A file the host still writes, once it holds `frames` whole frames: a
// reader may meet its last record half written.
bool holds_frames(const std::string &path, size_t frames, line::Capture *capture = nullptr) {
    line::Capture read;
    std::string error;
    if (!line::read_capture(path, &read, &error) || read.frames.size() < frames)
        return false;
    if (capture != nullptr)
        *capture = std::move(read);
    return true;
}

TEST(LineMonitorCapture, TsharkAndTheReaderReadWhatTheHostCaptured) {
    if (std::string(PLC_TSHARK).empty())
        GTEST_SKIP() << "tshark is not installed";
    TempDir scenario_dir;
    const std::string scenario = scenario_dir.file("steps.txt");
    std::ofstream(scenario) << "at 0 s: fault bad-crc every 3rd\n";
    const long started_unix_ms = static_cast<long>(time(nullptr)) * 1000;
    // Unpaced, so that a busy machine cannot spread a reply over the wait.
    RunningHost host(for_duration(2.5, {"--trace", "--sim-pace", "off", "--sim-scenario", scenario,
                                        "--pcap", "@line.pcapng", "--trace-file", "@line.jsonl"}));
    // The flight recorder on a sound slave writes nothing but the headers,
    // unless a busy machine made a fault of a reply now and then.
    RunningHost recorder(
        for_duration(2.5, {"--sim-pace", "off", "--pcap", "@clean.pcapng", "--on-fault", "5,2"}));
    ASSERT_TRUE(host.finished_cleanly());
    ASSERT_TRUE(recorder.finished_cleanly());

    const line::Capture pcap = read_capture_or_fail(host.file("line.pcapng"));
    const line::Capture trace = read_capture_or_fail(host.file("line.jsonl"));
    EXPECT_EQ(line::line_description(pcap.header), "COM1 9600 8N1");
    EXPECT_EQ(line::line_description(trace.header), "COM1 9600 8N1");
    EXPECT_EQ(pcap.header.start_unix_us, trace.header.start_unix_us);
    EXPECT_NEAR(pcap.header.start_unix_us / 1000, started_unix_ms, 60000);
    // Every frame the trace showed, in both files alike.
    const std::vector<std::string> text = frame_lines(host.process().out());
    ASSERT_GE(text.size(), 10u);
    ASSERT_EQ(pcap.frames.size(), text.size());
    ASSERT_EQ(trace.frames.size(), text.size());
    for (size_t k = 0; k < text.size(); ++k) {
        SCOPED_TRACE(text[k]);
        const line::FrameEvent &p = pcap.frames[k], &t = trace.frames[k];
        EXPECT_EQ(line::text_line(t), text[k]);
        EXPECT_EQ(p.kind, t.kind);
        EXPECT_EQ(p.bytes, t.bytes);
        EXPECT_EQ(p.text, t.text);
        EXPECT_NEAR(p.t_ms, t.t_ms, 0.051);
    }

    // tshark decodes each request and reply as Modbus RTU; a bad CRC is flagged.
    const auto rows = capture_test::tshark_fields(
        PLC_TSHARK, host.file("line.pcapng"),
        {"frame.p2p_dir", "modbus.func_code", "modbus.regval_uint16", "mbrtu.crc16.status"});
    ASSERT_EQ(rows.size(), pcap.frames.size());
    size_t valid = 0, bad = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
        const line::FrameEvent &frame = pcap.frames[k];
        SCOPED_TRACE(line::text_line(frame));
        ASSERT_EQ(rows[k].size(), 4u);
        EXPECT_EQ(rows[k][0], frame.direction == line::Direction::tx ? "0" : "1");
        // Frames the relay read whole: a busy machine may keep it from
        // reading for so long that requests run together, or a reply comes
        // in parts.
        if (frame.bytes.size() != (frame.direction == line::Direction::tx ? 8u : 9u))
            continue;
        if (frame.kind == line::FrameKind::request) {
            EXPECT_EQ(rows[k][1], "3");
            EXPECT_EQ(rows[k][3], "1");
        } else if (frame.kind == line::FrameKind::valid) {
            ++valid;
            EXPECT_EQ(rows[k][2], std::to_string(frame.registers[0]) + "," +
                                      std::to_string(frame.registers[1]));
            EXPECT_EQ(rows[k][3], "1");
        } else if (frame.kind == line::FrameKind::bad_crc) {
            ++bad;
            EXPECT_EQ(rows[k][3], "0");
        }
    }
    EXPECT_GE(valid, 2u);
    EXPECT_GE(bad, 1u);

    const std::string summary = recorder.process().out();
    const bool clean_line =
        summary.find(", 0 time-outs, 0.0 % loss\n") != std::string::npos &&
        summary_count(summary, "requests") == summary_count(summary, "valid repl(y|ies)");
    line::Capture recorded;
    std::string error;
    if (!line::read_capture(recorder.file("clean.pcapng"), &recorded, &error)) {
        EXPECT_NE(error.find("no frames in the capture"), std::string::npos) << error;
        EXPECT_EQ(
            capture_test::tshark_fields(PLC_TSHARK, recorder.file("clean.pcapng"), {"frame.number"})
                .size(),
            0u);
    } else {
        // Only the frames around a fault: each of them among the 5 up to
        // one, or the 2 after one.
        EXPECT_FALSE(clean_line) << summary;
        const std::vector<line::FrameEvent> &frames = recorded.frames;
        for (size_t k = 0; k < frames.size(); ++k) {
            bool near_fault = false;
            for (size_t j = k >= 2 ? k - 2 : 0; j < std::min(frames.size(), k + 5); ++j)
                near_fault |= line::is_fault(frames[j]);
            EXPECT_TRUE(near_fault) << line::text_line(frames[k]);
        }
    }
}

TEST(LineMonitorCapture, SigusrOneRotatesARunningHostsFilesAndTheHostGoesOn) {
    RunningHost host(for_duration(
        60, {"--sim-pace", "off", "--pcap", "@line.pcapng", "--trace-file", "@line.jsonl"}));
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    const std::string files[] = {host.file("line.pcapng"), host.file("line.jsonl")};
    for (const std::string &file : files)
        ASSERT_TRUE(wait_until([&] { return holds_frames(file, 4); }, 10000)) << file;
    host.process().signal(SIGUSR1);
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        // Each rotated file whole on its own; the new one takes the frames after it.
        line::Capture before, after;
        ASSERT_TRUE(wait_until([&] { return holds_frames(file + ".1", 4, &before); }, 10000));
        ASSERT_TRUE(wait_until([&] { return holds_frames(file, 2, &after); }, 10000));
        EXPECT_EQ(before.header.start_unix_us, after.header.start_unix_us);
        EXPECT_GE(after.frames.front().t_ms, before.frames.back().t_ms);
        EXPECT_FALSE(plc_test::file_exists(file + ".2"));
    }
    ASSERT_TRUE(host.process().running()) << host.process().err();
    if (!std::string(PLC_TSHARK).empty()) {
        EXPECT_EQ(capture_test::tshark_fields(PLC_TSHARK, files[0] + ".1", {"frame.number"}).size(),
                  read_capture_or_fail(files[0] + ".1").frames.size());
    }
    host.process().signal(SIGTERM);
    ASSERT_TRUE(host.process().wait(10000));
    EXPECT_EQ(host.process().exit_status(), 0) << host.process().err();
    EXPECT_NE(host.process().out().find("\n--- COM1: "), std::string::npos);
    plc_test::expect_ids_gone(
        plc_test::ids_from_output(host.process().out(), host.process().pid()));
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
    std::vector<std::unique_ptr<RunningHost>> hosts;
    for (const char *fault : faults)
        hosts.push_back(std::make_unique<RunningHost>(
            for_duration(2.5, {"--trace", "--trace-file", "@trace.jsonl", "--sim-fault", fault})));
    for (size_t k = 0; k < hosts.size(); ++k) {
        SCOPED_TRACE(faults[k]);
        RunningHost &host = *hosts[k];
        if (!host.finished_cleanly())
            continue;
        std::ifstream in(host.file("trace.jsonl"));
        std::stringstream file;
        file << in.rdbuf();
        const std::vector<nlohmann::json> records = json_lines(file.str());
        ASSERT_FALSE(records.empty());
        // The file names its line first; the frames follow it.
        EXPECT_EQ(records[0].value("type", ""), "capture");
        EXPECT_EQ(records[0].value("framing", ""), "8N1");
        EXPECT_EQ(records[0].value("baud", 0), 9600);
        std::vector<nlohmann::json> events;
        for (const nlohmann::json &j : records) {
            if (j.value("type", "") != "capture")
                events.push_back(j);
        }
        const std::vector<std::string> text = frame_lines(host.process().out());
        ASSERT_EQ(events.size(), text.size()) << file.str() << host.process().out();
        ASSERT_GE(events.size(), 10u);
        std::set<std::string> kinds;
        for (size_t e = 0; e < events.size(); ++e) {
            const nlohmann::json &j = events[e];
            const std::string &line = text[e];
            SCOPED_TRACE(line);
            EXPECT_EQ(j.value("type", ""), "frame");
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
    RunningHost host(for_duration(3, {"--json", "--trace", "--sim-fault", "delay"}));
    ASSERT_TRUE(host.finished_cleanly());
    const std::vector<nlohmann::json> objects = json_lines(host.process().out());
    ASSERT_GE(objects.size(), 3u) << host.process().out();
    size_t frames = 0, statuses = 0;
    for (const nlohmann::json &j : objects) {
        const std::string type = j.value("type", "");
        EXPECT_TRUE(type == "frame" || type == "status" || type == "summary") << j.dump();
        if (type == "frame")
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
    // The counts of the text summary, by name (the outcomes themselves are
    // the trace's tests).
    const nlohmann::json &counts = summary.at("counts");
    EXPECT_GE(counts.at("requests").get<int>(), 5);
    for (const char *name : {"valid", "timeouts", "bad_crc", "exceptions", "wrong_slave",
                             "wrong_function", "truncated", "late", "stale", "noise", "dropped"})
        EXPECT_TRUE(counts.contains(name) && counts[name].is_number_unsigned()) << name;
    EXPECT_GE(counts.at("late").get<int>(), 1);
    EXPECT_GT(counts.at("loss_pct").get<double>(), 0.0);
    // The driver's console lines went to standard error.
    EXPECT_NE(host.process().err().find("COM1 Working..."), std::string::npos);
}

TEST(LineMonitorStart, ACaptureFileThatCannotBeWrittenIsOneLineBeforeAnythingExists) {
    struct Case {
        std::vector<std::string> args;  // paths in the host's directory
        std::string message;            // after "panel-host: "
    } cases[] = {
        {{"--trace-file", "@missing/trace.jsonl"},
         "--trace-file: cannot write @missing/trace.jsonl: No such file or directory"},
        {{"--trace-file", "@"}, "--trace-file: cannot write @: Is a directory"},
        {{"--pcap", "@missing/line.pcapng"},
         "--pcap: cannot write @missing/line.pcapng: No such file or directory"},
        {{"--pcap", "@"}, "--pcap: cannot write @: Is a directory"},
        // On a device too, whose line the files are checked before.
        {{"--device", "/dev/null", "--pcap", "@missing/line.pcapng"},
         "--pcap: cannot write @missing/line.pcapng: No such file or directory"},
        {{"--pcap", "@line", "--trace-file", "@line"}, "--pcap and --trace-file both name @line"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        RunningHost host(for_duration(1, c.args));
        ASSERT_TRUE(host.process().wait(10000));
        EXPECT_EQ(host.process().exit_status(), 1);
        std::string message = c.message;
        for (size_t at; (at = message.find('@')) != std::string::npos;)
            message.replace(at, 1, host.file(""));
        EXPECT_EQ(host.process().err(), "panel-host: " + message + "\n");
        EXPECT_EQ(host.process().out(), "");
        EXPECT_EQ(remove_objects_left_by(host.process().pid()), std::vector<std::string>());
        struct stat st;
        EXPECT_NE(stat(host.file("state").c_str(), &st), 0);
    }
}

TEST(LineMonitorStart, ACaptureOptionOutOfRangeOrWithoutAFileIsARefusedCommandLine) {
    const std::string messages[][2] = {
        {"--max-bytes 0",
         "bad --max-bytes '0' (bytes per file, at least 4096; k, M, G count "
         "1024s)"},
        {"--pcap @x --max-bytes 4095", "bad --max-bytes '4095'"},
        {"--pcap @x --keep 1001", "bad --keep '1001' (0..1000)"},
        {"--pcap @x --on-fault 0,1", "bad --on-fault '0,1'"},
        {"--pcap @x --on-fault 5", "bad --on-fault '5'"},
        {"--keep 2", "--keep needs --pcap or --trace-file"},
        {"--max-bytes 64k", "--max-bytes needs --pcap or --trace-file"},
        {"--on-fault 5,5", "--on-fault needs --pcap or --trace-file"},
        {"--pcap", "option '--pcap' needs a value"},
    };
    for (const auto &m : messages) {
        SCOPED_TRACE(m[0]);
        std::vector<std::string> args;
        std::istringstream words(m[0]);
        for (std::string word; words >> word;)
            args.push_back(word);
        RunningHost host(for_duration(1, args));
        ASSERT_TRUE(host.process().wait(10000));
        EXPECT_EQ(host.process().exit_status(), 2);
        const std::string err = host.process().err();
        EXPECT_EQ(err.rfind("panel-host: " + m[1], 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_FALSE(plc_test::file_exists(host.file("x")));
    }
}

}  // namespace
