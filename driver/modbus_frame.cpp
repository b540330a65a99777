// Building the poll request and judging its reply.
#include "modbus_frame.h"

#include "plc_driver.h"

namespace plc {

namespace {

// crc16 returns the byte sent first in its high half, as the line carries it.
uint16_t line_crc(const uint8_t *bytes, int size) {
    // crc16 takes an 8-bit length. The longest run passed here is 253 bytes, a 125-register reply
    // of 255 less its CRC, so the cast drops nothing.
    return crc16(bytes, static_cast<uint8_t>(size));
}

uint16_t crc_on_line(const uint8_t *bytes, int at) {
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The frame that starts at bytes[0], judged on its own.
ReplyCheck check_at_start(const ReadRequest &request, const uint8_t *bytes, int size) {
    // The kind starts as truncated, so every early return that sets no kind reports a reply that
    // is still too short.
    ReplyCheck check;
    check.received_size = size;
    check.expected_size = read_reply_size(request.count);
    if (size < 1)
        return check;  // truncated: nothing came
    check.slave = bytes[0];
    if (size >= 2)
        check.function = bytes[1];
    check.expected_size = expected_reply_size(request, bytes, size);

    if (bytes[0] != request.slave) {
        check.kind = ReplyKind::wrong_slave;
        int whole = check.expected_size;
        // A foreign frame's CRC is compared only once the frame is whole; until then crc_matches
        // stays false.
        if (size >= whole && size >= 2)
            check.crc_matches = line_crc(bytes, whole - 2) == crc_on_line(bytes, whole - 2);
        return check;
    }
    if (size < 2)
        return check;  // truncated

    if (bytes[1] == (kReadHoldingRegisters | kExceptionFlag)) {
        if (size < kExceptionReplySize)
            return check;
        check.exception_code = bytes[2];
        check.received_crc = crc_on_line(bytes, 3);
        check.computed_crc = line_crc(bytes, 3);
        check.kind =
            check.received_crc == check.computed_crc ? ReplyKind::exception : ReplyKind::bad_crc;
        return check;
    }
    // This is decided before any CRC test, so a function byte damaged on the line also ends up
    // here, not as bad_crc.
    if (bytes[1] != kReadHoldingRegisters) {
        check.kind = ReplyKind::wrong_function;
        return check;
    }
    if (size < 3)
        return check;
    check.byte_count = bytes[2];
    // Judged as soon as byte 2 is in, even if the rest is missing. For two registers it must be 4.
    if (bytes[2] != 2 * request.count) {
        check.kind = ReplyKind::wrong_byte_count;
        return check;
    }
    int whole = read_reply_size(request.count);
    if (size < whole)
        return check;
    // With two registers whole is 9: the CRC covers bytes 0 to 6 and is compared with bytes 7 and
    // 8.
    check.received_crc = crc_on_line(bytes, whole - 2);
    check.computed_crc = line_crc(bytes, whole - 2);
    if (check.received_crc != check.computed_crc) {
        check.kind = ReplyKind::bad_crc;
        return check;
    }
    // Values are copied only after the CRC matched, high byte first: register 1 comes from bytes 5
    // and 6.
    for (int k = 0; k < request.count; ++k)
        check.registers[k] = static_cast<uint16_t>(bytes[3 + 2 * k] << 8 | bytes[4 + 2 * k]);
    check.kind = ReplyKind::valid;
    return check;
}

// Both kinds require the request's slave address and a matching CRC, which keeps the search in
// check_read_reply from accepting chance bytes as a frame.
bool answers(ReplyKind kind) { return kind == ReplyKind::valid || kind == ReplyKind::exception; }

}  // namespace

int build_read_request(const ReadRequest &request, uint8_t *frame) {
    frame[0] = request.slave;
    frame[1] = kReadHoldingRegisters;
    frame[2] = static_cast<uint8_t>(request.first >> 8);
    frame[3] = static_cast<uint8_t>(request.first & 0xFF);
    frame[4] = static_cast<uint8_t>(request.count >> 8);
    frame[5] = static_cast<uint8_t>(request.count & 0xFF);
    // The CRC covers the six bytes above, so they must be filled first; for kPollRequest they are
    // 01 03 00 00 00 02.
    uint16_t crc = line_crc(frame, 6);
    frame[6] = static_cast<uint8_t>(crc >> 8);
    frame[7] = static_cast<uint8_t>(crc & 0xFF);
    return kRequestSize;
}

bool parse_read_request(const uint8_t *frame, int size, ReadRequest *request) {
    // The size is tested first, so a short frame is never indexed. The request is written only
    // after both checks pass.
    if (size != kRequestSize || frame[1] != kReadHoldingRegisters)
        return false;
    if (line_crc(frame, 6) != crc_on_line(frame, 6))
        return false;
    request->slave = frame[0];
    request->first = static_cast<uint16_t>(frame[2] << 8 | frame[3]);
    request->count = static_cast<uint16_t>(frame[4] << 8 | frame[5]);
    return true;
}

int expected_reply_size(const ReadRequest &request, const uint8_t *bytes, int size) {
    // Until byte 1 is in, the normal size is assumed. For two registers that is 9 bytes, dropping
    // to 5 once an exception code shows.
    if (size >= 2 && bytes[1] == (kReadHoldingRegisters | kExceptionFlag))
        return kExceptionReplySize;
    return read_reply_size(request.count);
}

ReplyCheck check_read_reply(const ReadRequest &request, const uint8_t *bytes, int size) {
    // This limit keeps the registers array, the one-byte byte count and the CRC length in range. A
    // refused request reports truncated with an expected size of 0.
    if (request.count == 0 || request.count > kMaxReadRegisters) {
        ReplyCheck refused;
        refused.received_size = size;
        return refused;
    }
    ReplyCheck check = check_at_start(request, bytes, size);
    if (answers(check.kind))
        return check;
    // Stray bytes on the line in front of a sound frame: name them, so that a
    // line monitor can tell noise from a broken slave. The reply is refused.
    for (int skip = 1; skip < size; ++skip) {
        ReplyCheck later = check_at_start(request, bytes + skip, size - skip);
        if (answers(later.kind)) {
            later.kind = ReplyKind::noise;
            later.noise_bytes = skip;
            // The check saw only the bytes after the skip. With 1 stray byte before a 9-byte reply
            // it counted 9, and the total of 10 is restored here.
            later.received_size = size;
            return later;
        }
    }
    // No sound frame was found further on, so the verdict on bytes[0] stands.
    return check;
}

const char *exception_name(uint8_t code) {
    switch (code) {
        case 0x01:
            return "illegal function";
        case 0x02:
            return "illegal data address";
        case 0x03:
            return "illegal data value";
        case 0x04:
            return "slave device failure";
        case 0x05:
            return "acknowledge";
        case 0x06:
            return "slave device busy";
        case 0x08:
            return "memory parity error";
        case 0x0A:
            return "gateway path unavailable";
        case 0x0B:
            return "gateway target device failed to respond";
        default:
            return "unknown exception";
    }
}

}  // namespace plc
