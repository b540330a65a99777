/*
 * Moves text from callers to a descriptor through a bounded queue that a detached thread empties.
 * Callers append under the mutex and wake the thread, which takes the whole queue as one batch and
 * writes it with the mutex released. Both sides hold the State through a shared pointer, so it
 * lasts as long as the longer-lived of them. The usual order is set_failure, start, write, then
 * drain or idle; write_queued_here takes the thread's place when start was not called.
 */
#include "queued_writer.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tools {

namespace {
constexpr size_t kRoomAfterPoll = 256;
}  // namespace

struct QueuedWriter::State {
    explicit State(int fd, size_t limit) : fd(fd), limit(limit) {}
    const int fd;
    const size_t limit;
    std::function<void(int)> failure;
    std::mutex mutex;  // guards the fields below; never held across a write
    std::condition_variable wake;
    std::condition_variable drained;
    std::string queue;
    bool writing = false;  // the thread holds text taken from the queue
    bool stopping = false;
    bool failed = false;
    std::atomic<uint64_t> dropped{0};
    std::atomic<size_t> unwritten{0};  // queued or being written; 0 once failed

    void run();
};

void QueuedWriter::State::run() {
    std::string batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            writing = false;
            // The previous batch is out and writing is false by now, so an empty queue means
            // nothing is left and drain() can return.
            if (queue.empty())
                drained.notify_all();
            wake.wait(lock, [&] { return stopping || !queue.empty(); });
            // Stopping is tested before the queue, so text still waiting at that moment is
            // discarded.
            if (stopping)
                return;
            // Swapping takes all the text at once and keeps the lock short. The batch was cleared
            // after its last use, so the queue gets an empty string back.
            batch.swap(queue);
            queue.clear();
            writing = true;
        }
        size_t at = 0;
        while (at < batch.size()) {
            // A write may take part of the text: if 4 bytes of 10 go out, at becomes 4 and the
            // next call offers the other 6.
            ssize_t n = ::write(fd, batch.data() + at, batch.size() - at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // errno is saved before the callback or the lock can change it. A write that
                // returns 0 sets no errno, so it is reported as EIO.
                const int error = n < 0 ? errno : EIO;
                // Reported before anyone waiting in drain() learns of it.
                if (failure)
                    failure(error);
                std::lock_guard<std::mutex> lock(mutex);
                failed = true;
                writing = false;
                dropped += 1;
                queue.clear();
                unwritten = 0;
                drained.notify_all();
                return;
            }
            at += static_cast<size_t>(n);
        }
        // Subtracted after the whole batch is out, so idle() does not turn true while part of it
        // is still being written.
        unwritten -= batch.size();
        batch.clear();
    }
}

QueuedWriter::QueuedWriter(int fd, size_t limit)
    : fd_(fd), state_(std::make_shared<State>(fd, limit)) {}

QueuedWriter::~QueuedWriter() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
}

void QueuedWriter::set_failure(std::function<void(int)> failure) {
    // Takes no lock: starting the thread afterwards is what makes the callback visible to run().
    state_->failure = std::move(failure);
}

bool QueuedWriter::start(std::string *error) {
    try {
        // Detached: the thread ends when asked or after its write returns,
        // and keeps the state it shares alive until then.
        std::thread([state = state_] { state->run(); }).detach();
    } catch (const std::system_error &e) {
        *error = std::string("cannot start a writer thread: ") + e.what();
        return false;
    }
    return true;
}

bool QueuedWriter::write(const std::string &text) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The limit counts the waiting queue, not the batch the thread has already taken. Text is
    // accepted whole or not at all, and text that fills the queue exactly still fits.
    if (state_->failed || state_->queue.size() + text.size() > state_->limit) {
        state_->dropped += 1;
        return false;
    }
    state_->queue += text;
    state_->unwritten += text.size();
    state_->wake.notify_one();
    return true;
}

uint64_t QueuedWriter::dropped() const { return state_->dropped.load(); }

bool QueuedWriter::idle() const { return state_->unwritten.load() == 0; }

bool QueuedWriter::drain(int timeout_ms) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // A failure also ends the wait, so the caller does not sit out the timeout, and the last test
    // then turns the result into false.
    return state_->drained.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return state_->failed || (state_->queue.empty() && !state_->writing);
    }) && !state_->failed;
}

bool QueuedWriter::write_queued_here(int timeout_ms) {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->failed)
            return false;
        text.swap(state_->queue);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t at = 0;
    while (at < text.size()) {
        // Recomputed each round against one deadline, so many small writes share timeout_ms. Less
        // than a whole millisecond left truncates to 0 and ends the loop.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd room = {fd_, POLLOUT, 0};
        // Written only while the output has room, so a stuck one costs the
        // caller timeout_ms at most.
        if (left.count() <= 0 || poll(&room, 1, static_cast<int>(left.count())) <= 0 ||
            (room.revents & POLLOUT) == 0)
            break;
        // A ready pipe or terminal takes this much without blocking.
        const size_t piece = std::min<size_t>(text.size() - at, kRoomAfterPoll);
        const ssize_t n = ::write(fd_, text.data() + at, piece);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
    }
    // The counter is unsigned, so the subtraction is capped at its current value to keep it from
    // wrapping.
    state_->unwritten -= std::min(state_->unwritten.load(), at);
    // The unwritten rest has already left the queue and is not put back; it counts as one drop
    // however many texts it held.
    if (at < text.size())
        state_->dropped += 1;
    return at == text.size();
}

}  // namespace tools
