/*
 * Turns a capture file into a script ready to play. The frames read from the capture become a
 * recording, the recording is grouped into exchanges, and a shared script takes those over
 * together with the line settings and the options. The result is built aside and moved out as the
 * last step, so a failed load leaves the caller's replay as it was. The description dereferences
 * the script, so it needs a load that succeeded.
 */
#include "replay_capture.h"

#include <stdio.h>

#include "capture_reader.h"
#include "line_text.h"

namespace modbus_sim {

bool load_replay(const std::string &path, const ReplayOptions &options,
                 const plc::LineSettings &fallback, LoadedReplay *loaded, std::string *error) {
    line::Capture capture;
    if (!line::read_capture(path, &capture, error))
        return false;
    Recording recording;
    recording.line = capture.line_known ? capture.header.line : fallback;
    for (const line::FrameEvent &event : capture.frames) {
        RecordedFrame frame;
        frame.t_ms = event.t_ms;
        frame.from_master = event.direction == line::Direction::tx;
        frame.bytes = event.bytes;
        recording.frames.push_back(std::move(frame));
    }
    LoadedReplay made;
    made.line_known = capture.line_known;
    std::vector<Exchange> exchanges = exchanges_of(recording, &made.left_out);
    // Frames of the slave alone, or frames without bytes, make no exchange, and a script of none
    // would be over before its first request.
    if (exchanges.empty()) {
        *error = path + ": no request in the capture: nothing to answer";
        return false;
    }
    made.script = std::make_shared<ReplayScript>(std::move(exchanges), recording.line, options);
    *loaded = std::move(made);
    return true;
}

std::string replay_description(const std::string &path, const LoadedReplay &loaded) {
    const ReplayScript &script = *loaded.script;
    char span[32];
    // Measured from first request to last: 12345 ms reads "12.3 s", and a single exchange "0.0 s".
    snprintf(span, sizeof span, "%.1f s", script.span_ms() / 1000.0);
    std::string text = path + ": " + std::to_string(script.size()) +
                       (script.size() == 1 ? " exchange" : " exchanges") + " over " + span +
                       " at " + std::to_string(script.line().baud) + " " +
                       tools::framing_text(script.line());
    if (!loaded.line_known)
        text += " (the capture names no line: the command line's)";
    if (loaded.left_out > 0)
        text += "; " + std::to_string(loaded.left_out) +
                (loaded.left_out == 1 ? " frame" : " frames") +
                " of the slave before the first request left out";
    return text;
}

}  // namespace modbus_sim
