// Port protocol: the Modbus poll cycle.
#include <stdio.h>
#include <termios.h>

#include "cycle_rules.h"
#include "line_timing.h"
#include "line_transfer.h"
#include "modbus_frame.h"
#include "monotonic_clock.h"
#include "plc_driver.h"

namespace {

constexpr int kBufferSize = 1024;

// The waits grow with the line's character time, read from the descriptor
// afresh each cycle; a descriptor that is not a terminal, or has a rate
// outside the table, gets the plain time-out.
plc::ReplyWaits waits_on(int32_t fd) {
    plc::LineSettings line;
    if (!plc::read_line_settings(fd, &line))
        return plc::kUntimedReplyWaits;
    return plc::reply_waits(line);
}

// A reply spreads over several reads on a slow line: gather until the frame
// is complete, the line stays silent past its wait, or a read fails. A signal
// that interrupts a wait does not end it: the wait goes on for what is left.
int collect_reply(int32_t fd, uint8_t *reply, const plc::ReplyWaits &waits) {
    int count = 0;
    int64_t wait_ns = waits.first_ns;
    while (count < plc::expected_reply_size(plc::kPollRequest, reply, count)) {
        int got = plc::read_within(fd, reply + count, kBufferSize - count, wait_ns);
        if (got <= 0)
            break;
        count += got;
        wait_ns = waits.later_ns;
    }
    return count;
}

// The cycle's pause keeps its length whatever signals arrive, so a host with
// a timer cannot speed the loop up. A fuzzing build drops it.
void pause_between_cycles() {
#ifndef PLC_CYCLE_WITHOUT_PAUSE
    plc::sleep_for_ns(plc::kCyclePauseNs);
#endif
}

}  // namespace

void ProcessComx(int32_t fd) {
    pause_between_cycles();
    // Flushed at once: a host that pipes standard output sees the cycle live.
    puts(plc::kCycleBanner);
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
    plc::ReplyWaits waits = waits_on(fd);
    // Unread input is stale: a late reply to an earlier request must not be
    // taken for the answer to this one.
    tcflush(fd, TCIFLUSH);
    // Only a whole request can be answered: a write that fails ends the
    // cycle, with nothing to wait for.
    if (!plc::write_whole(fd, request, request_size))
        return;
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
