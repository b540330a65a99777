// Captures of a monitored line as their consumers read them: Wireshark's
// tshark decodes the pcapng as Modbus RTU with no setup, requests told from
// replies, and the capture reader gives back what the writer wrote, in both
// formats.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>

#include <sstream>

#include "capture_events.h"
#include "capture_outputs.h"
#include "capture_pcapng.h"
#include "capture_reader.h"
#include "process.h"
#include "tshark_table.h"

namespace {

using capture_test::Outcome;
using line::FrameEvent;
using line::FrameKind;

// The start has digits down to the microsecond, so a writer or reader that cut it to milliseconds
// would give 1700000000123000 and fail the exact comparisons of start_unix_us in the tests below.
constexpr int64_t kStartUnixUs = 1700000000123456;  // 2023-11-14 22:13:20.123456 UTC
using capture_test::kToolTimeoutMs;

// Plays the events through the same outputs a live monitor would use; the paths set in options
// decide which formats are written. ASSERT_TRUE needs a function that returns void, and on a
// failed open it leaves only this function, not the calling test.
void write_capture(const line::CaptureOptions &options, const std::vector<FrameEvent> &events) {
    line::CaptureOutputs outputs;
    std::string error;
    ASSERT_TRUE(
        outputs.open(options, capture_test::line_19200_8e1(), kStartUnixUs, nullptr, &error))
        << error;
    for (const FrameEvent &event : events)
        outputs.on_event(event);
    // Closed before returning, because the callers hand the path straight to tshark, capinfos or
    // the capture reader, which need the finished file.
    outputs.close();
}

// Gives one row per packet and, within a row, one cell per requested field in the order asked for.
// The tests index cells by that order.
std::vector<std::vector<std::string>> tshark_fields(const std::string &path,
                                                    const std::vector<std::string> &fields) {
    return capture_test::tshark_fields(PLC_TSHARK, path, fields);
}

class CaptureWireshark : public ::testing::Test {
  protected:
    // A skip raised in SetUp keeps the test body from running, so every test on this fixture needs
    // both tools. The CaptureReader test below runs neither tool and therefore does without the
    // fixture.
    void SetUp() override {
        if (std::string(PLC_TSHARK).empty() || std::string(PLC_CAPINFOS).empty())
            GTEST_SKIP() << "tshark is not installed";
    }
};

TEST_F(CaptureWireshark, DecodesEveryFrameAsModbusRtuWithItsDirectionAndRecord) {
    plc_test::TempDir dir;
    line::CaptureOptions options;
    options.pcap_path = dir.file("line.pcapng");
    // Each outcome becomes two events, a request and what followed it, so exchange k (from 0) has
    // its request at events[2k] and its reply or time-out at events[2k + 1]. Five outcomes give
    // the ten rows expected below.
    const std::vector<FrameEvent> events = capture_test::monitored_line(
        {Outcome::valid, Outcome::bad_crc, Outcome::silent, Outcome::exception, Outcome::valid});
    write_capture(options, events);

    // The order of this list fixes the indexes used in the loop: row[0] is the direction, row[8]
    // the expert messages, row[9] the comment and row[11] the interface.
    const auto rows = tshark_fields(
        options.pcap_path,
        {"frame.p2p_dir", "mbrtu.unit_id", "modbus.func_code", "modbus.exception_code",
         "modbus.regval_uint16", "mbrtu.crc16.status", "modbus.request_frame", "_ws.col.Info",
         "_ws.expert.message", "frame.comment", "frame.time_epoch", "frame.interface_description"});
    // p2p_dir 0: sent by the driver, 1: received from the slave. CRC status
    // 1: good, 0: bad. A time-out is a packet without bytes.
    struct Row {
        // Cells are compared as the text tshark prints, and an empty string means the packet has
        // no such field. request_frame counts packets from 1: exchange 4 has its request in frame
        // 9, so its reply says 9. The registers of a normal reply also carry the exchange number
        // k, as k and 1000 + k, here 4,1004.
        const char *dir, *unit, *function, *exception, *registers, *crc, *request_frame, *info;
        const char *expert;  // besides the comment
        // Not a tshark column: it is looked up inside the frame's comment, which ties each row of
        // the table to the event it was written for.
        FrameKind kind;
    } expected[] = {
        {"0", "1", "3", "", "", "1", "", "Query", "", FrameKind::request},
        {"1", "1", "3", "", "0,1000", "1", "1", "Response", "", FrameKind::valid},
        {"0", "1", "3", "", "", "1", "", "Query", "", FrameKind::request},
        {"1", "1", "3", "", "1,1001", "0", "3", "Response", "Incorrect CRC [should be 0x6a8d]",
         FrameKind::bad_crc},
        {"0", "1", "3", "", "", "1", "", "Query", "", FrameKind::request},
        {"1", "", "", "", "", "", "", "", "", FrameKind::timeout},
        {"0", "1", "3", "", "", "1", "", "Query", "", FrameKind::request},
        {"1", "1", "3", "2", "", "1", "", "Response", "", FrameKind::exception},
        {"0", "1", "3", "", "", "1", "", "Query", "", FrameKind::request},
        {"1", "1", "3", "", "4,1004", "1", "9", "Response", "", FrameKind::valid},
    };
    // Events, rows and expected values are all indexed by the same k below, so both sizes must
    // match before the loop starts.
    ASSERT_EQ(events.size(), std::size(expected));
    ASSERT_EQ(rows.size(), std::size(expected));
    for (size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k + 1));
        const std::vector<std::string> &row = rows[k];
        const Row &want = expected[k];
        ASSERT_EQ(row.size(), 12u);
        EXPECT_EQ(row[0], want.dir);
        EXPECT_EQ(row[1], want.unit);
        EXPECT_EQ(row[2], want.function);
        EXPECT_EQ(row[3], want.exception);
        EXPECT_EQ(row[4], want.registers);
        EXPECT_EQ(row[5], want.crc);
        EXPECT_EQ(row[6], want.request_frame);
        // The first search finds the expected word, the second the first character that is not a
        // blank. They agree when the word opens the text: for two blanks and then Query both give
        // 2. A word further along gives a larger position and fails.
        if (*want.info)
            EXPECT_EQ(row[7].find(want.info), row[7].find_first_not_of(' ')) << row[7];
        else
            EXPECT_EQ(row[7], "");
        // The monitor's own record, where Wireshark shows it with no setup.
        const std::string comment = line::pcapng::frame_comment(events[k]);
        // Wireshark lists a packet comment among the expert messages too, and tshark joins several
        // values of one field with a comma. A good frame therefore shows the comment alone, and
        // the bad CRC frame shows the comment, a comma and the CRC message.
        EXPECT_EQ(row[8], *want.expert ? comment + "," + want.expert : comment);
        EXPECT_EQ(row[9], comment);
        EXPECT_NE(comment.find(std::string("\"kind\":\"") + line::kind_name(want.kind) + "\""),
                  std::string::npos);
        // Wall time: the monitor's start and the frame's t_ms, to the microsecond.
        const double epoch_s = std::stod(row[10]);
        // t_ms counts milliseconds from the start, so 12.5 adds 12500 us. The tolerance covers one
        // microsecond of rounding plus the double itself, which near 1.7e9 seconds can only step
        // by about 0.24 us.
        EXPECT_NEAR(epoch_s, (kStartUnixUs + events[k].t_ms * 1000) / 1e6, 1.5e-6);
        EXPECT_EQ(row[11], "COM1 19200 8E1");
    }
}

