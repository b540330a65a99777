// Capture files for a panel's flash: rotation by size and on request (from a
// signal handler), the flight recorder that writes only around a fault, and
// the refusals of bad paths, bad options and files that are not a capture.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "allocation_count.h"
#include "capture_events.h"
#include "capture_outputs.h"
#include "capture_reader.h"
#include "process.h"

namespace {

using capture_test::Outcome;
using line::FrameEvent;
using line::FrameKind;

// A fixed start time, so the captures do not depend on the clock of the machine.
constexpr int64_t kStartUnixUs = 1700000000000000;
// capinfos takes a second to start, many more on a loaded machine: the bound
// only keeps a hung one from holding the suite.
constexpr int kToolTimeoutMs = 100000;

enum class Format { pcapng, json_lines };

// The conditional picks which of the two path fields is assigned; the other keeps its default, so
// only one format is written.
line::CaptureOptions options_for(Format format, const std::string &path) {
    line::CaptureOptions options;
    (format == Format::pcapng ? options.pcap_path : options.trace_path) = path;
    return options;
}

// Uses EXPECT because ASSERT cannot return from a function with a result; a failed open is
// reported and the test goes on. Letting the returned pointer go closes the files, which several
// tests rely on before they read them back.
std::unique_ptr<line::CaptureOutputs> open_outputs(const line::CaptureOptions &options) {
    auto outputs = std::make_unique<line::CaptureOutputs>();
    std::string error;
    EXPECT_TRUE(
        outputs->open(options, capture_test::line_19200_8e1(), kStartUnixUs, nullptr, &error))
        << error;
    return outputs;
}

// The frames of a capture file; empty when the reader refuses it.
std::vector<FrameEvent> frames_in(const std::string &path, std::string *error = nullptr) {
    line::Capture capture;
    std::string why;
    // The error is written only on a refusal, so a caller's string keeps its old text when the
    // read succeeds.
    if (!line::read_capture(path, &capture, &why)) {
        if (error != nullptr)
            *error = why;
        return {};
    }
    return capture.frames;
}

// ASSERT_EQ leaves only this helper, not the test that called it. It is still needed here, as the
// loop indexes both vectors by the size of the first.
void expect_same_frames(const std::vector<FrameEvent> &got, const std::vector<FrameEvent> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
        // A time written with one decimal, such as 117.2, may be off by 0.05 ms; the bound sits
        // just above that.
        EXPECT_NEAR(got[k].t_ms, want[k].t_ms, 0.051) << k;
        EXPECT_EQ(got[k].kind, want[k].kind) << k;
        EXPECT_EQ(got[k].bytes, want[k].bytes) << k;
    }
}

// Takes the half-open range [from, to). Nothing checks it: from must not pass to, nor to pass the
// number of events.
std::vector<FrameEvent> slice(const std::vector<FrameEvent> &events, size_t from, size_t to) {
    return std::vector<FrameEvent>(events.begin() + from, events.begin() + to);
}

// A missing file counts as 0 bytes, so a check against an upper limit also passes for a file that
// is not there; the rotation test asserts that frames were read as well.
uint64_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

