// Puts panel-host on the line: the driver gets one end of a pseudo-terminal
// pair, and a thread relays bytes between the other end and the far side (a
// serial device, or a second pty that the simulator serves), handing every
// byte to the line monitor with its arrival time.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "line_monitor.h"
#include "line_timing.h"

namespace line {

// "9600 8N1"
std::string settings_name(const plc::LineSettings &settings);

// A pty pair in raw mode at the line's rate. The slave end is held open
// whoever else opens it, so the line never hangs up between opens.
struct PtyPair {
    int master = -1;
    int slave = -1;
    std::string slave_path;

    bool open(const plc::LineSettings &settings, std::string *error);
    void close();
};

// What a device made of the settings it was given.
enum class Applied {
    all,      // it keeps them
    not_all,  // it keeps other settings, read back into *kept
    failed,   // they could not be set or read back
};
// Puts fd in raw mode with the rate and framing of settings and reads them
// back. Unless all were taken, a one-line *error names what the device did
// not take.
Applied apply_line_settings(int fd, const plc::LineSettings &settings, plc::LineSettings *kept,
                            std::string *error);

class LineRelay {
  public:
    using Failure = std::function<void(const std::string &)>;
    // Called on the relay's thread at each wake-up, before any byte of it
    // is passed on: the moment to follow settings the driver changed.
    using Wake = std::function<void()>;

    // driver_fd: the pty end the driver's bytes come out of; far_fd: the
    // slave's side. Neither is owned. monitor may be null (a bare relay).
    LineRelay(int driver_fd, int far_fd, LineMonitor *monitor);
    ~LineRelay();
    LineRelay(const LineRelay &) = delete;
    LineRelay &operator=(const LineRelay &) = delete;

    // Called once, on the relay's thread, when a side fails or hangs up;
    // the relay has stopped by then. Set before start().
    void set_failure(Failure failure) { failure_ = std::move(failure); }
    // Set before start(); it must not wait.
    void set_wake(Wake wake) { wake_hook_ = std::move(wake); }
    bool start(std::string *error);
    void stop();

  private:
    void run();
    // ready_ns: when poll said from had bytes, which were there by then.
    bool pass(int from, int to, Direction direction, int64_t ready_ns);

    int driver_fd_;
    int far_fd_;
    LineMonitor *monitor_;
    Failure failure_;
    Wake wake_hook_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::string far_failure_;
};

}  // namespace line
