// What a scan says: the plan, the progress, each hit ready to paste, the
// near misses with what to try, and the summary; as text for a person or as
// JSON lines for a script. Results go to one stream, progress to another.
#pragma once

#include <stdio.h>

#include <functional>
#include <string>

#include "scan_core.h"

namespace scan {

// "1 min 21 s", "4.2 s"
std::string duration_text(int64_t ns);
// The panel-host options of a line: "--baud 19200 --parity even --data-bits 8 --stop-bits 1"
std::string panel_host_options(const LineSettings &line);
// The serial_config initializer: {.device = "/dev/ttyUSB0", .baud = 19200, ...}
std::string serial_config_text(const std::string &device, const LineSettings &line);
// What the driver makes of a hit at another address than the one it polls;
// empty for slave 1.
std::string address_note(const Try &attempt);
// What a hit whose line answers at both stop bits means.
std::string twin_note(const TryResult &hit);

struct ReportStreams {
    FILE *results = stdout;
    FILE *progress = stderr;
    bool progress_on_terminal = false;  // a bar redrawn in place, else a line every 10 %
};

class ScanReport : public ScanListener {
  public:
    ScanReport(const std::string &device, bool json, ReportStreams streams);

    void planned(const ScanPlan &plan, bool pseudo_terminal) override;
    void trying(int index, int total, const Try &attempt, int64_t left_ns) override;
    void tried(const TryResult &result) override;
    void finished(const ScanSummary &summary) override;

    // Names what stopped an interrupted scan in its summary ("Ctrl-C").
    void set_stop_reason(std::function<std::string()> reason) { stop_reason_ = std::move(reason); }

  private:
    void clear_bar();
    void say(const std::string &text);
    void progress_line(int done, int total, int64_t left_ns);

    const std::string device_;
    const bool json_;
    const ReportStreams streams_;
    ScanPlan plan_;
    bool bar_shown_ = false;
    int last_decile_ = 0;
    std::function<std::string()> stop_reason_ = [] { return std::string("Ctrl-C"); };
};

}  // namespace scan
