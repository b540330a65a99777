// panel-host: stands in for the operator-panel runtime. Loads the driver
// plug-in, hands it COM1's settings, the LB and LW areas and their semaphore,
// runs its slave loop on a thread of its own and shows what it does.
#include <errno.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "driver_library.h"
#include "host_options.h"
#include "host_web.h"
#include "modbus_sim.h"
#include "panel_memory.h"

namespace {

constexpr long kSampleMs = 25;    // LB1 toggles at most once per cycle of 100 ms or more
constexpr long kStatusMs = 1000;  // one status line a second
constexpr int kLockTimeoutMs = 2000;

void print_error(const std::string &message) {
    fprintf(stderr, "panel-host: %s\n", message.c_str());
}

long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Everything that must not outlive the process, and the one way out once the
// driver's thread runs: no destructor may run beneath that thread, so the
// process leaves with _exit after removing its IPC objects and state file.
struct Resources {
    panel::PanelMemory memory;
    std::string state_path;
    int state_fd = -1;

    [[noreturn]] void finish(int status) {
        memory.remove();
        if (state_fd >= 0) {
            unlink(state_path.c_str());
            close(state_fd);
        }
        fflush(stdout);
        fflush(stderr);
        _exit(status);
    }
};

// The simulated slave on the master side of a pseudo-terminal pair; the
// driver opens the slave side by its path.
struct Simulation {
    int master = -1;
    int slave = -1;  // held open so the line never hangs up between opens
    std::string slave_path;
    std::unique_ptr<modbus_sim::Simulator> simulator;

    bool open(std::string *error) {
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            *error = std::string("openpty: ") + strerror(errno);
            return false;
        }
        slave_path = name;
        struct termios tio;
        if (tcgetattr(slave, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(slave, TCSANOW, &tio);
        }
        return true;
    }
};

struct DriverRun {
    const panel::DriverLibrary *driver;
    const panel::PanelMemory *memory;
    serial_port *port;
};

void *run_driver(void *arg) {
    const DriverRun *run = static_cast<const DriverRun *>(arg);
    run->driver->slave_main(0, run->memory->bits(), run->memory->words(), run->memory->semid(),
                            &run->port->fd);
    return nullptr;  // not reached: the slave loop never returns
}

struct Snapshot {
    int lb0, lb1, lw4_bit5;
    unsigned lw0, lw1, lw3;
};

bool take_snapshot(const panel::PanelMemory &memory, Snapshot *s) {
    if (memory.lock(kLockTimeoutMs) != 0)
        return false;
    s->lb0 = memory.lb(0);
    s->lb1 = memory.lb(1);
    s->lw0 = memory.lw(0);
    s->lw1 = memory.lw(1);
    s->lw3 = memory.lw(3);
    s->lw4_bit5 = (memory.lw(4) >> 5) & 1;
    memory.unlock();
    return true;
}

void print_status(const panel::PanelMemory &memory, unsigned long cycles,
                  const modbus_sim::Simulator *simulator) {
    Snapshot s;
    if (!take_snapshot(memory, &s)) {
        printf("status: semaphore unavailable (%s)\n", strerror(errno));
        return;
    }
    char sim_part[80] = "";
    if (simulator != nullptr)
        snprintf(sim_part, sizeof sim_part, " requests=%llu answered=%llu",
                 static_cast<unsigned long long>(simulator->requests_seen()),
                 static_cast<unsigned long long>(simulator->replies_sent()));
    printf("status: LB0=%d LB1=%d LW0=%u LW1=%u LW3=%u LW4.5=%d cycles=%lu%s\n", s.lb0, s.lb1,
           s.lw0, s.lw1, s.lw3, s.lw4_bit5, cycles, sim_part);
}

// Samples LB1 to count poll cycles and prints the status line each second,
// until the duration ends or an ending signal comes; returns that signal or 0.
int watch(const panel::PanelMemory &memory, const sigset_t &ending, double duration_s,
          const modbus_sim::Simulator *simulator) {
    const long start = now_ms();
    const long deadline = duration_s > 0 ? start + static_cast<long>(duration_s * 1000) : -1;
    long next_status = start + kStatusMs;
    unsigned long cycles = 0;
    int last_lb1 = -1;
    for (;;) {
        long now = now_ms();
        long wait = kSampleMs;
        if (deadline >= 0 && deadline - now < wait)
            wait = deadline - now > 0 ? deadline - now : 0;
        struct timespec ts = {wait / 1000, (wait % 1000) * 1000000L};
        int sig = sigtimedwait(&ending, nullptr, &ts);
        if (sig > 0) {
            print_status(memory, cycles, simulator);
            return sig;
        }
        if (memory.lock(kLockTimeoutMs) == 0) {
            int lb1 = memory.lb(1);
            memory.unlock();
            if (last_lb1 >= 0 && lb1 != last_lb1)
                ++cycles;
            last_lb1 = lb1;
        }
        now = now_ms();
        if (deadline >= 0 && now >= deadline) {
            print_status(memory, cycles, simulator);
            return 0;
        }
        if (now >= next_status) {
            print_status(memory, cycles, simulator);
            next_status += kStatusMs;
        }
    }
}

const char *parity_letter(uint8_t parity) { return parity == 0 ? "N" : parity == 1 ? "O" : "E"; }

}  // namespace

