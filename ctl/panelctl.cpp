// panelctl: reads and writes LB and LW of a running panel-host from another
// shell, taking the host's semaphore around every access.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control_socket.h"
#include "errno_text.h"
#include "line_options.h"
#include "panel_address.h"
#include "panel_memory.h"
#include "state_file.h"
#include "tool_cli.h"

namespace {

// For a command line that was accepted but could not be carried out, such as no host or a lock
// that stayed taken. A refused command line ends with 2 in tools::usage_error, so scripts can tell
// the two apart.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Applies to each access on its own, so a long watch may wait this long again for every line.
constexpr int kLockTimeoutMs = 2000;

// Printed as it stands by --help. The value ranges and the default interval are plain text here,
// so a change to the bounds in set or to interval_ms in main has to be repeated in it.
const char kUsage[] =
    "Usage: panelctl [--state-file PATH] COMMAND\n"
    "Reads and writes the LB and LW memory of a running panel-host.\n"
    "\n"
    "Commands:\n"
    "  get ADDRESS              print LBn (0 or 1) or LWn (0..65535)\n"
    "  set ADDRESS VALUE        LB: 0 or 1; LW: -32768..65535 (or 0x0..0xFFFF),\n"
    "                           stored as 16 bits (-1 is 65535); says what it\n"
    "                           stored: LW10 = 65535\n"
    "  watch ADDRESS...         print the values again and again, each line read\n"
    "                           at one instant\n"
    "  sim COMMAND...           change the simulated slave of a host in simulate\n"
    "                           mode: fault NAME [every N] [for N requests],\n"
    "                           delay MS, silence, set HR0 1234, framing 9600 8E1,\n"
    "                           get HR0, status, help\n"
    "  url                      print the URL of the host's web panel, with its\n"
    "                           token\n"
    "\n"
    "Addresses: LB0..LB9999 and LW0..LW9999 can be read, LB0..LB8999 and\n"
    "LW0..LW8999 written. LB0 switches the driver's polling on and off.\n"
    "Numbers, in addresses as in values, are decimal (010 is ten) or hexadecimal\n"
    "after 0x: LW0x10 is LW16.\n"
    "\n"
    "Options:\n"
    "  --state-file PATH        the host's state file (default:\n"
    "                           $XDG_RUNTIME_DIR/panel-host.state, else\n"
    "                           /tmp/panel-host-UID/panel-host.state)\n"
    "  --interval MS            watch: pause between lines (default 500)\n"
    "  --count N                watch: stop after N lines (default: until Ctrl-C)\n"
    "  --timestamps             watch: each line begins with the local time to the ms\n"
    "                           and its offset from UTC (2026-12-18T19:00:30.123+01:00)\n"
    "  --json                   get, set, watch: each line a JSON object\n"
    "                           {\"type\":\"get\",\"LW0\":41}, its type the command's,\n"
    "                           with \"time\" after it when --timestamps is given\n"
    "  -h, --help               show this help\n"
    "  --version                show the version\n"
    "\n"
    "The state file is trusted only when it is a regular file of this user with\n"
    "mode 0600, and the host's memory only when the host created it.\n";

using tools::PanelAddress;

// Ends the process through exit, so buffered output is flushed but the destructors of the callers'
// local objects do not run. Helpers rely on it not returning and carry on as if their check had
// passed.
[[noreturn]] void fail(int status, const std::string &message) {
    fprintf(stderr, "panelctl: %s\n", message.c_str());
    exit(status);
}

[[noreturn]] void usage_error(const std::string &message) {
    tools::usage_error("panelctl", message);
}

// "LW10", "lb5", "LW0x10"; a refused address ends the program with a usage error.
PanelAddress parse_address(const std::string &text, tools::AddressUse use) {
    PanelAddress a;
    std::string why;
    if (tools::parse_panel_address(text, use, &a, &why) != tools::AddressFault::none)
        usage_error(why);
    return a;
}

// The running host's state file, or an end with a one-line reason: no host,
// a file not to be trusted, or a host that has gone.
panel::HostState running_host(const std::string &state_path) {
    panel::HostState state;
    std::string error;
    if (!panel::read_state_file(state_path, &state, &error)) {
        // Depends on the errno left by read_state_file, so nothing that could change it may come
        // between the two. A missing file gets its own message, being the plain case of no host.
        if (errno == ENOENT)
            fail(kExitFailure, "no panel-host running (no state file " + state_path + ")");
        fail(kExitFailure, error);  // also a file not to be trusted
    }
    // A state file can outlive the host that wrote it, so the pid in it is checked before anything
    // else in the file is used.
    if (!panel::process_alive(state.pid))
        fail(kExitFailure, "panel-host (pid " + std::to_string(state.pid) +
                               ") is not running (stale state file " + state_path + ")");
    return state;
}

// Attaches the running host's memory, or ends with a one-line reason.
void attach(const std::string &state_path, panel::PanelMemory *memory) {
    const panel::HostState state = running_host(state_path);
    std::string error;
    // The host may end between the check in running_host and this call, so a failure here is still
    // an ordinary outcome and names the pid.
    if (!memory->attach(state, &error))
        fail(kExitFailure,
             "panel-host (pid " + std::to_string(state.pid) + ") is not reachable: " + error);
}

// Returns only with the semaphore held; every failure ends the program. The caller must call
// unlock itself, so a return or exit added between the two would skip the release.
void lock(const panel::PanelMemory &memory) {
    if (memory.lock(kLockTimeoutMs) == 0)
        return;
    // EAGAIN is the time-out: the semaphore exists, but another process kept it.
    if (errno == EAGAIN)
        fail(kExitFailure, "the panel semaphore stayed taken for " +
                               std::to_string(kLockTimeoutMs) + " ms; giving up");
    // A removed semaphore set shows as EIDRM to a process already waiting on it and as EINVAL to
    // one that comes later; both mean the same to the user.
    if (errno == EINVAL || errno == EIDRM)
        fail(kExitFailure, "panel-host has ended (its semaphore set is gone)");
    fail(kExitFailure, tools::errno_text("semop"));
}

// Takes no lock itself: the callers hold one, so that several values can be read in the same hold.
unsigned value_of(const panel::PanelMemory &memory, const PanelAddress &a) {
    return a.word ? memory.lw(a.number) : static_cast<unsigned>(memory.lb(a.number));
}

// "2026-12-18T19:00:30.123+01:00": the local time with its offset from UTC,
// as ISO 8601 writes it, so that lines from different zones compare.
std::string timestamp() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local;
    localtime_r(&ts.tv_sec, &local);
    char text[48];
    // Writes 19 characters and returns that count, which is where the milliseconds and the offset
    // are appended.
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    // tm_gmtoff is in seconds east of UTC: 3600 gives 60 minutes and "+01:00", -12600 gives -210
    // and "-03:30". The sign is split off first, because dividing a negative number would put a
    // minus before the hours and the minutes.
    const long offset_min = local.tm_gmtoff / 60;
    const long east_min = offset_min < 0 ? -offset_min : offset_min;
    // The division cuts and does not round, so 999999999 ns stays .999 and cannot spill into the
    // next second.
    snprintf(text + n, sizeof text - n, ".%03ld%c%02ld:%02ld", ts.tv_nsec / 1000000,
             offset_min < 0 ? '-' : '+', east_min / 60, east_min % 60);
    return text;
}

