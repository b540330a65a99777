#include "queued_capture.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace line {

namespace {

// A drain gives up on an output that has written nothing for this long.
constexpr auto kProgressWait = std::chrono::milliseconds(50);

struct Record {
    bool frame;
    FrameEvent event;  // of a frame
    std::string line;  // of a trace line
};

}  // namespace

struct QueuedCapture::State {
    explicit State(size_t limit) : limit(limit) {}
    const size_t limit;
    CaptureOutputs outputs;  // the thread's once it runs
    std::mutex mutex;        // guards the fields below; never held across a write
    std::condition_variable wake;
    std::condition_variable written;
    std::deque<Record> queue;
    bool writing = false;  // the thread holds a record taken from the queue
    bool rotation_asked = false;
    bool stopping = false;
    uint64_t records_written = 0;

    void run();
};

void QueuedCapture::State::run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        writing = false;
        written.notify_all();
        wake.wait(lock, [&] { return stopping || rotation_asked || !queue.empty(); });
        if (stopping)
            return;
        if (queue.empty()) {
            rotation_asked = false;
            lock.unlock();
            outputs.apply_rotation();
            lock.lock();
            continue;
        }
        Record record = std::move(queue.front());
        queue.pop_front();
        rotation_asked = false;  // served by the record's own write
        writing = true;
        lock.unlock();
        if (record.frame)
            outputs.on_event(record.event);
        else
            outputs.on_trace_line(record.line);
        lock.lock();
        ++records_written;
    }
}

QueuedCapture::QueuedCapture(size_t limit) : state_(std::make_shared<State>(limit)) {}

QueuedCapture::~QueuedCapture() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
}

bool QueuedCapture::open(const CaptureOptions &options, const plc::LineSettings &line,
                         int64_t start_unix_us, CaptureOutputs::Failure failure,
                         std::string *error) {
    if (!state_->outputs.open(options, line, start_unix_us, std::move(failure), error))
        return false;
    active_ = state_->outputs.active();
    return true;
}

bool QueuedCapture::start(std::string *error) {
    if (!active_)
        return true;
    try {
        // Detached: the thread ends when asked or after its write returns,
        // and keeps the state it shares, the files among it, alive until then.
        std::thread([state = state_] { state->run(); }).detach();
    } catch (const std::system_error &e) {
        *error = std::string("cannot start the capture's writer thread: ") + e.what();
        return false;
    }
    return true;
}

bool QueuedCapture::add(const FrameEvent &event) {
    if (!active_)
        return true;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->queue.size() >= state_->limit)
        return false;
    state_->queue.push_back({true, event, std::string()});
    state_->wake.notify_one();
    return true;
}

bool QueuedCapture::add_trace_line(const std::string &json_line) {
    if (!active_)
        return true;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->queue.size() >= state_->limit)
        return false;
    state_->queue.push_back({false, FrameEvent(), json_line});
    state_->wake.notify_one();
    return true;
}

void QueuedCapture::rotate_now() {
    state_->outputs.rotate_now();
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->rotation_asked = true;
    state_->wake.notify_one();
}

bool QueuedCapture::drain(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(state_->mutex);
    auto done = [&] { return state_->queue.empty() && !state_->writing; };
    uint64_t seen = state_->records_written;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        if (!state_->written.wait_until(lock, std::min(deadline, now + kProgressWait), done)) {
            if (state_->records_written == seen)
                return false;  // stuck in a write
            seen = state_->records_written;
        }
    }
    return true;
}

}  // namespace line