TEST(CaptureRotation, BySizeKeepsTheLatestFilesEachWholeAndWithinTheLimit) {
    // 150 exchanges of two frames each, 300 in all, far more than three files of 4096 bytes hold.
    // The faults put records of other kinds and lengths among the regular ones.
    const std::vector<FrameEvent> events = capture_test::monitored_line(capture_test::clean_line(
        150, {{40, Outcome::bad_crc}, {90, Outcome::silent}, {140, Outcome::exception}}));
    for (Format format : {Format::pcapng, Format::json_lines}) {
        SCOPED_TRACE(format == Format::pcapng ? "pcapng" : "json lines");
        plc_test::TempDir dir;
        const std::string path = dir.file("line");
        line::CaptureOptions options = options_for(format, path);
        options.max_bytes = 4096;
        // Two old files beside the current one: path, path.1 and path.2, the highest number being
        // the oldest.
        options.keep = 2;
        auto outputs = open_outputs(options);
        for (const FrameEvent &event : events)
            outputs->on_event(event);
        outputs->close();

        EXPECT_FALSE(capture_test::file_exists(path + ".3"));
        // Oldest first: together, the latest frames of the line, none lost between files.
        std::vector<FrameEvent> kept;
        for (const std::string &name : {path + ".2", path + ".1", path}) {
            EXPECT_LE(file_size(name), options.max_bytes) << name;
            std::string error;
            const std::vector<FrameEvent> frames = frames_in(name, &error);
            ASSERT_FALSE(frames.empty()) << error;
            kept.insert(kept.end(), frames.begin(), frames.end());
        }
        // Fewer frames than were sent shows that the oldest files were really dropped; otherwise
        // the comparison below would pass without rotation ever discarding anything.
        ASSERT_LT(kept.size(), events.size());
        // The kept frames must be the tail of the events: a frame lost or doubled where two files
        // meet would shift the rest and fail here.
        expect_same_frames(kept, slice(events, events.size() - kept.size(), events.size()));

        // The oldest file kept is whole for Wireshark too.
        if (format == Format::pcapng && !std::string(PLC_CAPINFOS).empty()) {
            // A second opinion from a program that shares no code with the reader under test: its
            // packet count must equal the number of frames the reader finds.
            plc_test::CommandResult info =
                plc_test::run_command({PLC_CAPINFOS, "-c", path + ".2"}, kToolTimeoutMs);
            EXPECT_EQ(info.status, 0) << info.err;
            EXPECT_NE(info.out.find("Number of packets:   " +
                                    std::to_string(frames_in(path + ".2").size())),
                      std::string::npos)
                << info.out;
        }
    }
}

// A signal handler is a plain function and can capture nothing, so it finds the outputs through
// this pointer. It must be set before the handler is installed.
line::CaptureOutputs *signalled_outputs = nullptr;
void rotate_on_signal(int) { signalled_outputs->rotate_now(); }

// SIGUSR1 rotates at once: its handler only asks, and the writer rotates
// before its next frame, or when its thread is woken with no frame.
TEST(CaptureRotation, OnRequestFromASignalHandler) {
    const std::vector<FrameEvent> events =
        capture_test::monitored_line(capture_test::clean_line(3));
    plc_test::TempDir dir;
    const std::string pcap = dir.file("line.pcapng"), trace = dir.file("line.jsonl");
    line::CaptureOptions options;
    options.pcap_path = pcap;
    options.trace_path = trace;
    options.keep = 3;
    auto outputs = open_outputs(options);
    signalled_outputs = outputs.get();
    struct sigaction action = {}, previous;
    action.sa_handler = rotate_on_signal;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    // Frames 0 to 3 go to the first file. raise returns only after the handler has run, so the
    // request is already pending when frame 4 arrives, and frame 4 opens the new file.
    for (size_t k = 0; k < 4; ++k)
        outputs->on_event(events[k]);
    raise(SIGUSR1);
    outputs->on_event(events[4]);
    outputs->on_event(events[5]);
    raise(SIGUSR1);
    // Moves frames 4 and 5 to .1 and frames 0 to 3 on to .2, leaving a current file with headers
    // only.
    outputs->apply_rotation();  // no frame needed
    // Nothing since the last rotation: another request keeps the files as they are.
    raise(SIGUSR1);
    outputs->apply_rotation();
    outputs->close();
    // Put back before outputs is destroyed, since the handler would otherwise follow a dangling
    // pointer on a later SIGUSR1.
    sigaction(SIGUSR1, &previous, nullptr);

    for (const std::string &path : {pcap, trace}) {
        SCOPED_TRACE(path);
        expect_same_frames(frames_in(path + ".2"), slice(events, 0, 4));
        expect_same_frames(frames_in(path + ".1"), slice(events, 4, 6));
        // The current file exists and is well formed but holds no frame, which the reader reports
        // as a refusal.
        std::string error;
        EXPECT_TRUE(frames_in(path, &error).empty());
        EXPECT_NE(error.find("no frames"), std::string::npos) << error;
        // With keep at 3 there was room for a .3, so its absence shows that the third request was
        // skipped, not that its file was dropped.
        EXPECT_FALSE(capture_test::file_exists(path + ".3"));
    }
}