int main(int argc, char **argv) {
    // Line buffered, the driver's console lines included, so a pipe sees them live.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    panel::HostOptions options;
    std::string error;
    switch (panel::parse_host_options(argc, argv, &options, &error)) {
        case panel::ParseResult::help:
            fputs(panel::host_usage(), stdout);
            return 0;
        case panel::ParseResult::error:
            print_error(error);
            return 2;
        case panel::ParseResult::ok:
            break;
    }
    const bool simulate = options.device.empty();
    const std::string driver_path =
        options.driver_path.empty() ? panel::default_driver_path() : options.driver_path;

    static panel::DriverLibrary driver;
    if (!driver.load(driver_path, &error)) {
        print_error(error);
        return 1;
    }
    uint16_t info[2] = {0, 0};
    driver.driver_info(info);
    printf("panel-host: driver %s: kind %u, version %u\n", driver_path.c_str(), info[0], info[1]);

    static Simulation simulation;
    std::string device = options.device;
    if (simulate) {
        if (!simulation.open(&error)) {
            print_error(error);
            return 1;
        }
        device = simulation.slave_path;
        printf("panel-host: simulate mode: Modbus slave %d on %s, %s registers\n",
               options.sim.slave, device.c_str(), modbus_sim::pattern_name(options.sim.pattern));
    }

    // The plug-in ends the process itself when the port cannot be set up, so
    // nothing that outlives the process exists yet.
    static serial_config config;
    static serial_port port;
    config.device = device.c_str();
    config.baud = options.baud;
    config.parity = options.parity;
    config.data_bits = options.data_bits;
    config.stop_bits = options.stop_bits;
    port.fd = -1;
    printf("panel-host: COM1 %s, %d bit/s, %u%s%u\n", device.c_str(), config.baud, config.data_bits,
           parity_letter(config.parity), config.stop_bits);
    driver.init(&config, &port);
    if (port.fd < 0) {
        print_error("the driver could not open " + device);
        return 1;
    }
    printf("panel-host: port open (fd %d, 1.5 character times %u us)\n", port.fd, port.t15_us);

    // From here on the ending signals are taken by sigtimedwait in watch();
    // every thread started later inherits the mask.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    signal(SIGPIPE, SIG_IGN);

    static Resources resources;
    resources.state_path =
        options.state_file.empty() ? panel::default_state_path() : options.state_file;
    resources.state_fd = panel::claim_state_file(resources.state_path, &error);
    if (resources.state_fd < 0) {
        print_error(error);
        return 1;
    }
    if (!resources.memory.create(&error)) {
        print_error(error);
        resources.finish(1);
    }
    panel::HostState state;
    state.pid = getpid();
    state.lb_shmid = resources.memory.lb_shmid();
    state.lw_shmid = resources.memory.lw_shmid();
    state.semid = resources.memory.semid();
    if (!panel::write_state_file(resources.state_fd, state, &error)) {
        print_error(error);
        resources.finish(1);
    }
    const bool lb0 = options.lb0 < 0 ? simulate : options.lb0 == 1;
    resources.memory.set_lb(0, lb0);  // nobody else knows the areas yet
    printf("panel-host: LB area shm %d, LW area shm %d, semaphore set %d\n", state.lb_shmid,
           state.lw_shmid, state.semid);
    printf("panel-host: state file %s\n", resources.state_path.c_str());

    if (simulate) {
        simulation.simulator = std::make_unique<modbus_sim::Simulator>(options.sim);
        if (simulation.simulator->start(simulation.master) != 0) {
            print_error(std::string("simulator: ") + strerror(errno));
            resources.finish(1);
        }
    }

    static std::unique_ptr<panel::WebPanel> web;  // ends with the process, like the driver
    if (options.http_on) {
        const std::string line = (simulate ? "simulate mode, " : "") + device + ", " +
                                 std::to_string(config.baud) + " " +
                                 std::to_string(config.data_bits) + parity_letter(config.parity) +
                                 std::to_string(config.stop_bits);
        web = panel::start_host_web_panel(options, resources.memory, simulation.simulator.get(),
                                          line, &error);
        if (!web) {
            print_error(error);
            resources.finish(1);
        }
    }

    static DriverRun run;
    run.driver = &driver;
    run.memory = &resources.memory;
    run.port = &port;
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, run_driver, &run);
    if (rc != 0) {
        print_error(std::string("cannot start the driver's thread: ") + strerror(rc));
        resources.finish(1);
    }
    pthread_detach(thread);  // the slave loop never returns; the thread ends with the process
    printf("panel-host: polling %s (LB0=%d); %s\n", lb0 ? "on" : "off", lb0 ? 1 : 0,
           options.duration_s > 0 ? "running for --duration" : "Ctrl-C ends");

    int sig = watch(resources.memory, ending, options.duration_s, simulation.simulator.get());
    if (sig > 0)
        printf("panel-host: %s, ending\n", strsignal(sig));
    else
        printf("panel-host: duration over, ending\n");
    resources.finish(0);
}
