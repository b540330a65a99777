// The records every capture of the line is made of, whatever its file
// format: a header that names the line and the wall time the monitor
// started at, and each frame as the trace's JSON object. The pcapng capture
// carries the same objects as comments, so one parser reads both formats.
#pragma once

#include <stdint.h>

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "line_monitor.h"
#include "line_timing.h"

namespace line {

struct CaptureHeader {
    std::string port = "COM1";
    plc::LineSettings line;
    int64_t start_unix_us = 0;  // the wall time of the monitor's t_ms 0
};

// {"type":"capture","port":"COM1","baud":19200,"framing":"8E1","start_unix_us":...}
nlohmann::json to_json(const CaptureHeader &header);
// "COM1 19200 8E1": how the line is named where a person reads it.
std::string line_description(const CaptureHeader &header);

// What one JSON object of a capture is.
enum class RecordType {
    header,  // type "capture"
    frame,   // type "frame", or no type: traces written before frames had one
    other,   // notes, the summary: said on the line, but no frame of it
};
RecordType record_type(const nlohmann::json &object);

// False with *error (one line, no path) when a field is missing or wrong.
bool parse_header(const nlohmann::json &object, CaptureHeader *header, std::string *error);
// A frame as to_json(FrameEvent) wrote it: t_ms, dir, hex, kind, text, and
// the decoded fields and timing fields it has. with_bytes false: the record leaves its bytes
// to the packet that carries it, and has no hex.
bool parse_frame(const nlohmann::json &object, bool with_bytes, FrameEvent *frame,
                 std::string *error);

bool parse_kind(const std::string &name, FrameKind *kind);

// A value from a file as an error quotes it: on one line, and short.
std::string quoted_value(const std::string &value);

// The wall time of a frame: the monitor's start and the frame's t_ms.
int64_t frame_unix_us(const CaptureHeader &header, const FrameEvent &frame);

// The wall time of a monitor's monotonic time, from the clocks as they stand.
int64_t unix_us_of_monotonic(int64_t monotonic_ns);

}  // namespace line
