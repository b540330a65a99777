// Real executables run as children of a test, and a private directory for
// the files they use. Each child is ended by its pid and each directory
// removed by the destructor, also when a test fails.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace plc_test {

// A private directory, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const char *path() const { return path_.c_str(); }

  private:
    std::string path_;
};

// A real executable run as a child, its standard output and error collected
// by a thread so that it never blocks on a full pipe. The destructor kills
// it (by its pid) if it is still running.
class Process {
  public:
    // args[0] is the executable's path.
    explicit Process(const std::vector<std::string> &args);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    bool running() const { return pid_ > 0 && !reaped_; }
    void signal(int sig) const;

    // True once the child has ended (within timeout_ms); its output is then complete.
    bool wait(int timeout_ms);

    int exit_status() const { return exit_status_; }  // -1 unless it exited normally
    int term_signal() const { return term_signal_; }  // 0 unless a signal ended it
    std::string out() const;
    std::string err() const;
    // True once the child and everything it started have closed both pipes
    // and all they wrote has been collected: no more output will come.
    bool output_complete() const;

  private:
    void collect(int out_fd, int err_fd);

    pid_t pid_ = -1;
    bool reaped_ = false;
    bool output_complete_ = false;
    int exit_status_ = -1;
    int term_signal_ = 0;
    mutable std::mutex mutex_;
    std::string out_, err_;
    std::thread reader_;
};

enum class Stream { out, err };

// A line of a child's collected output: the line without its newline, and
// the offset just past it, where a search for a later line starts.
struct FoundLine {
    bool found = false;
    std::string line;
    size_t end = 0;
    explicit operator bool() const { return found; }
};

// Waits until done() holds, checking every few milliseconds; false when
// timeout_ms passes first. What is no line of a child's output (a value
// read back, a file's content) is waited for through it.
bool wait_until(const std::function<bool()> &done, int timeout_ms = 10000);

// A deadline for wait_for_line, ms from now on the now_ms() scale.
inline long deadline_in(long ms) { return now_ms() + ms; }

// The readiness helper: waits until a whole line of what the reader has
// collected from the child (from offset `from` on) matches pattern (an
// ECMAScript regex, searched for in the line). Not found when the deadline
// passes first, or when the child's output is complete without it. Every
// wait for a child's output goes through it: a line counts only once the
// reader holds it, whatever else the child has done by then.
FoundLine wait_for_line(const Process &process, const std::string &pattern, long deadline,
                        size_t from = 0, Stream stream = Stream::out);

// text as a pattern that matches it literally.
std::string literal(const std::string &text);

// How a short-lived command ended and what it printed.
struct CommandResult {
    int status = -1;
    std::string out, err;
};

// Runs a short-lived command to its end; a test failure when it outlives timeout_ms.
CommandResult run_command(const std::vector<std::string> &args, int timeout_ms = 10000);

}  // namespace plc_test
