// System calls per poll cycle on a paced line: the driver's cycle beside a
// libmodbus poll loop that does the same work, each on its own pty with a
// paced modbus-sim at the far end, the two arms alternating round by round.
//
// Both arms run as a child process under strace, which counts every call the
// process makes, also the ones the driver makes through syscall() itself, by
// name and without a line of code in the driver; its stop at each call costs
// some microseconds, far below the millisecond a character takes at 9600
// bit/s, so the reply still comes in the pieces it would. Each arm brackets
// its cycles with a getppid() call, and only the calls between the two are
// counted.
//
// The libmodbus loop does what the cycle does: the pause, the banner, the
// switch, the heartbeat and the LW3 line through the same locked accessors,
// the stale input discarded (modbus_flush) before the request, and the two
// registers stored in one lock hold.
#include <errno.h>
#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cycle_rules.h"
#include "line_options.h"
#include "plc_driver.h"
#include "tool_cli.h"

extern char **environ;

namespace {

const char kTool[] = "cycle_syscalls_bench";
const char *const kArms[] = {"driver", "libmodbus"};

struct Settings {
    int rounds = 5;
    int cycles = 20;
    int baud = 9600;
    // Set when the program runs as one arm under strace.
    std::string arm;
    std::string device;
    int semid = -1;
};

[[noreturn]] void die(const std::string &what) {
    fprintf(stderr, "%s: %s\n", kTool, what.c_str());
    exit(1);
}

// ---- the arms, each in a process of its own under strace ----------------------

// The panel's areas in this process, behind the semaphore set the benchmark made.
struct Areas {
    std::vector<uint32_t> bits = std::vector<uint32_t>(PLC_LB_WORDS);
    std::vector<uint16_t> words = std::vector<uint16_t>(PLC_LW_WORDS);
    explicit Areas(int semid) {
        globle_semid = semid;
        globle_local_bit = bits.data();
        local_short = words.data();
        SetLBON(0);  // the cycle polls
    }
};

// Marks the start and the end of the counted cycles in the trace.
void mark() { getppid(); }

int run_driver_arm(const Settings &settings) {
    serial_config config = {};
    config.device = settings.device.c_str();
    config.baud = settings.baud;
    config.parity = 0;
    config.data_bits = 8;
    config.stop_bits = 1;
    serial_port port = {};
    ruk_plc_init(&config, &port);  // ends the process when the port cannot be set up
    Areas areas(settings.semid);
    mark();
    for (int k = 0; k < settings.cycles; ++k)
        ProcessComx(port.fd);
    mark();
    return areas.words[1] == areas.words[0] + 1000 ? 0 : 1;
}

// The cycle's work around a libmodbus exchange.
void libmodbus_cycle(modbus_t *ctx) {
    usleep(static_cast<useconds_t>(plc::kCyclePauseNs / 1000));
    puts(plc::kCycleBanner);
    fflush(stdout);
    if (GetLB(0) != 1)
        return;
    int32_t lw3 = Read_LW(3);
    if (GetLB(1) == 1)
        SetLBOFF(1);
    else
        SetLBON(1);
    if (GetLWB(4, 5) == 1)
        SetLWBOFF(4, 5);
    else
        SetLWBON(4, 5);
    printf("LW3=%d\r\n", lw3);
    fflush(stdout);
    modbus_flush(ctx);
    uint16_t registers[2];
    if (modbus_read_registers(ctx, 0, 2, registers) == 2)
        CopyToLW(0, registers, sizeof registers);
}

int run_libmodbus_arm(const Settings &settings) {
    modbus_t *ctx = modbus_new_rtu(settings.device.c_str(), settings.baud, 'N', 8, 1);
    if (ctx == nullptr || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0)
        die("libmodbus cannot open " + settings.device + ": " + modbus_strerror(errno));
    Areas areas(settings.semid);
    mark();
    for (int k = 0; k < settings.cycles; ++k)
        libmodbus_cycle(ctx);
    mark();
    modbus_close(ctx);
    modbus_free(ctx);
    return areas.words[1] == areas.words[0] + 1000 ? 0 : 1;
}

// ---- the benchmark: processes, the line, the trace --------------------------------

pid_t spawn(const std::vector<std::string> &args, int stdout_fd, bool search_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int failed = search_path ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                             : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed == ENOENT && search_path)
        die(args[0] + " not found: install it (scripts/install-deps.sh)");
    if (failed != 0)
        die("cannot start " + args[0] + ": " + strerror(failed));
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A raw pty pair with a paced modbus-sim serving its master end; the arm
// opens the slave end by its path.
class PacedLine {
  public:
    explicit PacedLine(int baud) {
        char name[128];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            die(std::string("openpty: ") + strerror(errno));
        path_ = name;
        struct termios tio;
        tcgetattr(slave_, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave_, TCSANOW, &tio);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        int out[2];
        if (pipe(out) != 0)
            die(std::string("pipe: ") + strerror(errno));
        sim_ = spawn({MODBUS_SIM_PATH, "--fd", std::to_string(master_), "--pace", "--baud",
                      std::to_string(baud), "--registers", "1,1001", "--pattern", "counting"},
                     out[1], false);
        close(out[1]);
        close(master_);  // only modbus-sim keeps it
        if (!saw_ready(out[0]))
            die("modbus-sim did not get ready");
        close(out[0]);
    }
    ~PacedLine() {
        kill(sim_, SIGTERM);
        wait_exit(sim_);
        close(slave_);  // kept open so far: the master end would see a hang-up
    }
    PacedLine(const PacedLine &) = delete;
    PacedLine &operator=(const PacedLine &) = delete;