// A restart (a supervisor after a crash) keeps the capture of the run
// before it when rotation is asked for, and replaces it otherwise.
TEST(CaptureRotation, ARestartKeepsThePreviousFileWhenRotating) {
    const std::vector<FrameEvent> events =
        capture_test::monitored_line(capture_test::clean_line(4));
    // Either a keep above 0 or a size limit with keep left at -1 saves the earlier file. With both
    // at their defaults, or with keep set to 0 beside a limit, the second run replaces it.
    struct Case {
        int keep;
        uint64_t max_bytes;
        bool kept;
    } cases[] = {{-1, 0, false}, {2, 0, true}, {-1, 4096, true}, {0, 4096, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.keep) + " " + std::to_string(c.max_bytes));
        plc_test::TempDir dir;
        line::CaptureOptions options = options_for(Format::pcapng, dir.file("line.pcapng"));
        options.keep = c.keep;
        options.max_bytes = c.max_bytes;
        for (size_t run = 0; run < 2; ++run) {
            // Destroyed at the end of each pass, as when a process ends, so the second pass opens
            // a path that already holds frames 0 to 3.
            auto outputs = open_outputs(options);
            for (size_t k = run * 4; k < run * 4 + 4; ++k)
                outputs->on_event(events[k]);
        }
        expect_same_frames(frames_in(options.pcap_path), slice(events, 4, 8));
        EXPECT_EQ(capture_test::file_exists(options.pcap_path + ".1"), c.kept);
        if (c.kept)
            expect_same_frames(frames_in(options.pcap_path + ".1"), slice(events, 0, 4));
    }
}

// A sink that copies each frame the recorder lets through, in the order written, so that the
// choice of frames can be checked without any file.
struct Collected : line::FrameSink {
    void write_frame(const FrameEvent &frame) override { frames.push_back(frame); }
    std::vector<FrameEvent> frames;
};

TEST(FlightRecorder, WritesTheFramesAroundEachFaultOnce) {
    // Exchange n is frames 2n (request) and 2n + 1 (reply or time-out).
    struct Case {
        const char *what;
        std::vector<std::pair<size_t, Outcome>> faults;
        // The count before includes the faulty frame itself. A bad CRC in exchange 20 is frame 41:
        // 4 before gives 38 to 41, 3 after adds 42 to 44, hence [38, 45).
        int before, after;
        // A fault among the frames after starts their count again: with frame 41 bad and a
        // time-out at 43, the writing runs on to 46, hence 47. Near the start there are fewer to
        // bring: a fault at frame 1 has only frames 0 and 1.
        size_t from, to;  // the frames written: [from, to)
    } cases[] = {
        {"clean line", {}, 5, 3, 0, 0},
        {"one bad CRC", {{20, Outcome::bad_crc}}, 4, 3, 38, 45},
        {"no frames after", {{20, Outcome::exception}}, 4, 0, 38, 42},
        {"a fault within the frames after",
         {{20, Outcome::bad_crc}, {21, Outcome::silent}},
         4,
         3,
         38,
         47},
        // The frames after the first were written: the second brings only itself before.
        {"a fault just after them", {{20, Outcome::bad_crc}, {22, Outcome::silent}}, 4, 3, 38, 49},
        {"a fault before N frames have passed", {{0, Outcome::truncated}}, 4, 3, 0, 5},
        // A late reply: the time-out (frame 21) is a fault, and the late
        // reply after it another.
        {"a late reply", {{10, Outcome::late}}, 4, 3, 18, 26},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<FrameEvent> events =
            capture_test::monitored_line(capture_test::clean_line(40, c.faults));
        // A new recorder for each case, as it holds recent frames that would otherwise leak into
        // the next one.
        line::FlightRecorder recorder({c.before, c.after});
        Collected sink;
        for (const FrameEvent &event : events)
            recorder.add(event, &sink);
        expect_same_frames(sink.frames, slice(events, c.from, c.to));
    }
}