TEST_F(CaptureWireshark, SaysTheLineAndTheWritingProgram) {
    plc_test::TempDir dir;
    line::CaptureOptions options;
    options.pcap_path = dir.file("line.pcapng");
    options.application = "line-tap 1.0.0";
    // One valid exchange is a request and a reply, which is why capinfos must count 2 packets.
    write_capture(options, capture_test::monitored_line({Outcome::valid}));
    plc_test::CommandResult info =
        plc_test::run_command({PLC_CAPINFOS, options.pcap_path}, kToolTimeoutMs);
    ASSERT_EQ(info.status, 0) << info.err;
    // These are capinfos's own labels, matched with their exact spacing, so the three blanks
    // before the packet count matter.
    for (const char *expected :
         {"Wireshark Upper PDU export", "Capture application: line-tap 1.0.0",
          "Description = COM1 19200 8E1", "Speed = 19200", "Time precision = microseconds",
          "Number of packets:   2"})
        EXPECT_NE(info.out.find(expected), std::string::npos) << expected << "\n" << info.out;
}

// An integrator cuts the frames that matter out of a night's capture in
// Wireshark; what it saves still reads, the line and the records with it.
TEST_F(CaptureWireshark, AFilteredCaptureWiresharkSavedStillReads) {
    plc_test::TempDir dir;
    line::CaptureOptions options;
    options.pcap_path = dir.file("night.pcapng");
    const std::vector<FrameEvent> events = capture_test::monitored_line(
        {Outcome::valid, Outcome::bad_crc, Outcome::valid, Outcome::silent, Outcome::valid});
    write_capture(options, events);
    const std::string cut = dir.file("cut.pcapng");
    // The display filter given with -Y picks the packets that -w saves. It searches the comment
    // the writer attached, so it depends on the kind names written there.
    plc_test::CommandResult result = plc_test::run_command(
        {PLC_TSHARK, "-r", options.pcap_path, "-Y",
         "frame.comment contains \"bad_crc\" || frame.comment contains \"timeout\"", "-w", cut},
        kToolTimeoutMs);
    ASSERT_EQ(result.status, 0) << result.err;

    line::Capture capture;
    std::string error;
    ASSERT_TRUE(line::read_capture(cut, &capture, &error)) << error;
    EXPECT_EQ(line::line_description(capture.header), "COM1 19200 8E1");
    // Events 0 to 2 are gone from the cut file, so the start has to come from what the file says
    // of the line and not from the time of the first frame left.
    EXPECT_EQ(capture.header.start_unix_us, kStartUnixUs);
    ASSERT_EQ(capture.frames.size(), 2u);
    // Exchange 1's bad reply and exchange 3's time-out.
    const FrameEvent *originals[] = {&events[3], &events[7]};
    for (size_t k = 0; k < 2; ++k) {
        const FrameEvent &frame = capture.frames[k], &original = *originals[k];
        EXPECT_EQ(frame.kind, original.kind);
        EXPECT_EQ(frame.bytes, original.bytes);
        // The file keeps whole microseconds, so a time may move by 0.001 ms; the extra 0.0001 is
        // room for floating point.
        EXPECT_NEAR(frame.t_ms, original.t_ms, 0.0011);
    }
}

