// The scan itself: the driver's poll at each setting and address of a plan,
// each answer judged with the driver's own reply check, and told to a
// listener try by try. No output of its own.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "scan_device.h"
#include "scan_plan.h"

namespace scan {

enum class Outcome {
    hit,        // a frame the driver takes: a valid reply, or an exception reply
    near_miss,  // bytes came back, but no frame the driver takes
    silent,     // nothing came back within the driver's wait
    refused,    // the device does not take the setting
};

const char *outcome_name(Outcome outcome);

struct TryResult {
    int index = 0;  // 1-based, in the order tried
    Try attempt;
    Outcome outcome = Outcome::silent;
    int64_t elapsed_ns = 0;
    std::vector<uint8_t> bytes;       // what the driver would have read
    std::string kind;                 // the line monitor's class of the reply ("bad_crc")
    std::string text;                 // and its decode, frame by frame
    std::vector<uint16_t> registers;  // of a valid reply
    bool exception = false;           // a hit whose answer is an exception reply
    uint8_t exception_code = 0;
    bool twin_answers = false;  // a hit: the same line at the other stop bits answers too
    std::string hint;           // a near miss: what it means and what to try
    LineSettings kept;          // refused: what the device keeps instead
};

struct ScanSummary {
    int planned = 0;  // tries the plan holds
    int done = 0;     // tries made
    bool interrupted = false;
    std::string failure;  // why the scan could not go on; empty if it could
    std::vector<TryResult> hits;
    std::vector<TryResult> near_misses;
    std::vector<TryResult> refused;
    int64_t elapsed_ns = 0;
};

class ScanListener {
  public:
    virtual ~ScanListener() = default;
    virtual void planned(const ScanPlan &plan, bool pseudo_terminal) = 0;
    // Before try index of total; left_ns: what the tries from this one on
    // take at most.
    virtual void trying(int index, int total, const Try &attempt, int64_t left_ns) = 0;
    virtual void tried(const TryResult &result) = 0;
    virtual void finished(const ScanSummary &summary) = 0;
};

struct ScanRequest {
    ScanPlan plan;
    bool all = false;  // go on after the first hit
};

// Runs the scan on an open device until the plan is done, the first hit is
// in (and the same line at the other stop bits tried, which a receiver
// cannot tell apart) unless all is set, or stop_fd becomes readable. The
// device's own settings are back when the listener hears the summary.
ScanSummary run_scan(ScanDevice &device, const ScanRequest &request, int stop_fd,
                     ScanListener &listener);

}  // namespace scan
