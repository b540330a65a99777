/*
 * Converts the JSON records of a capture to and from their structs, and frame times to Unix time.
 * Reading goes through small field helpers that share one convention: false with *error set when a
 * value has the wrong type or range. Optional fields that are absent keep the struct's default,
 * while required ones refuse the record. The record parsers fill a local struct and assign it at
 * the end, so the caller's object is unchanged after a failure.
 */
#include "capture_record.h"

#include <sys/time.h>

#include <nlohmann/json.hpp>

#include "line_text.h"
#include "monotonic_clock.h"

namespace line {

namespace {

constexpr const char *kHeaderType = "capture";
// parse_kind searches only this list, so a kind that is not in it is refused as unknown when a
// capture is read back.
constexpr FrameKind kAllKinds[] = {
    FrameKind::request,          FrameKind::valid,       FrameKind::bad_crc,
    FrameKind::exception,        FrameKind::wrong_slave, FrameKind::wrong_function,
    FrameKind::wrong_byte_count, FrameKind::truncated,   FrameKind::noise,
    FrameKind::timeout,
};

// An absent field is a success that leaves *value alone, so the caller must have set the default
// beforehand.
bool number_field(const nlohmann::json &object, const char *name, double *value,
                  std::string *error) {
    auto it = object.find(name);
    if (it == object.end())
        return true;
    if (!it->is_number()) {
        *error = std::string("\"") + name + "\" is not a number";
        return false;
    }
    *value = it->get<double>();
    return true;
}

bool bool_field(const nlohmann::json &object, const char *name, bool *value, std::string *error) {
    auto it = object.find(name);
    if (it == object.end())
        return true;
    if (!it->is_boolean()) {
        *error = std::string("\"") + name + "\" is not true or false";
        return false;
    }
    *value = it->get<bool>();
    return true;
}

// Unlike the helpers for numbers and booleans, this one treats an absent field as an error.
bool string_field(const nlohmann::json &object, const char *name, std::string *value,
                  std::string *error) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        *error = std::string("no \"") + name + "\" text";
        return false;
    }
    *value = it->get<std::string>();
    return true;
}