    const std::string &path() const { return path_; }

  private:
    static bool saw_ready(int fd) {
        std::string text;
        struct pollfd pfd = {fd, POLLIN, 0};
        while (text.find("ready") == std::string::npos && poll(&pfd, 1, 5000) == 1) {
            char buf[256];
            ssize_t got = read(fd, buf, sizeof buf);
            if (got <= 0)
                return false;
            text.append(buf, static_cast<size_t>(got));
        }
        return text.find("ready") != std::string::npos;
    }

    int master_ = -1, slave_ = -1;
    std::string path_;
    pid_t sim_ = -1;
};

// The benchmark's own semaphore set for the arms' locked accessors.
struct Semaphore {
    int id;
    Semaphore() : id(semget(IPC_PRIVATE, 1, IPC_CREAT | 0600)) {
        if (id < 0)
            die(std::string("semget: ") + strerror(errno));
        semctl(id, 0, SETVAL, 1);
    }
    ~Semaphore() { semctl(id, 0, IPC_RMID); }
};

// A call's name in a trace line, with the request of an ioctl
// ("ioctl TCFLSH"); empty for a line that is no call.
std::string call_of(const std::string &line) {
    size_t open = line.find('(');
    if (open == std::string::npos || open == 0 || !isalpha(static_cast<unsigned char>(line[0])))
        return "";
    std::string name = line.substr(0, open);
    if (name == "ioctl") {
        size_t from = line.find(", ", open);
        size_t to = from == std::string::npos ? from : line.find_first_of(",)", from + 2);
        if (to != std::string::npos)
            name += " " + line.substr(from + 2, to - from - 2);
    }
    return name;
}

// Calls by name between the two marks of a trace file.
std::map<std::string, long> counted_calls(const std::string &path) {
    std::ifstream in(path);
    std::map<std::string, long> calls;
    int marks = 0;
    std::string line;
    while (marks < 2 && std::getline(in, line)) {
        std::string call = call_of(line);
        if (call == "getppid")
            ++marks;
        else if (marks == 1 && !call.empty())
            ++calls[call];
    }
    if (marks < 2)
        die("the trace " + path + " lacks its marks");
    return calls;
}

long total(const std::map<std::string, long> &calls) {
    long sum = 0;
    for (const auto &call : calls)
        sum += call.second;
    return sum;
}

// This program's own path, for strace to run it as an arm.
std::string own_path() {
    char path[4096];
    ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0)
        die(std::string("/proc/self/exe: ") + strerror(errno));
    return std::string(path, static_cast<size_t>(size));
}

