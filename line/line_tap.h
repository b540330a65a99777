// What panel-host puts on COM1 to watch it: the driver's pty, the relay to
// the far side (the simulator's pty or the device), the line monitor, and
// where its frames and counts go (the console, a JSON-lines trace file).
#pragma once

#include <stdio.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "line_monitor.h"
#include "line_relay.h"

namespace line {

struct TapOptions {
    bool trace = false;      // every frame on the console
    std::string trace_file;  // every frame as JSON lines; empty: none
    bool json = false;       // the console gets JSON objects, one a line
};

class LineTap {
  public:
    LineTap() = default;
    ~LineTap();
    LineTap(const LineTap &) = delete;
    LineTap &operator=(const LineTap &) = delete;

    // Opens the trace file. Done first, so that a path that cannot be
    // written is refused before anything else exists.
    bool open_outputs(const TapOptions &options, FILE *console, std::string *error);

    // Simulate mode: the driver's pty, relayed to a second pty whose master
    // end the simulator serves; paced: it keeps the line's character times.
    bool open_simulated(const plc::LineSettings &settings, bool paced, std::string *error);
    int simulator_fd() const { return far_line_.master; }
    // The driver's pty, whose master end shows the rate and stop bits the
    // driver set.
    int driver_fd() const { return driver_line_.master; }
    // On a device (device_fd, held by the caller): the driver's pty,
    // relayed to the device, which is set to settings first.
    bool open_device(int device_fd, const std::string &path, const plc::LineSettings &settings,
                     std::string *error);
    // The path the driver opens as COM1.
    const std::string &driver_path() const { return driver_line_.slave_path; }

    // After the driver set up its port: what it set differs from settings?
    // A pty keeps the rate only, so the rate alone is compared. Empty when
    // they agree.
    std::string driver_rate_mismatch() const;

    // Starts relaying; failure is called on the relay's thread if a side fails.
    bool start(LineRelay::Failure failure, std::string *error);

    LineMonitor *monitor() { return monitor_.get(); }
    LineCounts counts() const;
    // "COM1: 120 requests, ..." as on the status line.
    std::string counts_text() const;
    // A line of the far side's own about the line (what the simulated slave
    // made of bytes sent at another framing), among the frames of the trace.
    void note(const std::string &source, const std::string &text);

    // Prints the summary once, to the console: ends the monitor's open frames first.
    void print_summary();
    // The summary's text, once, for a way out that cannot use the console's
    // stream: empty when it was printed already or is being printed.
    std::string take_unsaid_summary();

  private:
    bool create_monitor(const plc::LineSettings &settings, bool wire_timed, std::string *error);
    void on_event(const FrameEvent &event);
    std::string summary_for_console();

    TapOptions options_;
    FILE *console_ = nullptr;
    FILE *trace_file_ = nullptr;
    plc::LineSettings settings_;
    PtyPair driver_line_;
    PtyPair far_line_;    // simulate mode
    int device_fd_ = -1;  // not owned
    std::unique_ptr<LineMonitor> monitor_;
    std::unique_ptr<LineRelay> relay_;
    std::mutex summary_mutex_;
    bool summary_printed_ = false;
    std::atomic<bool> summarized_{false};  // no frames after the summary
};

}  // namespace line
