// The field-to-desk path: a capture of the line played back by modbus-sim
// --replay and panel-host --sim-replay, with the driver as the master. A
// session with faults, replayed, gives the same frames; a bad-CRC burst in a
// pcapng capture gives its count; a master that asks otherwise is told;
// captures that cannot be played are refused in one line.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "capture_outputs.h"
#include "capture_reader.h"
#include "host_harness.h"
#include "line_monitor.h"
#include "plc_driver.h"
#include "process.h"
#include "test_support.h"

namespace plc_test {
namespace {

using nlohmann::json;

constexpr int kRunMs = 60000;  // a replay ends by itself long before

using plc_test::bytes_of;

const std::string kPoll = "01 03 00 00 00 02 C4 0B";   // the driver's request
const std::string kOther = "01 03 00 05 00 02 D4 0A";  // registers 5 and 6
const std::string kSevenEight = "01 03 04 00 07 00 08 4A 34";
const std::string kValid = "01 03 04 00 00 03 E8 FA 8D";
const std::string kBadCrc = "01 03 04 00 00 03 E8 FA 72";

struct Frame {
    double t_ms;
    bool tx;
    std::string hex;
};

// A capture as the line monitor's own writer makes it, in either format.
void write_capture(const std::string &path, bool pcapng, const plc::LineSettings &line,
                   const std::vector<Frame> &frames) {
    line::CaptureOptions options;
    (pcapng ? options.pcap_path : options.trace_path) = path;
    options.application = "replay_tools_test";
    line::CaptureOutputs outputs;
    std::string error;
    ASSERT_TRUE(outputs.open(options, line, 1700000000000000, nullptr, &error)) << error;
    for (const Frame &f : frames) {
        line::FrameEvent event;
        event.t_ms = f.t_ms;
        event.direction = f.tx ? line::Direction::tx : line::Direction::rx;
        event.bytes = bytes_of(f.hex);
        event.kind = f.tx ? line::FrameKind::request : line::FrameKind::valid;
        outputs.on_event(event);
    }
    outputs.close();
}

std::string read_file(const std::string &path) {
    std::string text;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    fclose(file);
    return text;
}

// The JSON objects of type `type` among a --json host's lines.
std::vector<json> objects_of(const std::string &out, const std::string &type) {
    std::vector<json> found;
    std::istringstream lines(out);
    std::string text;
    while (std::getline(lines, text)) {
        json object = json::parse(text, nullptr, false);
        if (object.is_object() && object.value("type", "") == type)
            found.push_back(object);
    }
    return found;
}

// A host that runs until the replay or its --duration ends it.
struct HostRun {
    explicit HostRun(std::vector<std::string> args) : host(std::move(args)) {}
    bool finish() { return host.process().wait(kRunMs); }
    RunningHost host;
};

// What the driver met, frame by frame: a reply that came in pieces reads
// as one, judged as its last piece is, so that a piece the pty was late to
// pass on does not count as another frame.
std::vector<std::string> outcomes(const std::string &path) {
    line::Capture capture;
    std::string error;
    EXPECT_TRUE(line::read_capture(path, &capture, &error)) << error;
    std::vector<std::string> seen;
    for (const line::FrameEvent &frame : capture.frames) {
        std::string kind = std::string(line::direction_name(frame.direction)) + " " +
                           line::kind_name(frame.kind) + (frame.late ? " late" : "") +
                           (frame.stale ? " stale" : "");
        if (frame.text.rfind("part ", 0) == 0 && !seen.empty())
            seen.back() = kind;
        else
            seen.push_back(kind);
    }
    return seen;
}

// The first of the frames up to count where the replay differs from the
// recording, count if none does.
size_t first_difference(const std::vector<std::string> &before,
                        const std::vector<std::string> &after, size_t count) {
    for (size_t k = 0; k < count; ++k) {
        if (k >= after.size() || after[k] != before[k])
            return k;
    }
    return count;
}

// ---- refused input ----------------------------------------------------------------

TEST(ReplayArguments, ACaptureThatCannotBePlayedGetsOneLineAndStatus2) {
    TempDir dir;
    const plc::LineSettings line{19200, 2, 8, 1};
    const std::vector<Frame> session = {{100, true, kPoll}, {109, false, kValid}};
    write_capture(dir.file("good.jsonl"), false, line, session);
    write_capture(dir.file("good.pcapng"), true, line, session);
    write_capture(dir.file("answers.jsonl"), false, line, {{109, false, kValid}});
    const std::string jsonl = read_file(dir.file("good.jsonl"));
    const std::string pcapng = read_file(dir.file("good.pcapng"));
    write_file(dir.file("cut.jsonl"), jsonl.substr(0, jsonl.size() - 10));
    write_file(dir.file("cut.pcapng"), pcapng.substr(0, pcapng.size() - 10));
    write_file(dir.file("notes.txt"), "the slave answered slowly at 3 a.m.\n");
    write_file(dir.file("classic.pcap"), std::string("\xD4\xC3\xB2\xA1\x02\x00\x04\x00", 8));
    write_file(dir.file("empty.jsonl"), "");

    struct Case {
        std::string file;
        std::string says;
    } captures[] = {
        {"cut.jsonl", "truncated: line 3, the last, is cut short"},
        {"cut.pcapng", "truncated: the file ends inside the block"},
        {"notes.txt", "not a capture of the line"},
        {"classic.pcap", "not a capture of the line: a classic pcap file"},
        {"empty.jsonl", "an empty file"},
        {"answers.jsonl", "no request in the capture"},
        {"missing.jsonl", "No such file or directory"},
    };
    for (const Case &c : captures) {
        for (bool host : {false, true}) {
            SCOPED_TRACE(c.file + (host ? " to panel-host" : " to modbus-sim"));
            const std::string path = dir.file(c.file);
            const CommandResult r =
                host ? run_command(
                           {kPanelHost, "--state-file", dir.file("state"), "--sim-replay", path})
                     : run_command({kModbusSimTool, "--fd", "0", "--replay", path});
            EXPECT_EQ(r.status, 2);
            const std::string prefix =
                host ? "panel-host: --sim-replay: " : "modbus-sim: --replay: ";
            EXPECT_EQ(r.err.rfind(prefix + path + ": ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }

    const std::string good = dir.file("good.jsonl");
    struct Options {
        std::vector<std::string> args;
        std::string says;
    } options[] = {
        {{kModbusSimTool, "--fd", "0", "--replay", good, "--speed", "0"}, "bad --speed '0'"},
        {{kModbusSimTool, "--fd", "0", "--replay", good, "--speed", "-2"}, "bad --speed '-2'"},
        {{kModbusSimTool, "--fd", "0", "--replay", good, "--speed", "fast"}, "bad --speed 'fast'"},
        {{kModbusSimTool, "--fd", "0", "--strict"}, "--strict requires --replay"},
        {{kModbusSimTool, "--fd", "0", "--replay", good, "--fault", "bad-crc"},
         "--fault excludes --replay"},
        {{kModbusSimTool, "--fd", "0", "--replay", good, "--baud", "9600"},
         "the capture's line is 19200 8E1, the options say 9600 8N1"},
        {{kPanelHost, "--sim-replay", good, "--sim-replay-speed", "0"},
         "bad --sim-replay-speed '0'"},
        {{kPanelHost, "--sim-replay", good, "--device", "/dev/null"},
         "--device excludes --sim-replay"},
        {{kPanelHost, "--sim-replay", good, "--sim-baud", "9600"},
         "--sim-baud excludes --sim-replay"},
        {{kPanelHost, "--sim-replay-loop"}, "--sim-replay-loop requires --sim-replay"},
    };
    for (const Options &o : options) {
        SCOPED_TRACE(o.says);
        const CommandResult r = run_command(o.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(o.says), std::string::npos) << r.err;
        EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    }
}

// ---- the driver against a recorded slave --------------------------------------------

// A session with the simulator's faults on (a bad CRC every 5th request, a
// delay past the driver's time-out, noise on the idle line), captured and
// replayed to the driver: the replay's capture shows the same frames and,
// but for the last exchange, the same counts. At 2400 bit/s a frame ends
// after 14.6 ms of silence, so that a thread a loaded machine wakes a few
// ms late splits no frame, in the session or in its replay.
TEST(ReplayThroughTheHost, ASessionWithFaultsReplaysAsItWasRecorded) {
    TempDir dir;
    write_file(dir.file("faults.scenario"),
               "at 0 s: fault bad-crc every 5th\n"
               "at 1.5 s: delay 150 ms for 3 requests\n"
               "at 2.5 s: fault noise every 2nd for 6 requests\n"
               "at 3.5 s: fault bad-crc every 5th\n");
    const std::string recorded = dir.file("recorded.jsonl");
    // A busy machine that holds the simulator's thread or the driver up past
    // a frame's closing silence or a reply's wait makes another session, and
    // from there on the cycles fall differently; one that holds a late reply
    // up until the next request makes a session no replay can meet, since
    // the driver's request then depends on the scheduler too. So a session
    // is recorded again while it lacks one of its faults, a replay is played
    // again while it goes otherwise than its session, and a new session is
    // recorded when both replays of one went otherwise: a replay that plays
    // otherwise by itself does so for every session.
    constexpr int kSessions = 3;
    constexpr int kReplays = 2;
    std::unique_ptr<HostRun> capture;
    std::vector<std::string> before;
    const auto has = [&](const char *kind) {
        return std::find(before.begin(), before.end(), kind) != before.end();
    };
    const auto has_its_faults = [&] {
        return has("rx bad_crc") && has("rx valid late") && has("rx noise") && has("rx timeout");
    };
    const auto record_session = [&] {
        for (int k = 0; k < kSessions && (k == 0 || !has_its_faults()); ++k) {
            unlink(recorded.c_str());
            capture.reset();
            capture = std::make_unique<HostRun>(std::vector<std::string>{
                "--json", "--duration", "5", "--baud", "2400", "--sim-scenario",
                dir.file("faults.scenario"), "--trace-file", recorded});
            ASSERT_TRUE(capture->finish());
            ASSERT_EQ(capture->host.process().exit_status(), 0) << capture->host.process().err();
            before = outcomes(recorded);
        }
        ASSERT_TRUE(has_its_faults()) << "the session lacks one of its faults:\n"
                                      << read_file(recorded);
    };

    // While it plays: panelctl sim status, the web panel's simulator state
    // and the status lines say where; a fault cannot be laid over it.
    bool again = false;
    auto replay_once = [&](bool last_try, bool *again) {
        const std::string replayed = dir.file("replayed.jsonl");
        unlink(replayed.c_str());
        HostRun replay({"--json", "--http", "0", "--baud", "2400", "--sim-replay", recorded,
                        "--trace-file", replayed});
        ASSERT_TRUE(replay.host.wait_ready()) << replay.host.process().err();
        const CommandResult status = panelctl(replay.host.state_file(), {"sim", "status"});
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_NE(status.out.find(" replay="), std::string::npos) << status.out;
        EXPECT_NE(status.out.find(" recorded_ms="), std::string::npos) << status.out;
        const CommandResult fault = panelctl(replay.host.state_file(), {"sim", "fault", "bad-crc"});
        EXPECT_EQ(fault.status, 1);
        EXPECT_NE(fault.err.find("the simulator replays a recording"), std::string::npos)
            << fault.err;
        {
            // With --json the host's own lines go to standard error.
            const std::string pattern =
                "web panel on http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([0-9a-f]+)";
            const FoundLine said =
                replay.host.wait_for_line(pattern, deadline_in(kRunMs), 0, Stream::err);
            ASSERT_TRUE(said) << replay.host.process().err();
            std::smatch url;
            ASSERT_TRUE(std::regex_search(said.line, url, std::regex(pattern))) << said.line;
            httplib::Client web("127.0.0.1", std::stoi(url[1]));
            web.set_bearer_token_auth(url[2].str());
            auto r = web.Get("/api/state");
            ASSERT_TRUE(r);
            const json state = json::parse(r->body);
            ASSERT_TRUE(state["sim"].contains("replay")) << r->body;
            EXPECT_EQ(state["sim"]["replay"]["of"],
                      std::count(before.begin(), before.end(), "tx request"));
        }
        ASSERT_TRUE(replay.finish()) << "the replay ends with the capture";
        const Process &host = replay.host.process();
        EXPECT_EQ(host.exit_status(), 0) << host.err();
        EXPECT_NE(host.err().find("panel-host: replay over, ending"), std::string::npos);

        const std::vector<std::string> after = outcomes(replayed);
        // The capture ends inside an exchange, and so may the replay: up to the
        // last request of the recording, the frames are the same.
        size_t last_request = before.size();
        while (last_request > 0 && before[last_request - 1] != "tx request")
            --last_request;
        ASSERT_GT(last_request, 20u);
        const size_t differs = first_difference(before, after, last_request - 1);
        if (!last_try && differs < last_request - 1) {
            printf("the replay's frame %zu is %s, recorded %s: played once more\n", differs,
                   differs < after.size() ? after[differs].c_str() : "missing",
                   before[differs].c_str());
            *again = true;
            return;
        }
        ASSERT_GE(after.size(), last_request - 1);
        for (size_t k = 0; k + 1 < last_request; ++k) {
            if (after[k] == before[k])
                continue;
            ADD_FAILURE() << "frame " << k << " of the replay is " << after[k] << ", recorded "
                          << before[k] << "\n"
                          << read_file(recorded) << "\n---\n"
                          << read_file(replayed);
            break;
        }

        const std::vector<json> sums_before = objects_of(capture->host.process().out(), "summary");
        const std::vector<json> sums_after = objects_of(host.out(), "summary");
        ASSERT_EQ(sums_before.size(), 1u);
        ASSERT_EQ(sums_after.size(), 1u);
        for (const auto &count : sums_before[0]["counts"].items()) {
            if (count.key() == "loss_pct")
                continue;
            SCOPED_TRACE(count.key());
            const long recorded_count = count.value().get<long>();
            const long replayed_count = sums_after[0]["counts"].value(count.key(), -1L);
            EXPECT_LE(std::labs(recorded_count - replayed_count), 1);
        }
        const std::vector<json> statuses = objects_of(host.out(), "status");
        ASSERT_FALSE(statuses.empty());
        const json &last = statuses.back();
        ASSERT_TRUE(last.contains("sim_replay")) << last.dump();
        EXPECT_EQ(last["sim_replay"]["state"], "ended");
        EXPECT_EQ(last["sim_replay"]["divergences"], 0);
        EXPECT_EQ(last["sim_replay"]["exchange"], last["sim_replay"]["of"]);
    };
    for (int session = 1; session <= kSessions && !HasFatalFailure(); ++session) {
        record_session();
        for (int k = 1; k <= kReplays && !HasFatalFailure(); ++k) {
            again = false;
            replay_once(session == kSessions && k == kReplays, &again);
            if (!again)
                return;
        }
        printf("the session's replays went otherwise: recorded once more\n");
    }
}
// A line-tap capture (pcapng, 19200 8E1) with a burst of seven bad CRCs:
// COM1 takes the capture's line, and the replay's summary counts the burst.
TEST(ReplayThroughTheHost, ABadCrcBurstInAPcapngCaptureGivesItsCount) {
    TempDir dir;
    const std::string capture = dir.file("burst.pcapng");
    std::vector<Frame> frames;
    for (int k = 0; k < 20; ++k) {
        const double t = 100 + 120.0 * k;
        frames.push_back({t, true, kPoll});
        frames.push_back({t + 9, false, k >= 8 && k < 15 ? kBadCrc : kValid});
    }
    write_capture(capture, true, {19200, 2, 8, 1}, frames);
    HostRun replay({"--json", "--sim-replay", capture});
    ASSERT_TRUE(replay.finish());
    const Process &host = replay.host.process();
    EXPECT_EQ(host.exit_status(), 0) << host.err();
    EXPECT_NE(host.err().find("panel-host: replay: " + capture +
                              ": 20 exchanges over 2.3 s at 19200 8E1\n"),
              std::string::npos)
        << host.err();
    EXPECT_NE(host.err().find(", 19200 bit/s, 8E1\n"), std::string::npos) << host.err();
    const std::vector<json> summary = objects_of(host.out(), "summary");
    ASSERT_EQ(summary.size(), 1u) << host.out();
    const json &counts = summary[0]["counts"];
    EXPECT_EQ(counts["bad_crc"], 7) << counts.dump();
    EXPECT_GE(counts["requests"].get<int>(), 19) << counts.dump();
    EXPECT_LE(counts["requests"].get<int>(), 20) << counts.dump();
    EXPECT_EQ(counts["timeouts"], 0) << counts.dump();
}

// A capture at 19200 8E1 to a driver set to 9600 8N1: the recorded slave's
// line garbles what it hears, as a UART at 19200 8E1 would, and the driver
// gets no valid answer. The start says why.
TEST(ReplayThroughTheHost, ADriverOnAnotherSettingIsGarbled) {
    TempDir dir;
    const std::string capture = dir.file("19200.pcapng");
    const std::string trace = dir.file("desk.jsonl");
    std::vector<Frame> frames;
    for (int k = 0; k < 5; ++k) {
        frames.push_back({100 + 120.0 * k, true, kPoll});
        frames.push_back({109 + 120.0 * k, false, kValid});
    }
    write_capture(capture, true, {19200, 2, 8, 1}, frames);
    HostRun replay({"--json", "--duration", "2", "--baud", "9600", "--sim-replay", capture,
                    "--trace-file", trace});
    ASSERT_TRUE(replay.finish());
    const Process &host = replay.host.process();
    EXPECT_EQ(host.exit_status(), 3) << "a --duration run whose line failed: " << host.err();
    EXPECT_NE(host.err().find("panel-host: replay: COM1 is 9600 8N1, the capture's line 19200 8E1: "
                              "the recorded slave hears the driver garbled\n"),
              std::string::npos)
        << host.err();
    EXPECT_NE(read_file(trace).find("garbled request: 8 bytes at 9600 8N1 came as "),
              std::string::npos);
    const std::vector<json> summary = objects_of(host.out(), "summary");
    ASSERT_EQ(summary.size(), 1u) << host.out();
    EXPECT_GT(summary[0]["counts"]["requests"], 0) << summary[0].dump();
    EXPECT_EQ(summary[0]["counts"]["valid"], 0) << summary[0].dump();
}

// The recording asked for registers 5 and 6; the driver asks for 0 and 1.
// The replay says so with both frames, and goes on with the recorded
// answer, or, strict, ends with status 1 and answers nothing.
TEST(ReplayDivergence, AMasterThatAsksOtherwiseIsToldAndStrictEnds) {
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "default");
        TempDir dir;
        const std::string capture = dir.file("other.jsonl");
        write_capture(capture, false, {9600, 0, 8, 1},
                      {{100, true, kOther}, {115, false, kSevenEight}});
        PtyPair line;
        std::vector<std::string> args = {kModbusSimTool, "--fd", std::to_string(line.slave()),
                                         "--replay", capture};
        if (strict)
            args.push_back("--strict");
        Process sim(args);
        const long deadline = now_ms() + 10000;
        while (sim.out().find("ready\n") == std::string::npos && !sim.wait(0) &&
               now_ms() < deadline)
            sleep_ms(10);
        ASSERT_NE(sim.out().find("ready\n"), std::string::npos) << sim.err();

        SemaphoreSet semaphore;
        BoundAreas areas(semaphore.id());
        ASSERT_EQ(SetLBON(0), 0);
        {
            // The poll cycle's console lines stay out of the test's report.
            fflush(stdout);
            const int saved = dup(STDOUT_FILENO);
            const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(null_fd, STDOUT_FILENO);
            close(null_fd);
            ProcessComx(line.master());
            fflush(stdout);
            dup2(saved, STDOUT_FILENO);
            close(saved);
        }
        ASSERT_TRUE(sim.wait(10000)) << "the replay ends with its one exchange";
        EXPECT_EQ(sim.exit_status(), strict ? 1 : 0) << sim.err();
        EXPECT_NE(sim.out().find("replay: exchange 1 of 1 (100.0 ms into the recording): the "
                                 "master sent " +
                                 kPoll + ", the recording has " + kOther + "\n"),
                  std::string::npos)
            << sim.out();
        EXPECT_EQ(areas.words()[0], strict ? 0 : 7);
        EXPECT_EQ(areas.words()[1], strict ? 0 : 8);
        EXPECT_NE(sim.out().find(strict ? "replay: stopped at exchange 1 of 1"
                                        : "replay: the recording is over: 1 exchange, 1 "
                                          "divergence"),
                  std::string::npos)
            << sim.out();
        EXPECT_NE(sim.out().find(strict ? "requests=1 replies=0" : "requests=1 replies=1"),
                  std::string::npos)
            << sim.out();
    }
}

}  // namespace
}  // namespace plc_test
