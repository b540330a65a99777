// The live web panel of panel-host: one page, its assets and a small JSON
// API, served on threads of its own. It shows what the host hands it through
// WebPanelSources and never makes the host wait: the host's threads only
// call on_frame(), which queues and returns. Only the page's own files are
// open to all; every read and write of the API needs the panel's token.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "panel_memory.h"
#include "web_access.h"

namespace panel {

// The simulated slave's live control, in simulate mode. Each function may be
// called from any of the panel's threads.
struct SimulatorControl {
    // {"fault": name, "faults": [names], "registers": [values], ...}; the
    // page also shows "fault_text", "every", "for_requests", "delay_ms",
    // "pattern", "requests", "answered" and "scenario" when present.
    std::function<nlohmann::json()> state;
    // A fault plan in the simulator's words: "bad-crc every 5 for 10
    // requests", "delay 250", "silence for 3 requests". check_fault only
    // checks it; set_fault checks and applies it.
    std::function<bool(const std::string &plan, std::string *error)> check_fault;
    std::function<bool(const std::string &plan, std::string *error)> set_fault;
    std::function<bool(int address, uint16_t value, std::string *error)> set_register;
    // Empty while the simulator has no scenarios.
    std::function<bool(const std::string &scenario, std::string *error)> set_scenario;
};

// The file formats a capture of the line is handed out in.
enum class CaptureFormat {
    pcapng,      // opens decoded as Modbus RTU in Wireshark
    json_lines,  // the trace's objects, one a line, after a header
};

// What the panel shows, filled by the host. Empty functions are left out.
struct WebPanelSources {
    const PanelMemory *memory = nullptr;          // required
    int lock_timeout_ms = 1000;                   // for every LB and LW access
    std::function<uint64_t()> cycles;             // the driver's cycles so far
    std::function<nlohmann::json()> line_counts;  // the line monitor's counts
    std::function<void()> reset_counts;           // starts them afresh; empty: cannot
    SimulatorControl simulator;                   // state empty: not simulating
    std::function<double()> clock_ms;  // ms since the host started (default: since construction)
    std::string line;                  // the line in one phrase, for the page's banner
    // The driver's first wait for a reply in ms, as the trace states it ("no
    // reply within 105.7 ms"), and one character's time on the line; 0 where
    // no line monitor times the line.
    double reply_timeout_ms = 0;
    double character_ms = 0;
    // The frames the host still holds as a whole capture file, made in
    // memory on the panel's thread that asks; empty: none.
    std::function<std::string(CaptureFormat format)> capture;
};

class WebPanel {
  public:
    static constexpr size_t kFrameCount = 200;     // frames kept for the page
    static constexpr int kUpdateMs = 50;           // one update to every page per period
    static constexpr int kHistoryMs = 60000;       // LW0 and LW1 kept for a page's chart
    static constexpr size_t kMaxStreams = 32;      // event streams at once
    static constexpr size_t kMaxWatch = 64;        // watched addresses per stream
    static constexpr size_t kMaxBodyBytes = 4096;  // a request's body, however it is sent
    // Captures made and sent at once: each holds the frames in memory and a
    // thread that the other clients' requests would otherwise have.
    static constexpr size_t kMaxCaptures = 2;
    // Frames' times kept for a page's timing chart: the last kHistoryMs, and
    // no more than this many on a line full of noise.
    static constexpr size_t kTimingPoints = 10000;

    explicit WebPanel(WebPanelSources sources);
    ~WebPanel();  // stop()
    WebPanel(const WebPanel &) = delete;
    WebPanel &operator=(const WebPanel &) = delete;

    // Makes the panel's token, binds and starts serving; false with *error
    // set when it cannot bind.
    bool start(const HttpAddress &address, std::string *error);
    // The port bound (the one chosen when asked for 0), the panel's token and
    // the page's URL with the token, which the page trades for a cookie.
    int port() const;
    const std::string &token() const;
    std::string url() const;
    // Ends the event streams, stops serving and joins the threads.
    void stop();

    // One frame event of the line monitor. Thread-safe; waits for no client.
    void on_frame(const nlohmann::json &frame);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace panel