// One arm's cycles under strace; the calls it made in them.
std::map<std::string, long> trace_arm(const char *arm, const Settings &settings, int semid) {
    PacedLine line(settings.baud);
    char trace[] = "/tmp/cycle_syscalls_XXXXXX";
    int trace_fd = mkstemp(trace);
    if (trace_fd < 0)
        die(std::string("mkstemp: ") + strerror(errno));
    close(trace_fd);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = spawn({"strace", "-qq", "-e", "signal=none", "-o", trace, own_path(), "--arm", arm,
                       "--device", line.path(), "--baud", std::to_string(settings.baud), "--cycles",
                       std::to_string(settings.cycles), "--semid", std::to_string(semid)},
                      null_fd, true);
    close(null_fd);
    int status = wait_exit(pid);
    std::map<std::string, long> calls;
    if (status == 0)
        calls = counted_calls(trace);
    unlink(trace);
    if (status != 0)
        die(std::string(arm) + " arm ended with status " + std::to_string(status) +
            (status == 1 ? " (a cycle stored no reply of its own)" : ""));
    return calls;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int run_benchmark(const Settings &settings) {
    Semaphore semaphore;
    const int cycles = settings.cycles;
    printf(
        "System calls per poll cycle on a paced %d bit/s pty (modbus-sim --pace), counted "
        "with strace;\n%d rounds of %d cycles, the arms alternating within each round.\n\n",
        settings.baud, settings.rounds, cycles);
    printf("%5s %9s %10s %7s\n", "round", "driver", "libmodbus", "ratio");
    std::vector<double> per_cycle[2], ratios;
    std::map<std::string, long> all_calls[2];
    for (int round = 1; round <= settings.rounds; ++round) {
        double counts[2];
        for (int k = 0; k < 2; ++k) {
            // Each arm goes first in every other round.
            int arm = round % 2 == 1 ? k : 1 - k;
            std::map<std::string, long> calls = trace_arm(kArms[arm], settings, semaphore.id);
            for (const auto &call : calls)
                all_calls[arm][call.first] += call.second;
            counts[arm] = static_cast<double>(total(calls)) / cycles;
            per_cycle[arm].push_back(counts[arm]);
        }
        ratios.push_back(counts[0] / counts[1]);
        printf("%5d %9.2f %10.2f %7.3f\n", round, counts[0], counts[1], ratios.back());
        fflush(stdout);
    }
    const double driver = median(per_cycle[0]), libmodbus = median(per_cycle[1]);
    printf("%5s %9.2f %10.2f %7.3f  (median of the rounds' ratios %.3f)\n\n", "median", driver,
           libmodbus, driver / libmodbus, median(ratios));

    printf("Per cycle, by call, over all rounds:\n%-22s %9s %10s\n", "call", "driver", "libmodbus");
    std::map<std::string, bool> names;
    for (const auto &calls : all_calls)
        for (const auto &call : calls)
            names[call.first] = true;
    const double all_cycles = static_cast<double>(settings.rounds) * cycles;
    for (const auto &name : names) {
        auto count = [&](int arm) {
            auto found = all_calls[arm].find(name.first);
            return found == all_calls[arm].end() ? 0.0 : found->second / all_cycles;
        };
        printf("%-22s %9.2f %10.2f\n", name.first.c_str(), count(0), count(1));
    }
    printf("\ndriver / libmodbus: %.3f system calls a cycle (goal: 1.0 or less)\n",
           driver / libmodbus);
    return 0;
}

const char kUsage[] =
    "Usage: cycle_syscalls_bench [--rounds N] [--cycles N] [--baud RATE]\n"
    "Counts the system calls of the driver's poll cycle and of a libmodbus poll loop\n"
    "doing the same work, each on a pty with a paced modbus-sim at the far end, with\n"
    "strace; the arms alternate within each round. Prints the calls per cycle of\n"
    "each arm, their ratio and the calls by name.\n"
    "\n"
    "  --rounds N    rounds, each arm once in every round (default 5)\n"
    "  --cycles N    cycles an arm runs in a round (default 20)\n"
    "  --baud RATE   the line's rate, one of the driver's (default 9600)\n"
    "  -h, --help    this text\n"
    "  --version     the version\n"
    "\n"
    "The benchmark runs itself as each arm with --arm driver|libmodbus --device PATH\n"
    "--semid ID (and --baud, --cycles).\n";

}  // namespace

int main(int argc, char **argv) {
    Settings settings;
    CLI::App app(kTool, kTool);
    tools::setup_app(app, kUsage);
    tools::add_number_option(app, "--rounds", 1, 1000, &settings.rounds);
    tools::add_number_option(app, "--cycles", 1, 100000, &settings.cycles);
    tools::add_number_option(app, "--baud", 1, 115200, &settings.baud);
    app.add_option("--arm", settings.arm);
    app.add_option("--device", settings.device);
    tools::add_number_option(app, "--semid", 0, 0x7FFFFFFF, &settings.semid);
    tools::parse_or_exit(app, argc, argv);
    if (!tools::is_driver_rate(settings.baud))
        tools::usage_error(kTool, "bad --baud " + std::to_string(settings.baud) + " (one of " +
                                      tools::rate_list() + ")");
    if (settings.arm.empty())
        return run_benchmark(settings);
    if (settings.device.empty() || settings.semid < 0)
        tools::usage_error(kTool, "--arm needs --device and --semid");
    if (settings.arm == kArms[0])
        return run_driver_arm(settings);
    if (settings.arm == kArms[1])
        return run_libmodbus_arm(settings);
    tools::usage_error(kTool, "bad --arm '" + settings.arm + "' (driver or libmodbus)");
}
