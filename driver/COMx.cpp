// Port protocol: the Modbus poll cycle.
#include <errno.h>
#include <stdio.h>
#include <termios.h>

#include "line_timing.h"
#include "modbus_frame.h"
#include "monotonic_clock.h"
#include "plc_driver.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kReplyTimeoutNs = 100 * kNsPerMs;
constexpr int kBufferSize = 1024;

// Character times that pass on the line between the end of our write() and
// the first reply byte being in: the request's 8 characters still on the
// wire, a standard slave's 3.5 characters of silence, the first reply
// character itself.
constexpr double kFirstByteCharacters = plc::kRequestSize + 3.5 + 1;
// Silence inside a frame after which the rest of it is given up.
constexpr double kLaterWaitCharacters = 3;

struct ReplyWaits {
    int64_t first_ns;  // from the end of the request's write to the first byte
    int64_t later_ns;  // from one piece of the reply to the next
};

// The waits grow with the line's character time, read from the descriptor;
// a descriptor that is not a terminal, or has a rate outside the table, gets
// the plain time-out.
ReplyWaits reply_waits(int32_t fd) {
    ReplyWaits waits{kReplyTimeoutNs, kReplyTimeoutNs};
    plc::LineSettings line;
    if (!plc::read_line_settings(fd, &line))
        return waits;
    double character_ns = plc::character_time_us(line) * 1000.0;
    waits.first_ns += static_cast<int64_t>(kFirstByteCharacters * character_ns);
    int64_t later = static_cast<int64_t>(kLaterWaitCharacters * character_ns);
    if (later > waits.later_ns)
        waits.later_ns = later;
    return waits;
}

// Whole milliseconds to wait for ns nanoseconds, rounded up so that a wait
// never ends before its deadline.
int32_t wait_ms(int64_t ns) { return static_cast<int32_t>((ns + kNsPerMs - 1) / kNsPerMs); }

// A reply spreads over several reads on a slow line: gather until the frame
// is complete, the line stays silent past its wait, or a read fails. A signal
// that interrupts a wait does not end it: the wait goes on for what is left.
int collect_reply(int32_t fd, uint8_t *reply, const ReplyWaits &waits) {
    int count = 0;
    int64_t deadline = plc::monotonic_ns() + waits.first_ns;
    while (count < plc::expected_reply_size(plc::kPollRequest, reply, count)) {
        int64_t left = deadline - plc::monotonic_ns();
        if (left <= 0)
            break;
        errno = 0;
        int32_t got = ReadData(fd, reply + count, kBufferSize - count, wait_ms(left));
        if (got == -2 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        count += got;
        deadline = plc::monotonic_ns() + waits.later_ns;
    }
    return count;
}

// The cycle's pause keeps its length whatever signals arrive, so a host with
// a timer cannot speed the loop up. A fuzzing build drops it.
void pause_between_cycles() {
#ifndef PLC_CYCLE_WITHOUT_PAUSE
    constexpr int64_t kPollPeriodNs = 100 * kNsPerMs;
    plc::sleep_until_ns(plc::monotonic_ns() + kPollPeriodNs);
#endif
}

}  // namespace

void ProcessComx(int32_t fd) {
    pause_between_cycles();
    // Flushed at once: a host that pipes standard output sees the cycle live.
    puts("COM1 Working...\r");
    fflush(stdout);

    if (GetLB(0) != 1)
        return;

    int32_t lw3 = Read_LW(3);
    if (GetLB(1) == 1)
        SetLBOFF(1);
    else
        SetLBON(1);
    if (GetLWB(4, 5) == 1)
        SetLWBOFF(4, 5);
    else
        SetLWBON(4, 5);
    printf("LW3=%d\r\n", lw3);
    fflush(stdout);

    uint8_t request[kBufferSize];
    uint8_t reply[kBufferSize];
    int request_size = plc::build_read_request(plc::kPollRequest, request);
    ReplyWaits waits = reply_waits(fd);
    // Unread input is stale: a late reply to an earlier request must not be
    // taken for the answer to this one.
    tcflush(fd, TCIFLUSH);
    WriteData(fd, request, request_size);
    int count = collect_reply(fd, reply, waits);

    // A reply is used only when it answers this request and its CRC matches.
    plc::ReplyCheck check = plc::check_read_reply(plc::kPollRequest, reply, count);
    if (check.kind != plc::ReplyKind::valid)
        return;
    // Both registers in one lock hold: a reader never sees a pair that no
    // reply carried.
    uint16_t words[2] = {check.registers[0], check.registers[1]};
    CopyToLW(0, words, sizeof words);
}
