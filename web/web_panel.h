// The live web panel of panel-host: one page, its assets and a small JSON
// API, served on threads of its own. It shows what the host hands it through
// WebPanelSources and never makes the host wait: the host's threads only
// call on_frame(), which queues and returns.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "panel_memory.h"

namespace panel {

// Where the panel listens: an IP literal (IPv6 without brackets) and a port
// (0: any free one).
struct HttpAddress {
    std::string host = "127.0.0.1";
    int port = 0;
};

// Parses "PORT", "ADDR:PORT" or "[V6ADDR]:PORT"; "localhost" stands for
// 127.0.0.1. Host names are refused: the Host header check needs a literal.
bool parse_http_address(const std::string &text, HttpAddress *address, std::string *error);
// True for 127.0.0.0/8 and ::1.
bool is_loopback_address(const std::string &host);

// The simulated slave's live control, in simulate mode. Each function may be
// called from any of the panel's threads.
struct SimulatorControl {
    // {"fault": name, "faults": [names], "registers": [values], ...}; the
    // page also shows "fault_text", "pattern", "requests", "answered" and
    // "scenario" when present.
    std::function<nlohmann::json()> state;
    std::function<bool(const std::string &fault, std::string *error)> set_fault;
    std::function<bool(int address, uint16_t value, std::string *error)> set_register;
    // Empty while the simulator has no scenarios.
    std::function<bool(const std::string &scenario, std::string *error)> set_scenario;
};

// What the panel shows, filled by the host. Empty functions are left out.
struct WebPanelSources {
    const PanelMemory *memory = nullptr;          // required
    int lock_timeout_ms = 1000;                   // for every LB and LW access
    std::function<uint64_t()> cycles;             // the driver's cycles so far
    std::function<nlohmann::json()> line_counts;  // the line monitor's counts
    SimulatorControl simulator;                   // state empty: not simulating
    std::function<double()> clock_ms;  // ms since the host started (default: since construction)
    std::string line;                  // the line in one phrase, for the page's banner
};

class WebPanel {
  public:
    static constexpr size_t kFrameCount = 200;  // frames kept for the page
    static constexpr int kUpdateMs = 50;        // one update to every page per period
    static constexpr int kHistoryMs = 60000;    // LW0 and LW1 kept for a page's chart
    static constexpr size_t kMaxStreams = 32;   // event streams at once
    static constexpr size_t kMaxWatch = 64;     // watched addresses per stream

    explicit WebPanel(WebPanelSources sources);
    ~WebPanel();  // stop()
    WebPanel(const WebPanel &) = delete;
    WebPanel &operator=(const WebPanel &) = delete;

    // Binds and starts serving; false with *error set when it cannot bind.
    bool start(const HttpAddress &address, std::string *error);
    // The port bound (the one chosen when asked for 0) and the page's URL.
    int port() const;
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
