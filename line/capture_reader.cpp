/*
 * Loads a whole capture into memory, tells its format from the first bytes and turns it into a
 * line setting and a list of frames. Both formats rest on the same JSON records: a trace holds one
 * to a line, and pcapng holds them as comments of its section headers and packets. The pcapng
 * parser walks the blocks in file order and keeps state between them, since a packet refers to an
 * interface and an interface belongs to a section. A failed step writes one message and returns
 * false, which ends the parse. Frames gather in a local Capture that reaches the caller only when
 * the whole file has passed.
 */
#include "capture_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "capture_pcapng.h"
#include "errno_text.h"

namespace line {

namespace {

// Two values, each in both byte orders. They are looked for only to word the refusal more exactly;
// such a file is turned away in any case.
constexpr uint32_t kClassicPcapMagics[] = {0xA1B2C3D4, 0xD4C3B2A1, 0xA1B23C4D, 0x4D3CB2A1};
constexpr uint32_t kSwappedByteOrderMagic = 0x4D3C2B1A;
constexpr const char *kNotOurs = "not a capture of the line";

// The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise widen
// to a negative number and fill the high bits. The caller must make sure that at + 1 lies inside
// s.
uint16_t le16(const std::string &s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1])
                                                                   << 8);
}
uint32_t le32(const std::string &s, size_t at) {
    // The high half is widened before the shift; as a 16-bit value it would be promoted to int,
    // where a shift by 16 may not fit.
    return le16(s, at) | static_cast<uint32_t>(le16(s, at + 2)) << 16;
}
uint16_t be16(const std::string &s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 |
                                 static_cast<uint8_t>(s[at + 1]));
}

bool fail(std::string *error, const std::string &message) {
    *error = message;
    return false;
}

// The start time is not compared, so one file may hold several runs of the monitor as long as
// port, rate and framing agree.
bool same_line(const CaptureHeader &a, const CaptureHeader &b) {
    return a.port == b.port && a.line.baud == b.line.baud && a.line.parity == b.line.parity &&
           a.line.data_bits == b.line.data_bits && a.line.stop_bits == b.line.stop_bits;
}

// A block's options from at to end, each handed to visit(code, value).
template <class Visit>
bool for_each_option(const std::string &s, size_t at, size_t end, Visit visit) {
    while (at + 4 <= end) {
        const uint16_t code = le16(s, at), length = le16(s, at + 2);
        if (code == pcapng::kOptEnd)
            return true;
        // A value that runs past the block is damage; without this check substr would quietly cut
        // it short or take bytes of what follows.
        if (at + 4 + length > end)
            return false;
        visit(code, s.substr(at + 4, length));
        // The length counts the value without its padding, but the next option starts on a
        // multiple of four: a length of 5 moves at by 4 + 8 = 12.
        at += 4 + (length + 3u) / 4 * 4;
    }
    // The end option may be absent, but then the last option has to stop exactly at end. Stray
    // bytes, or padding that passes end, count as damage.
    return at == end;
}

// A block's own comment that is a record of the given type, parsed.
bool record_comment(const std::string &value, RecordType type, nlohmann::json *record) {
    // With false as the last argument a syntax error gives a discarded value and no exception, so
    // a comment in plain words is passed over and the search goes on.
    nlohmann::json parsed = nlohmann::json::parse(value, nullptr, false);
    if (parsed.is_discarded() || record_type(parsed) != type)
        return false;
    *record = std::move(parsed);
    return true;
}

// Keeps a reference to the contents and pointers to the results, so these must outlive it. One
// object serves one parse() call, as the section count and interfaces are not reset there. After a
// failure the Capture may hold some of the frames.
class PcapngParser {
  public:
    PcapngParser(const std::string &s, Capture *capture, std::string *error)
        : s_(s), capture_(capture), error_(error) {}

