// The pcapng layout of a capture of the line, as Wireshark decodes it with
// no setup: the upper-PDU link type, whose exported-PDU tags in front of
// each frame name the Modbus RTU dissector, and UDP ports that tell a
// request (driver port to slave port) from a reply (the other way). The
// section header's comment is the capture's header record, the interface
// says the line ("COM1 19200 8E1", its rate as the speed), and each packet
// carries its direction in its flags and the monitor's frame record as its
// comment (without the bytes, which are the packet's). A time-out is a
// packet without bytes that carries its record.
// One definition for the writer and the reader.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "capture_record.h"

namespace line {
namespace pcapng {

constexpr uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
constexpr uint32_t kInterfaceBlock = 1;
constexpr uint32_t kEnhancedPacketBlock = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

// Options, in every block.
constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptComment = 1;
// Section header.
constexpr uint16_t kShbUserApplication = 4;
// Interface description.
constexpr uint16_t kIfName = 2;
constexpr uint16_t kIfDescription = 3;
constexpr uint16_t kIfSpeed = 8;
constexpr uint16_t kIfTimestampResolution = 9;
constexpr uint8_t kMicroseconds = 6;  // if_tsresol: 10^-6 s
// Enhanced packet.
constexpr uint16_t kEpbFlags = 2;
constexpr uint32_t kFlagInbound = 1;   // from the slave
constexpr uint32_t kFlagOutbound = 2;  // from the driver
constexpr uint32_t kFlagDirectionMask = 3;
// Link-layer errors Wireshark shows among the packet's flags.
constexpr uint32_t kFlagCrcError = 1u << 24;
constexpr uint32_t kFlagTooShort = 1u << 26;

constexpr uint16_t kLinkTypeUpperPdu = 252;
// Exported-PDU tags: big-endian type and length, the value padded to four
// bytes, and the length counts the padding.
constexpr uint16_t kTagEnd = 0;
constexpr uint16_t kTagDissectorName = 12;
constexpr uint16_t kTagPortType = 24;
constexpr uint16_t kTagSourcePort = 25;
constexpr uint16_t kTagDestinationPort = 26;
constexpr uint32_t kPortTypeUdp = 3;
constexpr const char *kDissector = "mbrtu";
constexpr uint32_t kDriverPort = 1;
constexpr uint32_t kSlavePort = 502;  // Wireshark's Modbus port: the slave's side

constexpr size_t kMaxOptionLength = 0xFFFF;  // an option's length is 16 bits

// A buffer this large takes any RTU frame's packet, comment and all.
constexpr size_t kBlockReserve = 4 * 1024;

// The section header and interface description that open every file.
std::string file_header(const CaptureHeader &header, const std::string &application);

// The packet's comment: the frame's trace record (to_json) without its bytes.
std::string frame_comment(const FrameEvent &frame);
// The same from the record, for a writer that made it for the trace already.
std::string frame_comment(nlohmann::json record);

// Appends the packet of one frame (or time-out) at unix_us, with its
// comment. Within out's capacity where it fits, so that a buffer reserved
// once serves every frame.
void append_frame(const FrameEvent &frame, int64_t unix_us, const std::string &comment,
                  std::string *out);

}  // namespace pcapng
}  // namespace line
