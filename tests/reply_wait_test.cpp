// How long the real poll cycle waits on a silent line before it gives up,
// at three rates, against what the line monitor's trace states for the same
// line: the trace must tell the time the driver really waited.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "cycle_rules.h"
#include "line_monitor.h"
#include "line_timing.h"
#include "monotonic_clock.h"
#include "plc_driver.h"
#include "test_support.h"

namespace plc_test {
namespace {

struct RateCase {
    int32_t rate;
    const char *trace;  // the trace's line for the silence after a request
};

void PrintTo(const RateCase &c, std::ostream *out) { *out << c.rate << " bit/s"; }

class SilentLine : public ::testing::TestWithParam<RateCase> {
  protected:
    SilentLine() : console_(fopen("/dev/null", "w")) {
        if (console_ == nullptr)
            fail_errno("/dev/null");
        areas_.bits()[0] = 1u;  // LB0 on: the cycle polls
    }
    ~SilentLine() override { fclose(console_); }

    // One cycle on the driver's end of the line, with its console lines
    // thrown away; returns how long it took in ms.
    double timed_cycle() {
        fflush(stdout);
        int saved = dup(STDOUT_FILENO);
        dup2(fileno(console_), STDOUT_FILENO);
        int64_t start = plc::monotonic_ns();
        ProcessComx(line_.slave());
        int64_t end = plc::monotonic_ns();
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        return (end - start) / 1e6;
    }

    // What the monitor says of the request the driver sent and the silence
    // after it, on the line as the driver set it up.
    std::string trace_of_silence(const std::vector<uint8_t> &request) {
        plc::LineSettings line;
        EXPECT_TRUE(plc::read_line_settings(line_.slave(), &line));
        line::LineMonitor monitor(line, 0);
        std::vector<line::FrameEvent> events;
        monitor.add_listener([&events](const line::FrameEvent &event) { events.push_back(event); });
        monitor.bytes(line::Direction::tx, request.data(), static_cast<int>(request.size()), 0);
        monitor.finish(10 * 1000 * plc::kNsPerMs);
        for (const line::FrameEvent &event : events) {
            if (event.kind == line::FrameKind::timeout)
                return line::text_line(event);
        }
        return "";
    }

    FILE *console_;
    SemaphoreSet semaphore_;
    BoundAreas areas_{semaphore_.id()};
    PtyPair line_;  // nobody answers on the master end
};

TEST_P(SilentLine, TheDriverGivesUpWhenTheTraceSays) {
    const RateCase c = GetParam();
    set_speed(line_.slave(), c.rate);
    ASSERT_EQ(set_Parity(line_.slave(), 8, 1, 0), 0);

    // A cycle is the pause, the write and the wait: what is left once the
    // pause is taken off is the wait, and whatever the machine added to it.
    // The shortest of several cycles is the closest to the driver's own rule.
    double waited_ms = 1e9;
    std::vector<uint8_t> request;
    for (int k = 0; k < 6; ++k) {
        waited_ms = std::min(waited_ms, timed_cycle() - plc::kCyclePauseNs / 1e6);
        request = drain(line_.master(), 1000);
        ASSERT_EQ(request.size(), static_cast<size_t>(plc::kRequestSize)) << "cycle " << k;
    }

    const std::string trace = trace_of_silence(request);
    EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
    const double stated_ms = std::stod(trace.substr(trace.find("within ") + 7));
    printf("%d bit/s: the driver gave up after %.2f ms; the trace says %.1f ms\n", c.rate,
           waited_ms, stated_ms);
    RecordProperty("waited_ms", std::to_string(waited_ms));
    // Never before the stated time (given to a tenth); after it only by the
    // machine's own delays: nearer the stated time than a rule one plain
    // time-out longer.
    EXPECT_GE(waited_ms, stated_ms - 0.05);
    EXPECT_LT(waited_ms, stated_ms + plc::kReplyTimeoutNs / 2e6);
}

// 100 ms and 12.5 characters of 10 bits.
INSTANTIATE_TEST_SUITE_P(Rates, SilentLine,
                         ::testing::Values(RateCase{1200, "rx --  no reply within 204.2 ms"},
                                           RateCase{9600, "rx --  no reply within 113.0 ms"},
                                           RateCase{115200, "rx --  no reply within 101.1 ms"}),
                         [](const ::testing::TestParamInfo<RateCase> &info) {
                             return "At" + std::to_string(info.param.rate);
                         });

}  // namespace
}  // namespace plc_test
