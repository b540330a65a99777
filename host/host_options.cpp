/*
 * Turns argv into one HostOptions in two stages. First the options are registered with CLI11,
 * bound to fields of a local HostOptions or to callbacks that check a word and store the result;
 * tools::parse_or_exit then runs them. After that come the steps that need the whole command line:
 * loading a replay capture, taking over its line settings, and the rules that span several
 * options. A bad value therefore ends in an exception during the parse, but in a usage error or a
 * plain exit after it. HostSession later reads the finished struct, and calls sim_line() for the
 * simulated slave's own line settings.
 */
#include "host_options.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>

#include "tool_cli.h"

namespace panel {
namespace {

// A year and more is as good as forever; the bound keeps milliseconds in range.

std::string usage() {
    // The lists of rates and faults and the capture options' help come from the modules that
    // define them, so only the literal text needs care when an option changes. The 23 given to
    // wrap_usage is the width of the "  --sim-fault NAME     " prefix, the column where the
    // descriptions start; change the two together.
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
           "  --duration SECONDS   end after this long (default: until Ctrl-C or SIGTERM);\n"
           "                       the run fails (exit status 3) when the line does\n"
           "  --fail-on-loss PCT   with --duration: the line fails when more than PCT\n"
           "                       percent of the requests got no valid reply (default:\n"
           "                       when none got one; 100: never)\n"
           "  --state-file PATH    where the area and semaphore ids are written (default:\n"
           "                       $XDG_RUNTIME_DIR/panel-host.state, else\n"
           "                       /tmp/panel-host-UID/panel-host.state)\n"
           "  --lb0 0|1            LB0 (the polling switch) at start (default: 1 when\n"
           "                       simulating, else 0)\n"
           "  --sim-fault NAME     " +
           tools::wrap_usage(
               "the simulated slave misbehaves: " + modbus_sim::fault_list() + " (default none)",
               23) +
           "\n"
           "  --sim-pattern NAME   counting (default) or fixed register values\n"
           "  --sim-registers LIST simulated holding registers from 0 on, decimal or 0x hex\n"
           "                       (default: 0,1000)\n"
           "  --sim-pace on|off    the simulated slave keeps a real wire's character times\n"
           "                       (default on): the exchange takes its time on the line\n"
           "  --sim-baud RATE, --sim-parity P, --sim-data-bits N, --sim-stop-bits N\n"
           "                       the simulated slave's own line (default: COM1's); where\n"
           "                       it differs, bytes are garbled as between real UARTs\n"
           "  --sim-scenario FILE  timed steps for the simulated slave (see panel-host(1))\n"
           "  --sim-replay CAPTURE the simulated slave answers as the slave in CAPTURE did\n"
           "                       (pcapng or JSON lines of line-tap or panel-host), at the\n"
           "                       capture's line, which COM1 takes unless --baud, --parity,\n"
           "                       --data-bits or --stop-bits say otherwise (then garbled);\n"
           "                       the host ends with the capture\n"
           "  --sim-replay-loop    at the end of the capture, start again\n"
           "  --sim-replay-strict  end at the first divergence from the capture, status 1\n"
           "  --sim-replay-speed F divide the capture's silences on the idle line by F\n"
           "                       (default 1); turnarounds and character times stay as\n"
           "                       recorded, and the driver sets the pace\n"
           "  --rs485 rts-on-send|rts-after-send\n"
           "                       RS-485 direction control by RTS on COM1 (TIOCSRS485)\n"
           "  --rs485-delay-before MS, --rs485-delay-after MS\n"
           "                       RTS to the first bit, last bit to RTS (default 0)\n"
           "  --trace              print every frame on COM1: time, direction, bytes, decode\n"
           "                       and timing (with --device: panel-host relays the line)\n"
           "  --trace-file FILE    write every frame on COM1 to FILE as JSON lines\n" +
           line::capture_options_help() +
           "  --driver-console on|off|prefix\n"
           "                       the driver's console lines: as the panel shows them\n"
           "                       (default), left out, or each marked \"driver: \"\n"
           "  --json               status lines, frames and the summary as JSON objects on\n"
           "                       standard output; the other messages go to standard error\n"
           "  --http [ADDR:]PORT   serve the live web panel (default ADDR 127.0.0.1; PORT 0:\n"
           "                       any free port)\n"
           "  --http-allow-remote  let --http take an address other machines can reach\n"
           "  -h, --help           show this help\n"
           "  --version            show the version\n"
           "\n"
           "Exit status: 0 when it ended as asked, 1 when it could not start or the line\n"
           "went away, 2 for a bad command line, 3 when a --duration run's line failed\n"
           "(see --fail-on-loss).\n"
           "\n"
           "Once a second a status line shows the time, LB0, LB1, LW0, LW1, LW3, LW4\n"
           "bit 5, the poll cycles seen, when simulating the requests the simulator\n"
           "answered and its scenario's progress, the console lines the output did not\n"
           "take, and the line's counts by outcome (in simulate mode, and on a device\n"
           "with --trace or --duration); a summary of those counts ends the run.\n"
           "Use panelctl to read and write LB and LW while it runs, and\n"
           "\"panelctl sim COMMAND\" to change the simulated slave.\n";
}

// For use inside option callbacks, which run during the parse: the exception is CLI11's own kind
// of parse error. Checks made after the parse use tools::usage_error instead. As it never returns,
// a callback goes on to store its value only when the check passed.
[[noreturn]] void refuse(const std::string &message) { throw CLI::ValidationError(message); }

}  // namespace

HostOptions parse_host_options(int argc, char **argv) {
    // The callbacks capture this local by reference and the helpers get pointers to its fields, so
    // the parse has to be over before it is returned; app, which holds them, ends with the
    // function.
    HostOptions o;
    // Set before the parse, so that --sim-pattern and --sim-registers replace them and an absent
    // option leaves them as they are.
    o.sim.pattern = modbus_sim::Pattern::counting;
    o.sim.registers = {0, 1000};

    CLI::App app("panel-host", "panel-host");
    tools::setup_app(app, usage());
    app.add_option("--driver", o.driver_path);
    tools::add_path_option(app, "--device", &o.device);
    tools::add_line_options(app, &o.line);
    tools::add_duration_option(app, &o.duration_s);
    app.add_option_function<std::string>("--fail-on-loss", [&o](const std::string &v) {
        char *end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so a value left by
        // an earlier call would refuse a good number.
        errno = 0;
        double pct = strtod(v.c_str(), &end);
        // An empty or non-numeric text leaves end at its start, and "5%" leaves it at the percent
        // sign. isfinite is needed for "nan", which compares false with both bounds and would pass
        // as a percentage.
        if (errno != 0 || end == v.c_str() || *end != '\0' || !isfinite(pct) || pct < 0 ||
            pct > 100)
            refuse("bad --fail-on-loss '" + v + "' (a percentage, 0 to 100)");
        // Any value from 0 up also switches line_verdict() from its default rule to a limit, which
        // itself still passes: with 2.5, a loss of 2.5 % is accepted and 2.6 % fails. 0 accepts no
        // loss at all.
        o.fail_on_loss_pct = pct;
    });
    tools::add_path_option(app, "--state-file", &o.state_file);
    tools::add_number_option(app, "--lb0", 0, 1, &o.lb0);
    app.add_option_function<std::string>("--sim-fault", [&o](const std::string &v) {
        if (!modbus_sim::parse_fault(v, &o.sim.fault))
            refuse("bad --sim-fault '" + v + "' (" + modbus_sim::fault_list() + ")");
    });
    app.add_option_function<std::string>("--sim-pattern", [&o](const std::string &v) {
        if (!modbus_sim::parse_pattern(v, &o.sim.pattern))
            refuse("bad --sim-pattern '" + v + "' (fixed or counting)");
    });
    // The driver reads registers 0 and 1.
    tools::add_register_option(app, "--sim-registers", 2, &o.sim.registers);
    app.add_option_function<std::string>("--sim-pace", [&o](const std::string &v) {
        if (v != "on" && v != "off")
            refuse("bad --sim-pace '" + v + "' (on or off)");
        // Only the two exact words get here, so whatever is not "on" is "off".
        o.sim_pace = v == "on";
    });
    // The simulated slave's own line, read as COM1's is.
    app.add_option_function<std::string>("--sim-baud", [&o](const std::string &v) {
        // Parsed into a local of the parser's type, because the field is a wider one whose -1
        // means that the option was not given. The local has no value until the parse succeeds, so
        // refuse_value must not return.
        int32_t rate;
        if (!tools::parse_rate(v, &rate))
            tools::refuse_value("--sim-baud", v, "one of " + tools::rate_list());
        o.sim_baud = rate;
    });
    app.add_option_function<std::string>("--sim-parity", [&o](const std::string &v) {
        // A uint8_t cannot hold the -1 that sim_line() takes as "use the host's", hence the local
        // and the int field; the data and stop bits below work the same way.
        uint8_t parity;
        if (!tools::parse_parity(v, &parity))
            tools::refuse_value("--sim-parity", v, tools::kParityChoices);
        o.sim_parity = parity;
    });
    app.add_option_function<std::string>("--sim-data-bits", [&o](const std::string &v) {
        uint8_t bits;
        if (!tools::parse_data_bits(v, &bits))
            tools::refuse_value("--sim-data-bits", v, "7 or 8");
        o.sim_data_bits = bits;
    });
    app.add_option_function<std::string>("--sim-stop-bits", [&o](const std::string &v) {
        uint8_t bits;
        if (!tools::parse_stop_bits(v, &bits))
            tools::refuse_value("--sim-stop-bits", v, "1 or 2");
        o.sim_stop_bits = bits;
    });
    tools::add_path_option(app, "--sim-scenario", &o.sim_scenario);
    // excludes() looks its options up by name and throws when one is not registered yet, so the
    // loop below has to follow all those it lists. --sim-pace is not among them and may be
    // combined with a replay, as may COM1's own --baud, --parity, --data-bits and --stop-bits.
    CLI::Option *replay = tools::add_path_option(app, "--sim-replay", &o.sim_replay);
    // A recorded slave answers with the recording's bytes, at its line.
    for (const char *answers :
         {"--device", "--sim-fault", "--sim-pattern", "--sim-registers", "--sim-scenario",
          "--sim-baud", "--sim-parity", "--sim-data-bits", "--sim-stop-bits"})
        replay->excludes(answers);
    // needs() makes the parse refuse these modifiers when --sim-replay is absent, wherever they
    // stand on the command line.
    app.add_flag("--sim-replay-loop", o.sim_replay_options.loop)->needs(replay);
    app.add_flag("--sim-replay-strict", o.sim_replay_options.strict)->needs(replay);
    app.add_option_function<std::string>(
           "--sim-replay-speed",
           [&o](const std::string &v) {
               // The cast in the message drops the decimals that std::to_string would print for a
               // floating-point limit.
               if (!modbus_sim::parse_speed(v, &o.sim_replay_options.speed))
                   refuse("bad --sim-replay-speed '" + v + "' (a number more than 0, at most " +
                          std::to_string(static_cast<long>(modbus_sim::kMaxReplaySpeed)) + ")");
           })
        ->needs(replay);
    app.add_option_function<std::string>("--rs485", [&o](const std::string &v) {
        if (!modbus_sim::parse_rs485_mode(v, &o.rs485))
            refuse("bad --rs485 '" + v + "' (rts-on-send or rts-after-send)");
    });
    // In milliseconds, at most one second. set_up_port() applies the RS-485 settings only when
    // their enabled flag is set, so the delays count only then.
    tools::add_number_option(app, "--rs485-delay-before", 0, 1000, &o.rs485.delay_before_ms);
    tools::add_number_option(app, "--rs485-delay-after", 0, 1000, &o.rs485.delay_after_ms);
    // On a real device this does more than print: HostSession then relays the line through a
    // pseudo-terminal, as it also does for --trace-file, --pcap, --http and --duration.
    app.add_flag("--trace", o.trace);
    tools::add_path_option(app, "--trace-file", &o.trace_file);
    line::add_capture_options(app, &o.capture);
    app.add_option_function<std::string>("--driver-console", [&o](const std::string &v) {
        if (v == "on")
            o.driver_console = DriverConsoleMode::on;
        else if (v == "off")
            o.driver_console = DriverConsoleMode::off;
        else if (v == "prefix")
            o.driver_console = DriverConsoleMode::prefix;
        else
            refuse("bad --driver-console '" + v + "' (on, off or prefix)");
    });
    app.add_flag("--json", o.json);
    CLI::Option *http = app.add_option_function<std::string>("--http", [&o](const std::string &v) {
        std::string error;
        if (!parse_http_address(v, &o.http, &error))
            refuse(error);
        // A separate flag, since port 0 is a valid request for any free port and cannot stand for
        // "no web panel".
        o.http_on = true;
    });
    // Whether the address needs this flag is checked after the parse, when both options are known.
    app.add_flag("--http-allow-remote", o.http_allow_remote)->needs(http);
    // Looked up by name because the registering helper's result was not kept; get_option throws
    // for an unknown name, so both must be registered by now. The loss limit needs a duration
    // because watch() asks for line_verdict() only when the duration ends the run.
    CLI::Option *duration = app.get_option("--duration");
    app.get_option("--fail-on-loss")->needs(duration);
    tools::parse_or_exit(app, argc, argv);
    // The line settings are taken from the capture all or nothing. With --baud 19200 alone the
    // count is 1, so parity, data bits and stop bits stay COM1's as well, even where the capture
    // differs. A successful load must leave replay.script set, as it is dereferenced without a
    // test.
    if (!o.sim_replay.empty()) {
        std::string error;
        if (!modbus_sim::load_replay(o.sim_replay, o.sim_replay_options, o.line, &o.replay,
                                     &error)) {
            fprintf(stderr, "panel-host: --sim-replay: %s\n", error.c_str());
            exit(2);
        }
        // COM1 as it was where the capture was made, unless told otherwise.
        if (app.count("--baud") + app.count("--parity") + app.count("--data-bits") +
                app.count("--stop-bits") ==
            0)
            o.line = o.replay.script->line();
    }
    // Rotation and the flight recorder are of the files.
    for (const char *option : {"--max-bytes", "--keep", "--on-fault"}) {
        // Either output file is enough, which needs() cannot express, since it demands every
        // option it is given. So "--keep 3 --trace-file f" passes and "--keep 3" alone ends with a
        // usage error.
        if (app.count(option) > 0 && o.capture.pcap_path.empty() && o.trace_file.empty())
            tools::usage_error("panel-host", std::string(option) + " needs --pcap or --trace-file");
    }
    // Travels with the capture options, which open_outputs() copies into the tap's.
    o.capture.application = std::string("panel-host ") + tools::version();
    // The panel's token travels in clear: other machines only when asked for.
    if (o.http_on && !o.http_allow_remote && !is_loopback_address(o.http.host))
        tools::usage_error("panel-host", "--http " + o.http.host +
                                             " is reachable from other machines: add "
                                             "--http-allow-remote to serve them");
    return o;
}

// Starts from a copy of COM1's settings and replaces them field by field: with COM1 at 9600 and
// only --sim-baud 19200 given, the slave runs at 19200 with COM1's parity, data bits and stop
// bits. Call it once options.line is final. start_simulator() uses it only without a replay, whose
// script brings its own line.
tools::LineSettings sim_line(const HostOptions &options) {
    tools::LineSettings line = options.line;
    if (options.sim_baud > 0)
        line.baud = static_cast<int32_t>(options.sim_baud);
    // Tested with >= 0, unlike the rate, so that a code of 0 counts as given; only the negative
    // default keeps the host's. The narrowing casts lose nothing, as the callbacks stored values
    // that came from these same types.
    if (options.sim_parity >= 0)
        line.parity = static_cast<uint8_t>(options.sim_parity);
    if (options.sim_data_bits >= 0)
        line.data_bits = static_cast<uint8_t>(options.sim_data_bits);
    if (options.sim_stop_bits >= 0)
        line.stop_bits = static_cast<uint8_t>(options.sim_stop_bits);
    return line;
}

}  // namespace panel
