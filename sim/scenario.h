// Scenarios: timed steps that a running simulator goes through, read from a
// small text file. One step a line, blank lines and '#' comments skipped:
//   at TIME: COMMAND [for DURATION]
// TIME and DURATION are seconds from the start ("5 s", "1.5s", "250 ms");
// COMMAND is any command of the control language that changes something
// (fault, delay, silence, set, framing). "for DURATION" puts the fault or
// the framing back as it was before the step, once the time is up.
//   at 0 s: fault bad-crc every 5th
//   at 5 s: silence for 3 s
//   at 10 s: delay 250 ms for 10 requests
//   at 12 s: set HR0 100 HR1 200
//   at 15 s: framing 19200 8E1 for 5 s
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_control.h"

namespace modbus_sim {

struct ScenarioStep {
    int64_t at_ms = 0;
    Command command;
    int64_t for_ms = -1;  // -1: the change stays
    std::string text;     // as the trace shows it: "silence for 3 s"
};

struct Scenario {
    std::vector<ScenarioStep> steps;  // in time order
};

// False with *error ("line 3: ...") when text is not a scenario.
bool parse_scenario(const std::string &text, Scenario *scenario, std::string *error);
// Reads and parses a file; *error names the file. Only a regular file of
// at most 64 KiB is read, and no time goes past 1000000 s.
bool load_scenario(const std::string &path, Scenario *scenario, std::string *error);

// Goes through a scenario on a thread of its own, from start() on. Each
// step and each end of a step's duration is told to log as one line:
//   "scenario: step 2 at 5.0 s: silence for 3 s"
//   "scenario: step 2 ends at 8.0 s"
//   "scenario: done"
class ScenarioRunner {
  public:
    using Log = std::function<void(const std::string &)>;
    ScenarioRunner(Simulator &simulator, Scenario scenario, Log log);
    ~ScenarioRunner();  // stops
    ScenarioRunner(const ScenarioRunner &) = delete;
    ScenarioRunner &operator=(const ScenarioRunner &) = delete;

    void start();
    void stop();
    // For a status line: "next: step 1 at 5.0 s", "step 2/5: silence for
    // 3 s; next: step 3 at 10.0 s", "done".
    std::string status() const;

  private:
    void run();
    bool wait_until_ms(int64_t ms);  // false once stop() came

    Simulator &simulator_;
    Scenario scenario_;
    Log log_;
    int64_t started_ns_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::string status_;
    std::thread thread_;
};

}  // namespace modbus_sim
