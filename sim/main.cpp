// modbus-sim: a Modbus RTU slave on a serial device, a pty or an inherited
// descriptor, with fault switches for exercising a master's error paths.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <modbus.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>

#include <string>
#include <vector>

#include "modbus_sim.h"
#include "sim_options.h"

namespace {

const char kUsage[] =
    "Usage: modbus-sim (--device PATH | --fd N) [OPTION]...\n"
    "Modbus RTU slave simulator: serves holding registers from 0 on.\n"
    "\n"
    "Line:\n"
    "  --device PATH          serial device or pty to open and set up\n"
    "  --baud RATE            bit/s (default 9600)\n"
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
    "  --registers V,V,...    register values from register 0 on (default 258,772)\n"
    "  --pattern fixed|counting\n"
    "                         counting: every register counts up after each reply\n"
    "  --fault NAME           none, silence, delay, pieces, bad-crc, exception,\n"
    "                         wrong-slave, truncated or noise (default none)\n"
    "  --delay-ms MS          reply delay of the delay fault (default 150)\n"
    "  --gap-ms MS            pause between pieces, and before the noise (default 5)\n"
    "  --verbose              a line on standard output for each request\n"
    "  --help                 this text\n"
    "\n"
    "Prints \"ready\" once it serves. Ends on SIGINT or SIGTERM, printing\n"
    "\"requests=N replies=M\".\n";

struct Rate {
    long bits_per_second;
    speed_t code;
};

// libmodbus sets rates from 110 bit/s up only; the lower ones of a panel's
// rate table are set here after it.
const Rate kRates[] = {
    {50, B50},         {75, B75},         {110, B110},         {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},         {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},       {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},   {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

struct Line {
    std::string device;
    int fd = -1;
    long baud = 9600;
    char parity = 'N';
    int data_bits = 8;
    int stop_bits = 1;
};

[[noreturn]] void usage_error(const std::string &message) {
    fprintf(stderr, "modbus-sim: %s (try --help)\n", message.c_str());
    exit(2);
}

long parse_number(const char *option, const char *text, long low, long high) {
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        usage_error(std::string(option) + ": expected a number from " + std::to_string(low) +
                    " to " + std::to_string(high) + ", got '" + text + "'");
    return value;
}

std::vector<uint16_t> parse_registers(const char *text) {
    std::vector<uint16_t> registers;
    std::string list = text;
    size_t at = 0;
    for (;;) {
        size_t comma = list.find(',', at);
        std::string item = list.substr(at, comma == std::string::npos ? comma : comma - at);
        registers.push_back(
            static_cast<uint16_t>(parse_number("--registers", item.c_str(), 0, 0xFFFF)));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return registers;
}

const Rate *find_rate(long bits_per_second) {
    for (const Rate &rate : kRates) {
        if (rate.bits_per_second == bits_per_second)
            return &rate;
    }
    return nullptr;
}

void parse(int argc, char **argv, Line *line, modbus_sim::Options *options, bool *verbose) {
    enum {
        kDevice = 1000,
        kBaud,
        kParity,
        kDataBits,
        kStopBits,
        kFd,
        kSlave,
        kRegisters,
        kPattern,
        kFault,
        kDelayMs,
        kGapMs,
        kVerbose,
        kPace,
        kTurnaroundMs,
        kHelp
    };
    static const struct option kLongOptions[] = {
        {"device", required_argument, nullptr, kDevice},
        {"baud", required_argument, nullptr, kBaud},
        {"parity", required_argument, nullptr, kParity},
        {"data-bits", required_argument, nullptr, kDataBits},
        {"stop-bits", required_argument, nullptr, kStopBits},
        {"fd", required_argument, nullptr, kFd},
        {"slave", required_argument, nullptr, kSlave},
        {"registers", required_argument, nullptr, kRegisters},
        {"pattern", required_argument, nullptr, kPattern},
        {"fault", required_argument, nullptr, kFault},
        {"delay-ms", required_argument, nullptr, kDelayMs},
        {"gap-ms", required_argument, nullptr, kGapMs},
        {"verbose", no_argument, nullptr, kVerbose},
        {"pace", no_argument, nullptr, kPace},
        {"turnaround-ms", required_argument, nullptr, kTurnaroundMs},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    bool have_fd = false;
    opterr = 0;
    for (;;) {
        int index = 0;
        int option = getopt_long(argc, argv, "", kLongOptions, &index);
        if (option == -1)
            break;
        switch (option) {
            case kDevice:
                line->device = optarg;
                break;
            case kBaud:
                line->baud = parse_number("--baud", optarg, 1, 4000000);
                if (find_rate(line->baud) == nullptr)
                    usage_error(std::string("--baud: unsupported rate '") + optarg + "'");
                break;
            case kParity:
                if (strcmp(optarg, "none") == 0)
                    line->parity = 'N';
                else if (strcmp(optarg, "odd") == 0)
                    line->parity = 'O';
                else if (strcmp(optarg, "even") == 0)
                    line->parity = 'E';
                else
                    usage_error(std::string("--parity: expected none, odd or even, got '") +
                                optarg + "'");
                break;
            case kDataBits:
                line->data_bits = static_cast<int>(parse_number("--data-bits", optarg, 7, 8));
                break;
            case kStopBits:
                line->stop_bits = static_cast<int>(parse_number("--stop-bits", optarg, 1, 2));
                break;
            case kFd:
                line->fd = static_cast<int>(parse_number("--fd", optarg, 0, FD_SETSIZE - 1));
                have_fd = true;
                break;
            case kSlave:
                options->slave = static_cast<int>(parse_number("--slave", optarg, 1, 247));
                break;
            case kRegisters:
                options->registers = parse_registers(optarg);
                break;
            case kPattern:
                if (!modbus_sim::parse_pattern(optarg, &options->pattern))
                    usage_error(std::string("--pattern: expected fixed or counting, got '") +
                                optarg + "'");
                break;
            case kFault:
                if (!modbus_sim::parse_fault(optarg, &options->fault))
                    usage_error(std::string("--fault: unknown fault '") + optarg + "'");
                break;
            case kDelayMs:
                options->delay_ms = static_cast<int>(parse_number("--delay-ms", optarg, 0, 60000));
                break;
            case kGapMs:
                options->gap_ms = static_cast<int>(parse_number("--gap-ms", optarg, 0, 10000));
                break;
            case kVerbose:
                *verbose = true;
                break;
            case kPace:
                options->pace = true;
                break;
            case kTurnaroundMs:
                options->turnaround_ms =
                    static_cast<int>(parse_number("--turnaround-ms", optarg, 0, 10000));
                break;
            case kHelp:
                fputs(kUsage, stdout);
                exit(0);
            default:
                if (optopt != 0)
                    usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
                usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (optind < argc)
        usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    if (line->device.empty() == !have_fd)
        usage_error("give either --device PATH or --fd N");
    // The line's rate and framing also time a paced line.
    options->line.baud = static_cast<int32_t>(line->baud);
    options->line.parity = line->parity == 'O' ? 1 : line->parity == 'E' ? 2 : 0;
    options->line.data_bits = static_cast<uint8_t>(line->data_bits);
    options->line.stop_bits = static_cast<uint8_t>(line->stop_bits);
}

// Opens and sets up the device: raw mode at the rate and framing asked for.
modbus_t *open_device(const Line &line) {
    modbus_t *ctx = modbus_new_rtu(line.device.c_str(), static_cast<int>(line.baud), line.parity,
                                   line.data_bits, line.stop_bits);
    if (ctx == nullptr || modbus_connect(ctx) != 0) {
        fprintf(stderr, "modbus-sim: %s: %s\n", line.device.c_str(), modbus_strerror(errno));
        if (ctx != nullptr)
            modbus_free(ctx);
        return nullptr;
    }
    speed_t code = find_rate(line.baud)->code;
    struct termios tio;
    int fd = modbus_get_socket(ctx);
    if (tcgetattr(fd, &tio) != 0 || cfsetispeed(&tio, code) != 0 || cfsetospeed(&tio, code) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0) {
        fprintf(stderr, "modbus-sim: %s: cannot set %ld bit/s: %s\n", line.device.c_str(),
                line.baud, strerror(errno));
        modbus_close(ctx);
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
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
        simulator.set_log([](const std::string &text) { printf("%s\n", text.c_str()); });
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
