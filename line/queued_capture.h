// The capture outputs (pcapng and JSON-lines trace) on an output thread of
// their own. Whoever hands them frames, the relay among them, only queues
// them: a file on a slow flash, or a FIFO that nobody reads, holds up that
// thread alone. The queue is bounded; a record that does not fit is dropped
// and counted, never waited for.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "capture_outputs.h"

namespace line {

class QueuedCapture {
  public:
    static constexpr size_t kDefaultLimit = 4096;  // records waiting at most

    explicit QueuedCapture(size_t limit = kDefaultLimit);
    // Takes nothing more. A thread stuck in a write is left to finish it on
    // its own, and closes the files then.
    ~QueuedCapture();
    QueuedCapture(const QueuedCapture &) = delete;
    QueuedCapture &operator=(const QueuedCapture &) = delete;

    // Creates the files, on the caller's thread and before start(); see
    // CaptureOutputs::open. failure is called on the output thread.
    bool open(const CaptureOptions &options, const plc::LineSettings &line, int64_t start_unix_us,
              CaptureOutputs::Failure failure, std::string *error);
    // A file to write to.
    bool active() const { return active_; }
    // Starts the output thread; false with *error set.
    bool start(std::string *error);

    // Queue a frame, or a trace line that is no frame; never wait. False
    // when it was dropped: the queue was full.
    bool add(const FrameEvent &event);
    bool add_trace_line(const std::string &json_line);
    // Both files rotate before their next record, or at once if the thread
    // is idle. Any thread; not a signal handler, since it wakes the thread.
    void rotate_now();

    // Waits up to timeout_ms for the queue to be written, but only while
    // records go out: an output that takes none is not waited for. True
    // when all was written.
    bool drain(int timeout_ms);

  private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the thread, which may outlive this
    bool active_ = false;
};

}  // namespace line
