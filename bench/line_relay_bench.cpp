// What panel-host's relay adds to each direction of COM1: a request frame
// through the relay (with the line monitor on it) against the same frame
// over a direct pty. The three arms take turns round by round, each round in
// another order, so that all meet the same load; the ratios are those of
// each round's own arms. The relay must add less than 1 ms per direction.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "line_monitor.h"
#include "line_relay.h"
#include "monotonic_clock.h"

namespace {

const uint8_t kFrame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};

// Writes the frame on one descriptor and reads it whole from the other.
bool carry(int from, int to) {
    if (write(from, kFrame, sizeof kFrame) != static_cast<ssize_t>(sizeof kFrame))
        return false;
    uint8_t buffer[64];
    size_t got = 0;
    while (got < sizeof kFrame) {
        struct pollfd pfd = {to, POLLIN, 0};
        if (poll(&pfd, 1, 1000) != 1)
            return false;
        ssize_t n = read(to, buffer + got, sizeof buffer - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

plc::LineSettings line_at_115200() {
    plc::LineSettings line;
    line.baud = 115200;
    return line;
}

void BM_direct_pty(benchmark::State &state) {
    line::PtyPair pty;
    std::string error;
    if (!pty.open(line_at_115200(), &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!carry(pty.slave, pty.master)) {
            state.SkipWithError("the frame did not arrive");
            break;
        }
    }
    pty.close();
}

// The driver writes on driver.slave; the relay takes it from driver.master
// to far.slave; the slave's side reads far.master. tx: towards the slave,
// otherwise back to the driver.
void BM_relayed(benchmark::State &state, bool tx) {
    line::PtyPair driver, far;
    std::string error;
    if (!driver.open(line_at_115200(), &error) || !far.open(line_at_115200(), &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    {
        line::LineMonitor monitor(line_at_115200(), plc::monotonic_ns());
        uint64_t events = 0;
        monitor.add_listener([&events](const line::FrameEvent &) { ++events; });
        line::LineRelay relay(driver.master, far.slave, &monitor);
        if (!relay.start(&error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        for (auto _ : state) {
            if (!(tx ? carry(driver.slave, far.master) : carry(far.master, driver.slave))) {
                state.SkipWithError("the frame did not arrive");
                break;
            }
        }
        relay.stop();
        benchmark::DoNotOptimize(events);
    }
    driver.close();
    far.close();
}

constexpr int kRounds = 5;
constexpr double kMinSecondsPerArm = 0.2;

struct Arm {
    const char *name;
    const char *text;
    void (*run)(benchmark::State &);
};
void BM_relayed_tx(benchmark::State &state) { BM_relayed(state, true); }
void BM_relayed_rx(benchmark::State &state) { BM_relayed(state, false); }
const Arm kArms[] = {
    {"direct", "direct", BM_direct_pty},
    {"relayed_tx", "relay towards the slave", BM_relayed_tx},
    {"relayed_rx", "relay towards the driver", BM_relayed_rx},
};
constexpr int kArmCount = sizeof kArms / sizeof kArms[0];

std::string run_name(int arm, int round) {
    return std::string(kArms[arm].name) + "/round:" + std::to_string(round);
}

// Keeps each run's real time per iteration, for the comparison printed last.
class Recorder : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (!run.error_occurred && run.iterations > 0)
                ns_[run.run_name.function_name] = run.GetAdjustedRealTime() /
                                                  benchmark::GetTimeUnitMultiplier(run.time_unit) *
                                                  1e9;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Benchmarks run in the order they are registered: round by round, each
    // round starting with another arm.
    for (int round = 1; round <= kRounds; ++round) {
        for (int k = 0; k < kArmCount; ++k) {
            int arm = (k + round - 1) % kArmCount;
            benchmark::RegisterBenchmark(run_name(arm, round).c_str(), kArms[arm].run)
                ->MinTime(kMinSecondsPerArm)
                ->UseRealTime();
        }
    }
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    for (int arm = 1; arm < kArmCount; ++arm) {
        std::vector<double> ratios, added_us, relayed_us, direct_us;
        for (int round = 1; round <= kRounds; ++round) {
            auto direct = recorder.ns_.find(run_name(0, round));
            auto relayed = recorder.ns_.find(run_name(arm, round));
            if (direct == recorder.ns_.end() || relayed == recorder.ns_.end())
                continue;
            ratios.push_back(relayed->second / direct->second);
            added_us.push_back((relayed->second - direct->second) / 1000.0);
            relayed_us.push_back(relayed->second / 1000.0);
            direct_us.push_back(direct->second / 1000.0);
        }
        if (ratios.empty())
            continue;
        const double added = median(added_us);
        printf(
            "%s: %.1f us a frame against %.1f us direct (ratio %.2f, rounds from %.2f to "
            "%.2f); adds %.1f us, %s the 1000 us allowed\n",
            kArms[arm].text, median(relayed_us), median(direct_us), median(ratios),
            *std::min_element(ratios.begin(), ratios.end()),
            *std::max_element(ratios.begin(), ratios.end()), added,
            added < 1000.0 ? "within" : "OVER");
    }
    return 0;
}