TEST(FlightRecorder, WritesNothingOnACleanLineAndNPlusMAroundAFault) {
    const std::vector<FrameEvent> clean =
        capture_test::monitored_line(capture_test::clean_line(200));
    const std::vector<FrameEvent> faulty =
        capture_test::monitored_line(capture_test::clean_line(200, {{120, Outcome::noise}}));
    for (Format format : {Format::pcapng, Format::json_lines}) {
        SCOPED_TRACE(format == Format::pcapng ? "pcapng" : "json lines");
        plc_test::TempDir dir;
        line::CaptureOptions options = options_for(format, dir.file("clean"));
        // Room for 10 frames up to and including the fault, and 6 after it.
        options.on_fault = {10, 6};
        {
            auto outputs = open_outputs(options);
            // Frames that pass through the recorder and out of it cost no allocation.
            const uint64_t before = plc_test::allocations();
            for (const FrameEvent &event : clean)
                outputs->on_event(event);
            // The counter was first read after the files were opened, and the events were built
            // earlier, so the difference covers the on_event calls alone. Storage the recorder
            // needs has to be there before the first frame.
            EXPECT_EQ(plc_test::allocations() - before, 0u);
        }
        std::string error;
        EXPECT_TRUE(frames_in(dir.file("clean"), &error).empty());
        EXPECT_NE(error.find("no frames"), std::string::npos) << error;

        // Assigning fresh options discards on_fault too, so it has to be set again.
        options = options_for(format, dir.file("fault"));
        options.on_fault = {10, 6};
        {
            auto outputs = open_outputs(options);
            for (const FrameEvent &event : faulty)
                outputs->on_event(event);
        }
        // The noise is frame 241: the 10 up to it, the 6 after.
        const std::vector<FrameEvent> written = frames_in(dir.file("fault"), &error);
        expect_same_frames(written, slice(faulty, 232, 248));
        // Stops here on a wrong count, so that the index below stays in range. Frame 241 is the
        // tenth from 232, which is index 9.
        ASSERT_EQ(written.size(), 16u);
        EXPECT_EQ(written[9].kind, FrameKind::noise);
    }
}

TEST(CaptureOutputs, RefusesAPathItCannotWriteInOneLine) {
    plc_test::TempDir dir;
    const std::string fifo = dir.file("fifo");
    // Opening a FIFO for writing normally blocks until somebody reads it, so a path like this
    // could hang the tool at its start instead of being refused.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string same = dir.file("same");
    const std::string link = dir.file("link");
    // The target does not exist yet, which symlink allows. The two paths differ as text, so
    // comparing strings cannot show that they lead to one file.
    ASSERT_EQ(symlink(same.c_str(), link.c_str()), 0);
    const std::string missing = dir.file("missing/line");
    // The /dev/full case differs from the others: the device opens without trouble and fails on
    // writing, so open has to write something and check the result before it reports success.
    struct Case {
        std::string pcap, trace, expected;
    } cases[] = {
        {missing, "", "--pcap: cannot write " + missing + ": No such file or directory"},
        {"", missing, "--trace-file: cannot write " + missing + ": No such file or directory"},
        {fifo, "", "--pcap: cannot write " + fifo + ": a FIFO that nobody reads"},
        {same, same, "--pcap and --trace-file both name " + same},
        {same, link, "--pcap " + same + " and --trace-file " + link + " are the same file"},
        {"", "/dev/full", "--trace-file: cannot write /dev/full: No space left on device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        line::CaptureOptions options;
        options.pcap_path = c.pcap;
        options.trace_path = c.trace;
        line::CaptureOutputs outputs;
        std::string error;
        EXPECT_FALSE(
            outputs.open(options, capture_test::line_19200_8e1(), kStartUnixUs, nullptr, &error));
        EXPECT_EQ(error, c.expected);
        // Nothing stays in use after a refusal, even where one of the two paths would have been
        // good by itself.
        EXPECT_FALSE(outputs.active());
    }
}

// A file that stops taking bytes (a full flash; here the file-size limit,
// which cuts a write short as a full flash does) is said once, and keeps
// its whole records: it still reads.
TEST(CaptureOutputs, SaysAFailedWriteOnceAndKeepsTheFileWhole) {
    const std::vector<FrameEvent> events =
        capture_test::monitored_line(capture_test::clean_line(40));
    plc_test::TempDir dir;
    const std::string path = dir.file("line.pcapng");
    // Declared before outputs, whose callback holds a reference to it, and so destroyed after it.
    std::vector<std::string> said;
    line::CaptureOutputs outputs;
    std::string error;
    ASSERT_TRUE(outputs.open(
        options_for(Format::pcapng, path), capture_test::line_19200_8e1(), kStartUnixUs,
        [&said](const std::string &line) { said.push_back(line); }, &error))
        << error;
    struct rlimit limit, previous;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    limit = previous;
    // Only the soft limit is lowered. The hard one stays, so an ordinary process may raise the
    // soft limit again below.
    limit.rlim_cur = 3000;
    // By default SIGXFSZ ends the process. When it is ignored, the write fails with "File too
    // large" and the code under test gets to handle it.
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    for (const FrameEvent &event : events)
        outputs.on_event(event);
    // Restored before any assertion can leave the test, because the limit and the signal setting
    // belong to the whole process and would affect later tests.
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, SIG_DFL);
    outputs.close();

    // Many frames follow the one that failed, and none of them may add another message.
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0],
              "--pcap: cannot write " + path + ": File too large; no more frames go there");
    const std::vector<FrameEvent> kept = frames_in(path, &error);
    ASSERT_FALSE(kept.empty()) << error;
    // Proves that the limit was reached. What was kept must then be an unbroken run from the first
    // frame.
    EXPECT_LT(kept.size(), events.size());
    expect_same_frames(kept, slice(events, 0, kept.size()));
}