// The reader gives back every frame as the monitor said it, from either format.
TEST(CaptureReader, GivesBackWhatTheWriterWrote) {
    plc_test::TempDir dir;
    line::CaptureOptions options;
    options.pcap_path = dir.file("line.pcapng");
    options.trace_path = dir.file("line.jsonl");
    const std::vector<FrameEvent> events = capture_test::monitored_line(
        {Outcome::valid, Outcome::bad_crc, Outcome::silent, Outcome::exception, Outcome::truncated,
         Outcome::noise, Outcome::wrong_slave, Outcome::late, Outcome::gapped, Outcome::valid});
    // Every field the replay needs is on this line.
    auto any = [&events](bool (*has)(const FrameEvent &)) {
        // The predicates are lambdas without captures, which is what lets them convert to the
        // plain function pointer taken here.
        return std::any_of(events.begin(), events.end(), has);
    };
    // These checks guard the sample, not the reader: if no event had a time-out, a late reply,
    // gaps, an exception or a wrong CRC, the comparisons below would pass on default values and
    // prove nothing.
    ASSERT_TRUE(any([](const FrameEvent &e) { return e.kind == FrameKind::timeout; }));
    ASSERT_TRUE(any([](const FrameEvent &e) { return e.late; }));
    ASSERT_TRUE(any([](const FrameEvent &e) { return !e.gaps_ms.empty(); }));
    ASSERT_TRUE(any([](const FrameEvent &e) { return e.exception_code >= 0; }));
    ASSERT_TRUE(any([](const FrameEvent &e) { return e.crc_received != e.crc_computed; }));
    // With both paths set, a single run writes both files, so any difference between them comes
    // from the format and not from the events.
    write_capture(options, events);

    struct Case {
        std::string path;
        line::CaptureFormat format;
        // Rounding to a tenth moves a time by at most 0.05 ms, as when 12.34 is kept as 12.3, and
        // a microsecond step is 0.001 ms. The small excess in each tolerance is for floating
        // point.
        double t_tolerance_ms;  // pcapng keeps microseconds, the trace tenths
    } cases[] = {{options.pcap_path, line::CaptureFormat::pcapng, 0.0011},
                 {options.trace_path, line::CaptureFormat::json_lines, 0.051}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        line::Capture capture;
        std::string error;
        ASSERT_TRUE(line::read_capture(c.path, &capture, &error)) << error;
        EXPECT_EQ(capture.format, c.format);
        EXPECT_TRUE(capture.line_known);
        EXPECT_EQ(capture.header.port, "COM1");
        EXPECT_EQ(capture.header.line.baud, 19200);
        // Parity code 2 is the E in 8E1.
        EXPECT_EQ(capture.header.line.parity, 2);
        EXPECT_EQ(capture.header.line.data_bits, 8);
        EXPECT_EQ(capture.header.line.stop_bits, 1);
        EXPECT_EQ(capture.header.start_unix_us, kStartUnixUs);
        ASSERT_EQ(capture.frames.size(), events.size());
        for (size_t k = 0; k < events.size(); ++k) {
            SCOPED_TRACE(k);
            const FrameEvent &got = capture.frames[k], &want = events[k];
            EXPECT_NEAR(got.t_ms, want.t_ms, c.t_tolerance_ms);
            EXPECT_EQ(got.direction, want.direction);
            EXPECT_EQ(got.bytes, want.bytes);
            EXPECT_EQ(got.kind, want.kind);
            EXPECT_EQ(got.text, want.text);
            // Durations get the tolerance of a tenth in both formats, unlike t_ms, whose tolerance
            // depends on the format.
            EXPECT_NEAR(got.turnaround_ms, want.turnaround_ms, 0.051);
            EXPECT_EQ(got.late, want.late);
            EXPECT_NEAR(got.late_ms, want.late_ms, 0.051);
            EXPECT_NEAR(got.timeout_ms, want.timeout_ms, 0.051);
            EXPECT_EQ(got.stale, want.stale);
            EXPECT_EQ(got.registers, want.registers);
            EXPECT_EQ(got.slave, want.slave);
            EXPECT_EQ(got.function, want.function);
            EXPECT_EQ(got.exception_code, want.exception_code);
            EXPECT_EQ(got.crc_received, want.crc_received);
            EXPECT_EQ(got.crc_computed, want.crc_computed);
            // Must stop the test on a mismatch, since the loop indexes both lists by the size of
            // the wanted one.
            ASSERT_EQ(got.gaps_ms.size(), want.gaps_ms.size());
            for (size_t g = 0; g < want.gaps_ms.size(); ++g)
                EXPECT_NEAR(got.gaps_ms[g], want.gaps_ms[g], 0.051);
            // Compared in whole milliseconds because the trace's t_ms may be off by 50 us. The
            // start's 456 us keep that from crossing a boundary when t_ms is whole: 12.0 ms gives
            // 135456 us past the second, and 135406 or 135506 still divide to 135.
            EXPECT_EQ(line::frame_unix_us(capture.header, got) / 1000,
                      (kStartUnixUs + llround(want.t_ms * 1000)) / 1000);
        }
    }

    // A capture made in memory, for a download, is the file the writer makes.
    line::CaptureHeader header;
    // The port is left at its default. The files were read back above as COM1, so the byte
    // comparisons hold only while that default is the same name.
    header.line = capture_test::line_19200_8e1();
    header.start_unix_us = kStartUnixUs;
    // options.application was never set in this test, so both sides use the same default. The
    // comparison is byte for byte, which also covers whatever the reader does not report.
    EXPECT_EQ(line::pcapng_capture(header, options.application, events),
              capture_test::read_file(options.pcap_path));
    EXPECT_EQ(line::json_lines_capture(header, events),
              capture_test::read_file(options.trace_path));
}

}  // namespace
