#include "host_options.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>

#include "tool_cli.h"

namespace panel {
namespace {

// A year and more is as good as forever; the bound keeps milliseconds in range.
constexpr double kMaxDurationS = 1e9;

std::string usage() {
    return std::string(
               "Usage: panel-host [OPTION]...\n"
               "Stand-in for the operator-panel runtime: loads the driver plug-in, gives it the\n"
               "LB and LW areas in System V shared memory and their semaphore, and runs its\n"
               "poll loop. Without --device it simulates a Modbus slave on a pseudo-terminal.\n"
               "\n"
               "  --driver PATH        driver library (default: libplc_driver.so beside "
               "panel-host,\n"
               "                       else the installed libplc_driver.so.1)\n"
               "  --device PATH        serial device for COM1 (default: simulate mode)\n"
               "  --baud RATE          bit/s (default 9600), one of\n"
               "                       ") +
           tools::rate_list() + "\n" +
           "  --parity P           none (default), odd or even\n"
           "  --data-bits N        7 or 8 (default)\n"
           "  --stop-bits N        1 (default) or 2\n"
           "  --duration SECONDS   end after this long (default: until Ctrl-C or SIGTERM)\n"
           "  --state-file PATH    where the area and semaphore ids are written (default:\n"
           "                       $XDG_RUNTIME_DIR/panel-host.state, else\n"
           "                       /tmp/panel-host-UID/panel-host.state)\n"
           "  --lb0 0|1            LB0 (the polling switch) at start (default: 1 when\n"
           "                       simulating, else 0)\n"
           "  --sim-fault NAME     simulated slave misbehaves: none (default), silence, delay,\n"
           "                       pieces, bad-crc, exception, wrong-slave, truncated, noise\n"
           "  --sim-pattern NAME   counting (default) or fixed register values\n"
           "  --sim-registers LIST simulated holding registers from 0 on, decimal or 0x hex\n"
           "                       (default: 0,1000)\n"
           "  --trace              print every frame on COM1: time, direction, bytes, decode\n"
           "                       and timing (with --device: panel-host relays the line)\n"
           "  --trace-file FILE    write every frame on COM1 to FILE as JSON lines\n"
           "  --json               status lines, frames and the summary as JSON objects on\n"
           "                       standard output; the other messages go to standard error\n"
           "  --http [ADDR:]PORT   serve the live web panel (default ADDR 127.0.0.1; PORT 0:\n"
           "                       any free port)\n"
           "  --http-allow-remote  let --http take an address other machines can reach\n"
           "  -h, --help           show this help\n"
           "  --version            show the version\n"
           "\n"
           "Once a second a status line shows LB0, LB1, LW0, LW1, LW3, LW4 bit 5, the poll\n"
           "cycles seen, when simulating the requests the simulator answered, and the\n"
           "line's counts by outcome (in simulate mode, and on a device with --trace); a\n"
           "summary of those counts ends the run.\n"
           "Use panelctl to read and write LB and LW while it runs.\n";
}

std::string fault_list() {
    std::string list;
    for (int f = static_cast<int>(modbus_sim::Fault::none);
         f <= static_cast<int>(modbus_sim::Fault::noise); ++f)
        list += (list.empty() ? "" : ", ") +
                std::string(modbus_sim::fault_name(static_cast<modbus_sim::Fault>(f)));
    return list;
}

[[noreturn]] void refuse(const std::string &message) { throw CLI::ValidationError(message); }

void nonempty_path(CLI::App &app, const std::string &name, std::string *path) {
    app.add_option_function<std::string>(name, [name, path](const std::string &v) {
        if (v.empty())
            refuse(name + " needs a path");
        *path = v;
    });
}

}  // namespace

HostOptions parse_host_options(int argc, char **argv) {
    HostOptions o;
    o.sim.pattern = modbus_sim::Pattern::counting;
    o.sim.registers = {0, 1000};

    CLI::App app("panel-host", "panel-host");
    tools::setup_app(app, usage());
    app.add_option("--driver", o.driver_path);
    nonempty_path(app, "--device", &o.device);
    tools::add_line_options(app, &o.line);
    app.add_option_function<std::string>("--duration", [&o](const std::string &v) {
        char *end = nullptr;
        errno = 0;
        double d = strtod(v.c_str(), &end);
        if (errno != 0 || end == v.c_str() || *end != '\0' || !isfinite(d) || d <= 0 ||
            d > kMaxDurationS)
            refuse("bad --duration '" + v + "' (seconds, more than 0 and at most 1000000000)");
        o.duration_s = d;
    });
    nonempty_path(app, "--state-file", &o.state_file);
    app.add_option_function<std::string>("--lb0", [&o](const std::string &v) {
        if (v != "0" && v != "1")
            refuse("bad --lb0 '" + v + "' (0 or 1)");
        o.lb0 = v[0] - '0';
    });
    app.add_option_function<std::string>("--sim-fault", [&o](const std::string &v) {
        if (!modbus_sim::parse_fault(v, &o.sim.fault))
            refuse("bad --sim-fault '" + v + "' (" + fault_list() + ")");
    });
    app.add_option_function<std::string>("--sim-pattern", [&o](const std::string &v) {
        if (!modbus_sim::parse_pattern(v, &o.sim.pattern))
            refuse("bad --sim-pattern '" + v + "' (fixed or counting)");
    });
    // The driver reads registers 0 and 1.
    tools::add_register_option(app, "--sim-registers", 2, &o.sim.registers);
    app.add_flag("--trace", o.trace);
    nonempty_path(app, "--trace-file", &o.trace_file);
    app.add_flag("--json", o.json);
    CLI::Option *http = app.add_option_function<std::string>("--http", [&o](const std::string &v) {
        std::string error;
        if (!parse_http_address(v, &o.http, &error))
            refuse(error);
        o.http_on = true;
    });
    app.add_flag("--http-allow-remote", o.http_allow_remote)->needs(http);
    tools::parse_or_exit(app, argc, argv);
    // The panel asks for no password: other machines only when asked for.
    if (o.http_on && !o.http_allow_remote && !is_loopback_address(o.http.host))
        tools::usage_error("panel-host", "--http " + o.http.host +
                                             " is reachable from other machines: add "
                                             "--http-allow-remote to serve them");
    return o;
}

}  // namespace panel