    bool parse() {
        size_t at = 0;
        while (at < s_.size()) {
            // Twelve bytes make the smallest block: type, length and the length again. The check
            // also covers the read at offset 8 below, which comes before the length is known to be
            // good.
            if (s_.size() - at < 12)
                return fail(error_, "truncated: the file ends inside the block at byte " +
                                        std::to_string(at));
            const uint32_t type = le32(s_, at), length = le32(s_, at + 4);
            // Tested ahead of the length, since in a section of the other byte order the length
            // reads back swapped and the file would be called damaged. The section type itself is
            // the same in both orders.
            if (type == pcapng::kSectionHeaderBlock && le32(s_, at + 8) != pcapng::kByteOrderMagic)
                return fail(error_, std::string(kNotOurs) + ": a pcapng section in " +
                                        (le32(s_, at + 8) == kSwappedByteOrderMagic
                                             ? "big-endian byte order"
                                             : "no known byte order"));
            if (length < 12 || length % 4 != 0)
                return fail(error_, "the block at byte " + std::to_string(at) + " is damaged");
            // Compared with what is left, not as at + length, which could wrap where size_t has 32
            // bits.
            if (length > s_.size() - at)
                return fail(error_, "truncated: the file ends inside the block at byte " +
                                        std::to_string(at));
            if (le32(s_, at + length - 4) != length)
                return fail(error_, "the block at byte " + std::to_string(at) + " is damaged");
            // The end handed on is where the closing length begins, so options are never read from
            // it.
            if (!block(type, at, at + length - 4))
                return false;
            at += length;
        }
        return true;
    }

  private:
    struct Interface {
        uint16_t link_type;
        // Floating point because the exponent can go up to 127, and 10^127 or 2^127 fits no
        // integer type here.
        long double ticks_per_s;
    };

    bool block(uint32_t type, size_t at, size_t end) {
        const size_t body = at + 8;
        switch (type) {
            case pcapng::kSectionHeaderBlock:
                // Sixteen fixed bytes stand before the options: byte-order magic, version and
                // section length.
                return section(at, body + 16, end);
            case pcapng::kInterfaceBlock:
                return interface(body, end);
            case pcapng::kEnhancedPacketBlock:
                return packet(at, body, end);
            case 2:  // the obsolete packet block
            case 3:  // the simple packet block, which has no comment
                return fail(error_,
                            std::string(kNotOurs) + ": packets without the line monitor's records");
            default:
                return true;  // statistics, name resolution: nothing of the line
        }
    }

    // Takes the first comment that is a header record. The first section sets the capture's
    // header; a later one must name the same line and is otherwise only checked, so its frames are
    // still timed from the first section's start.
    bool section(size_t at, size_t options, size_t end) {
        nlohmann::json record;
        bool found = false;
        if (options > end ||
            !for_each_option(s_, options, end, [&](uint16_t code, const std::string &v) {
                if (code == pcapng::kOptComment && !found)
                    found = record_comment(v, RecordType::header, &record);
            }))
            return fail(error_, "the section header at byte " + std::to_string(at) + " is damaged");
        if (!found)
            return fail(error_, std::string(kNotOurs) + ": its section header at byte " +
                                    std::to_string(at) + " names no line");
        CaptureHeader header;
        std::string why;
        if (!parse_header(record, &header, &why))
            return fail(error_, "the section header at byte " + std::to_string(at) + ": " + why);
        if (sections_ > 0 && !same_line(header, capture_->header))
            return fail(error_, "the section at byte " + std::to_string(at) + " is of " +
                                    line_description(header) + ", the first of " +
                                    line_description(capture_->header));
        if (sections_ == 0)
            capture_->header = header;
        ++sections_;
        // Packets number interfaces from zero within their own section, so those of the section
        // before must not stay reachable.
        interfaces_.clear();
        return true;
    }

    bool interface(size_t body, size_t end) {
        if (sections_ == 0 || body + 8 > end)
            return fail(error_, std::string(kNotOurs) + ": an interface before any section");
        // Microseconds hold unless an option says otherwise, which is the pcapng default.
        Interface found{le16(s_, body), 1e6L};
        bool ok = for_each_option(s_, body + 8, end, [&](uint16_t code, const std::string &v) {
            if (code == pcapng::kIfTimestampResolution && v.size() == 1) {
                const uint8_t r = static_cast<uint8_t>(v[0]);
                // 10^r ticks a second, or 2^r with the top bit set.
                const int power = r & 0x7F;
                // For r = 6 the loop gives 10^6 ticks a second; for r = 0x8A the top bit selects
                // base 2 and the power is 10, so 1024.
                found.ticks_per_s = 1;
                for (int k = 0; k < power; ++k)
                    found.ticks_per_s *= (r & 0x80) ? 2 : 10;
            }
        });
        if (!ok)
            return fail(error_, "an interface description is damaged");
        if (found.link_type != pcapng::kLinkTypeUpperPdu)
            return fail(error_, std::string(kNotOurs) + ": link type " +
                                    std::to_string(found.link_type) + ", not " +
                                    std::to_string(pcapng::kLinkTypeUpperPdu) +
                                    " (upper PDU) with Modbus RTU frames");
        // The position in the vector is the number by which packets name the interface.
        interfaces_.push_back(found);
        return true;
    }

