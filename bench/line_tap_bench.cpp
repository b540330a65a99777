// What line-tap costs on the line: the latency it adds to each direction and
// the CPU time it spends per relayed frame, with --trace and --pcap on,
// against socat -x -v relaying the same line and against a direct pty. The
// arms take turns round by round, each round in another order, so that all
// meet the same load; the figures are medians over the rounds, the ratios
// those of each round's own arms. The far end is a slave paced at 115200
// bit/s: it answers each request once the request's and the reply's wire
// times have passed, as a UART's FIFO hands bytes over.
//
// Also: the heap allocations per frame of the tap's own relay, monitor and
// outputs after the start, counted in-process as the capture tests count
// them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "line_relay.h"
#include "line_tap.h"
#include "monotonic_clock.h"
#include "queued_writer.h"

namespace {

const uint8_t kRequest[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
const uint8_t kReply[] = {0x01, 0x03, 0x04, 0x00, 0x29, 0x04, 0x11, 0x3A, 0x1F};
constexpr int kRate = 115200;
constexpr int kFramesPerRound = 2000;  // exchanges: a request and a reply each
constexpr int kRounds = 5;
constexpr double kCharacterNs = 10 * 1e9 / kRate;  // 8N1
constexpr int kWaitMs = 10000;

int64_t now_ns() { return plc::monotonic_ns(); }

void sleep_until(int64_t t_ns) {
    struct timespec at = {static_cast<time_t>(t_ns / 1000000000),
                          static_cast<long>(t_ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
}

// Reads exactly size bytes; the time the last came in, or -1.
int64_t read_whole(int fd, size_t size) {
    uint8_t buffer[64];
    size_t got = 0;
    while (got < size) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, kWaitMs) != 1)
            return -1;
        ssize_t n = read(fd, buffer + got, sizeof buffer - got);
        if (n <= 0)
            return -1;
        got += static_cast<size_t>(n);
    }
    return now_ns();
}

void make_raw(int fd) {
    struct termios tio;
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tcsetattr(fd, TCSANOW, &tio);
}

// One relaying program, run for a round.
struct Child {
    pid_t pid = -1;
    int err = -1;  // its standard error, for the line that says it is ready
};

Child spawn(const std::vector<std::string> &args) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return Child();
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(pipe_fds[1], STDERR_FILENO);
        std::vector<char *> argv;
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    child.err = pipe_fds[0];
    return child;
}

