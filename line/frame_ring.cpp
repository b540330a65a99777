#include "frame_ring.h"

#include <algorithm>

namespace line {

FrameRing::FrameRing(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

void FrameRing::push(const FrameEvent &event) {
    {
        std::lock_guard<std::mutex> lock(waiting_mutex_);
        waiting_.push_back(event);
        if (waiting_.size() > capacity_) {
            waiting_.pop_front();  // the ring could not keep it either
            ++skipped_;
        }
    }
    move_waiting_in();
}

// Into the ring, unless a snapshot holds it: then with a later push.
void FrameRing::move_waiting_in() {
    std::unique_lock<std::mutex> ring(ring_mutex_, std::try_to_lock);
    if (!ring.owns_lock())
        return;
    std::deque<FrameEvent> moving;
    uint64_t skipped;
    {
        std::lock_guard<std::mutex> lock(waiting_mutex_);
        moving.swap(waiting_);
        skipped = skipped_;
        skipped_ = 0;
    }
    ring_end_ += skipped;
    for (FrameEvent &event : moving) {
        // The ring grows to its capacity as events come, then goes round.
        const size_t slot = ring_end_ % capacity_;
        if (slot >= ring_.size())
            ring_.resize(slot + 1);
        ring_[slot] = std::move(event);
        ++ring_end_;
    }
}

FrameRing::Snapshot FrameRing::snapshot(uint64_t from_seq) const {
    std::lock_guard<std::mutex> ring(ring_mutex_);
    // Nothing moves into the ring while it is held, so what waits comes
    // right after the ring's newest.
    std::lock_guard<std::mutex> waiting(waiting_mutex_);
    const uint64_t waiting_first = ring_end_ + skipped_;
    const uint64_t end = waiting_first + waiting_.size();
    const uint64_t kept_first = end > capacity_ ? end - capacity_ : 0;
    Snapshot snapshot;
    snapshot.first_seq = std::max(from_seq, kept_first);
    if (snapshot.first_seq >= end) {
        snapshot.first_seq = end;
        return snapshot;
    }
    snapshot.events.reserve(end - snapshot.first_seq);
    for (uint64_t seq = snapshot.first_seq; seq < end; ++seq) {
        if (seq >= waiting_first)
            snapshot.events.push_back(waiting_[seq - waiting_first]);
        else
            snapshot.events.push_back(ring_[seq % capacity_]);
    }
    return snapshot;
}

}  // namespace line
