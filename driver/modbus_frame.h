// Modbus RTU frames of the poll cycle: the read-holding-registers request and
// the check of its reply. One definition of the frame rules for the driver's
// cycle and for every tool that decodes the line. No I/O, no locks, nothing
// exported from the library.
#pragma once

#include <stdint.h>

namespace plc {

constexpr uint8_t kReadHoldingRegisters = 0x03;
constexpr uint8_t kExceptionFlag = 0x80;  // set in the function code of an exception reply
constexpr int kRequestSize = 8;           // slave, function, first (2), count (2), CRC (2)
constexpr int kExceptionReplySize = 5;    // slave, function | 0x80, code, CRC (2)
constexpr int kMaxReadRegisters = 125;

// A read of `count` holding registers from `first` on, of slave `slave`.
struct ReadRequest {
    uint8_t slave;
    uint16_t first;
    uint16_t count;
};

// What the poll cycle asks for: holding registers 0 and 1 of slave 1.
inline constexpr ReadRequest kPollRequest{1, 0, 2};

// Size of the normal reply to a read of count registers.
constexpr int read_reply_size(uint16_t count) { return 5 + 2 * count; }

// Writes the request into frame (kRequestSize bytes, CRC as the line carries
// it); returns kRequestSize.
int build_read_request(const ReadRequest &request, uint8_t *frame);

// Parses a complete read request with a matching CRC; false otherwise.
bool parse_read_request(const uint8_t *frame, int size, ReadRequest *request);

// Why a reply is refused, or that it is valid.
enum class ReplyKind {
    valid,
    truncated,         // fewer bytes than the frame needs
    wrong_slave,       // another slave's address in byte 0
    exception,         // an exception reply with a correct CRC
    wrong_function,    // neither the function asked for nor its exception
    wrong_byte_count,  // a byte count other than 2 x the registers asked for
    bad_crc,           // a frame of the right shape whose CRC does not match
    noise,             // stray bytes in front of an otherwise valid frame
};

struct ReplyCheck {
    ReplyKind kind = ReplyKind::truncated;
    int expected_size = 0;       // bytes the frame needs (normal or exception reply)
    int received_size = 0;       // bytes looked at
    uint8_t slave = 0;           // byte 0 as received
    uint8_t function = 0;        // byte 1 as received
    uint8_t byte_count = 0;      // byte 2 of a normal reply
    uint8_t exception_code = 0;  // for an exception reply
    uint16_t received_crc = 0;   // as on the line: first byte in the high half
    uint16_t computed_crc = 0;   // the same for the bytes received
    bool crc_matches = false;    // for wrong_slave: the frame is whole and sound
    int noise_bytes = 0;         // for noise: bytes in front of the frame
    uint16_t registers[kMaxReadRegisters] = {};  // for valid: the values, in order
};

// Checks size bytes at bytes as the reply to request. Only a frame that
// starts at bytes[0] can be valid; bytes after its end are ignored.
ReplyCheck check_read_reply(const ReadRequest &request, const uint8_t *bytes, int size);

// Bytes the reply to request needs, judged from what has arrived: an
// exception reply is complete sooner than a normal one.
int expected_reply_size(const ReadRequest &request, const uint8_t *bytes, int size);

// The standard's name of an exception code ("illegal data address"), or
// "unknown exception".
const char *exception_name(uint8_t code);

}  // namespace plc