// "LW0=41 LB1=0", or {"type":"watch","LW0":41,"LB1":0} when json names the
// line's type.
std::string values_line(const std::vector<PanelAddress> &addresses,
                        const std::vector<unsigned> &values, const char *json, bool timestamps) {
    // Taken here, after the caller has read the values, so the time is that of the finished read
    // and not of the wait for the lock.
    const std::string time = timestamps ? timestamp() : "";
    if (json != nullptr) {
        // Keeps keys in the order they are added, so type comes first, then time, then the
        // addresses as given.
        nlohmann::ordered_json line = {{"type", json}};
        if (timestamps)
            line["time"] = time;
        // Values belong to addresses by position, so both vectors must have the same length. An
        // address given twice yields one key here, while the text form below prints it twice.
        for (size_t k = 0; k < addresses.size(); ++k)
            line[tools::address_name(addresses[k])] = values[k];
        return line.dump();
    }
    // Starting from the time lets one rule place the spaces: a space goes before an item unless
    // the text is still empty.
    std::string text = time;
    for (size_t k = 0; k < addresses.size(); ++k)
        text += (text.empty() ? "" : " ") + tools::address_name(addresses[k]) + "=" +
                std::to_string(values[k]);
    return text;
}

// All values read under one lock, so that a line shows one instant.
std::vector<unsigned> read_values(const panel::PanelMemory &memory,
                                  const std::vector<PanelAddress> &addresses) {
    std::vector<unsigned> values;
    lock(memory);
    for (const PanelAddress &a : addresses)
        values.push_back(value_of(memory, a));
    // Released before the values are formatted or printed, so a slow terminal does not keep the
    // host waiting for its semaphore.
    memory.unlock();
    return values;
}

