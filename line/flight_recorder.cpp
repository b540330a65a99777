/*
 * Sends each frame down one of two paths: straight to the sink while an after-count runs,
 * otherwise into a ring that a fault empties to the sink. Faults are counted on both, even with no
 * ring. The sink is called inside add, and no lock guards the state.
 */
#include "flight_recorder.h"

#include "line_options.h"

namespace line {

namespace {

// Room kept in each slot: the largest RTU frame, and a decode's text.
constexpr size_t kFrameBytes = 256;
constexpr size_t kTextBytes = 128;
constexpr size_t kGaps = 8;

}  // namespace

bool parse_fault_window(const std::string &text, FaultWindow *window) {
    size_t comma = text.find(',');
    if (comma == std::string::npos)
        return false;
    long before, after;
    // On failure *window stays untouched, since both numbers are parsed before either is stored.
    if (!tools::parse_number(text.substr(0, comma), 1, kMaxFramesBefore, &before) ||
        !tools::parse_number(text.substr(comma + 1), 0, kMaxFramesAfter, &after))
        return false;
    window->before = static_cast<int>(before);
    window->after = static_cast<int>(after);
    return true;
}

bool is_fault(const FrameEvent &frame) {
    // A late or stale reply can still be of kind valid, so the kind alone would miss it.
    return (frame.kind != FrameKind::request && frame.kind != FrameKind::valid) || frame.late ||
           frame.stale;
}

FlightRecorder::FlightRecorder(const FaultWindow &window)
    : window_(window), ring_(static_cast<size_t>(window.before > 0 ? window.before : 0)) {
    for (FrameEvent &slot : ring_) {
        slot.bytes.reserve(kFrameBytes);
        slot.text.reserve(kTextBytes);
        slot.gaps_ms.reserve(kGaps);
        slot.registers.reserve(plc::kMaxReadRegisters);
    }
}

void FlightRecorder::add(const FrameEvent &frame, FrameSink *sink) {
    const bool fault = is_fault(frame);
    faults_ += fault ? 1 : 0;
    // These frames skip the ring, so a later fault cannot write them twice.
    if (after_left_ > 0) {
        sink->write_frame(frame);
        after_left_ = fault ? window_.after : after_left_ - 1;
        return;
    }
    if (ring_.empty())
        return;
    // Assigned into a slot, whose room was made at the start.
    ring_[next_] = frame;
    next_ = (next_ + 1) % ring_.size();
    held_ = held_ < ring_.size() ? held_ + 1 : held_;
    if (!fault)
        return;
    // The oldest held frame: with 4 slots, next_ 1 and held_ 2, (1 + 4 - 2) % 4 = 3, so slots 3
    // and 0 go out. Adding the size first keeps the unsigned difference from wrapping.
    const size_t first = (next_ + ring_.size() - held_) % ring_.size();
    for (size_t k = 0; k < held_; ++k)
        sink->write_frame(ring_[(first + k) % ring_.size()]);
    held_ = 0;
    after_left_ = window_.after;
}

}  // namespace line
