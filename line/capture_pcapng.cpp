/*
 * Builds pcapng data in a string and does no input or output itself. file_header() gives the two
 * blocks a capture begins with, and append_frame() adds one packet block per frame. Each block is
 * opened with a length of 0, filled, and closed by writing the real length into it. Padding is
 * measured from the start of the string, so a block has to begin at a multiple of four; finished
 * blocks end on one, which lets them follow each other in one string.
 */
#include "capture_pcapng.h"

#include <string.h>

#include <nlohmann/json.hpp>

namespace line {
namespace pcapng {

namespace {

// pcapng's own fields are written little-endian, as the byte-order magic
// says; the exported-PDU tags are big-endian by their definition.
void put_le16(std::string *out, uint16_t v) {
    out->push_back(static_cast<char>(v));
    out->push_back(static_cast<char>(v >> 8));
}
void put_le32(std::string *out, uint32_t v) {
    put_le16(out, static_cast<uint16_t>(v));
    put_le16(out, static_cast<uint16_t>(v >> 16));
}
void put_le64(std::string *out, uint64_t v) {
    put_le32(out, static_cast<uint32_t>(v));
    put_le32(out, static_cast<uint32_t>(v >> 32));
}
void put_be16(std::string *out, uint16_t v) {
    out->push_back(static_cast<char>(v >> 8));
    out->push_back(static_cast<char>(v));
}
void put_be32(std::string *out, uint32_t v) {
    put_be16(out, static_cast<uint16_t>(v >> 16));
    put_be16(out, static_cast<uint16_t>(v));
}
// Pads the whole string, not the last item, so it is right only while the block itself began at a
// multiple of four.
void pad4(std::string *out) {
    while (out->size() % 4 != 0)
        out->push_back('\0');
}
// Overwrites four bytes that must already be in the string; it does not extend it.
void set_le32(std::string *out, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        (*out)[at + k] = static_cast<char>(v >> (8 * k));
}

// The length field holds the size without padding: a value of 5 bytes is stored with length 5 and
// takes 4 + 5 + 3 = 12 bytes. The field has 16 bits, so size must not pass 65535.
void put_option(std::string *out, uint16_t code, const void *value, size_t size) {
    put_le16(out, code);
    put_le16(out, static_cast<uint16_t>(size));
    out->append(static_cast<const char *>(value), size);
    pad4(out);
}
void put_option(std::string *out, uint16_t code, const std::string &value) {
    put_option(out, code, value.data(), value.size());
}

// Opens a block at out's end; close_block writes its length at both ends.
size_t open_block(std::string *out, uint32_t type) {
    const size_t at = out->size();
    put_le32(out, type);
    put_le32(out, 0);
    return at;
}
// Also writes the end-of-options mark, so options must be the last thing put in a block. The added
// 4 is the closing length field itself: with 28 bytes so far, both fields say 32.
void close_block(std::string *out, size_t at) {
    put_le16(out, kOptEnd);
    put_le16(out, 0);
    const uint32_t length = static_cast<uint32_t>(out->size() - at + 4);
    put_le32(out, length);
    set_le32(out, at + 4, length);
}

// Unlike put_option(), this stores the padded length: a value of 6 bytes gets length 8 and two
// zero bytes.
void put_tag(std::string *out, uint16_t tag, const void *value, size_t size) {
    const size_t padded = (size + 3) / 4 * 4;
    put_be16(out, tag);
    put_be16(out, static_cast<uint16_t>(padded));
    out->append(static_cast<const char *>(value), size);
    out->append(padded - size, '\0');
}
void put_tag32(std::string *out, uint16_t tag, uint32_t value) {
    put_be16(out, tag);
    put_be16(out, 4);
    put_be32(out, value);
}

}  // namespace

std::string file_header(const CaptureHeader &header, const std::string &application) {
    std::string out;
    size_t block = open_block(&out, kSectionHeaderBlock);
    put_le32(&out, kByteOrderMagic);
    put_le16(&out, 1);  // version 1.0
    put_le16(&out, 0);
    put_le64(&out, ~0ull);  // section length not given: written as it goes
    put_option(&out, kOptComment, to_json(header).dump());
    put_option(&out, kShbUserApplication, application);
    close_block(&out, block);

    block = open_block(&out, kInterfaceBlock);
    put_le16(&out, kLinkTypeUpperPdu);
    put_le16(&out, 0);
    put_le32(&out, 0);  // no snapshot length: frames are whole
    put_option(&out, kIfName, header.port);
    put_option(&out, kIfDescription, line_description(header));
    uint8_t speed[8];
    // The speed is a 64-bit number, low byte first: 9600 is 0x2580 and becomes 0x80, 0x25 and six
    // zeros.
    for (int k = 0; k < 8; ++k)
        speed[k] = static_cast<uint8_t>(static_cast<uint64_t>(header.line.baud) >> (8 * k));
    put_option(&out, kIfSpeed, speed, sizeof speed);
    put_option(&out, kIfTimestampResolution, &kMicroseconds, 1);
    close_block(&out, block);
    return out;
}

std::string frame_comment(const FrameEvent &frame) { return frame_comment(to_json(frame)); }

// Takes the record by value, so a caller that is done with it can move it in. The frame's bytes
// are left out because the packet holds them already.
std::string frame_comment(nlohmann::json record) {
    record.erase("hex");
    std::string comment = record.dump();
    // An option's length has only 16 bits; a longer text would get a wrong length and break the
    // block.
    if (comment.size() > kMaxOptionLength) {
        // Only a frame of many thousand bytes has so many gaps.
        record.erase("gap_ms");
        comment = record.dump();
    }
    return comment;
}

void append_frame(const FrameEvent &frame, int64_t unix_us, const std::string &comment,
                  std::string *out) {
    const size_t block = open_block(out, kEnhancedPacketBlock);
    put_le32(out, 0);  // the one interface
    // The time goes out as two 32-bit halves, the high one first, unlike put_le64(): 2^32 + 5 is
    // written as 1, then 5.
    const uint64_t ts = static_cast<uint64_t>(unix_us);
    put_le32(out, static_cast<uint32_t>(ts >> 32));
    put_le32(out, static_cast<uint32_t>(ts));
    // Remembers where the captured and original lengths stand; both are filled in once the data is
    // complete.
    const size_t lengths = out->size();
    put_le32(out, 0);
    put_le32(out, 0);

    const size_t data = out->size();
    const bool from_driver = frame.direction == Direction::tx;
    put_tag(out, kTagDissectorName, kDissector, strlen(kDissector));
    put_tag32(out, kTagPortType, kPortTypeUdp);
    // The ports swap with the direction, so a request and its reply show as two sides of one
    // conversation.
    put_tag32(out, kTagSourcePort, from_driver ? kDriverPort : kSlavePort);
    put_tag32(out, kTagDestinationPort, from_driver ? kSlavePort : kDriverPort);
    put_be16(out, kTagEnd);
    put_be16(out, 0);
    out->append(reinterpret_cast<const char *>(frame.bytes.data()), frame.bytes.size());
    // Measured before pad4(), as padding must not count. The tags do count: 40 bytes of tags and a
    // frame of 8 give 48. Both lengths are equal because nothing is cut off.
    const uint32_t captured = static_cast<uint32_t>(out->size() - data);
    set_le32(out, lengths, captured);
    set_le32(out, lengths + 4, captured);
    pad4(out);

    // Other kinds of frame carry the direction alone; what else is known of them stands in the
    // comment.
    uint32_t flags = from_driver ? kFlagOutbound : kFlagInbound;
    if (frame.kind == FrameKind::bad_crc)
        flags |= kFlagCrcError;
    if (frame.kind == FrameKind::truncated)
        flags |= kFlagTooShort;
    uint8_t flag_bytes[4];
    for (int k = 0; k < 4; ++k)
        flag_bytes[k] = static_cast<uint8_t>(flags >> (8 * k));
    put_option(out, kEpbFlags, flag_bytes, sizeof flag_bytes);
    put_option(out, kOptComment, comment);
    close_block(out, block);
}

}  // namespace pcapng
}  // namespace line
