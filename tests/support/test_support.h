// Real kernel objects for the tests: pty pairs, private semaphore sets, the
// host's two areas, captured console output and child processes. Every
// object is released by its destructor, also when a test fails.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "monotonic_clock.h"
#include "plc_driver.h"

namespace plc_test {

// The driver's monotonic clock in milliseconds, for deadlines.
inline long now_ms() { return static_cast<long>(plc::monotonic_ms()); }
// Sleeps ms milliseconds, also across signals.
void sleep_ms(long ms);

// The bytes of hex pairs separated by spaces ("01 03 04"), as frames are
// written in the tests and the traces.
std::vector<uint8_t> bytes_of(const std::string &hex);
// Throws std::runtime_error naming what failed and errno's text.
[[noreturn]] void fail_errno(const char *what);
// Reads a child's standard output and error pipes until both are closed or
// the deadline (now_ms() scale; -1: none) passes, handing every chunk to sink
// with stream 0 for output and 1 for error. The descriptors stay open.
void read_pipes(int out_fd, int err_fd, long deadline,
                const std::function<void(int stream, const char *data, size_t size)> &sink);

// An openpty pair. The driver side is the slave; the peer serves on the master.
class PtyPair {
  public:
    // raw: put the slave into raw mode so bytes such as 0x03 pass unchanged.
    explicit PtyPair(bool raw = true);
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    int master() const { return master_; }
    int slave() const { return slave_; }
    const std::string &slave_path() const { return slave_path_; }
    // Gives up ownership of the master descriptor (the peer closes it).
    int release_master();

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

// A private one-semaphore set standing at `initial`, removed on destruction.
class SemaphoreSet {
  public:
    explicit SemaphoreSet(int initial = 1);
    ~SemaphoreSet();
    SemaphoreSet(const SemaphoreSet &) = delete;
    SemaphoreSet &operator=(const SemaphoreSet &) = delete;

    int id() const { return id_; }
    int value() const;
    void set(int value);

  private:
    int id_ = -1;
};

// The host's local bit and word areas, bound into the driver's globals for the
// fixture's lifetime and unbound again afterwards.
class BoundAreas {
  public:
    explicit BoundAreas(int semid);
    ~BoundAreas();
    BoundAreas(const BoundAreas &) = delete;
    BoundAreas &operator=(const BoundAreas &) = delete;

    uint32_t *bits() { return bits_.data(); }
    uint16_t *words() { return words_.data(); }

  private:
    std::vector<uint32_t> bits_;
    std::vector<uint16_t> words_;
};

// Standard output and standard error of a child process and how it ended.
struct ChildResult {
    int exit_status = -1;  // exit status, or -1 when it did not exit normally
    int signal = 0;        // terminating signal, if any
    std::string out;
    std::string err;
};

// Runs fn in a forked child with its stdout and stderr captured; the child
// exits 0 when fn returns. Waits at most timeout_ms, then kills the child.
ChildResult run_in_child(const std::function<void()> &fn, int timeout_ms = 10000);

// Reads what is waiting on fd within timeout_ms (stops at the first quiet gap
// of quiet_ms once something arrived).
std::vector<uint8_t> drain(int fd, int timeout_ms, int quiet_ms = 20);

// Waits until at least count bytes are queued for reading on fd; false when
// timeout_ms passes first.
bool wait_until_queued(int fd, int count, int timeout_ms);

// Ends a child of run_in_child with status, after flushing what it printed.
[[noreturn]] void exit_child(int status);

}  // namespace plc_test
