// panelctl: reads and writes LB and LW of a running panel-host from another
// shell, taking the host's semaphore around every access.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "panel_memory.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kLockTimeoutMs = 2000;

const char kUsage[] =
    "Usage: panelctl [--state-file PATH] COMMAND\n"
    "Reads and writes the LB and LW memory of a running panel-host.\n"
    "\n"
    "Commands:\n"
    "  get ADDRESS              print LBn (0 or 1) or LWn (0..65535)\n"
    "  set ADDRESS VALUE        LB: 0 or 1; LW: 0..65535 (or 0x0..0xFFFF)\n"
    "  watch ADDRESS...         print the values again and again\n"
    "\n"
    "Addresses: LB0..LB9999 and LW0..LW9999 can be read, LB0..LB8999 and\n"
    "LW0..LW8999 written. LB0 switches the driver's polling on and off.\n"
    "\n"
    "Options:\n"
    "  --state-file PATH        the host's state file (default:\n"
    "                           $XDG_RUNTIME_DIR/panel-host.state, else\n"
    "                           /tmp/panel-host-UID.state)\n"
    "  --interval MS            watch: pause between lines (default 500)\n"
    "  --count N                watch: stop after N lines (default: until Ctrl-C)\n"
    "  --timestamps             watch: each line begins with the local time, to the ms\n"
    "  --json                   get, watch: each line a JSON object {\"LW0\": 41, ...},\n"
    "                           with \"time\" when --timestamps is given\n"
    "  -h, --help               show this help\n";

struct Address {
    bool is_bit = false;  // LB, else LW
    uint32_t number = 0;
    std::string name;  // as the user wrote it, upper case
};

[[noreturn]] void fail(int status, const std::string &message) {
    fprintf(stderr, "panelctl: %s\n", message.c_str());
    exit(status);
}

[[noreturn]] void usage_error(const std::string &message) {
    fail(kExitUsage, message + " (try --help)");
}

// Digits only, no sign or blank; base 16 after 0x.
bool parse_number(const std::string &text, unsigned long max, unsigned long *value) {
    int base = 10;
    size_t start = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    }
    if (start >= text.size())
        return false;
    for (size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        bool digit = (c >= '0' && c <= '9') ||
                     (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit)
            return false;
    }
    errno = 0;
    unsigned long v = strtoul(text.c_str() + start, nullptr, base);
    if (errno != 0 || v > max)
        return false;
    *value = v;
    return true;
}

// "LW10", "lb5"; refused numbers end the program with a usage error.
Address parse_address(const std::string &text, bool for_writing) {
    Address a;
    for (char c : text)
        a.name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (a.name.size() < 3 || (a.name.compare(0, 2, "LB") != 0 && a.name.compare(0, 2, "LW") != 0))
        usage_error("'" + text + "' is not an address (LB0..LB9999 or LW0..LW9999)");
    a.is_bit = a.name[1] == 'B';
    const std::string area = a.is_bit ? "LB" : "LW";
    unsigned long n;
    if (!parse_number(a.name.substr(2), 0xFFFFFFFFul, &n) ||
        (a.name[2] == '0' && a.name.size() > 3))
        usage_error("'" + text + "' is not an address (" + area + "0.." + area + "9999)");
    if (n >= panel::kReadableLimit)
        usage_error(a.name + " is out of range (" + area + "0.." + area + "9999)");
    if (for_writing && n >= panel::kWritableLimit)
        usage_error(a.name + " is read-only (writable: " + area + "0.." + area + "8999)");
    a.number = static_cast<uint32_t>(n);
    return a;
}

// Attaches the running host's memory, or ends with a one-line reason.
void attach(const std::string &state_path, panel::PanelMemory *memory) {
    panel::HostState state;
    std::string error;
    if (!panel::read_state_file(state_path, &state, &error)) {
        if (errno == ENOENT)
            fail(kExitFailure, "no panel-host running (no state file " + state_path + ")");
        fail(kExitFailure, error);
    }
    if (!panel::process_alive(state.pid))
        fail(kExitFailure, "panel-host (pid " + std::to_string(state.pid) +
                               ") is not running (stale state file " + state_path + ")");
    if (!memory->attach(state, &error))
        fail(kExitFailure,
             "panel-host (pid " + std::to_string(state.pid) + ") is not reachable: " + error);
}

void lock(const panel::PanelMemory &memory) {
    if (memory.lock(kLockTimeoutMs) == 0)
        return;
    if (errno == EAGAIN)
        fail(kExitFailure, "the panel semaphore stayed taken for " +
                               std::to_string(kLockTimeoutMs) + " ms; giving up");
    if (errno == EINVAL || errno == EIDRM)
        fail(kExitFailure, "panel-host has ended (its semaphore set is gone)");
    fail(kExitFailure, std::string("semop: ") + strerror(errno));
}