// A byte-sized field (slave, function, exception code); absent leaves -1.
bool byte_field(const nlohmann::json &object, const char *name, int *value, std::string *error) {
    auto it = object.find(name);
    if (it == object.end())
        return true;
    // The unsigned test turns away negative numbers and fractions. The range is checked at 64
    // bits, before the value is narrowed to int, so a huge number cannot wrap into 0..255.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > 0xFF) {
        *error = std::string("\"") + name + "\" is not a byte value 0..255";
        return false;
    }
    *value = it->get<int>();
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// "01 03 04": two digits a byte, one blank between, as hex_of writes them.
bool parse_hex(const std::string &text, std::vector<uint8_t> *bytes) {
    bytes->clear();
    // Each step covers two digits and the blank after them. "01 03" is read at 0 and 3 and then
    // ends; "01 0" fails at 3 because a digit is lacking. Empty text gives no bytes and succeeds,
    // as a frame without bytes needs.
    for (size_t at = 0; at < text.size(); at += 3) {
        if (at + 2 > text.size() || (at + 2 < text.size() && text[at + 2] != ' '))
            return false;
        int high = hex_digit(text[at]), low = hex_digit(text[at + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes->push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
}

// A CRC as the trace shows it, "E9 37": the byte sent first, then the other.
bool crc_field(const nlohmann::json &object, const char *name, int *value, std::string *error) {
    auto it = object.find(name);
    if (it == object.end())
        return true;
    std::vector<uint8_t> bytes;
    // The size test comes before the two bytes are indexed. The first byte becomes the high one:
    // "E9 37" gives 0xE937, which is 59703.
    if (!it->is_string() || !parse_hex(it->get<std::string>(), &bytes) || bytes.size() != 2) {
        *error = std::string("\"") + name + "\" is not two hex bytes";
        return false;
    }
    *value = bytes[0] << 8 | bytes[1];
    return true;
}

}  // namespace

// parse_header reads these same keys, so a key renamed here must be renamed there too, and
// captures already written would then no longer load.
nlohmann::json to_json(const CaptureHeader &header) {
    return {{"type", kHeaderType},
            {"port", header.port},
            {"baud", header.line.baud},
            {"framing", tools::framing_text(header.line)},
            {"start_unix_us", header.start_unix_us}};
}

std::string line_description(const CaptureHeader &header) {
    return header.port + " " + std::to_string(header.line.baud) + " " +
           tools::framing_text(header.line);
}

// Makes text from a file fit for a one-line message: at most 40 bytes are shown, with dots when
// more was cut, and control characters such as a newline become question marks.
std::string quoted_value(const std::string &value) {
    constexpr size_t kShown = 40;
    std::string text;
    for (char c : value.substr(0, kShown))
        text += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    return "'" + text + (value.size() > kShown ? "...'" : "'");
}

RecordType record_type(const nlohmann::json &object) {
    if (!object.is_object())
        return RecordType::other;
    auto type = object.find("type");
    // A record without a type still counts as a frame if it has a "kind". A type that is not text
    // matches neither name below and ends up as other.
    if (type == object.end())
        return object.contains("kind") ? RecordType::frame : RecordType::other;
    if (*type == kHeaderType)
        return RecordType::header;
    return *type == "frame" ? RecordType::frame : RecordType::other;
}

// All four values are required: port, framing, rate and start time. The rate must also be one the
// driver knows.
bool parse_header(const nlohmann::json &object, CaptureHeader *header, std::string *error) {
    CaptureHeader parsed;
    std::string framing;
    if (!string_field(object, "port", &parsed.port, error) ||
        !string_field(object, "framing", &framing, error))
        return false;
    auto baud = object.find("baud");
    if (baud == object.end() || !baud->is_number_integer() ||
        !tools::is_driver_rate(baud->get<long>())) {
        *error = "the header's \"baud\" is not one of " + tools::rate_list();
        return false;
    }
    parsed.line.baud = baud->get<int32_t>();
    if (!tools::parse_framing(framing, &parsed.line)) {
        *error = "the header's framing " + quoted_value(framing) + " is not like 8N1";
        return false;
    }
    auto start = object.find("start_unix_us");
    if (start == object.end() || !start->is_number_integer()) {
        *error = "the header has no \"start_unix_us\"";
        return false;
    }
    parsed.start_unix_us = start->get<int64_t>();
    *header = parsed;
    return true;
}

// With with_bytes false the "hex" field is not looked at, so the text stays empty and the frame
// gets no bytes; the caller adds them. Direction, kind, text and t_ms are required either way.
bool parse_frame(const nlohmann::json &object, bool with_bytes, FrameEvent *frame,
                 std::string *error) {
    FrameEvent parsed;
    std::string dir, kind, hex;
    if (record_type(object) != RecordType::frame) {
        *error = "no frame record";
        return false;
    }
    if (!string_field(object, "dir", &dir, error) || !string_field(object, "kind", &kind, error) ||
        (with_bytes && !string_field(object, "hex", &hex, error)) ||
        !string_field(object, "text", &parsed.text, error))
        return false;
    if (dir != "tx" && dir != "rx") {
        *error = "direction " + quoted_value(dir) + " is neither tx nor rx";
        return false;
    }
    parsed.direction = dir == "tx" ? Direction::tx : Direction::rx;
    if (!parse_kind(kind, &parsed.kind)) {
        *error = "unknown kind " + quoted_value(kind);
        return false;
    }
    if (!parse_hex(hex, &parsed.bytes)) {
        *error = "the bytes " + quoted_value(hex) + " are not hex pairs";
        return false;
    }
    auto t_ms = object.find("t_ms");
    if (t_ms == object.end() || !t_ms->is_number()) {
        *error = "no \"t_ms\"";
        return false;
    }
    parsed.t_ms = t_ms->get<double>();
    // The chain stops at the first helper that fails, so *error names the first bad field in this
    // order. Fields that are absent pass and keep their defaults.
    if (!number_field(object, "turnaround_ms", &parsed.turnaround_ms, error) ||
        !bool_field(object, "late", &parsed.late, error) ||
        !number_field(object, "late_ms", &parsed.late_ms, error) ||
        !number_field(object, "timeout_ms", &parsed.timeout_ms, error) ||
        !bool_field(object, "stale", &parsed.stale, error) ||
        !byte_field(object, "slave", &parsed.slave, error) ||
        !byte_field(object, "function", &parsed.function, error) ||
        !byte_field(object, "exception_code", &parsed.exception_code, error) ||
        !crc_field(object, "crc_received", &parsed.crc_received, error) ||
        !crc_field(object, "crc_computed", &parsed.crc_computed, error))
        return false;
    auto gaps = object.find("gap_ms");
    // An absent list is not an error and leaves the vector empty; one wrong element refuses the
    // whole record.
    if (gaps != object.end()) {
        if (!gaps->is_array()) {
            *error = "\"gap_ms\" is not a list";
            return false;
        }
        for (const nlohmann::json &gap : *gaps) {
            if (!gap.is_number()) {
                *error = "\"gap_ms\" holds something other than numbers";
                return false;
            }
            parsed.gaps_ms.push_back(gap.get<double>());
        }
    }
    auto registers = object.find("registers");
    if (registers != object.end()) {
        if (!registers->is_array()) {
            *error = "\"registers\" is not a list";
            return false;
        }
        for (const nlohmann::json &value : *registers) {
            // Checked at full width before the narrowing to 16 bits, where 65536 would turn into
            // 0.
            if (!value.is_number_unsigned() || value.get<uint64_t>() > 0xFFFF) {
                *error = "\"registers\" holds something other than values 0..65535";
                return false;
            }
            parsed.registers.push_back(value.get<uint16_t>());
        }
    }
    *frame = std::move(parsed);
    return true;
}

// The reverse of kind_name, found by comparing names, so the spelling is kept in one place. *kind
// is untouched when nothing matches.
bool parse_kind(const std::string &name, FrameKind *kind) {
    for (FrameKind k : kAllKinds) {
        if (name == kind_name(k)) {
            *kind = k;
            return true;
        }
    }
    return false;
}

int64_t frame_unix_us(const CaptureHeader &header, const FrameEvent &frame) {
    // Rounded by hand: the tools on a panel link no maths library.
    const double us = frame.t_ms * 1000.0;
    // The cast drops the fraction towards zero, so half a microsecond is added away from zero
    // first: 12.3456 ms is 12345.6 us, becomes 12346.1 and gives 12346, and the negative time
    // gives -12346.
    return header.start_unix_us + static_cast<int64_t>(us + (us < 0 ? -0.5 : 0.5));
}

int64_t unix_us_of_monotonic(int64_t monotonic_ns) {
    // The two clocks read back to back: their offset is good to a few
    // microseconds, the capture's resolution. gettimeofday, since the
    // oldest panels' C library has no clock_gettime of its own.
    struct timeval wall;
    gettimeofday(&wall, nullptr);
    const int64_t now_ns = plc::monotonic_ns();
    // Takes the reading's age off the present wall time: a reading 2,000,000 ns old gives a time
    // 2000 us before now. The seconds are widened first because time_t may have 32 bits, too few
    // for the product. The result follows the wall clock as it is set at the call.
    return static_cast<int64_t>(wall.tv_sec) * 1000000 + wall.tv_usec -
           (now_ns - monotonic_ns) / 1000;
}

}  // namespace line
