// How long a silent scan takes against what the driver's waits allow: every
// setting at slave 1 on a pty that nobody answers. Setting by setting, a try
// through the scan's own code takes turns with a bare wait of the same first
// wait (the order switching every round), so both meet the same load. Prints
// the scan's total against the sum of the driver's first waits (at most
// 1.05 is the goal) and against the bare waits (what the scan adds).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "monotonic_clock.h"
#include "scan_core.h"
#include "scan_options.h"
#include "scan_plan.h"

namespace {

// Hears nothing; drains the far end so that requests never pile up there.
struct Quiet : scan::ScanListener {
    int master;
    explicit Quiet(int m) : master(m) {}
    void planned(const scan::ScanPlan &, bool) override {}
    void trying(int, int, const scan::Try &, int64_t) override {
        uint8_t sink[256];
        while (read(master, sink, sizeof sink) > 0) {
        }
    }
    void tried(const scan::TryResult &) override {}
    void finished(const scan::ScanSummary &) override {}
};

int64_t bare_wait_ns(int fd, int64_t wait_ns) {
    int64_t start = plc::monotonic_ns();
    struct pollfd pfd = {fd, POLLIN, 0};
    struct timespec ts = {static_cast<time_t>(wait_ns / 1000000000),
                          static_cast<long>(wait_ns % 1000000000)};
    ppoll(&pfd, 1, &ts, nullptr);
    return plc::monotonic_ns() - start;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<int32_t> rates;
    if (argc == 3 && strcmp(argv[1], "--rates") == 0 && scan::parse_rate_list(argv[2], &rates)) {
    } else if (argc != 1) {
        fprintf(stderr, "usage: scan_time_bench [--rates LIST]\n");
        return 2;
    }
    int master = -1, slave = -1;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        perror("openpty");
        return 1;
    }
    fcntl(master, F_SETFL, O_NONBLOCK);  // drained between tries, never waited on
    // A pipe that never becomes readable: nothing stops the scan.
    int never[2];
    if (pipe(never) != 0) {
        perror("pipe");
        return 1;
    }
    scan::ScanDevice device;
    std::string error;
    if (!device.open(name, &error)) {
        fprintf(stderr, "scan_time_bench: %s\n", error.c_str());
        return 1;
    }
    const scan::ScanPlan full = scan::make_plan(rates, {}, {1});
    Quiet quiet(master);
    int64_t scan_ns = 0, bare_ns = 0, waits_ns = 0;
    int answered = 0;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("%zu settings at slave 1, silent; the driver's first waits sum to %.2f s\n",
           full.settings.size(), scan::worst_case_ns(full) / 1e9);
    for (size_t k = 0; k < full.settings.size(); ++k) {
        scan::ScanRequest one;
        one.plan.settings = {full.settings[k]};
        one.plan.slaves = {1};
        const int64_t first_ns = scan::silent_try_ns(full.settings[k]);
        waits_ns += first_ns;
        auto scan_arm = [&] {
            int64_t start = plc::monotonic_ns();
            scan::ScanSummary summary = scan::run_scan(device, one, never[0], quiet);
            scan_ns += plc::monotonic_ns() - start;
            answered += static_cast<int>(summary.hits.size() + summary.near_misses.size());
        };
        auto bare_arm = [&] { bare_ns += bare_wait_ns(never[0], first_ns); };
        if (k % 2 == 0) {
            scan_arm();
            bare_arm();
        } else {
            bare_arm();
            scan_arm();
        }
    }
    printf("scan %.2f s, bare waits %.2f s, sum of first waits %.2f s\n", scan_ns / 1e9,
           bare_ns / 1e9, waits_ns / 1e9);
    printf("ratio scan / sum of first waits: %.4f (goal: at most 1.05)\n",
           static_cast<double>(scan_ns) / static_cast<double>(waits_ns));
    printf("ratio scan / bare waits:         %.4f\n",
           static_cast<double>(scan_ns) / static_cast<double>(bare_ns));
    if (answered != 0)
        printf("warning: %d tries heard bytes on a line that should be silent\n", answered);
    close(slave);
    close(master);
    return 0;
}
