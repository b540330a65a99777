// The driver's console as panel-host passes it on. Its process writes its
// standard output into a pipe that the host drains at once, so that a
// paused terminal or an undrained pipe downstream never blocks the driver:
// the lines go on through the host's bounded queues. The host counts the
// banner the driver prints once a cycle, polling on or off, on the way.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "host_console.h"
#include "host_options.h"

namespace panel {

class DriverConsole {
  public:
    static constexpr size_t kMaxLine = 4096;  // a longer line goes on in pieces

    DriverConsole(HostConsole &console, DriverConsoleMode mode);
    ~DriverConsole();
    DriverConsole(const DriverConsole &) = delete;
    DriverConsole &operator=(const DriverConsole &) = delete;

    // The pipe, before the driver's process is forked; false with *error set.
    bool open(std::string *error);
    // In the driver's process: its standard output becomes the pipe.
    void attach_child();
    // In the host once the driver's process runs: only the child writes.
    void detach_parent();
    // The end to poll; -1 once the driver's side has closed.
    int fd() const { return read_fd_; }
    // Passes on what is waiting, a bounded amount a call, without waiting.
    // Returns the lines passed on (whole or in pieces).
    int pump();

    // Text the driver wrote elsewhere (its set-up's lines), passed on by
    // the same rules; an unfinished last line goes on as it is.
    void take(const std::string &text, bool from_stderr);

    // Banners seen so far, from any thread.
    uint64_t banners() const { return banners_.load(); }

  private:
    int take_bytes(const char *data, size_t size, std::string *partial, bool from_stderr);
    void pass_line(const std::string &line, bool from_stderr);

    HostConsole &console_;
    const DriverConsoleMode mode_;
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::string partial_;  // the start of a line still coming
    std::atomic<uint64_t> banners_{0};
};

}  // namespace panel
