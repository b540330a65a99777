/*
 * Turns the capture options into open files and sends each frame to them as a pcapng packet, a
 * JSON line or both. A frame enters through on_event(), which serves a pending rotation first and
 * then either writes it or hands it to the flight recorder, which gets this object as the sink for
 * the frames to be written. Both ways end in write_frame(), so the two files hold the same frames.
 * Trace lines that are no frames go round the recorder. Two further functions build a whole
 * capture in memory from the same record format.
 */
#include "capture_outputs.h"

#include <limits.h>

#include <algorithm>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "capture_pcapng.h"
#include "line_options.h"
#include "tool_cli.h"

namespace line {

// "64k" is split into the digits "64" and the unit 1024, giving 65536. *bytes is left alone on
// failure. Only k is also taken in lower case.
bool parse_byte_size(const std::string &text, uint64_t *bytes) {
    if (text.empty())
        return false;
    uint64_t unit = 1;
    std::string digits = text;
    switch (text.back()) {
        case 'k':
        case 'K':
            unit = 1ull << 10;
            break;
        case 'M':
            unit = 1ull << 20;
            break;
        case 'G':
            unit = 1ull << 30;
            break;
        default:
            break;
    }
    if (unit != 1)
        digits.pop_back();
    long value;
    // Up to 1 T: far past any flash, and no overflow in the product; where
    // a long has 32 bits, a count without a suffix stops at its largest.
    const uint64_t most = std::min<uint64_t>((1ull << 40) / unit, LONG_MAX);
    if (!tools::parse_number(digits, 0, static_cast<long>(most), &value))
        return false;
    *bytes = static_cast<uint64_t>(value) * unit;
    return true;
}

// The callbacks keep the pointer and run when the command line is parsed, so *options must live at
// least that long.
void add_capture_options(CLI::App &app, CaptureOptions *options) {
    tools::add_path_option(app, "--pcap", &options->pcap_path);
    app.add_option_function<std::string>("--max-bytes", [options](const std::string &v) {
        uint64_t bytes = 0;
        if (!parse_byte_size(v, &bytes) || bytes < kMinMaxBytes)
            tools::refuse_value("--max-bytes", v,
                                "bytes per file, at least " + std::to_string(kMinMaxBytes) +
                                    "; k, M, G count 1024s");
        options->max_bytes = bytes;
    });
    app.add_option_function<std::string>("--keep", [options](const std::string &v) {
        long keep;
        if (!tools::parse_number(v, 0, kMaxKeep, &keep))
            tools::refuse_value("--keep", v, tools::range_text(0, kMaxKeep));
        options->keep = static_cast<int>(keep);
    });
    app.add_option_function<std::string>("--on-fault", [options](const std::string &v) {
        if (!parse_fault_window(v, &options->on_fault))
            tools::refuse_value(
                "--on-fault", v,
                "N,M: the N frames up to a fault, " + tools::range_text(1, kMaxFramesBefore) +
                    ", and the M after it, " + tools::range_text(0, kMaxFramesAfter));
    });
}

// The limits come from the constants the options are checked against, so the text follows when
// they change.
std::string capture_options_help() {
    return "  --pcap FILE          write every frame on COM1 to FILE as pcapng, which\n"
           "                       Wireshark opens decoded as Modbus RTU\n"
           "  --max-bytes N        a capture or trace file that would pass N bytes (at\n"
           "                       least " +
           std::to_string(kMinMaxBytes) +
           "; k, M, G count 1024s) moves to FILE.1, FILE.1\n"
           "                       to FILE.2 and so on, and FILE starts again; SIGUSR1\n"
           "                       does the same at once\n"
           "  --keep K             rotated files kept, FILE.1 to FILE.K (default " +
           std::to_string(kDefaultKeep) +
           ");\n"
           "                       with --keep or --max-bytes, an existing FILE is kept\n"
           "                       as FILE.1 at the start\n"
           "  --on-fault N,M       write frames only around a fault (time-out, bad CRC,\n"
           "                       exception, noise and the rest): the last N frames,\n"
           "                       the fault among them, and the M after it\n";
}

std::string pcapng_capture(const CaptureHeader &header, const std::string &application,
                           const std::vector<FrameEvent> &frames) {
    std::string capture = pcapng::file_header(header, application);
    for (const FrameEvent &frame : frames)
        pcapng::append_frame(frame, frame_unix_us(header, frame), pcapng::frame_comment(frame),
                             &capture);
    return capture;
}

std::string json_lines_capture(const CaptureHeader &header, const std::vector<FrameEvent> &frames) {
    std::string capture = to_json(header).dump() + "\n";
    for (const FrameEvent &frame : frames)
        capture += to_json(frame).dump() + "\n";
    return capture;
}

CaptureOutputs::CaptureOutputs() { block_.reserve(pcapng::kBlockReserve); }

CaptureOutputs::~CaptureOutputs() { close(); }

bool CaptureOutputs::open(const CaptureOptions &options, const plc::LineSettings &line,
                          int64_t start_unix_us, Failure failure, std::string *error) {
    // A second open() starts afresh; frames_written_ is not reset and goes on counting.
    close();
    header_.port = options.port;
    header_.line = line;
    header_.start_unix_us = start_unix_us;
    failure_ = std::move(failure);
    // Equal names are refused before either file is touched. Two different names for one file show
    // only once both are open, in the same_file() test below.
    if (!options.pcap_path.empty() && options.pcap_path == options.trace_path) {
        *error = "--pcap and --trace-file both name " + options.pcap_path;
        return false;
    }
    RotationLimits limits;
    limits.max_bytes = options.max_bytes;
    limits.keep = options.keep >= 0 ? options.keep : kDefaultKeep;
    // Giving either option keeps an existing file, and --keep 0 counts as given. With --max-bytes
    // alone, keep is still -1, so kDefaultKeep applies and the old file is kept.
    limits.keep_existing = options.keep >= 0 || options.max_bytes > 0;
    std::string why;
    if (!options.pcap_path.empty() &&
        !pcap_.open(options.pcap_path, limits, pcapng::file_header(header_, options.application),
                    &why)) {
        *error = "--pcap: " + why;
        return false;
    }
    if (!options.trace_path.empty() &&
        !trace_.open(options.trace_path, limits, to_json(header_).dump() + "\n", &why)) {
        *error = "--trace-file: " + why;
        // The capture may already be open; closing it leaves nothing active after a failure.
        pcap_.close();
        return false;
    }
    if (pcap_.same_file(trace_)) {
        *error = "--pcap " + options.pcap_path + " and --trace-file " + options.trace_path +
                 " are the same file";
        close();
        return false;
    }
    // Without a recorder, on_event() writes each frame directly.
    if (options.on_fault.on())
        recorder_ = std::make_unique<FlightRecorder>(options.on_fault);
    return true;
}

void CaptureOutputs::on_event(const FrameEvent &event) {
    if (!active())
        return;
    // Served before the frame is handled, so that a frame written now goes to the new file.
    apply_rotation();
    if (recorder_)
        recorder_->add(event, this);
    else
        write_frame(event);
}

// Such a line does not count in frames_written_, and it is dropped when there is no trace file.
void CaptureOutputs::on_trace_line(const std::string &json_line) {
    if (!trace_.is_open())
        return;
    apply_rotation();
    write(&trace_, "--trace-file", json_line + "\n");
}

// Only leaves a request with each file; the renaming is done by apply_rotation() on the output
// thread.
void CaptureOutputs::rotate_now() {
    pcap_.request_rotation();
    trace_.request_rotation();
}

void CaptureOutputs::apply_rotation() {
    struct Output {
        RotatingFile *file;
        const char *option;
    } outputs[] = {{&pcap_, "--pcap"}, {&trace_, "--trace-file"}};
    for (const Output &output : outputs) {
        std::string error;
        // A failure without a text is not reported, and neither is one when no callback was given.
        if (!output.file->apply_requested_rotation(&error) && !error.empty() && failure_)
            failure_(std::string(output.option) + ": " + error + "; no more frames go there");
    }
}

// The files are closed before the recorder goes, so frames it still holds for a coming fault are
// not written.
void CaptureOutputs::close() {
    pcap_.close();
    trace_.close();
    recorder_.reset();
}

void CaptureOutputs::write_frame(const FrameEvent &event) {
    // One record for both: the trace's line, and without its bytes the packet's comment.
    nlohmann::json record = to_json(event);
    // The trace line has to come first: the capture below moves record away.
    if (trace_.is_open())
        write(&trace_, "--trace-file", record.dump() + "\n");
    if (pcap_.is_open()) {
        // clear() keeps the room reserved in the constructor, so a packet that fits needs no new
        // allocation.
        block_.clear();
        pcapng::append_frame(event, frame_unix_us(header_, event),
                             pcapng::frame_comment(std::move(record)), &block_);
        write(&pcap_, "--pcap", block_);
    }
    // Counts the frame once, even when it went to both files, and whether or not the writes
    // succeeded.
    ++frames_written_;
}

void CaptureOutputs::write(RotatingFile *file, const char *option, const std::string &record) {
    std::string error;
    if (!file->write(record.data(), record.size(), &error) && !error.empty() && failure_)
        failure_(std::string(option) + ": " + error + "; no more frames go there");
}

}  // namespace line
