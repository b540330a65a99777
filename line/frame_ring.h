// The latest frame events of a line, kept for readers on other threads (a
// timing chart, a capture). Events are added as the line gives them, any
// thread takes a snapshot, and whoever adds never waits for a reader: while
// a snapshot is being copied, new events wait beside the ring and go in with
// the next one added.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <mutex>
#include <vector>

#include "line_monitor.h"

namespace line {

class FrameRing {
  public:
    static constexpr size_t kDefaultCapacity = 10000;

    explicit FrameRing(size_t capacity = kDefaultCapacity);
    FrameRing(const FrameRing &) = delete;
    FrameRing &operator=(const FrameRing &) = delete;

    // Never waits for a snapshot under way. Events are numbered from 0 on,
    // in the order they are added.
    void push(const FrameEvent &event);

    struct Snapshot {
        uint64_t first_seq = 0;          // the number of events[0]
        std::vector<FrameEvent> events;  // oldest first, numbered on from first_seq
        // The number the next event will get: where the next snapshot starts.
        uint64_t next_seq() const { return first_seq + events.size(); }
    };
    // The events kept that are numbered from_seq or later. A first_seq past
    // from_seq says that the ones between were pushed out meanwhile.
    Snapshot snapshot(uint64_t from_seq = 0) const;

  private:
    void move_waiting_in();

    const size_t capacity_;
    mutable std::mutex ring_mutex_;  // guards the ring; a snapshot holds it while it copies
    std::vector<FrameEvent> ring_;   // used round, by number modulo capacity_
    uint64_t ring_end_ = 0;          // the number after the newest in the ring
    // Held for a moment only, by either side. Guards the events added while
    // a snapshot held the ring; they come right after the ring's newest,
    // past `skipped` that did not fit.
    mutable std::mutex waiting_mutex_;
    std::deque<FrameEvent> waiting_;
    uint64_t skipped_ = 0;
};

}  // namespace line