    // Builds a frame from three sources: the bytes from the packet's data, the time from its
    // timestamp, and the classification and timing from the record in its comment.
    bool packet(size_t at, size_t body, size_t end) {
        const std::string where = "the packet at byte " + std::to_string(at);
        // The fixed part is five 32-bit values: interface, two halves of the time, captured length
        // and original length. Once it is known to fit, end - data below cannot wrap.
        if (body + 20 > end)
            return fail(error_, where + " is damaged");
        const uint32_t iface = le32(s_, body);
        if (iface >= interfaces_.size())
            return fail(error_, where + " names no interface");
        // The high half of the time comes first, although each half is little-endian.
        const uint64_t ticks = static_cast<uint64_t>(le32(s_, body + 4)) << 32 | le32(s_, body + 8);
        const uint32_t captured = le32(s_, body + 12);
        const size_t data = body + 20;
        if (captured > end - data)
            return fail(error_, where + " is damaged");

        // The exported-PDU tags in front of the frame.
        std::string dissector;
        size_t p = data;
        const size_t data_end = data + captured;
        // When the loop ends p stands just behind the end tag, so p to data_end is the frame
        // itself, and empty for a time-out.
        for (;;) {
            if (p + 4 > data_end)
                return fail(error_, std::string(kNotOurs) + ": " + where + " has no whole tags");
            const uint16_t tag = be16(s_, p), length = be16(s_, p + 2);
            p += 4;
            if (tag == pcapng::kTagEnd)
                break;
            if (length > data_end - p)
                return fail(error_, std::string(kNotOurs) + ": " + where + " has no whole tags");
            // The tag's length includes its zero padding, so strnlen cuts the name at the first
            // zero: "mbrtu" stored in eight bytes compares as five characters.
            if (tag == pcapng::kTagDissectorName)
                dissector = std::string(s_.c_str() + p, strnlen(s_.c_str() + p, length));
            p += length;
        }
        if (dissector != pcapng::kDissector)
            return fail(error_, std::string(kNotOurs) + ": " + where + " is for " +
                                    (dissector.empty() ? "no dissector" : quoted_value(dissector)) +
                                    ", not Modbus RTU");

        uint32_t flags = 0;
        nlohmann::json record;
        bool found = false;
        // The captured length leaves out the padding: with 45 bytes captured the options start 48
        // bytes after data.
        const size_t options = data + (captured + 3u) / 4 * 4;
        if (!for_each_option(s_, options, end, [&](uint16_t code, const std::string &v) {
                if (code == pcapng::kEpbFlags && v.size() == 4)
                    flags = le32(v, 0);
                if (code == pcapng::kOptComment && !found)
                    found = record_comment(v, RecordType::frame, &record);
            }))
            return fail(error_, where + " is damaged");
        if (!found)
            return fail(error_, std::string(kNotOurs) + ": " + where +
                                    " carries no record of the line monitor");
        FrameEvent frame;
        std::string why;
        // Asks for no bytes, since the record in a comment has none; they are filled in from the
        // packet below.
        if (!parse_frame(record, false, &frame, &why))
            return fail(error_, where + ": " + why);
        frame.bytes.assign(s_.begin() + static_cast<long>(p),
                           s_.begin() + static_cast<long>(data_end));
        // A direction in the flags overrides the record's; without one the record's stays.
        const uint32_t direction = flags & pcapng::kFlagDirectionMask;
        if (direction != 0)
            frame.direction = direction == pcapng::kFlagOutbound ? Direction::tx : Direction::rx;
        const long double unix_us = ticks * 1e6L / interfaces_[iface].ticks_per_s;
        // Replaces the record's own t_ms. With a start of 1,000,000,000 us and a packet at
        // 1,000,002,500 us the result is 2.5 ms. The difference is taken in long double, so only
        // the small result is narrowed to double.
        frame.t_ms = static_cast<double>((unix_us - capture_->header.start_unix_us) / 1000.0L);
        capture_->frames.push_back(std::move(frame));
        return true;
    }

