#include "host_options.h"

#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace panel {
namespace {

// The rates the driver's port setup knows.
const int32_t kRates[] = {115200, 57600, 38400, 19200, 9600, 4800, 2400,
                          1200,   300,   150,   134,   110,  75};

enum : int {
    kDriver = 256,
    kDevice,
    kBaud,
    kParity,
    kDataBits,
    kStopBits,
    kDuration,
    kStateFile,
    kLb0,
    kSimFault,
    kSimPattern,
    kSimRegisters,
    kHttp,
    kHttpAllowRemote,
};

const struct option kLongOptions[] = {
    {"driver", required_argument, nullptr, kDriver},
    {"device", required_argument, nullptr, kDevice},
    {"baud", required_argument, nullptr, kBaud},
    {"parity", required_argument, nullptr, kParity},
    {"data-bits", required_argument, nullptr, kDataBits},
    {"stop-bits", required_argument, nullptr, kStopBits},
    {"duration", required_argument, nullptr, kDuration},
    {"state-file", required_argument, nullptr, kStateFile},
    {"lb0", required_argument, nullptr, kLb0},
    {"sim-fault", required_argument, nullptr, kSimFault},
    {"sim-pattern", required_argument, nullptr, kSimPattern},
    {"sim-registers", required_argument, nullptr, kSimRegisters},
    {"http", required_argument, nullptr, kHttp},
    {"http-allow-remote", no_argument, nullptr, kHttpAllowRemote},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

bool parse_long(const char *text, long min, long max, long *value) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        return false;
    *value = v;
    return true;
}

bool parse_registers(const std::string &text, std::vector<uint16_t> *registers) {
    std::vector<uint16_t> values;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? comma : comma - pos);
        long v;
        if (!parse_long(item.c_str(), 0, 65535, &v))
            return false;
        values.push_back(static_cast<uint16_t>(v));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    if (values.size() < 2)
        return false;  // the driver reads registers 0 and 1
    *registers = values;
    return true;
}

std::string rate_list() {
    std::string list;
    for (int32_t rate : kRates)
        list += (list.empty() ? "" : " ") + std::to_string(rate);
    return list;
}

std::string fault_list() {
    std::string list;
    for (int f = static_cast<int>(modbus_sim::Fault::none);
         f <= static_cast<int>(modbus_sim::Fault::noise); ++f)
        list += (list.empty() ? "" : ", ") +
                std::string(modbus_sim::fault_name(static_cast<modbus_sim::Fault>(f)));
    return list;
}

// Applies one option; false with *error set when its value is refused.
bool apply(int opt, const std::string &value, HostOptions *o, std::string *error) {
    long v = 0;
    switch (opt) {
        case kDriver:
            o->driver_path = value;
            return true;
        case kDevice:
            if (value.empty()) {
                *error = "--device needs a path";
                return false;
            }
            o->device = value;
            return true;
        case kBaud:
            if (parse_long(value.c_str(), 1, INT32_MAX, &v) &&
                std::find(std::begin(kRates), std::end(kRates), v) != std::end(kRates)) {
                o->baud = static_cast<int32_t>(v);
                return true;
            }
            *error = "bad --baud '" + value + "' (one of " + rate_list() + ")";
            return false;
        case kParity:
            if (value == "none" || value == "odd" || value == "even") {
                o->parity = value == "none" ? 0 : value == "odd" ? 1 : 2;
                return true;
            }
            *error = "bad --parity '" + value + "' (none, odd or even)";
            return false;
        case kDataBits:
            if (value == "7" || value == "8") {
                o->data_bits = static_cast<uint8_t>(value[0] - '0');
                return true;
            }
            *error = "bad --data-bits '" + value + "' (7 or 8)";
            return false;
        case kStopBits:
            if (value == "1" || value == "2") {
                o->stop_bits = static_cast<uint8_t>(value[0] - '0');
                return true;
            }
            *error = "bad --stop-bits '" + value + "' (1 or 2)";
            return false;
        case kDuration: {
            char *end = nullptr;
            errno = 0;
            double d = strtod(value.c_str(), &end);
            if (errno == 0 && end != value.c_str() && *end == '\0' && isfinite(d) && d > 0 &&
                d < 1e9) {
                o->duration_s = d;
                return true;
            }
            *error = "bad --duration '" + value + "' (seconds, more than 0)";
            return false;
        }
        case kStateFile:
            if (value.empty()) {
                *error = "--state-file needs a path";
                return false;
            }
            o->state_file = value;
            return true;
        case kLb0:
            if (value == "0" || value == "1") {
                o->lb0 = value[0] - '0';
                return true;
            }
            *error = "bad --lb0 '" + value + "' (0 or 1)";
            return false;
        case kSimFault:
            if (modbus_sim::parse_fault(value, &o->sim.fault))
                return true;
            *error = "bad --sim-fault '" + value + "' (" + fault_list() + ")";
            return false;
        case kSimPattern:
            if (modbus_sim::parse_pattern(value, &o->sim.pattern))
                return true;
            *error = "bad --sim-pattern '" + value + "' (fixed or counting)";
            return false;
        case kSimRegisters:
            if (parse_registers(value, &o->sim.registers))
                return true;
            *error = "bad --sim-registers '" + value +
                     "' (two or more values 0..65535, comma separated)";
            return false;
        case kHttp:
            o->http_on = parse_http_address(value, &o->http, error);
            return o->http_on;
        case kHttpAllowRemote:
            o->http_allow_remote = true;
            return true;
    }
    return false;
}

}  // namespace

