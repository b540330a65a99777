// What panel-host puts on COM1 to watch it: the driver's pty, the relay to
// the far side (the simulator's pty or the device), the line monitor, and
// where its frames and counts go (the console, the capture files, the
// latest frames for other threads and the captures made of them).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "capture_outputs.h"
#include "capture_reader.h"
#include "frame_ring.h"
#include "line_monitor.h"
#include "line_relay.h"
#include "queued_capture.h"
#include "queued_writer.h"

namespace line {

struct TapOptions {
    bool trace = false;  // every frame on the console
    bool json = false;   // the console gets JSON objects, one a line
    // The pcapng capture and the JSON-lines trace (capture.trace_path),
    // their rotation and the flight recorder.
    CaptureOptions capture;
    // Records the capture's queue holds at most: a file that stops taking
    // them costs the records past it, never the line's pace.
    size_t capture_queue = QueuedCapture::kDefaultLimit;
    // Whose lines these are: the prefix of a capture file's failure.
    std::string program = "panel-host";
};

// The tap's outputs never hold up the line: the relay hands every frame to
// bounded queues that threads of their own write out, and what does not fit
// is dropped and counted. Nothing that stops the tap or says its summary on
// the way out waits for an output that does not take it.
class LineTap {
  public:
    LineTap() = default;
    ~LineTap();
    LineTap(const LineTap &) = delete;
    LineTap &operator=(const LineTap &) = delete;

    // Opens the capture files for a line of these settings, and takes the
    // time that the frames' times count from. Done first, so that a path
    // that cannot be written is refused in one line before anything else
    // exists; no thread starts before start(). console: where the trace and
    // the summary go, the host's own lines' queue, so that all keep one
    // order; not owned, it outlives the tap and is started by the caller
    // before start(). Null: no console.
    bool open_outputs(const TapOptions &options, const plc::LineSettings &line,
                      tools::QueuedWriter *console, std::string *error);

    // Simulate mode: the driver's pty, relayed to a second pty whose master
    // end the simulator serves; paced: it keeps the line's character times.
    bool open_simulated(const plc::LineSettings &settings, bool paced, std::string *error);
    int simulator_fd() const { return far_line_.master; }
    // The driver's pty, whose master end shows the rate and stop bits the
    // driver set.
    int driver_fd() const { return driver_line_.master; }
    // On a device (device_fd, held by the caller): the driver's pty,
    // relayed to the device, which is set to settings first. A pseudo-
    // terminal keeps 8 data bits without parity whatever it is asked: that
    // is no fault there, and *warning says it in one line (empty otherwise).
    bool open_device(int device_fd, const std::string &path, const plc::LineSettings &settings,
                     std::string *warning, std::string *error);
    // The path the driver opens as COM1.
    const std::string &driver_path() const { return driver_line_.slave_path; }
    // One line for the start when frames are timed by their arrival, not by
    // the wire's character times (a pty whose far side does not pace its
    // bytes); empty otherwise.
    const std::string &timing_note() const { return timing_note_; }

    // After the driver set up its port: what it set differs from settings?
    // A pty keeps the rate only, so the rate alone is compared. Empty when
    // they agree.
    std::string driver_rate_mismatch() const;

    // Starts the capture's writer and the relay; failure is called on the
    // relay's thread if a side fails, wake at each of its wake-ups (may be
    // empty; see LineRelay::set_wake).
    bool start(LineRelay::Failure failure, std::string *error,
               LineRelay::Wake wake = LineRelay::Wake());

    LineMonitor *monitor() { return monitor_.get(); }
    // The monitor's counts, and the trace lines the outputs dropped.
    LineCounts counts() const;
    // "COM1: 120 requests, ..." as on the status line.
    std::string counts_text() const;
    // Both start again from zero; any thread.
    void reset_counts();
    // The latest frames, for a reader on another thread; see FrameRing.
    FrameRing::Snapshot recent_frames(uint64_t from_seq = 0) const {
        return recent_.snapshot(from_seq);
    }
    // The latest frames as a whole capture file of that format, header and
    // all, as --pcap or --trace-file would hold them; any thread.
    std::string recent_capture(CaptureFormat format) const;
    // The capture files rotate at once (SIGUSR1); any thread.
    void rotate_captures() { capture_->rotate_now(); }
    // A line of the far side's own about the line (what the simulated slave
    // made of bytes sent at another framing), among the frames of the trace.
    void note(const std::string &source, const std::string &text);

    // Says the summary once, after the frames on the console: ends the
    // monitor's open frames first, and waits a moment for the console and
    // the capture files to take what they hold, unless they take nothing.
    void print_summary();
    // The same for a way out that cannot wait for the monitor (leave(),
    // from any thread): the counts as they stand, unless the summary was
    // said already or is being said. Once the outputs run it is queued
    // behind the frames, and the text returned is empty; before that, the
    // caller writes the text returned.
    std::string take_unsaid_summary();

  private:
    bool create_monitor(const plc::LineSettings &settings, bool wire_timed, std::string *error);
    void on_event(const FrameEvent &event);
    void say(tools::QueuedWriter *output, const std::string &line);
    std::string summary_line(const LineCounts &counts) const;
    void queue_summary(const std::string &line);

    TapOptions options_;
    tools::QueuedWriter *console_ = nullptr;
    CaptureHeader header_;   // the line, and the wall time of the frames' t_ms 0
    int64_t start_ns_ = -1;  // the monotonic time of t_ms 0; -1: not taken yet
    std::unique_ptr<QueuedCapture> capture_ = std::make_unique<QueuedCapture>();
    std::atomic<uint64_t> dropped_{0};
    plc::LineSettings settings_;
    std::string timing_note_;
    PtyPair driver_line_;
    PtyPair far_line_;    // simulate mode
    int device_fd_ = -1;  // not owned
    std::unique_ptr<LineMonitor> monitor_;
    std::unique_ptr<LineRelay> relay_;
    FrameRing recent_;
    std::mutex summary_mutex_;
    bool summary_said_ = false;
    std::atomic<bool> summarized_{false};  // no frames after the summary
    std::atomic<bool> started_{false};     // the outputs' threads write
};

}  // namespace line
