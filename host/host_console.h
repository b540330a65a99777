// panel-host's own outputs: its messages, its status lines and the driver's
// console lines go through bounded queues to writer threads, so that a
// paused terminal or a pipe nobody reads never holds up the host, the
// driver's pace or the way out. What does not fit is dropped and counted.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "queued_writer.h"

namespace panel {

class HostConsole {
  public:
    HostConsole() = default;
    HostConsole(const HostConsole &) = delete;
    HostConsole &operator=(const HostConsole &) = delete;

    // json: standard output carries the JSON objects alone; the messages
    // go to standard error, and so does whatever else this process writes
    // on descriptor 1 (the driver's set-up). limit: bytes each queue holds.
    // False with *error set.
    bool open(bool json, std::string *error, size_t limit = tools::QueuedWriter::kDefaultLimit);
    // Without --json, on these descriptors instead of standard output and
    // error (not owned).
    void open_on(int out_fd, int err_fd, size_t limit = tools::QueuedWriter::kDefaultLimit);
    // The stream the status lines and frames belong on, for writers of
    // their own (the line tap).
    FILE *stream() const { return stream_; }
    // The queue of that stream, for writers that share it (the line tap's
    // trace and summary), so that one thread writes the console.
    tools::QueuedWriter *console_writer() { return out_.get(); }
    int console_fd() const { return console_fd_; }
    bool json() const { return json_; }

    // Called once, on a writer's thread, when standard output is gone
    // (EPIPE). Set before start().
    void on_lost_output(std::function<void()> lost) { lost_ = std::move(lost); }
    // Starts the writers' threads: until then everything is queued, so that
    // the process stays single-threaded for the driver's fork. False with
    // *error set.
    bool start(std::string *error);
    bool started() const { return started_; }

    // A whole line of the host's, without its newline.
    void say(const std::string &line);
    // "panel-host: message" on standard error.
    void error(const std::string &message);
    // A status line or JSON object, without its newline.
    void status(const std::string &line);
    // Text the driver wrote, passed on as it is: on its standard output or
    // standard error.
    void driver_text(const std::string &text, bool to_stderr);

    // Writes dropped because the output did not take them.
    uint64_t dropped() const;
    // True when nothing queued is still to be written. Takes no lock, for
    // the way out.
    bool idle() const { return out_->idle() && err_->idle(); }
    // Gives what is queued at most timeout_ms to go out; before the writers
    // run (a failure while the host is single-threaded) it is written from
    // the calling thread, as far as the outputs take it. True when it all
    // went out.
    bool drain(int timeout_ms);

  private:
    tools::QueuedWriter &messages() { return json_ ? *err_ : *out_; }

    bool json_ = false;
    int console_fd_ = STDOUT_FILENO;
    FILE *stream_ = stdout;
    std::unique_ptr<tools::QueuedWriter> out_;  // the console: status, and messages without --json
    std::unique_ptr<tools::QueuedWriter> err_;  // standard error
    std::function<void()> lost_;
    bool started_ = false;
};

}  // namespace panel