const char *host_usage() {
    return "Usage: panel-host [OPTION]...\n"
           "Stand-in for the operator-panel runtime: loads the driver plug-in, gives it the\n"
           "LB and LW areas in System V shared memory and their semaphore, and runs its\n"
           "poll loop. Without --device it simulates a Modbus slave on a pseudo-terminal.\n"
           "\n"
           "  --driver PATH        driver library (default: libplc_driver.so beside panel-host)\n"
           "  --device PATH        serial device for COM1 (default: simulate mode)\n"
           "  --baud RATE          115200 57600 38400 19200 9600 (default) 4800 2400 1200\n"
           "                       300 150 134 110 75\n"
           "  --parity P           none (default), odd or even\n"
           "  --data-bits N        7 or 8 (default)\n"
           "  --stop-bits N        1 (default) or 2\n"
           "  --duration SECONDS   end after this long (default: until Ctrl-C or SIGTERM)\n"
           "  --state-file PATH    where the area and semaphore ids are written (default:\n"
           "                       $XDG_RUNTIME_DIR/panel-host.state, else\n"
           "                       /tmp/panel-host-UID.state)\n"
           "  --lb0 0|1            LB0 (the polling switch) at start (default: 1 when\n"
           "                       simulating, else 0)\n"
           "  --sim-fault NAME     simulated slave misbehaves: none (default), silence, delay,\n"
           "                       pieces, bad-crc, exception, wrong-slave, truncated, noise\n"
           "  --sim-pattern NAME   counting (default) or fixed register values\n"
           "  --sim-registers LIST simulated holding registers from 0 on (default: 0,1000)\n"
           "  --http [ADDR:]PORT   serve the live web panel (default ADDR 127.0.0.1; PORT 0:\n"
           "                       any free port)\n"
           "  --http-allow-remote  let --http take an address other machines can reach\n"
           "  -h, --help           show this help\n"
           "\n"
           "Once a second a status line shows LB0, LB1, LW0, LW1, LW3, LW4 bit 5, the poll\n"
           "cycles seen and, when simulating, the requests the simulator answered.\n"
           "Use panelctl to read and write LB and LW while it runs.\n";
}

ParseResult parse_host_options(int argc, char **argv, HostOptions *options, std::string *error) {
    options->sim.pattern = modbus_sim::Pattern::counting;
    options->sim.registers = {0, 1000};
    opterr = 0;
    optind = 1;
    int opt;
    while ((opt = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1) {
        if (opt == 'h') {
            options->help = true;
            return ParseResult::help;
        }
        if (opt == '?' || opt == ':') {
            const char *arg = argv[optind - 1];
            if (opt == ':')
                *error = std::string("option '") + arg + "' needs a value (try --help)";
            else if (optopt != 0)
                *error =
                    std::string("unknown option '-") + static_cast<char>(optopt) + "' (try --help)";
            else
                *error = std::string("unknown option '") + arg + "' (try --help)";
            return ParseResult::error;
        }
        if (!apply(opt, optarg ? optarg : "", options, error))
            return ParseResult::error;
    }
    if (optind < argc) {
        *error = std::string("unexpected argument '") + argv[optind] + "' (try --help)";
        return ParseResult::error;
    }
    if (options->http_on && !options->http_allow_remote &&
        !is_loopback_address(options->http.host)) {
        *error = "--http " + options->http.host +
                 " is reachable from other machines: add --http-allow-remote to serve them";
        return ParseResult::error;
    }
    return ParseResult::ok;
}

}  // namespace panel