TEST(CaptureOptions, TakesGoodValuesAndRefusesBadOnesInOneLine) {
    struct Case {
        std::vector<std::string> args;
        // Compared with the start of the message only, so a case may give just as much of the text
        // as matters to it.
        std::string refusal;  // empty: taken
        // These defaults are the values expected when an option is not given: no size limit, keep
        // at -1 and no fault recording.
        uint64_t max_bytes = 0;
        int keep = -1, before = 0, after = 0;
    } cases[] = {
        {{"--max-bytes", "0"},
         "bad --max-bytes '0' (bytes per file, at least 4096; k, M, G count 1024s)"},
        {{"--max-bytes", "4095"}, "bad --max-bytes '4095'"},
        {{"--max-bytes", "10x"}, "bad --max-bytes '10x'"},
        {{"--max-bytes", "4096"}, "", 4096, -1, 0, 0},
        {{"--max-bytes", "64k"}, "", 65536, -1, 0, 0},
        {{"--max-bytes", "10M", "--keep", "5"}, "", 10u << 20, 5, 0, 0},
        {{"--keep", "0"}, "", 0, 0, 0, 0},
        {{"--keep", "1001"}, "bad --keep '1001' (0..1000)"},
        {{"--on-fault", "100,50"}, "", 0, -1, 100, 50},
        {{"--on-fault", "1,0"}, "", 0, -1, 1, 0},
        {{"--on-fault", "0,5"}, "bad --on-fault '0,5'"},
        {{"--on-fault", "5"}, "bad --on-fault '5'"},
        {{"--on-fault", "10001,5"}, "bad --on-fault '10001,5'"},
        {{"--pcap", ""}, "--pcap needs a path"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        CLI::App app("tool");
        line::CaptureOptions options;
        line::add_capture_options(app, &options);
        // CLI11 takes a vector of arguments last one first: "--max-bytes 64k" is handed over as
        // "64k", "--max-bytes".
        std::vector<std::string> reversed(c.args.rbegin(), c.args.rend());
        try {
            app.parse(reversed);
            // Reached only when parse did not throw, so a case that names a refusal fails here.
            EXPECT_EQ(c.refusal, "");
            EXPECT_EQ(options.max_bytes, c.max_bytes);
            EXPECT_EQ(options.keep, c.keep);
            EXPECT_EQ(options.on_fault.before, c.before);
            EXPECT_EQ(options.on_fault.after, c.after);
        } catch (const CLI::ParseError &e) {
            const std::string message = e.what();
            EXPECT_NE(c.refusal, "");
            EXPECT_EQ(message.find(c.refusal), 0u) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}

TEST(CaptureReader, RefusesAFileItCannotVouchForInOneLine) {
    const std::vector<FrameEvent> events =
        capture_test::monitored_line(capture_test::clean_line(3));
    plc_test::TempDir dir;
    line::CaptureOptions options;
    options.pcap_path = dir.file("good.pcapng");
    options.trace_path = dir.file("good.jsonl");
    {
        // The inner scope closes both files, so the strings read next hold complete captures to
        // cut and alter.
        auto outputs = open_outputs(options);
        for (const FrameEvent &event : events)
            outputs->on_event(event);
    }
    const std::string pcapng = capture_test::read_file(options.pcap_path);
    const std::string jsonl = capture_test::read_file(options.trace_path);
    // Reads the low 16 bits of a little-endian field: bytes 1C 00 give 28. Block lengths in pcapng
    // take 32 bits, but these header blocks are short enough for the low half.
    auto le16 = [&pcapng](size_t at) {
        return static_cast<size_t>(static_cast<uint8_t>(pcapng[at]) |
                                   static_cast<uint8_t>(pcapng[at + 1]) << 8);
    };
    // A pcapng block starts with a 4-byte type and then its 4-byte length. The section header
    // comes first, so its length also tells where the interface block begins.
    const size_t section_length = le16(4);
    const size_t interface_length = le16(section_length + 4);
    std::string other_link = pcapng;
    // The link type follows the interface block's type and length. Changing its low byte is enough
    // to turn 252 into 1.
    other_link[section_length + 8] = 1;  // Ethernet
    std::string other_dissector = pcapng;
    // The new name has the same 5 letters' length, so the block lengths remain right and the
    // dissector's name is the only thing to refuse.
    for (size_t at; (at = other_dissector.find("mbrtu")) != std::string::npos;)
        other_dissector.replace(at, 5, "mbtcp");
    std::string bad_kind = jsonl;
    // If the writer stopped using this text, find would give npos and replace would throw, so the
    // case cannot quietly test an unaltered file. The same holds for the two replacements below.
    bad_kind.replace(bad_kind.find("\"request\""), 9, "\"query\"");
    std::string bad_crc_field = jsonl;
    bad_crc_field.replace(bad_crc_field.find("\"crc_received\":\"C4 0B\""), 22,
                          "\"crc_received\":\"C4\"");
    std::string bad_slave = jsonl;
    bad_slave.replace(bad_slave.find("\"slave\":1"), 9, "\"slave\":300");
    // A classic pcap header, link type 147 (a user's own).
    const std::string classic(
        "\xD4\xC3\xB2\xA1\x02\x00\x04\x00\0\0\0\0\0\0\0\0\xFF\xFF\0\0\x93\0\0\0", 24);
    // The first line with its newline, used alone as a trace without frames and as a valid start
    // before a bad second line.
    const std::string header_only_jsonl = jsonl.substr(0, jsonl.find('\n') + 1);
    struct Case {
        const char *what;
        std::string contents, expected;
    } cases[] = {
        {"pcapng cut inside a packet", pcapng.substr(0, pcapng.size() - 10),
         "truncated: the file ends inside the block at byte"},
        {"pcapng cut inside its header", pcapng.substr(0, 20),
         "truncated: the file ends inside the block at byte 0"},
        {"another link type", other_link, "not a capture of the line: link type 1, not 252"},
        {"another dissector", other_dissector, "is for 'mbtcp', not Modbus RTU"},
        {"classic pcap", classic, "not a capture of the line: a classic pcap file"},
        {"text", "hello\n", "not a capture of the line: neither pcapng nor JSON lines"},
        {"empty file", "", "an empty file: no frames"},
        {"pcapng headers alone", pcapng.substr(0, section_length + interface_length),
         "no frames in the capture"},
        {"JSON lines cut inside the last", jsonl.substr(0, jsonl.size() - 20),
         "truncated: line 7, the last, is cut short"},
        {"another program's JSON lines", "{\"foo\": 1}\n{\"foo\": 2}\n",
         "not a capture of the line: line 1 is no record of the line monitor"},
        {"a line that is not JSON", header_only_jsonl + "not json\n" + jsonl,
         "not a capture of the line: line 2 is not JSON"},
        {"an unknown kind", bad_kind, "line 2: unknown kind 'query'"},
        {"a CRC of one byte", bad_crc_field, "line 2: \"crc_received\" is not two hex bytes"},
        {"a slave past 255", bad_slave, "line 2: \"slave\" is not a byte value 0..255"},
        {"JSON-lines header alone", header_only_jsonl, "no frames in the capture"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("capture");
        capture_test::write_file(path, c.contents);
        line::Capture capture;
        std::string error;
        EXPECT_FALSE(line::read_capture(path, &capture, &error));
        // The message must begin with the path, so that a user who gave several files can tell
        // which one was refused.
        EXPECT_EQ(error.find(path + ": "), 0u) << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// Traces written before they had a header line still read, their line unknown.
TEST(CaptureReader, TakesATraceWithoutItsHeaderLine) {
    plc_test::TempDir dir;
    const std::string path = dir.file("old.jsonl");
    // Three records but two frames: the note between them is passed over, neither counted as a
    // frame nor taken as a reason to refuse the file.
    capture_test::write_file(
        path,
        "{\"t_ms\":10.0,\"dir\":\"tx\",\"hex\":\"01 03 00 00 00 02 C4 0B\",\"kind\":\"request\","
        "\"text\":\"read holding registers 0..1 of slave 1\"}\n"
        "{\"type\":\"note\",\"t_ms\":12.0,\"source\":\"sim\",\"text\":\"framing\"}\n"
        "{\"t_ms\":117.2,\"dir\":\"rx\",\"hex\":\"\",\"kind\":\"timeout\","
        "\"text\":\"no reply within 107.2 ms\",\"timeout_ms\":107.2}\n");
    line::Capture capture;
    std::string error;
    ASSERT_TRUE(line::read_capture(path, &capture, &error)) << error;
    EXPECT_FALSE(capture.line_known);
    ASSERT_EQ(capture.frames.size(), 2u);
    EXPECT_EQ(capture.frames[1].kind, FrameKind::timeout);
    // An empty "hex" is valid for a time-out, where no bytes arrived.
    EXPECT_TRUE(capture.frames[1].bytes.empty());
    EXPECT_DOUBLE_EQ(capture.frames[1].timeout_ms, 107.2);
}

}  // namespace

// Captures come from the field, over flash and copies: a damaged one gets a
// line, whatever its bytes, and never a crash (this suite runs under the
// sanitizers too).
TEST(CaptureReader, AnswersEveryDamagedFileWithOneLine) {
    const std::vector<FrameEvent> events = capture_test::monitored_line(
        {Outcome::valid, Outcome::bad_crc, Outcome::silent, Outcome::late, Outcome::gapped});
    line::CaptureHeader header;
    header.line = capture_test::line_19200_8e1();
    // Both formats are built in memory and parsed from strings, so 2000 damaged captures need no
    // files.
    const std::string good[] = {line::pcapng_capture(header, "test", events),
                                line::json_lines_capture(header, events)};
    // A fixed seed makes each run damage the same bytes, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t bound) {
        // Unsigned arithmetic wraps, which this generator counts on. The lowest bits of such a
        // sequence repeat after a short cycle, so the shift drops them. The bound must not be 0.
        seed = seed * 1103515245 + 12345;
        return (seed >> 8) % bound;
    };
    for (const std::string &original : good) {
        for (int round = 0; round < 1000; ++round) {
            std::string damaged = original;
            // n is drawn once, giving 1 to 4 changed bytes; a position may be hit twice.
            for (uint32_t k = 0, n = 1 + next(4); k < n; ++k)
                damaged[next(static_cast<uint32_t>(damaged.size()))] = static_cast<char>(next(256));
            // Every fourth round also cuts the capture, to anything from nothing up to one byte
            // less than its length.
            if (round % 4 == 0)
                damaged.resize(next(static_cast<uint32_t>(damaged.size())));
            line::Capture capture;
            std::string error;
            // Some damage still leaves a readable capture, for instance a changed letter in a
            // text, so success is accepted. Only a refusal is checked: it must say something, and
            // a newline among the damaged bytes must not break the message into two lines.
            if (!line::parse_capture(damaged, &capture, &error)) {
                EXPECT_FALSE(error.empty());
                EXPECT_EQ(error.find('\n'), std::string::npos) << error;
            }
        }
    }
}
