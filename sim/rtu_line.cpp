#include "rtu_line.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <string>

#include "fd_io.h"
#include "line_options.h"
#include "uart_garble.h"

namespace modbus_sim {
namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr size_t kMaxFrame = 256;
// A frame of known length that stops short is given up after this silence,
// as libmodbus's own byte time-out does.
constexpr int64_t kByteTimeoutNs = 500 * kNsPerMs;
constexpr int64_t kUnpacedSilenceNs = 1750000;
// Longest single sleep while sending, so that stop() is seen in time.
constexpr int64_t kSendSliceNs = 50 * kNsPerMs;

struct timespec to_timespec(int64_t ns) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

}  // namespace

int request_size(const uint8_t *bytes, size_t size) {
    if (size < 2)
        return 0;
    switch (bytes[1]) {
        case 1:  // read coils
        case 2:  // read discrete inputs
        case 3:  // read holding registers
        case 4:  // read input registers
        case 5:  // write single coil
        case 6:  // write single register
        case 8:  // diagnostics: sub-function and one data word
            return 8;
        case 7:   // read exception status: no data
        case 17:  // report server id: no data
            return 4;
        case 15:  // write multiple coils
        case 16:  // write multiple registers
            return size < 7 ? 0 : 9 + bytes[6];
        case 23:  // read/write multiple registers
            return size < 11 ? 0 : 13 + bytes[10];
        default:
            return -1;
    }
}

RtuLine::RtuLine(int fd, bool paced, const plc::LineSettings &line) : fd_(fd), paced_(paced) {
    set_own(line);
}

void RtuLine::set_own(const plc::LineSettings &line) {
    own_ = line;
    character_ns_ = static_cast<int64_t>(plc::character_time_us(line) * 1000.0);
    silence_ns_ = static_cast<int64_t>(plc::frame_silence_us(line) * 1000.0);
    // Not paced, the silence only ends a frame of unknown length, which a
    // master wrote whole: the shortest silence of the standard will do.
    if (!paced_)
        silence_ns_ = std::min(silence_ns_, kUnpacedSilenceNs);
}

void RtuLine::follow_changes() {
    plc::LineSettings line;
    if (source_ && source_(&line))
        set_own(line);
}

void RtuLine::garble_against(const plc::LineSettings &master, bool rate_from_fd, int master_fd) {
    garbling_ = true;
    master_ = master;
    master_rate_from_fd_ = rate_from_fd;
    master_fd_ = master_fd >= 0 ? master_fd : fd_;
}

bool RtuLine::master_line(plc::LineSettings *master) const {
    if (!garbling_)
        return false;
    *master = master_;
    plc::LineSettings seen;
    if (master_rate_from_fd_ && plc::read_line_settings(master_fd_, &seen)) {
        master->baud = seen.baud;
        master->stop_bits = seen.stop_bits;
    }
    return true;
}

// "8 bytes at 19200 8N1 came as 3 at 9600 8N1: F8 00 FE".
static std::string garble_text(size_t sent, const plc::LineSettings &from, const uint8_t *bytes,
                               size_t size, const plc::LineSettings &to) {
    auto line_text = [](const plc::LineSettings &line) {
        return std::to_string(line.baud) + " " + tools::framing_text(line);
    };
    std::string text = std::to_string(sent) + " bytes at " + line_text(from) + " came as " +
                       std::to_string(size) + " at " + line_text(to);
    char hex[8];
    for (size_t k = 0; k < size; ++k) {
        snprintf(hex, sizeof hex, k == 0 ? ": %02X" : " %02X", bytes[k]);
        text += hex;
    }
    return text;
}

int RtuLine::receive(std::vector<uint8_t> *frame, int wait_ms) {
    return receive_until(frame, monotonic_ns() + wait_ms * kNsPerMs);
}

