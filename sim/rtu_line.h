// The slave's end of a Modbus RTU line: gathers request frames from the
// descriptor and sends replies on it. Paced, it behaves like a device on a
// real wire although a pty delivers bytes at once: every byte takes one
// character time at the line's rate and framing, a frame ends only after the
// frame silence, and a reply goes out one character time per byte.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "line_timing.h"
#include "monotonic_clock.h"

namespace modbus_sim {

// The simulator keeps time on the driver's clock.
using plc::monotonic_ns;

// Bytes a request frame needs in all, judged from the bytes that have
// arrived: 0 while too few are in to tell, -1 for a function code whose
// length is unknown (its end is then the line's silence).
int request_size(const uint8_t *bytes, size_t size);

class RtuLine {
  public:
    // fd is borrowed. line gives the timing when paced.
    RtuLine(int fd, bool paced, const plc::LineSettings &line);

    // Waits at most wait_ms for a whole frame. 1 with the frame in *frame,
    // 0 when none is complete yet (the bytes so far are kept for the next
    // call), -1 with errno set when the line fails (hang-up, read error).
    int receive(std::vector<uint8_t> *frame, int wait_ms);
    // The same, waiting until the CLOCK_MONOTONIC time deadline_ns.
    int receive_until(std::vector<uint8_t> *frame, int64_t deadline_ns);

    // Writes the bytes, one character time apart when paced, the first
    // after turnaround_ns. False when the line fails or stopping is set.
    bool send(const uint8_t *bytes, size_t size, int64_t turnaround_ns,
              const std::atomic<bool> &stopping);

    // Drops the bytes of a frame begun.
    void discard_pending() { pending_.clear(); }

    // Paced, a frame of known length also ends once its last byte is whole
    // on the wire, without waiting for the silence after it.
    void end_frames_by_length(bool on) { end_by_length_ = on; }

    // From now on, garble what passes between the master's line and ours.
    // With rate_from_fd, the rate and stop bits of the master's line are
    // read from the descriptor's termios each time.
    // (master_fd, or our own descriptor when it is -1).
    void garble_against(const plc::LineSettings &master, bool rate_from_fd, int master_fd = -1);
    // The master's line as it stands; false when none is known.
    bool master_line(plc::LineSettings *master) const;
    // Asked before each read and each send: true with *line when the
    // slave's own line has changed, which then holds from those bytes on.
    using LineSource = std::function<bool(plc::LineSettings *line)>;
    void follow(LineSource source) { source_ = std::move(source); }
    // Called with a line of text for each garbled transfer.
    void set_log(std::function<void(const std::string &)> log) { log_ = std::move(log); }

    // When the first byte of the last frame received was read.
    int64_t frame_started_ns() const { return frame_started_ns_; }

    bool paced() const { return paced_; }
    // One character time and the frame silence of the line, in ns.
    int64_t character_ns() const { return character_ns_; }
    int64_t silence_ns() const { return silence_ns_; }

  private:
    void set_own(const plc::LineSettings &line);
    // What the master's UART makes of sent bytes, at its line of the moment,
    // which *master is set to.
    std::vector<uint8_t> as_master_reads(const uint8_t *sent, size_t size,
                                         plc::LineSettings *master) const;
    void follow_changes();

    int fd_;
    bool paced_;
    bool end_by_length_ = false;
    plc::LineSettings own_;
    bool garbling_ = false;
    plc::LineSettings master_;
    bool master_rate_from_fd_ = false;
    int master_fd_ = -1;
    std::function<void(const std::string &)> log_;
    LineSource source_;
    int64_t character_ns_ = 0;
    int64_t silence_ns_ = 0;
    std::vector<uint8_t> pending_;
    // When the last byte of pending_ was whole on the wire (paced), or when
    // it was read (not paced).
    int64_t last_byte_ns_ = 0;
    int64_t pending_started_ns_ = 0;
    int64_t frame_started_ns_ = 0;
};

}  // namespace modbus_sim
