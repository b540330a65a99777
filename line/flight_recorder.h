// The flight recorder: an unattended night on a clean line writes nothing,
// and a fault is written with the frames that led up to it and those after.
// It keeps the last `before` frames in memory; when one of them is a fault,
// those frames (the fault the last of them) go out, and the `after` frames
// that follow; a fault among those starts the count of after frames again.
// Every frame goes out once at most, in the order of the line.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "line_monitor.h"

namespace line {

// --on-fault N,M
struct FaultWindow {
    int before = 0;  // frames kept in memory, the fault among them; 0: recorder off
    int after = 0;   // frames written after a fault
    bool on() const { return before > 0; }
};

constexpr int kMaxFramesBefore = 10000;  // what a panel's memory affords
constexpr int kMaxFramesAfter = 1000000;

// "N,M" within the limits above, N at least 1.
bool parse_fault_window(const std::string &text, FaultWindow *window);

// A frame the driver could not take as the answer to its request: a
// time-out, a bad CRC, an exception, noise, a truncated or wrong reply, or
// one that came late or answered an earlier request.
bool is_fault(const FrameEvent &frame);

class FrameSink {
  public:
    virtual void write_frame(const FrameEvent &frame) = 0;

  protected:
    ~FrameSink() = default;
};

class FlightRecorder {
  public:
    // Allocates the memory for window.before frames of the poll cycle's size
    // now, so that keeping a frame allocates nothing.
    explicit FlightRecorder(const FaultWindow &window);

    // Keeps frame, and hands sink the frames that go out because of it.
    void add(const FrameEvent &frame, FrameSink *sink);

    uint64_t faults() const { return faults_; }

  private:
    const FaultWindow window_;
    std::vector<FrameEvent> ring_;  // window_.before slots
    size_t next_ = 0;               // the slot the next frame takes
    size_t held_ = 0;               // frames in the ring
    int after_left_ = 0;            // frames still to write after a fault
    uint64_t faults_ = 0;
};

}  // namespace line