int RtuLine::receive_until(std::vector<uint8_t> *frame, int64_t give_up) {
    for (;;) {
        int64_t now = monotonic_ns();
        int64_t deadline = give_up;
        if (!pending_.empty()) {
            // Not paced, a frame ends as soon as its length is in, as with a
            // master that writes it whole; paced, only the silence ends it,
            // as on a wire, where the slave cannot know more.
            int need = request_size(pending_.data(), pending_.size());
            if ((!paced_ || end_by_length_) && need > 0 &&
                pending_.size() >= static_cast<size_t>(need)) {
                // Paced, the last byte of the frame is whole some characters
                // before the last byte read so far.
                const int64_t whole =
                    paced_ ? last_byte_ns_ -
                                 static_cast<int64_t>(pending_.size() - need) * character_ns_
                           : now;
                if (now >= whole) {
                    frame->assign(pending_.begin(), pending_.begin() + need);
                    pending_.erase(pending_.begin(), pending_.begin() + need);
                    frame_started_ns_ = pending_started_ns_;
                    // On a wire the bytes after the frame began as it ended.
                    if (paced_)
                        pending_started_ns_ = whole;
                    return 1;
                }
                deadline = std::min(deadline, whole);
            }
            bool ends_on_silence = paced_ || need < 0;
            int64_t end = last_byte_ns_ + (ends_on_silence ? silence_ns_ : kByteTimeoutNs);
            if (now >= end) {
                if (ends_on_silence) {
                    frame->swap(pending_);
                    pending_.clear();
                    frame_started_ns_ = pending_started_ns_;
                    return 1;
                }
                pending_.clear();  // a frame that stopped short
                continue;
            }
            deadline = std::min(deadline, end);
        }
        if (now >= give_up)
            return 0;

        struct pollfd pfd = {fd_, POLLIN, 0};
        struct timespec wait = to_timespec(deadline - now);
        int ready = ppoll(&pfd, 1, &wait, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        if (ready == 0)
            continue;
        follow_changes();
        uint8_t buf[kMaxFrame];
        ssize_t got = read(fd_, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO;  // the far end hung up
            return -1;
        }
        now = monotonic_ns();
        plc::LineSettings master;
        if (master_line(&master) && !same_framing(master, own_)) {
            std::vector<uint8_t> seen = garble(buf, static_cast<size_t>(got), master, own_);
            if (log_)
                log_("garbled request: " +
                     garble_text(static_cast<size_t>(got), master, seen.data(), seen.size(), own_));
            std::copy(seen.begin(), seen.end(), buf);
            got = static_cast<ssize_t>(seen.size());
            if (got == 0)
                continue;
        }
        if (pending_.empty())
            pending_started_ns_ = now;
        for (ssize_t k = 0; k < got; ++k) {
            // On a wire each byte is whole one character time after the one
            // before it; a pty hands them over together.
            last_byte_ns_ = paced_ ? std::max(now, last_byte_ns_) + character_ns_ : now;
            // Beyond the longest frame the bytes are lost, as in a UART's
            // overrun; what is kept then fails its CRC.
            if (pending_.size() < kMaxFrame)
                pending_.push_back(buf[k]);
        }
    }
}

std::vector<uint8_t> RtuLine::as_master_reads(const uint8_t *sent, size_t size,
                                              plc::LineSettings *master) const {
    if (!master_line(master) || same_framing(*master, own_))
        return std::vector<uint8_t>(sent, sent + size);
    std::vector<uint8_t> seen = garble(sent, size, own_, *master);
    if (log_)
        log_("garbled reply: " + garble_text(size, own_, seen.data(), seen.size(), *master));
    return seen;
}

bool RtuLine::send(const uint8_t *sent, size_t sent_size, int64_t turnaround_ns,
                   const std::atomic<bool> &stopping) {
    follow_changes();
    plc::LineSettings master;
    std::vector<uint8_t> bytes = as_master_reads(sent, sent_size, &master);
    size_t from = 0;  // the byte of sent that bytes begin with
    int64_t due = monotonic_ns() + turnaround_ns;
    int64_t written = 0;
    for (size_t k = 0; k < bytes.size();) {
        // Paced, a byte is whole on the wire one character time after the
        // one before it was, and never sooner: a late byte delays the rest,
        // as in a UART.
        if (paced_)
            due = std::max(due, written) + character_ns_;
        for (int64_t now = monotonic_ns(); now < due; now = monotonic_ns()) {
            if (stopping)
                return false;
            plc::sleep_until_ns(std::min(due, now + kSendSliceNs));
        }
        if (stopping)
            return false;
        // A master that sets its line anew while the reply is on the wire (a
        // scanner that gave up waiting) reads the rest at its new line: what
        // was sent at one setting never reaches it whole at another.
        plc::LineSettings now_master;
        if (paced_ && master_line(&now_master) && !same_framing(now_master, master)) {
            const size_t at = from + k * (sent_size - from) / bytes.size();
            bytes = as_master_reads(sent + at, sent_size - at, &master);
            from = at;
            k = 0;
            if (bytes.empty())
                break;
        }
        size_t count = paced_ ? 1 : bytes.size();
        if (!tools::write_all(fd_, bytes.data() + k, count))
            return false;
        written = monotonic_ns();
        k += count;
    }
    return true;
}

}  // namespace modbus_sim
