// modbus-sim: a Modbus RTU slave on a serial device, a pty or an inherited
// descriptor, with fault switches for exercising a master's error paths.
#include <errno.h>
#include <fcntl.h>
#include <modbus.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "device_lock.h"
#include "line_options.h"
#include "modbus_sim.h"
#include "sim_options.h"
#include "tool_cli.h"

namespace {

std::string usage() {
    return std::string(
               "Usage: modbus-sim (--device PATH | --fd N) [OPTION]...\n"
               "Modbus RTU slave simulator: serves holding registers from 0 on.\n"
               "\n"
               "Line:\n"
               "  --device PATH          serial device or pty to open, lock and set up\n"
               "  --baud RATE            bit/s (default 9600), one of\n"
               "                         ") +
           tools::rate_list() +
           "\n"
           "  --parity none|odd|even (default none)\n"
           "  --data-bits 7|8        (default 8)\n"
           "  --stop-bits 1|2        (default 1)\n"
           "  --fd N                 serve on inherited descriptor N, left as it is set up\n"
           "  --pace                 keep the line's character times as a device on a real\n"
           "                         wire does (the rate and framing above give them)\n"
           "  --turnaround-ms MS     paced: pause between a request's end and the reply\n"
           "                         (default 0)\n"
           "Slave:\n"
           "  --slave N              slave address, 1 to 247 (default 1)\n"
           "  --registers V,V,...    register values from register 0 on, decimal or 0x hex\n"
           "                         (default 258,772)\n"
           "  --pattern fixed|counting\n"
           "                         counting: every register counts up after each reply\n"
           "  --fault NAME           none, silence, delay, pieces, bad-crc, exception,\n"
           "                         wrong-slave, truncated or noise (default none)\n"
           "  --delay-ms MS          reply delay of the delay fault (default 150)\n"
           "  --gap-ms MS            pause between pieces, and before the noise (default 5)\n"
           "  --verbose              each request, reply and noise on standard output, with\n"
           "                         its time in ms and the fault applied\n"
           "  -h, --help             this text\n"
           "  --version              the version\n"
           "\n"
           "Prints \"ready\" once it serves. Ends on SIGINT or SIGTERM, printing\n"
           "\"requests=N replies=M\". A device is locked (flock) while it serves, so a\n"
           "panel-host or another simulator on the same device is refused.\n";
}

struct Line {
    std::string device;
    int fd = -1;
    tools::LineSettings settings;
};

void parse(int argc, char **argv, Line *line, modbus_sim::Options *options, bool *verbose) {
    CLI::App app("modbus-sim", "modbus-sim");
    tools::setup_app(app, usage());
    app.add_option("--device", line->device);
    tools::add_line_options(app, &line->settings);
    tools::add_number_option(app, "--fd", 0, FD_SETSIZE - 1, &line->fd);
    tools::add_number_option(app, "--slave", 1, 247, &options->slave);
    tools::add_register_option(app, "--registers", 1, &options->registers);
    app.add_option_function<std::string>("--pattern", [options](const std::string &v) {
        if (!modbus_sim::parse_pattern(v, &options->pattern))
            throw CLI::ValidationError("bad --pattern '" + v + "' (fixed or counting)");
    });
    app.add_option_function<std::string>("--fault", [options](const std::string &v) {
        if (!modbus_sim::parse_fault(v, &options->fault))
            throw CLI::ValidationError("bad --fault '" + v +
                                       "' (none, silence, delay, pieces, bad-crc, exception, "
                                       "wrong-slave, truncated or noise)");
    });
    tools::add_number_option(app, "--delay-ms", 0, 60000, &options->delay_ms);
    tools::add_number_option(app, "--gap-ms", 0, 10000, &options->gap_ms);
    app.add_flag("--verbose", *verbose);
    app.add_flag("--pace", options->pace);
    tools::add_number_option(app, "--turnaround-ms", 0, 10000, &options->turnaround_ms);
    tools::parse_or_exit(app, argc, argv);
    const bool have_fd = app.count("--fd") > 0;
    if (line->device.empty() == !have_fd)
        tools::usage_error("modbus-sim", "give either --device PATH or --fd N");
    // The line's rate and framing also time a paced line.
    options->line = line->settings;
}

// Locks the device before anything changes its settings: the line may be a
// running host's. The descriptor stays open, holding the lock, until the end.
bool lock_line(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return true;  // libmodbus's open reports why
    std::string holder;
    switch (tools::lock_device(fd, &holder)) {
        case tools::DeviceLock::taken:
            return true;
        case tools::DeviceLock::busy:
            fprintf(stderr, "modbus-sim: %s is in use by %s\n", path.c_str(), holder.c_str());
            break;
        case tools::DeviceLock::failed:
            fprintf(stderr, "modbus-sim: %s: %s\n", path.c_str(), holder.c_str());
            break;
    }
    close(fd);
    return false;
}

// Opens and sets up the device: raw mode at the rate and framing asked for.
modbus_t *open_device(const Line &line) {
    const tools::LineSettings &set = line.settings;
    modbus_t *ctx = modbus_new_rtu(line.device.c_str(), static_cast<int>(set.baud),
                                   "NOE"[set.parity], set.data_bits, set.stop_bits);
    if (ctx == nullptr || modbus_connect(ctx) != 0) {
        fprintf(stderr, "modbus-sim: %s: %s\n", line.device.c_str(), modbus_strerror(errno));
        if (ctx != nullptr)
            modbus_free(ctx);
        return nullptr;
    }
    // libmodbus sets rates from 110 bit/s up only; the lower ones of the
    // driver's table are set here after it.
    speed_t code = tools::speed_code(set.baud);
    struct termios tio;
    int fd = modbus_get_socket(ctx);
    if (tcgetattr(fd, &tio) != 0 || cfsetispeed(&tio, code) != 0 || cfsetospeed(&tio, code) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0) {
        fprintf(stderr, "modbus-sim: %s: cannot set %d bit/s: %s\n", line.device.c_str(),
                static_cast<int>(set.baud), strerror(errno));
        modbus_close(ctx);
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

double now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
    Line line;
    modbus_sim::Options options;
    bool verbose = false;
    parse(argc, argv, &line, &options, &verbose);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    modbus_t *device = nullptr;
    int fd = line.fd;
    if (!line.device.empty()) {
        if (!lock_line(line.device))
            return 1;
        device = open_device(line);
        if (device == nullptr)
            return 1;
        fd = modbus_get_socket(device);
    }

    // The signals are taken by sigwait() below; the serving thread, which
    // inherits this mask, never sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    modbus_sim::Simulator simulator(options);
    if (verbose)
        simulator.set_log([start = now_ms()](const std::string &text) {
            // Each line when it happened: ms since modbus-sim began serving.
            printf("%10.1f %s\n", now_ms() - start, text.c_str());
        });
    if (simulator.start(fd) != 0) {
        fprintf(stderr, "modbus-sim: fd %d: %s\n", fd, strerror(errno));
        if (device != nullptr) {
            modbus_close(device);
            modbus_free(device);
        }
        return 1;
    }
    printf("ready\n");

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    simulator.stop();
    printf("requests=%llu replies=%llu\n",
           static_cast<unsigned long long>(simulator.requests_seen()),
           static_cast<unsigned long long>(simulator.replies_sent()));
    if (device != nullptr) {
        // The device was set up by modbus_connect, so closing puts back the
        // settings it had before.
        modbus_close(device);
        modbus_free(device);
    }
    return 0;
}