// Waits for ready() to hold, reading (and keeping away) the child's
// standard error meanwhile, so that it never blocks on it.
bool wait_ready(const Child &child, const std::string &needle, const std::string &link) {
    std::string err;
    const int64_t deadline = now_ns() + static_cast<int64_t>(kWaitMs) * 1000000;
    while (now_ns() < deadline) {
        struct stat st;
        if ((needle.empty() || err.find(needle) != std::string::npos) &&
            lstat(link.c_str(), &st) == 0)
            return true;
        struct pollfd pfd = {child.err, POLLIN, 0};
        if (poll(&pfd, 1, 5) == 1) {
            char buffer[4096];
            ssize_t n = read(child.err, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            err.append(buffer, static_cast<size_t>(n));
        }
    }
    return false;
}

// Ends the child and returns the CPU time it used, user and system, in ns.
double end_child(Child *child) {
    struct rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    kill(child->pid, SIGTERM);
    // socat -v writes its dump to standard error: it is drained to the end.
    char buffer[4096];
    while (read(child->err, buffer, sizeof buffer) > 0) {
    }
    int status;
    waitpid(child->pid, &status, 0);
    close(child->err);
    getrusage(RUSAGE_CHILDREN, &after);
    auto ns = [](const struct timeval &t) { return t.tv_sec * 1e9 + t.tv_usec * 1e3; };
    return ns(after.ru_utime) - ns(before.ru_utime) + ns(after.ru_stime) - ns(before.ru_stime);
}

// A slave paced at 115200 bit/s on the device's far end: each request is
// answered once its own and the reply's wire times have passed. The times
// the request came in and the reply went out are kept for the latencies.
struct PacedSlave {
    int fd;
    std::vector<int64_t> request_in, reply_out;
    std::thread thread;
    void run(int frames) {
        request_in.assign(static_cast<size_t>(frames), 0);
        reply_out.assign(static_cast<size_t>(frames), 0);
        thread = std::thread([this, frames] {
            for (int k = 0; k < frames; ++k) {
                const int64_t in = read_whole(fd, sizeof kRequest);
                if (in < 0)
                    return;
                request_in[static_cast<size_t>(k)] = in;
                sleep_until(in + static_cast<int64_t>(sizeof kReply * kCharacterNs));
                reply_out[static_cast<size_t>(k)] = now_ns();
                if (write(fd, kReply, sizeof kReply) != static_cast<ssize_t>(sizeof kReply))
                    return;
            }
        });
    }
};

struct RoundResult {
    double tx_us = 0;  // median, request written to request read whole
    double rx_us = 0;  // median, reply written to reply read whole
    double cpu_ns_per_frame = 0;
    bool ok = false;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The master on master_fd polls frames times; the slave answers on the
// device's far end.
RoundResult exchanges(int master_fd, int device_far_fd, int frames) {
    RoundResult result;
    PacedSlave slave{device_far_fd, {}, {}, {}};
    slave.run(frames);
    std::vector<int64_t> request_out(static_cast<size_t>(frames)),
        reply_in(static_cast<size_t>(frames));
    bool ok = true;
    for (int k = 0; k < frames && ok; ++k) {
        request_out[static_cast<size_t>(k)] = now_ns();
        ok = write(master_fd, kRequest, sizeof kRequest) == static_cast<ssize_t>(sizeof kRequest);
        const int64_t in = ok ? read_whole(master_fd, sizeof kReply) : -1;
        ok = in >= 0;
        reply_in[static_cast<size_t>(k)] = in;
        // The line's silence before the next request.
        if (ok)
            sleep_until(in + static_cast<int64_t>(4 * kCharacterNs));
    }
    slave.thread.join();
    if (!ok)
        return result;
    std::vector<double> tx, rx;
    for (size_t k = 0; k < static_cast<size_t>(frames); ++k) {
        tx.push_back((slave.request_in[k] - request_out[k]) / 1e3);
        rx.push_back((reply_in[k] - slave.reply_out[k]) / 1e3);
    }
    result.tx_us = median(tx);
    result.rx_us = median(rx);
    result.ok = true;
    return result;
}

enum ArmKind { direct, tapped, socat };
const char *const kArmNames[] = {"direct pty", "line-tap --trace --pcap", "socat -x -v"};

// One arm's round: a fresh device pty pair, the relay if any, frames
// exchanges, the relay's CPU time with its start and end subtracted (a
// round of no frames, run just before).
RoundResult run_arm(ArmKind arm, const std::string &dir, int frames) {
    line::PtyPair device;
    std::string error;
    plc::LineSettings line;
    line.baud = kRate;
    if (!device.open(line, &error))
        return RoundResult();
    make_raw(device.master);
    const std::string link = dir + "/com1";
    unlink(link.c_str());
    auto start = [&]() -> Child {
        if (arm == tapped)
            return spawn({LINE_TAP_PATH, "--device", device.slave_path, "--link", link, "--baud",
                          "115200", "--trace", "--pcap", dir + "/line.pcapng"});
        return spawn({"socat", "-x", "-v", "PTY,link=" + link + ",raw,echo=0",
                      device.slave_path + ",raw,echo=0,b115200"});
    };
    const char *ready = arm == tapped ? "relaying" : "";
    RoundResult result;
    if (arm == direct) {
        // The driver's end is the device itself.
        int fd = open(device.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        make_raw(fd);
        result = exchanges(fd, device.master, frames);
        close(fd);
        return result;
    }
    // The cost of a start and an end alone.
    Child idle = start();
    if (idle.pid < 0 || !wait_ready(idle, ready, link))
        return RoundResult();
    const double idle_ns = end_child(&idle);
    unlink(link.c_str());

    Child child = start();
    if (child.pid < 0 || !wait_ready(child, ready, link))
        return RoundResult();
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    make_raw(fd);
    // socat -v writes its dump to standard error: read all along, so that
    // it never waits for the pipe.
    std::atomic<bool> done{false};
    std::thread drain([&] {
        char buffer[4096];
        while (!done) {
            struct pollfd pfd = {child.err, POLLIN, 0};
            if (poll(&pfd, 1, 20) == 1 && read(child.err, buffer, sizeof buffer) <= 0)
                break;
        }
    });
    result = exchanges(fd, device.master, frames);
    done = true;
    drain.join();
    close(fd);
    const double cpu_ns = end_child(&child);
    result.cpu_ns_per_frame = (cpu_ns - idle_ns) / frames;
    unlink(link.c_str());
    return result;
}

// The tap's relay, monitor and outputs in-process, as the tool runs them,
// on a line that the test's own ends drive: allocations per frame once
// the line runs.
double allocations_per_frame(const std::string &dir, bool trace, bool pcap) {
    plc::LineSettings line;
    line.baud = kRate;
    line::PtyPair device;
    std::string error;
    if (!device.open(line, &error))
        return -1;
    make_raw(device.master);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    tools::QueuedWriter console(null_fd);
    line::TapOptions options;
    options.trace = trace;
    if (pcap)
        options.capture.pcap_path = dir + "/alloc.pcapng";
    options.program = "line_tap_bench";
    double per_frame = -1;
    {
        line::LineTap tap;
        std::string warning;
        if (tap.open_outputs(options, line, &console, &error) &&
            tap.open_device(device.slave, device.slave_path, line, &warning, &error) &&
            console.start(&error) && tap.start([](const std::string &) {}, &error)) {
            int fd = open(tap.driver_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            make_raw(fd);
            exchanges(fd, device.master, 200);  // the start: queues and rings grow
            const uint64_t before = plc_test::allocations();
            const int frames = 1000;
            exchanges(fd, device.master, frames);
            // The slave's and the master's own threads and vectors are counted
            // too: one of each per exchanges() call, taken off below.
            const uint64_t used = plc_test::allocations() - before;
            const uint64_t own = 3 /* slave's thread and its two vectors */ + 2 /* master's */ + 2;
            per_frame = (static_cast<double>(used) - own) / (2.0 * frames);
            close(fd);
        }
        tap.print_summary();
    }
    console.drain(1000);
    close(null_fd);
    return per_frame;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    char dir_template[] = "/tmp/line_tap_bench.XXXXXX";
    const char *dir = mkdtemp(dir_template);
    if (dir == nullptr) {
        perror("line_tap_bench: mkdtemp");
        return 1;
    }
    setenv("XDG_RUNTIME_DIR", dir, 1);
    printf(
        "line-tap against socat -x -v and a direct pty, %d exchanges a round at %d bit/s, %d "
        "rounds\n",
        kFramesPerRound, kRate, kRounds);
    std::vector<double> tx[3], rx[3], cpu[3], tx_added_ratio, rx_added_ratio, cpu_ratio;
    for (int round = 0; round < kRounds; ++round) {
        RoundResult r[3];
        for (int k = 0; k < 3; ++k) {
            const ArmKind arm = static_cast<ArmKind>((round + k) % 3);
            r[arm] = run_arm(arm, dir, kFramesPerRound);
            if (!r[arm].ok) {
                fprintf(stderr, "line_tap_bench: the %s arm failed\n", kArmNames[arm]);
                return 1;
            }
        }
        for (int arm = 0; arm < 3; ++arm) {
            tx[arm].push_back(r[arm].tx_us);
            rx[arm].push_back(r[arm].rx_us);
            cpu[arm].push_back(r[arm].cpu_ns_per_frame);
        }
        const double tap_tx = r[tapped].tx_us - r[direct].tx_us;
        const double socat_tx = r[socat].tx_us - r[direct].tx_us;
        const double tap_rx = r[tapped].rx_us - r[direct].rx_us;
        const double socat_rx = r[socat].rx_us - r[direct].rx_us;
        tx_added_ratio.push_back(tap_tx / socat_tx);
        rx_added_ratio.push_back(tap_rx / socat_rx);
        cpu_ratio.push_back(r[tapped].cpu_ns_per_frame / r[socat].cpu_ns_per_frame);
        printf(
            "round %d: added tx %.1f us (socat %.1f), rx %.1f us (socat %.1f); CPU/exchange "
            "%.1f us (socat %.1f)\n",
            round + 1, tap_tx, socat_tx, tap_rx, socat_rx, r[tapped].cpu_ns_per_frame / 1e3,
            r[socat].cpu_ns_per_frame / 1e3);
    }
    printf("\n%-26s %12s %12s %16s\n", "median over rounds", "tx us", "rx us", "CPU us/exchange");
    for (int arm = 0; arm < 3; ++arm)
        printf("%-26s %12.1f %12.1f %16s\n", kArmNames[arm], median(tx[arm]), median(rx[arm]),
               arm == direct ? "-" : std::to_string(median(cpu[arm]) / 1e3).substr(0, 6).c_str());
    const double added_tx = median(tx[tapped]) - median(tx[direct]);
    const double added_rx = median(rx[tapped]) - median(rx[direct]);
    printf(
        "\nline-tap adds %.1f us towards the slave and %.1f us towards the driver (goal: "
        "below 1000 us)\n",
        added_tx, added_rx);
    printf("line-tap / socat, latency added: tx %.2f, rx %.2f (goal: at most 1)\n",
           median(tx_added_ratio), median(rx_added_ratio));
    printf("line-tap / socat, CPU per exchange: %.2f (goal: at most 1)\n", median(cpu_ratio));
    // Where they come from: the monitor and the relay alone, then each output.
    const struct {
        const char *name;
        bool trace, pcap;
    } outputs[] = {{"no output", false, false},
                   {"--trace", true, false},
                   {"--pcap", false, true},
                   {"--trace --pcap", true, true}};
    for (const auto &o : outputs)
        printf("heap allocations per frame in the tap's relay and monitor, %s: %.2f (goal: 0)\n",
               o.name, allocations_per_frame(dir, o.trace, o.pcap));
    for (const char *name : {"/line.pcapng", "/alloc.pcapng", "/com1", "/line-tap"})
        remove((std::string(dir) + name).c_str());
    rmdir(dir);
    return 0;
}
