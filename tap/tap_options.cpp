/*
 * Turns argv into a TapOptions in three steps: each option is bound to a field of one local
 * struct, the parser fills those fields, and checks that span several options run on the result
 * before it is returned. The help text is mostly written out by hand in usage() and is not built
 * from the bound options, so a new option has to be added in both places. A refused command line
 * ends the process here, so callers need no error path.
 */
#include "tap_options.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>

#include "tool_cli.h"

namespace tap {
namespace {

// The help text spells the name out itself, so a change here does not reach it.
constexpr char kTool[] = "line-tap";
// A year and more is as good as forever; the bound keeps milliseconds in range.

std::string usage() {
    // The rates and the capture options come from their helpers; the rest is literal text. 23 is
    // the column where the descriptions start: two spaces, the 11 characters of "--baud RATE" and
    // ten more spaces.
    return std::string(
               "Usage: line-tap --device PATH --link PATH [OPTION]...\n"
               "   or: line-tap --device PATH --move-aside [OPTION]...\n"
               "Watches a Modbus RTU line from beside the driver: makes a pseudo-terminal,\n"
               "names it at --link (or, with --move-aside, at the device's own path), and\n"
               "relays every byte between it and the device, decoded and timed with the\n"
               "driver's own frame rules and waits. The device takes the rate the driver\n"
               "sets on the pseudo-terminal, each time it sets one, and the framing given\n"
               "here, which a pseudo-terminal cannot carry.\n"
               "\n"
               "  --device PATH        the serial device the slave is on\n"
               "  --link PATH          the path the driver opens as COM1: a symbolic link to\n"
               "                       the tap's pseudo-terminal, removed on the way out\n"
               "  --move-aside         rename the device node to PATH.line-tap and make the\n"
               "                       link at PATH itself, so that an unchanged COM1 setting\n"
               "                       reaches the tap; put back on every way out, and by the\n"
               "                       next start after a kill -9\n"
               "  --baud RATE          the device's rate until the driver sets one (default\n"
               "                       9600); a rate the driver sets that differs is\n"
               "                       reported. One of\n"
               "                       ") +
           tools::wrap_usage(tools::rate_list(), 23) + "\n" +
           "  --parity P           the device's parity: none (default), odd or even\n"
           "  --data-bits N        the device's data bits: 7 or 8 (default)\n"
           "  --stop-bits N        the device's stop bits: 1 (default) or 2\n"
           "  --trace              print every frame: time, direction, bytes, decode and\n"
           "                       timing\n"
           "  --json               frames and the summary as JSON objects on standard\n"
           "                       output; the other messages go to standard error\n"
           "  --trace-file FILE    write every frame to FILE as JSON lines\n" +
           line::capture_options_help() +
           "  --duration SECONDS   end after this long (default: until Ctrl-C, SIGTERM or\n"
           "                       SIGHUP)\n"
           "  -h, --help           show this help\n"
           "  --version            show the version\n"
           "\n"
           "The device is locked while the tap runs: a second tap, a panel-host or a\n"
           "modbus-sim on it is refused. Its settings are put back as they were found on\n"
           "every way out, and a summary of the line's counts ends the run.\n"
           "\n"
           "Exit status: 0 when it ended as asked, 1 when it could not start or the line\n"
           "went away, 2 for a bad command line.\n";
}

}  // namespace

TapOptions parse_tap_options(int argc, char **argv) {
    TapOptions o;
    CLI::App app(kTool, kTool);
    tools::setup_app(app, usage());
    // The options write through to fields of o, which therefore has to stay in place until parsing
    // is done.
    tools::add_path_option(app, "--device", &o.device);
    tools::add_path_option(app, "--link", &o.link);
    app.add_flag("--move-aside", o.move_aside);
    tools::add_line_options(app, &o.line);
    app.add_flag("--trace", o.trace);
    app.add_flag("--json", o.json);
    tools::add_path_option(app, "--trace-file", &o.capture.trace_path);
    line::add_capture_options(app, &o.capture);
    tools::add_duration_option(app, &o.duration_s);
    // The fields are filled by this call, so each check has to come after it. --help ends the
    // process in here, which is why it works without --device.
    tools::parse_or_exit(app, argc, argv);
    if (o.device.empty())
        tools::usage_error(kTool, "--device is required");
    if (o.link.empty() && !o.move_aside)
        tools::usage_error(kTool, "--link or --move-aside is required");
    // With the test above, this lets through exactly one of the two. Session::start() relies on
    // that: with move_aside it takes the device's own path as the link and does not look at link.
    if (!o.link.empty() && o.move_aside)
        tools::usage_error(kTool,
                           "--move-aside makes the link at --device's own path: leave out --link");
    // Rotation and the flight recorder are of the files.
    for (const char *option : {"--max-bytes", "--keep", "--on-fault"}) {
        // Counts what was typed, since a default value would look the same as a given one. "--keep
        // 3 --trace" is refused, as --trace goes to standard output and not to a file. CLI11
        // throws for a name it does not know, so these must match the registered options.
        if (app.count(option) > 0 && o.capture.pcap_path.empty() && o.capture.trace_path.empty())
            tools::usage_error(kTool, std::string(option) + " needs --pcap or --trace-file");
    }
    // The rate alone cannot tell "--baud 9600" from the default of 9600. The session passes on 0
    // as the expected rate when this is false.
    o.baud_given = app.count("--baud") > 0;
    o.capture.application = std::string(kTool) + " " + tools::version();
    return o;
}

}  // namespace tap