// Writes a value and reads back what the area holds, under one lock.
unsigned write_value(const panel::PanelMemory &memory, const PanelAddress &a, uint16_t value) {
    lock(memory);
    if (a.word)
        memory.set_lw(a.number, value);
    else
        memory.set_lb(a.number, value != 0);
    // Read back before the unlock, so no other process that takes the semaphore can change the
    // value in between and the output shows what this write left.
    const unsigned stored = value_of(memory, a);
    memory.unlock();
    return stored;
}

// One command to the running host's simulator: its answer on standard
// output, or a refusal on standard error with status 1. The socket beside
// the state file is trusted only when the host process itself serves it.
int simulator_command(const std::string &state_path, const std::string &text) {
    const panel::HostState state = running_host(state_path);
    std::string error;
    // The path follows from the state file's path, so --state-file also selects which host's
    // simulator is addressed.
    const std::string path = modbus_sim::host_control_path(state_path);
    std::string answer;
    if (!modbus_sim::send_control_command(path, text, &answer, &error, state.pid)) {
        // With the host known to be alive, a missing socket or one nobody listens on is taken to
        // mean that it runs without a simulator. errno has to be read before another call changes
        // it.
        if (errno == ENOENT || errno == ECONNREFUSED)
            fail(kExitFailure, "panel-host (pid " + std::to_string(state.pid) +
                                   ") runs no simulator (it drives a device)");
        fail(kExitFailure, error);
    }
    // Searching backwards from position 0 tests just the start of the answer. The 7 is the length
    // of "error: ", so "error: x" is shown as "panelctl: sim: x".
    if (answer.rfind("error: ", 0) == 0)
        fail(kExitFailure, "sim: " + answer.substr(7));
    printf("%s\n", answer.c_str());
    return 0;
}

// The running host's web panel URL: its token is as private as the host's
// memory, kept in the same 0600 state file.
int print_web_url(const std::string &state_path) {
    const panel::HostState state = running_host(state_path);
    // An empty URL is how the state file shows a host without a web panel; printing it would give
    // a blank line and status 0.
    if (state.web_url.empty())
        fail(kExitFailure, "panel-host (pid " + std::to_string(state.pid) +
                               ") serves no web panel (start it with --http)");
    printf("%s\n", state.web_url.c_str());
    return 0;
}

