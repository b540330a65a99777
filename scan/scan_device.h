// The device a scan runs on: opened and locked, set to one setting after
// another as the driver sets its port, one poll exchange at a time timed by
// the driver's waits, and put back as it was found on every way out.
#pragma once

#include <stdint.h>
#include <termios.h>

#include <string>
#include <vector>

#include "cycle_rules.h"
#include "line_timing.h"
#include "modbus_frame.h"

namespace scan {

// A piece of the reply as one read returned it.
struct Piece {
    int64_t t_ns;  // monotonic time of the read
    int size;
};

struct Exchange {
    bool written = false;      // the whole request went out
    bool interrupted = false;  // the stop descriptor became readable first
    int write_error = 0;       // errno of a write that failed; ETIMEDOUT: the line took nothing
    int read_error = 0;        // errno of a read that failed; EIO: the line hung up
    int64_t write_end_ns = 0;  // when the write returned: the waits count from here
    int64_t end_ns = 0;        // when the exchange was over
    std::vector<uint8_t> bytes;
    std::vector<Piece> pieces;
};

class ScanDevice {
  public:
    ScanDevice() = default;
    ~ScanDevice();  // restores and closes
    ScanDevice(const ScanDevice &) = delete;
    ScanDevice &operator=(const ScanDevice &) = delete;

    // Opens path, takes its lock and keeps its settings to put back. False
    // with a one-line *error ("/dev/ttyUSB0 is in use by panel-host (pid 42)").
    bool open(const std::string &path, std::string *error);
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    // A pseudo-terminal keeps the rate and the stop bits, never parity or
    // 7 data bits: they are set but cannot be checked there.
    bool pseudo_terminal() const { return pseudo_terminal_; }
    const struct termios &original() const { return original_; }

    // Raw mode at line, with the driver's input flags, in one call; what the
    // device kept is read back. False with *kept when it keeps another
    // setting, with *error when a call fails.
    bool set_line(const plc::LineSettings &line, plc::LineSettings *kept, std::string *error);

    // One poll: unread input dropped, the request written whole, the reply
    // gathered as the driver gathers it (waits.first_ns for its first
    // piece, waits.later_ns for each further one, until the frame is
    // complete). Ends at once when stop_fd becomes readable.
    Exchange exchange(const plc::ReadRequest &request, const plc::ReplyWaits &waits, int stop_fd);

    // Puts the settings back as they were found, once; unsent bytes are
    // dropped first, so that closing does not wait for a slow line.
    void restore();
    void close();

  private:
    int fd_ = -1;
    std::string path_;
    bool pseudo_terminal_ = false;
    bool restored_ = true;
    struct termios original_ {};
};

// For a way out that cannot run destructors (a fatal signal): puts fd back
// to attributes with async-signal-safe calls alone.
void restore_in_signal_handler(int fd, const struct termios &attributes);

}  // namespace scan
