// The device under the tap: opened and locked before anything touches it,
// its settings as found kept to be put back on every way out, and its rate
// following the rate the driver sets on the tap's pseudo-terminal.
#pragma once

#include <stdint.h>
#include <termios.h>

#include <functional>
#include <string>

#include "line_options.h"

namespace tap {

class DeviceLine {
  public:
    DeviceLine() = default;
    ~DeviceLine();
    DeviceLine(const DeviceLine &) = delete;
    DeviceLine &operator=(const DeviceLine &) = delete;

    // Opens path and takes its lock, and reads its settings as they are.
    // False with a one-line *error: missing, denied, no terminal, or held
    // by another process (named).
    bool open(const std::string &path, std::string *error);
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    const struct termios &original() const { return original_; }

    // Puts the settings found at open() back; nothing waits for the line.
    void restore();
    void close();

    // What follow() says: one line for the console.
    using Say = std::function<void(const std::string &line)>;
    // Starts following the driver's pty (its master end, which reads the
    // termios that the driver set on the slave end) from the rate the
    // device is at; given_baud: the rate --baud gave (0: none), which a
    // different rate set by the driver is reported against.
    void follow(int pty_fd, int32_t start_baud, int32_t given_baud, Say say);
    // On the relay's thread at each wake-up: when the driver's rate has
    // changed, the device takes it, keeping its framing, and the new rate
    // is returned (0 when nothing changed). One tcgetattr when nothing did.
    int32_t follow_driver();

  private:
    std::string path_;
    int fd_ = -1;
    struct termios original_ = {};
    bool have_original_ = false;
    int pty_fd_ = -1;
    speed_t pty_speed_ = B0;
    int32_t given_baud_ = 0;
    Say say_;
};

// Puts settings back on the device at path, opened without waiting for it;
// for what a tap that was killed left behind. False when it cannot be opened.
bool restore_settings_at(const std::string &path, const struct termios &settings);

}  // namespace tap