void sleep_ms(long ms) {
    // nanosleep wants the nanoseconds below one second, hence the split: 1500 ms becomes 1 s and
    // 500000000 ns.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // When a signal interrupts the sleep, the time left is written back into ts, so the loop
    // sleeps just the rest and the pause keeps its length.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Line buffering even into a pipe, so a reader of watch gets each line when it is printed and
    // not when a buffer fills. It has to come before the first output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string state_path;
    int interval_ms = 500;
    // 0 means no --count was given, and watch then runs until it is interrupted.
    int count = 0;
    std::vector<std::string> args;
    CLI::App app("panelctl", "panelctl");
    tools::setup_app(app, kUsage);
    tools::add_path_option(app, "--state-file", &state_path);
    tools::add_number_option(app, "--interval", 10, 3600000, &interval_ms);
    tools::add_number_option(app, "--count", 1, 1000000000, &count);
    bool timestamps = false, json = false;
    app.add_flag("--timestamps", timestamps);
    app.add_flag("--json", json);
    // Values such as -1 are arguments, not options.
    app.add_option("args", args);
    tools::parse_or_exit(app, argc, argv);
    // Asked of the parser because the variables cannot tell: an interval of 500 may be the default
    // or typed by the user.
    const bool interval_given = app.count("--interval") > 0, count_given = app.count("--count") > 0;
    if (args.empty())
        usage_error("no command (get, set, watch, sim or url)");
    const std::string command = args[0];
    // Options that the command would ignore are refused, so a misplaced one does not pass
    // unnoticed.
    if (command != "watch" && (interval_given || count_given))
        usage_error("--interval and --count belong to watch");
    if (command != "watch" && timestamps)
        usage_error("--timestamps belongs to watch");
    if ((command == "sim" || command == "url") && json)
        usage_error("--json belongs to get, set and watch");
    // Empty can only mean that --state-file was not given, since add_path_option refuses an empty
    // path.
    if (state_path.empty()) {
        std::string error;
        state_path = panel::default_state_path(false, &error);
        if (state_path.empty())
            fail(kExitFailure, error);
    }

    // Every argument is checked before the host is reached.
    panel::PanelMemory memory;
    if (command == "get") {
        if (args.size() != 2)
            usage_error("get takes one address");
        PanelAddress a = parse_address(args[1], tools::AddressUse::read);
        attach(state_path, &memory);
        // Goes through the same path as watch with a list of one address, so the value is read
        // under the lock.
        const std::vector<unsigned> value = read_values(memory, {a});
        if (json)
            printf("%s\n", values_line({a}, value, "get", false).c_str());
        else
            printf("%u\n", value[0]);
        return 0;
    }
    if (command == "set") {
        if (args.size() != 3)
            usage_error("set takes an address and a value");
        PanelAddress a = parse_address(args[1], tools::AddressUse::write);
        long value;
        // LW takes the signed and the unsigned 16-bit range together. The cast below maps the
        // negative half: -1 is stored as 65535 and -32768 as 32768, while 65535 stays as it is.
        if (!tools::parse_number(args[2], a.word ? -32768 : 0, a.word ? 65535 : 1, &value))
            usage_error("bad value '" + args[2] + "' for " + tools::address_name(a) +
                        (a.word ? " (-32768..65535)" : " (0 or 1)"));
        attach(state_path, &memory);
        const unsigned stored = write_value(memory, a, static_cast<uint16_t>(value));
        if (json)
            printf("%s\n", values_line({a}, {stored}, "set", false).c_str());
        else
            printf("%s = %u\n", tools::address_name(a).c_str(), stored);
        return 0;
    }
    if (command == "watch") {
        if (args.size() < 2)
            usage_error("watch takes one or more addresses");
        std::vector<PanelAddress> addresses;
        // The whole list is parsed before attaching, so one bad address ends the command before
        // any line is printed.
        for (size_t i = 1; i < args.size(); ++i)
            addresses.push_back(parse_address(args[i], tools::AddressUse::read));
        attach(state_path, &memory);
        for (int line = 0; count == 0 || line < count; ++line) {
            // The pause comes before every line but the first: the first appears at once and
            // nothing follows the last. With --count 3 and 500 ms there are two pauses, about one
            // second plus the reads.
            if (line > 0)
                sleep_ms(interval_ms);
            printf("%s\n", values_line(addresses, read_values(memory, addresses),
                                       json ? "watch" : nullptr, timestamps)
                               .c_str());
        }
        return 0;
    }
    if (command == "sim") {
        if (args.size() < 2)
            usage_error("sim takes a command for the simulated slave (panelctl sim help)");
        std::string text;
        // Rejoined with single spaces into one command text: the arguments set, HR0 and 1234
        // become "set HR0 1234". The words are not checked here; the simulator's answer decides.
        for (size_t i = 1; i < args.size(); ++i)
            text += (i > 1 ? " " : "") + args[i];
        return simulator_command(state_path, text);
    }
    if (command == "url") {
        if (args.size() != 1)
            usage_error("url takes no arguments");
        return print_web_url(state_path);
    }
    // Does not return, which is why main needs no return value after it.
    usage_error("unknown command '" + command + "' (get, set, watch, sim or url)");
}