    const std::string &s_;
    Capture *capture_;
    std::string *error_;
    int sections_ = 0;
    std::vector<Interface> interfaces_;
};

// A trace without a header line is accepted and reported through line_known. Any later header must
// name the same line as the first.
bool parse_json_lines(const std::string &s, Capture *capture, std::string *error) {
    bool have_header = false;
    size_t at = 0;
    // Blank lines are counted too, so the number in a message is the one an editor shows.
    for (int number = 1; at < s.size(); ++number) {
        size_t newline = s.find('\n', at);
        const bool last = newline == std::string::npos;
        const std::string text = s.substr(at, last ? std::string::npos : newline - at);
        // Moved on before the blank-line test, as its continue would otherwise read the same line
        // for ever.
        at = last ? s.size() : newline + 1;
        if (text.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        const std::string where = "line " + std::to_string(number);
        const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
        // A bad last line with no newline after it is taken for a write that was cut off; a bad
        // line that does end in one means the file is no trace.
        if (object.is_discarded())
            return fail(error, last ? "truncated: " + where + ", the last, is cut short"
                                    : std::string(kNotOurs) + ": " + where + " is not JSON");
        std::string why;
        switch (record_type(object)) {
            case RecordType::header: {
                CaptureHeader header;
                if (!parse_header(object, &header, &why))
                    return fail(error, where + ": " + why);
                if (have_header && !same_line(header, capture->header))
                    return fail(error, where + " is of " + line_description(header) +
                                           ", the first of " + line_description(capture->header));
                if (!have_header)
                    capture->header = header;
                have_header = true;
                break;
            }
            case RecordType::frame: {
                FrameEvent frame;
                if (!parse_frame(object, true, &frame, &why))
                    return fail(error, where + ": " + why);
                capture->frames.push_back(std::move(frame));
                break;
            }
            case RecordType::other:
                // Notes and the summary have a type of their own; anything
                // else is another program's.
                if (!object.is_object() || !object.contains("type"))
                    return fail(error, std::string(kNotOurs) + ": " + where +
                                           " is no record of the line monitor");
                break;
        }
    }
    capture->line_known = have_header;
    return true;
}

}  // namespace

bool parse_capture(const std::string &contents, Capture *capture, std::string *error) {
    Capture parsed;
    if (contents.empty())
        return fail(error, "an empty file: no frames");
    bool ok;
    // Comes before the JSON test because the four bytes of this magic are all white space to it.
    // They also read the same in either byte order, so a big-endian file gets to the parser and
    // its more exact message.
    if (contents.size() >= 4 && le32(contents, 0) == pcapng::kSectionHeaderBlock) {
        parsed.format = CaptureFormat::pcapng;
        ok = PcapngParser(contents, &parsed, error).parse();
    } else if (contents.size() >= 4 &&
               std::find(std::begin(kClassicPcapMagics), std::end(kClassicPcapMagics),
                         le32(contents, 0)) != std::end(kClassicPcapMagics)) {
        return fail(error, std::string(kNotOurs) +
                               ": a classic pcap file, where the line monitor writes pcapng");
    } else if (contents.find_first_not_of(" \t\r\n") != std::string::npos &&
               contents[contents.find_first_not_of(" \t\r\n")] == '{') {
        parsed.format = CaptureFormat::json_lines;
        ok = parse_json_lines(contents, &parsed, error);
    } else {
        return fail(error, std::string(kNotOurs) + ": neither pcapng nor JSON lines");
    }
    if (!ok)
        return false;
    // One check for both formats: a file with a good header and no frames is refused as well.
    if (parsed.frames.empty())
        return fail(error, "no frames in the capture");
    *capture = std::move(parsed);
    return true;
}

bool read_capture(const std::string &path, Capture *capture, std::string *error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(error, tools::errno_text(path));
    std::string contents;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close may change errno, so the value from read is kept and put back before the
            // message is made.
            const int why = errno;
            close(fd);
            errno = why;
            return fail(error, tools::errno_text(path));
        }
        if (n == 0)
            break;
        contents.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    // The parsers know no path, so it is put in front here, where their one-line message passes
    // through.
    if (!parse_capture(contents, capture, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

}  // namespace line