unsigned read_value(const panel::PanelMemory &memory, const Address &a) {
    lock(memory);
    unsigned value = a.is_bit ? static_cast<unsigned>(memory.lb(a.number)) : memory.lw(a.number);
    memory.unlock();
    return value;
}

void write_value(const panel::PanelMemory &memory, const Address &a, unsigned value) {
    lock(memory);
    if (a.is_bit)
        memory.set_lb(a.number, value != 0);
    else
        memory.set_lw(a.number, static_cast<uint16_t>(value));
    memory.unlock();
}

void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// "2026-12-18T19:00:30.123", local time.
std::string timestamp() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local;
    localtime_r(&ts.tv_sec, &local);
    char text[40];
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    snprintf(text + n, sizeof text - n, ".%03ld", ts.tv_nsec / 1000000);
    return text;
}

// One line of values: "LW0=41 LW1=1041", or the same as a JSON object.
std::string values_line(const panel::PanelMemory &memory, const std::vector<Address> &addresses,
                        bool json, bool timestamps) {
    if (json) {
        nlohmann::ordered_json line = nlohmann::ordered_json::object();
        if (timestamps)
            line["time"] = timestamp();
        for (const Address &a : addresses)
            line[a.name] = read_value(memory, a);
        return line.dump();
    }
    std::string text = timestamps ? timestamp() : "";
    for (const Address &a : addresses)
        text += (text.empty() ? "" : " ") + a.name + "=" + std::to_string(read_value(memory, a));
    return text;
}

enum : int { kStateFile = 256, kInterval, kCount, kTimestamps, kJson };

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const struct option long_options[] = {
        {"state-file", required_argument, nullptr, kStateFile},
        {"interval", required_argument, nullptr, kInterval},
        {"count", required_argument, nullptr, kCount},
        {"timestamps", no_argument, nullptr, kTimestamps},
        {"json", no_argument, nullptr, kJson},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string state_path;
    unsigned long interval_ms = 500;
    unsigned long count = 0;
    bool interval_given = false, count_given = false, timestamps = false, json = false;
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, ":h", long_options, nullptr)) != -1) {
        switch (opt) {
            case 'h':
                fputs(kUsage, stdout);
                return 0;
            case kStateFile:
                state_path = optarg;
                if (state_path.empty())
                    usage_error("--state-file needs a path");
                break;
            case kInterval:
                if (!parse_number(optarg, 3600000, &interval_ms) || interval_ms < 10)
                    usage_error(std::string("bad --interval '") + optarg + "' (10..3600000 ms)");
                interval_given = true;
                break;
            case kCount:
                if (!parse_number(optarg, 1000000000, &count) || count == 0)
                    usage_error(std::string("bad --count '") + optarg + "' (1 or more)");
                count_given = true;
                break;
            case kTimestamps:
                timestamps = true;
                break;
            case kJson:
                json = true;
                break;
            case ':':
                usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
            default:
                if (optopt != 0)
                    usage_error(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
                usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    std::vector<std::string> args(argv + optind, argv + argc);
    if (args.empty())
        usage_error("no command (get, set or watch)");
    const std::string command = args[0];
    if (command != "watch" && (interval_given || count_given))
        usage_error("--interval and --count belong to watch");
    if (command != "watch" && timestamps)
        usage_error("--timestamps belongs to watch");
    if (command == "set" && json)
        usage_error("--json belongs to get and watch");
    if (state_path.empty())
        state_path = panel::default_state_path();

    // Every argument is checked before the host is reached.
    panel::PanelMemory memory;
    if (command == "get") {
        if (args.size() != 2)
            usage_error("get takes one address");
        Address a = parse_address(args[1], false);
        attach(state_path, &memory);
        if (json)
            printf("%s\n", values_line(memory, {a}, true, false).c_str());
        else
            printf("%u\n", read_value(memory, a));
        return 0;
    }
    if (command == "set") {
        if (args.size() != 3)
            usage_error("set takes an address and a value");
        Address a = parse_address(args[1], true);
        unsigned long value;
        if (!parse_number(args[2], a.is_bit ? 1 : 65535, &value))
            usage_error("bad value '" + args[2] + "' for " + a.name +
                        (a.is_bit ? " (0 or 1)" : " (0..65535)"));
        attach(state_path, &memory);
        write_value(memory, a, static_cast<unsigned>(value));
        return 0;
    }
    if (command == "watch") {
        if (args.size() < 2)
            usage_error("watch takes one or more addresses");
        std::vector<Address> addresses;
        for (size_t i = 1; i < args.size(); ++i)
            addresses.push_back(parse_address(args[i], false));
        attach(state_path, &memory);
        for (unsigned long line = 0; count == 0 || line < count; ++line) {
            if (line > 0)
                sleep_ms(static_cast<long>(interval_ms));
            printf("%s\n", values_line(memory, addresses, json, timestamps).c_str());
        }
        return 0;
    }
    usage_error("unknown command '" + command + "' (get, set or watch)");
}
