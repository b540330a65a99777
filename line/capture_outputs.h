// Where the monitor's frames are kept: a pcapng capture that Wireshark
// decodes as Modbus RTU, a JSON-lines trace, or both; each bounded by size
// and rotated on request, and behind the flight recorder when it is on.
// Both begin with a header that names the line and when the monitor
// started, so that a capture can be read back (capture_reader.h) and
// replayed at the line's own setting.
//
// Threads: open() and close() on the thread that owns the outputs, before
// and after the frames. on_event(), on_trace_line() and apply_rotation()
// on one output thread at a time, never on the relay's: a file write may
// take as long as the flash does, so the relay hands frames to that thread
// through a bounded queue. rotate_now() from any thread or a signal handler.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture_record.h"
#include "flight_recorder.h"
#include "line_monitor.h"
#include "rotating_file.h"

namespace CLI {
class App;
}

namespace line {

constexpr uint64_t kMinMaxBytes = 4096;  // a file's headers and a few frames
constexpr int kMaxKeep = 1000;
constexpr int kDefaultKeep = 1;

struct CaptureOptions {
    std::string pcap_path;   // pcapng capture; empty: none
    std::string trace_path;  // JSON-lines trace; empty: none
    uint64_t max_bytes = 0;  // per file; 0: no limit
    // Rotated files kept; -1: not given, then kDefaultKeep for rotations,
    // and an existing file is replaced at the start, not kept.
    int keep = -1;
    FaultWindow on_fault;       // off: every frame is written
    std::string port = "COM1";  // the line's name in the capture
    std::string application;    // the writing program, "line-tap 1.0.0"
};

// --pcap FILE, --max-bytes N, --keep K and --on-fault N,M; --trace-file is
// the tool's own. Bad values are refused as the tools refuse them.
void add_capture_options(CLI::App &app, CaptureOptions *options);
// Their lines for a tool's --help, as the tools' usage texts lay them out.
std::string capture_options_help();
// "4096", "64k", "10M", "1G": bytes, the suffixes counting 1024s.
bool parse_byte_size(const std::string &text, uint64_t *bytes);

// A whole capture in memory, as a file of the same format would hold it:
// for a download of the frames a host still holds.
std::string pcapng_capture(const CaptureHeader &header, const std::string &application,
                           const std::vector<FrameEvent> &frames);
std::string json_lines_capture(const CaptureHeader &header, const std::vector<FrameEvent> &frames);

class CaptureOutputs : private FrameSink {
  public:
    // A line on an output that failed at run time (a full flash): said once,
    // on the output thread; that output takes nothing more, the others go on.
    using Failure = std::function<void(const std::string &line)>;

    CaptureOutputs();
    ~CaptureOutputs();
    CaptureOutputs(const CaptureOutputs &) = delete;
    CaptureOutputs &operator=(const CaptureOutputs &) = delete;

    // Creates the files, headers written. Done before anything else starts,
    // so that a path that cannot be written is refused first: false with
    // *error, one line naming the option and the path. start_unix_us: the
    // wall time of the monitor's t_ms 0, unix_us_of_monotonic(start_ns) for
    // the start_ns that the LineMonitor made later is then given.
    bool open(const CaptureOptions &options, const plc::LineSettings &line, int64_t start_unix_us,
              Failure failure, std::string *error);
    // Something to write to.
    bool active() const { return pcap_.is_open() || trace_.is_open(); }

    void on_event(const FrameEvent &event);
    // A trace line that is no frame (a note about the line): to the trace
    // as it stands, whether the flight recorder is on or not.
    void on_trace_line(const std::string &json_line);

    // Both files rotate before their next record. Async-signal-safe.
    void rotate_now();
    // Serves a rotate_now() without waiting for a frame; on_event does it
    // itself. For an output thread woken by the request.
    void apply_rotation();

    void close();

    uint64_t frames_written() const { return frames_written_; }
    const FlightRecorder *recorder() const { return recorder_.get(); }

  private:
    void write_frame(const FrameEvent &event) override;
    void write(RotatingFile *file, const char *option, const std::string &record);

    CaptureHeader header_;
    Failure failure_;
    RotatingFile pcap_;
    RotatingFile trace_;
    std::unique_ptr<FlightRecorder> recorder_;
    std::string block_;  // a packet's bytes; its room made once
    uint64_t frames_written_ = 0;
};

}  // namespace line
