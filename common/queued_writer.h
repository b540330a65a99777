// Text for an output that may stop taking it (a paused terminal, a pipe
// nobody reads), written by a thread of its own so that whoever says it never
// waits. The queue is bounded: text that does not fit is dropped and counted.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

namespace tools {

class QueuedWriter {
  public:
    static constexpr size_t kDefaultLimit = 256 * 1024;  // bytes waiting at most

    // fd is not owned and must outlive the writer. limit: the bytes the
    // queue holds at most.
    explicit QueuedWriter(int fd, size_t limit = kDefaultLimit);
    // Writes nothing more. A thread stuck in a write is left to finish it on
    // its own, since nothing may wait for the output.
    ~QueuedWriter();
    QueuedWriter(const QueuedWriter &) = delete;
    QueuedWriter &operator=(const QueuedWriter &) = delete;

    // Called once, on the writer's thread, with errno when a write fails
    // (EPIPE: the reader went away); nothing is written after that. Set
    // before start().
    void set_failure(std::function<void(int error)> failure);
    // Starts the writer's thread; false with *error set.
    bool start(std::string *error);

    // Queues text; never waits for the output. False when it was dropped:
    // the queue was full, or the output has failed.
    bool write(const std::string &text);
    // Writes dropped so far.
    uint64_t dropped() const;

    // Waits up to timeout_ms for what is queued to be written; true when it
    // was. For a way out that says its last lines while the output takes them.
    bool drain(int timeout_ms);
    // For a writer whose thread was never started (a process that must stay
    // single-threaded, failing before it could start it): writes what is
    // queued from the calling thread, as far as the output takes it within
    // timeout_ms. True when it all went out.
    bool write_queued_here(int timeout_ms);
    // True when nothing queued is still to be written (or the output has
    // failed). Takes no lock: a way out that may take none can poll it.
    bool idle() const;
    int fd() const { return fd_; }

  private:
    struct State;
    const int fd_;
    std::shared_ptr<State> state_;  // shared with the thread, which may outlive this
};

}  // namespace tools
