// What panel-host's relay adds to each direction of COM1: a request frame
// through the relay (with the line monitor on it) against the same frame
// over a direct pty, measured in the same run. The relay must add less than
// 1 ms per direction.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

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
BENCHMARK(BM_direct_pty)->UseRealTime();

// The driver writes on driver.slave; the relay takes it from driver.master
// to far.slave; the slave's side reads far.master. arg 0: towards the
// slave (tx), 1: back to the driver (rx).
void BM_relayed(benchmark::State &state) {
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
        const bool tx = state.range(0) == 0;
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
BENCHMARK(BM_relayed)->Arg(0)->Arg(1)->UseRealTime();

// Keeps each run's real time per iteration, for the comparison printed last.
class Recorder : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (!run.error_occurred && run.iterations > 0)
                ns_[run.benchmark_name()] = run.GetAdjustedRealTime() /
                                            benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    auto direct = recorder.ns_.find("BM_direct_pty/real_time");
    if (direct == recorder.ns_.end())
        return 0;
    for (const char *name : {"BM_relayed/0/real_time", "BM_relayed/1/real_time"}) {
        auto relayed = recorder.ns_.find(name);
        if (relayed == recorder.ns_.end())
            continue;
        double added_us = (relayed->second - direct->second) / 1000.0;
        printf(
            "relay %s: %.1f us a frame against %.1f us direct (ratio %.2f); adds %.1f us, %s "
            "the 1000 us allowed\n",
            name[11] == '0' ? "towards the slave" : "towards the driver", relayed->second / 1000.0,
            direct->second / 1000.0, relayed->second / direct->second, added_us,
            added_us < 1000.0 ? "within" : "OVER");
    }
    return 0;
}
