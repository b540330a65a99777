// modbus-sim: a Modbus RTU slave on a serial device, a pty or an inherited
// descriptor, with fault switches for exercising a master's error paths.
#include <errno.h>
#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_lock.h"
#include "line_options.h"
#include "modbus_sim.h"
#include "monotonic_clock.h"
#include "pty_link.h"
#include "replay_capture.h"
#include "rs485.h"
#include "scenario.h"
#include "sim_control.h"
#include "sim_options.h"
#include "sim_service.h"
#include "tool_cli.h"
#include "uart_garble.h"

namespace {

// Built at run time because the rates and the fault names are taken from the functions that list
// them. The 25 given to wrap_usage is the column where the descriptions start, so the fault names
// line up with the text around them.
std::string usage() {
    return std::string(
               "Usage: modbus-sim (--device PATH | --pty LINK | --fd N) [OPTION]...\n"
               "Modbus RTU slave simulator that answers like a device: function codes 1 to\n"
               "6, 7 (exception status 0), 8 (sub-function 0, echo), 15, 16, 17, 22 and 23\n"
               "on coils, discrete inputs, input and holding registers from 0 on; exceptions\n"
               "at once. Busy with a request, it drops those that come meanwhile.\n"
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
           "  --pty LINK             make a pseudo-terminal pair, link its slave end at\n"
           "                         LINK for the master to open as its device (a LINK\n"
           "                         that exists is refused, but for a stale one of a\n"
           "                         killed simulator) and serve the other end, paced, as\n"
           "                         a device on a wire: the master's rate and stop bits\n"
           "                         are read back from the pty, and bytes between the\n"
           "                         master's line and the simulator's are garbled as two\n"
           "                         UARTs set so garble them; the link goes on exit\n"
           "  --master-parity none|odd|even, --master-data-bits 7|8\n"
           "                         --pty: the master's parity and data bits, which a\n"
           "                         pty does not carry (default: the simulator's own,\n"
           "                         whatever the master set); so on a pty a rate can be\n"
           "                         hidden from a master, 1 and 2 stop bits both answer\n"
           "                         as on a wire, and a parity or data-bit mismatch is\n"
           "                         rehearsed only when given here\n"
           "  --pace                 keep the line's character times as a device on a real\n"
           "                         wire does (the rate and framing above give them); the\n"
           "                         default with --pty and --replay\n"
           "  --no-pace              --pty: answer at once\n"
           "  --turnaround-ms MS     paced: pause between a request's end and the reply\n"
           "                         (default 0)\n"
           "  --rs485 rts-on-send|rts-after-send\n"
           "                         RS-485 direction control by RTS (TIOCSRS485), for an\n"
           "                         adapter whose driver switches its transmitter\n"
           "  --rs485-delay-before MS, --rs485-delay-after MS\n"
           "                         RTS to the first bit, last bit to RTS (default 0)\n"
           "  On one end of a pty pair made by another program (--device, --fd) it cannot\n"
           "  see the far end's rate or framing: it answers whatever the master's settings\n"
           "  are, and refuses the framing command; --pty rehearses a mismatch.\n"
           "Slave:\n"
           "  --slave N              slave address, 1 to 247 (default 1)\n"
           "  --registers V,V,...    holding register values from 0 on, decimal or 0x hex\n"
           "                         (default 258,772)\n"
           "  --holding N            holding registers served (default: as many as listed)\n"
           "  --input N              input registers served (default: as many as listed)\n"
           "  --coils N              coils served (default: as many as listed)\n"
           "  --discrete N           discrete inputs served (default: as many as listed)\n"
           "  --inputs V,V,...       input register values from 0 on\n"
           "  --coil-values B,B,...  coil values (0 or 1) from 0 on\n"
           "  --discrete-values B,.. discrete input values (0 or 1) from 0 on\n"
           "  --fill zero|address    values past the lists: 0, or a register its own address\n"
           "                         and a bit 1 at odd addresses (default zero)\n"
           "  --pattern fixed|counting\n"
           "                         counting: every register counts up after each reply\n"
           "  --fault NAME           " +
           tools::wrap_usage(modbus_sim::fault_list() + " (default none)", 25) +
           "\n"
           "  --delay-ms MS          reply delay of the delay fault (default 150); requests\n"
           "                         that come meanwhile are dropped, as a busy device does\n"
           "  --gap-ms MS            pause between pieces, and before the noise (default 5)\n"
           "  --verbose              each request, reply and noise on standard output, with\n"
           "                         its time in ms and the fault applied\n"
           "  --scenario FILE        go through the timed steps of FILE from the start,\n"
           "                         a line on standard output for each (see modbus-sim(1));\n"
           "                         a regular text file of at most 64 KiB\n"
           "Replay (a recorded slave instead of registers and faults):\n"
           "  --replay CAPTURE       answer each request as the slave in CAPTURE did (a\n"
           "                         pcapng or JSON-lines capture of line-tap or\n"
           "                         panel-host): its bytes, after its turnaround, paced at\n"
           "                         the capture's line, which the line takes; a request\n"
           "                         other than the recorded one is said in one line and\n"
           "                         still answered as recorded; ends with the capture\n"
           "  --loop                 at the end of the capture, start again\n"
           "  --strict               stop at the first divergence, with status 1\n"
           "  --speed F              divide the silences on the idle line by F (more than\n"
           "                         0, default 1); turnarounds and character times stay\n"
           "                         as recorded, and the master sets the pace\n"
           "Live control (one command a line, each answered with one line):\n"
           "  --control PATH         take commands on a Unix socket at PATH (mode 0600,\n"
           "                         this user only)\n"
           "  --commands             take commands on standard input\n"
           "                         commands: fault NAME [every N] [for N requests],\n"
           "                         delay MS, silence, set HR0 1234 (HR, IR, CO, DI),\n"
           "                         framing 9600 8E1, get HR0, status, help\n"
           "  -h, --help             this text\n"
           "  --version              the version\n"
           "\n"
           "Prints \"ready\" once it serves. Ends on SIGINT or SIGTERM, or at the end of a\n"
           "replay, printing \"requests=N replies=M dropped_busy=K\" (K: requests that came\n"
           "while it was busy with one, and were dropped); SIGHUP and a reader of standard\n"
           "output that went away end it as SIGTERM does. A device is locked (flock) while\n"
           "it serves, so a panel-host or another simulator on the same device is refused.\n";
}

// What the command line says about where and how to serve, apart from the simulator's own Options.
// parse() fills it, and load_replay() may afterwards replace settings with the line of the
// capture.
struct Line {
    std::string device;
    std::string pty_link;  // --pty; empty: none
    // Set by --fd only; main() puts the descriptor of the pty or of the device in its place when
    // one of those is chosen.
    int fd = -1;
    // The simulator's own rate and framing. parse() and load_replay() copy them to Options::line
    // too, and the two must agree: open_device() reads this one, make_pty() the other.
    tools::LineSettings settings;
    // --master-parity, --master-data-bits; -1: the simulator's own.
    int master_parity = -1;
    int master_data_bits = -1;
    std::string control_path;  // --control
    bool commands = false;     // --commands
    modbus_sim::Scenario scenario;
    bool has_scenario = false;
    modbus_sim::Rs485 rs485;
    std::string replay_path;  // --replay; empty: none
    modbus_sim::ReplayOptions replay;
};

// A space given a size must hold the values listed for it.
void check_space(const modbus_sim::Options &options, modbus_sim::Space space, const char *count,
                 const char *list, size_t listed) {
    // For example, --registers 1,2,3 with --holding 2 gives a size of 2 against 3 listed values
    // and ends with "--holding 2 is fewer than the 3 values of --registers". An equal or larger
    // size passes.
    int size = modbus_sim::space_size(options, space);
    if (static_cast<size_t>(size) < listed)
        tools::usage_error("modbus-sim", std::string(count) + " " + std::to_string(size) +
                                             " is fewer than the " + std::to_string(listed) +
                                             " values of " + list);
}

// A list of bits: 0 or 1 each.
void add_bit_option(CLI::App &app, const std::string &name, std::vector<uint8_t> *bits) {
    // The callback runs later, when the command line is parsed, so it holds a copy of name. The
    // vector behind bits must still exist then.
    app.add_option_function<std::string>(name, [name, bits](const std::string &v) {
        // Parsed as 16-bit values first, so that a 2 or a 300 is seen and refused before the
        // values are narrowed to bytes; after the check the narrowing loses nothing.
        std::vector<uint16_t> values;
        if (!tools::parse_register_list(v, 1, &values) ||
            std::any_of(values.begin(), values.end(), [](uint16_t b) { return b > 1; }))
            throw CLI::ValidationError("bad " + name + " '" + v +
                                       "' (0 or 1 each, comma separated)");
        bits->assign(values.begin(), values.end());
    });
}

void parse(int argc, char **argv, Line *line, modbus_sim::Options *options, bool *verbose,
           bool *line_given) {
    // The options are only declared at first; their callbacks write through line and options while
    // parse_or_exit() runs. Checks that compare several options therefore come after that call,
    // when the order on the command line no longer matters.
    CLI::App app("modbus-sim", "modbus-sim");
    tools::setup_app(app, usage());
    app.add_option("--device", line->device);
    tools::add_line_options(app, &line->settings);
    // An fd_set holds descriptors below FD_SETSIZE only, hence the upper bound.
    tools::add_number_option(app, "--fd", 0, FD_SETSIZE - 1, &line->fd);
    // Kept so that the two --master options can be tied to it: they describe the far end of the
    // pty and mean nothing on a real device.
    CLI::Option *pty = tools::add_path_option(app, "--pty", &line->pty_link);
    app.add_option_function<std::string>("--master-parity",
                                         [line](const std::string &v) {
                                             // Parsed into a byte of its own and then stored in an
                                             // int, so that the field can keep -1 for "not given"
                                             // beside the valid values.
                                             uint8_t parity;
                                             if (!tools::parse_parity(v, &parity))
                                                 tools::refuse_value("--master-parity", v,
                                                                     tools::kParityChoices);
                                             line->master_parity = parity;
                                         })
        ->needs(pty);
    app.add_option_function<std::string>("--master-data-bits",
                                         [line](const std::string &v) {
                                             // As with the parity, the int field keeps -1 until a
                                             // valid value has been read, and make_pty() then
                                             // leaves the simulator's own data bits in place.
                                             uint8_t data_bits;
                                             if (!tools::parse_data_bits(v, &data_bits))
                                                 tools::refuse_value("--master-data-bits", v,
                                                                     "7 or 8");
                                             line->master_data_bits = data_bits;
                                         })
        ->needs(pty);
    tools::add_number_option(app, "--slave", 1, 247, &options->slave);
    tools::add_register_option(app, "--registers", 1, &options->registers);
    app.add_option_function<std::string>("--pattern", [options](const std::string &v) {
        if (!modbus_sim::parse_pattern(v, &options->pattern))
            throw CLI::ValidationError("bad --pattern '" + v + "' (fixed or counting)");
    });
    app.add_option_function<std::string>("--fault", [options](const std::string &v) {
        if (!modbus_sim::parse_fault(v, &options->fault))
            throw CLI::ValidationError("bad --fault '" + v + "' (" + modbus_sim::fault_list() +
                                       ")");
    });
    tools::add_number_option(app, "--delay-ms", 0, 60000, &options->delay_ms);
    tools::add_number_option(app, "--gap-ms", 0, 10000, &options->gap_ms);
    app.add_flag("--verbose", *verbose);
    CLI::Option *pace = app.add_flag("--pace", options->pace);
    // Read once, near the end of parse(), where it keeps --pty from turning pacing on. It cannot
    // meet --pace or --replay, since both are excluded.
    bool no_pace = false;
    CLI::Option *unpaced = app.add_flag("--no-pace", no_pace)->excludes(pace);
    tools::add_number_option(app, "--turnaround-ms", 0, 10000, &options->turnaround_ms);
    tools::add_number_option(app, "--holding", 0, 65536, &options->holding_count);
    tools::add_number_option(app, "--input", 0, 65536, &options->input_count);
    tools::add_number_option(app, "--coils", 0, 65536, &options->coil_count);
    tools::add_number_option(app, "--discrete", 0, 65536, &options->discrete_count);
    tools::add_register_option(app, "--inputs", 1, &options->input_registers);
    add_bit_option(app, "--coil-values", &options->coils);
    add_bit_option(app, "--discrete-values", &options->discrete_inputs);
    app.add_option_function<std::string>("--fill", [options](const std::string &v) {
        if (!modbus_sim::parse_fill(v, &options->fill))
            throw CLI::ValidationError("bad --fill '" + v + "' (zero or address)");
    });
    app.add_option("--control", line->control_path);
    app.add_flag("--commands", line->commands);
    // The scenario is loaded while the options are parsed, so a file that cannot be used ends the
    // program as a bad option does, before a device is locked or a pty made.
    app.add_option_function<std::string>("--scenario", [line](const std::string &v) {
        std::string error;
        if (!modbus_sim::load_scenario(v, &line->scenario, &error))
            throw CLI::ValidationError("--scenario: " + error);
        line->has_scenario = true;
    });
    app.add_option_function<std::string>("--rs485", [line](const std::string &v) {
        if (!modbus_sim::parse_rs485_mode(v, &line->rs485))
            throw CLI::ValidationError("bad --rs485 '" + v + "' (rts-on-send or rts-after-send)");
    });
    tools::add_number_option(app, "--rs485-delay-before", 0, 1000, &line->rs485.delay_before_ms);
    tools::add_number_option(app, "--rs485-delay-after", 0, 1000, &line->rs485.delay_after_ms);
    // The loop below finds the other options by name, so they must have been added to app before
    // this point; a new option that shapes the answers belongs both above and in that list.
    CLI::Option *replay = tools::add_path_option(app, "--replay", &line->replay_path);
    // What a recorded slave answers is the recording's.
    for (const char *answers :
         {"--slave", "--registers", "--holding", "--input", "--coils", "--discrete", "--inputs",
          "--coil-values", "--discrete-values", "--fill", "--pattern", "--fault", "--delay-ms",
          "--gap-ms", "--turnaround-ms", "--scenario"})
        replay->excludes(answers);
    // A recorded slave keeps the capture's character times.
    unpaced->excludes(replay);
    // These flags write straight into the ReplayOptions that load_replay() passes on. Without
    // --replay they are refused instead of being ignored.
    app.add_flag("--loop", line->replay.loop)->needs(replay);
    app.add_flag("--strict", line->replay.strict)->needs(replay);
    app.add_option_function<std::string>(
           "--speed",
           [line](const std::string &v) {
               if (!modbus_sim::parse_speed(v, &line->replay.speed))
                   throw CLI::ValidationError(
                       "bad --speed '" + v + "' (a number more than 0, at most " +
                       std::to_string(static_cast<long>(modbus_sim::kMaxReplaySpeed)) + ")");
           })
        ->needs(replay);
    // Runs the callbacks above. Past this line the single values are valid, and what is left to
    // check is how they fit together.
    tools::parse_or_exit(app, argc, argv);
    check_space(*options, modbus_sim::Space::holding_register, "--holding", "--registers",
                options->registers.size());
    check_space(*options, modbus_sim::Space::input_register, "--input", "--inputs",
                options->input_registers.size());
    check_space(*options, modbus_sim::Space::coil, "--coils", "--coil-values",
                options->coils.size());
    check_space(*options, modbus_sim::Space::discrete_input, "--discrete", "--discrete-values",
                options->discrete_inputs.size());
    // Counts the ways given to reach a line, of which there must be exactly one: --device together
    // with --pty makes 2, none of them makes 0, and both are refused. An empty device path counts
    // as not given.
    const size_t lines =
        (line->device.empty() ? 0 : 1) + (line->pty_link.empty() ? 0 : 1) + app.count("--fd");
    if (lines != 1)
        tools::usage_error("modbus-sim", "give one of --device PATH, --pty LINK or --fd N");
    // The line's rate and framing also time a paced line.
    options->line = line->settings;
    // A simulator on a pty of its own is a device on a wire.
    if (!line->pty_link.empty() && !no_pace)
        options->pace = true;
    *line_given = app.count("--baud") + app.count("--parity") + app.count("--data-bits") +
                      app.count("--stop-bits") >
                  0;
}

// The recorded slave, at the capture's line: a line option that says
// otherwise is refused, and a trace that names no line takes the options'.
std::shared_ptr<modbus_sim::ReplayScript> load_replay(Line *line, modbus_sim::Options *options,
                                                      bool line_given) {
    // Must run before the pty or the device is set up, because it can change the rate and framing
    // they are given. Every failure here ends the program with status 2, while nothing has been
    // opened for serving yet.
    modbus_sim::LoadedReplay loaded;
    std::string error;
    // The settings from the options go in as well, for a trace that does not name its line.
    if (!modbus_sim::load_replay(line->replay_path, line->replay, line->settings, &loaded,
                                 &error)) {
        fprintf(stderr, "modbus-sim: --replay: %s\n", error.c_str());
        exit(2);
    }
    const tools::LineSettings &recorded = loaded.script->line();
    // line_given matters because settings hold defaults when no line option was typed: a capture
    // at 19200 would otherwise clash with the default 9600 although the user asked for nothing.
    // Only a line that was asked for can disagree.
    if (line_given && !modbus_sim::same_framing(recorded, line->settings)) {
        fprintf(stderr,
                "modbus-sim: --replay: the capture's line is %d %s, the options say %d %s\n",
                static_cast<int>(recorded.baud), tools::framing_text(recorded).c_str(),
                static_cast<int>(line->settings.baud), tools::framing_text(line->settings).c_str());
        exit(2);
    }
    // Both copies are replaced, so that the device is opened at the same rate and framing that the
    // simulator uses for its timing.
    line->settings = recorded;
    options->line = recorded;
    // The recording's character times are a part of what it says.
    options->pace = true;
    printf("replay: %s\n", modbus_sim::replay_description(line->replay_path, loaded).c_str());
    return loaded.script;
}

// Locks the device before anything changes its settings: the line may be a
// running host's. The descriptor stays open, holding the lock, until the end.
bool lock_line(const std::string &path) {
    // O_NONBLOCK keeps the open from waiting for a modem's carrier signal, and O_NOCTTY keeps the
    // device from becoming the controlling terminal of the process.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return true;  // libmodbus's open reports why
    // Filled in when the lock is not taken: with the name of the holder when the device is busy,
    // with the text of the error when locking failed.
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
    // Reached only without the lock. When it is taken, the switch returns first and leaves fd open
    // on purpose, since closing it would give up the lock.
    close(fd);
    return false;
}

// Opens and sets up the device: raw mode at the rate and framing asked for.
modbus_t *open_device(const Line &line) {
    const tools::LineSettings &set = line.settings;
    // The parity number picks its letter from the string: 0 gives N, 1 gives O and 2 gives E, so
    // an even line is opened with 'E'. The number must be 0, 1 or 2.
    modbus_t *ctx = modbus_new_rtu(line.device.c_str(), static_cast<int>(set.baud),
                                   "NOE"[set.parity], set.data_bits, set.stop_bits);
    // The null test comes first, so modbus_connect() is not called on a context that was not made.
    // For the same reason the context is freed below only if there is one.
    if (ctx == nullptr || modbus_connect(ctx) != 0) {
        fprintf(stderr, "modbus-sim: %s: %s\n", line.device.c_str(), modbus_strerror(errno));
        if (ctx != nullptr)
            modbus_free(ctx);
        return nullptr;
    }
    // libmodbus sets rates from 110 bit/s up only; the lower ones of the
    // driver's table are set here after it.
    speed_t code = tools::speed_code(set.baud);
    // Read back after modbus_connect(), so that the raw mode and framing it has set stay as they
    // are and only the two speeds are replaced.
    struct termios tio;
    int fd = modbus_get_socket(ctx);
    if (tcgetattr(fd, &tio) != 0 || cfsetispeed(&tio, code) != 0 || cfsetospeed(&tio, code) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0) {
        fprintf(stderr, "modbus-sim: %s: cannot set %d bit/s: %s\n", line.device.c_str(),
                static_cast<int>(set.baud), strerror(errno));
        // Closed before it is freed: closing puts the device's former settings back and needs the
        // context for it.
        modbus_close(ctx);
        modbus_free(ctx);
        return nullptr;
    }
    // The caller now owns the context and must close and free it. main() does so both when the
    // service fails to start and at the normal end.
    return ctx;
}

// Taken from the monotonic clock, so differences between two calls stay right when the time of day
// is changed. 1,500,000 ns gives 1.5.
double now_ms() { return static_cast<double>(plc::monotonic_ns()) / 1e6; }

// A line on standard output. A reader that went away ends the simulator as
// SIGTERM does (SIGPIPE is blocked and waited for), so that this way out
// too puts the line back and removes a --pty link.
void print_line(const std::string &text) {
    fputs(text.c_str(), stdout);
    fputc('\n', stdout);
    // kill() addresses the whole process, not the calling thread, so the signal reaches the
    // sigwait() in main() whichever thread was printing. This relies on SIGPIPE being blocked in
    // every thread, which main() arranges before it starts one.
    if (fflush(stdout) != 0 && errno == EPIPE)
        kill(getpid(), SIGPIPE);
}

// The pty of the simulator's own at --pty LINK. Its master is the master
// of the link's line (the scanner, the driver, anybody): the rate and stop
// bits it sets are read back from the pty before each read and send, as a
// host's simulated slave reads its driver's, the parity and data bits (which
// a pty drops) taken from --master-parity and --master-data-bits, else the
// simulator's own.
void make_pty(const Line &line, modbus_sim::PtyLink *pty, modbus_sim::Options *options) {
    // Ends the program instead of returning an error: status 2 when the link is refused, as for a
    // bad option, and 1 when making the pair failed. On return the pty is ready and options
    // describe a slave beside a master.
    std::string error;
    switch (pty->make(line.pty_link, &error)) {
        case modbus_sim::PtyLink::Result::made:
            break;
        case modbus_sim::PtyLink::Result::refused:
            fprintf(stderr, "modbus-sim: %s\n", error.c_str());
            exit(2);
        case modbus_sim::PtyLink::Result::failed:
            fprintf(stderr, "modbus-sim: %s\n", error.c_str());
            exit(1);
    }
    // Copied before options are replaced below; the message at the end still needs the simulator's
    // own line.
    const tools::LineSettings own = options->line;
    tools::LineSettings master = own;
    // Starts as the simulator's own and takes over only what was given. With --parity even and
    // --master-parity none, own stays even and master becomes none, which is a parity mismatch to
    // rehearse; without the second option both are even.
    if (line.master_parity >= 0)
        master.parity = static_cast<uint8_t>(line.master_parity);
    if (line.master_data_bits >= 0)
        master.data_bits = static_cast<uint8_t>(line.master_data_bits);
    *options = modbus_sim::beside_driver(*options, master, options->pace, &own);
    // Gives the simulator's rate and framing in full, but only parity and data bits for the
    // master, because its rate and stop bits are not fixed here.
    print_line("pty: " + line.pty_link + " -> " + pty->slave_path() + ", " +
               (options->pace ? "paced" : "unpaced") + " at " + std::to_string(own.baud) + " " +
               tools::framing_text(own) +
               "; the master's rate and stop bits are read from the pty, its parity and data "
               "bits taken as " +
               tools::parity_name(master.parity) + " and " + std::to_string(master.data_bits));
}

// Commands on standard input, one a line, each answered on standard output;
// the end of the input ends only the commands.
void take_commands(modbus_sim::Simulator &simulator, const std::atomic<bool> &ending) {
    // Collects input until a newline is in: "sta" followed by "tus\n" runs as one command, and two
    // lines that arrive in one read run one after the other.
    std::string buffer;
    while (!ending) {
        struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
        // The wait is cut to 100 ms so that the loop looks at ending about ten times a second.
        // main() joins this thread on its way out, and a wait without limit would hold it there
        // until somebody typed a line.
        int ready = poll(&pfd, 1, 100);
        // Covers the time running out as well as an interrupted poll; both go back to the test of
        // ending.
        if (ready <= 0)
            continue;
        char chunk[256];
        ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        // End of input or a read error ends this thread only. The simulator goes on serving until
        // a signal comes.
        if (got <= 0)
            return;
        buffer.append(chunk, static_cast<size_t>(got));
        size_t newline;
        while ((newline = buffer.find('\n')) != std::string::npos) {
            std::string command = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            // A line of blanks gets no answer. The control socket differs: its server hands even
            // an empty line to the handler.
            if (command.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            print_line(modbus_sim::run_command(simulator, command));
        }
    }
}

}  // namespace

// Goes through fixed stages: options, then the replay's line, then the signal mask, then the pty
// or device, then the service and its threads. After that this thread only waits for a signal and
// takes everything down in reverse. The later stages use what the earlier ones settled, so they
// cannot be swapped freely.
int main(int argc, char **argv) {
    Line line;
    modbus_sim::Options options;
    bool verbose = false;
    bool line_given = false;
    parse(argc, argv, &line, &options, &verbose, &line_given);
    // Lines go out as they are finished even when standard output is a pipe or a file, where it
    // would otherwise be buffered in blocks and a script would wait for "ready". It is set before
    // load_replay() prints its first line.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Stays null without --replay. The pointer is kept here as well as given to the service,
    // because its progress decides the exit status at the end.
    std::shared_ptr<modbus_sim::ReplayScript> replay;
    if (!line.replay_path.empty())
        replay = load_replay(&line, &options, line_given);

    // Every ending signal is taken by sigwait() below, from here on: the
    // serving thread, which inherits this mask, never sees them, and a lost
    // standard output is an EPIPE that print_line turns into SIGPIPE.
    sigset_t stop_signals;
    // These five signals are all waited for in one place, so Ctrl-C, a hangup, a lost reader and
    // the end of a replay share one way out.
    sigemptyset(&stop_signals);
    for (int stop : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&stop_signals, stop);
    // The end of a replay, from the serving thread.
    sigaddset(&stop_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Stays null with --pty and --fd. The cleanup tests it, so that only a device opened here is
    // closed here and an inherited descriptor is left as it is.
    modbus_t *device = nullptr;
    // Declared before the service and therefore destroyed after it.
    modbus_sim::PtyLink pty;
    int fd = line.fd;
    if (!line.pty_link.empty()) {
        make_pty(line, &pty, &options);
        fd = pty.master_fd();
    } else if (!line.device.empty()) {
        if (!lock_line(line.device))
            return 1;
        device = open_device(line);
        if (device == nullptr)
            return 1;
        // The simulator serves on libmodbus's descriptor. The one that holds the lock is a second
        // descriptor of the same device and is not used for reading or writing.
        fd = modbus_get_socket(device);
    }

    if (line.rs485.enabled) {
        // Serving goes on without it: on a pty the mode means nothing.
        std::string error;
        // Names the line by what the user knows it by: the device path, else the pty's slave path,
        // else the descriptor number. The string built for the last case lives until the fprintf()
        // call is complete, so its c_str() stays valid that long.
        if (!modbus_sim::apply_rs485(fd, line.rs485, &error))
            fprintf(stderr, "modbus-sim: %s: %s\n",
                    !line.device.empty()        ? line.device.c_str()
                    : !pty.slave_path().empty() ? pty.slave_path().c_str()
                                                : ("fd " + std::to_string(fd)).c_str(),
                    error.c_str());
    }

    // Filled only now because make_pty() and load_replay() may have changed options; a copy taken
    // earlier would lack the pty's master settings.
    modbus_sim::ServiceOptions service_options;
    service_options.sim = options;
    service_options.control_path = line.control_path;
    service_options.has_scenario = line.has_scenario;
    service_options.scenario = line.scenario;
    service_options.replay = replay;
    // Only raises a signal and returns. The stopping is done by the main thread, in the same order
    // as after SIGTERM, and not from inside the thread that is to be stopped.
    service_options.replay_ended = [] { kill(getpid(), SIGUSR1); };
    modbus_sim::SimService service(service_options, print_line);
    modbus_sim::Simulator &simulator = service.simulator();
    // start is read once, when the log is set up, so the times count from just before the service
    // starts.
    if (verbose)
        simulator.set_log([start = now_ms()](const std::string &text) {
            // Each line when it happened: ms since modbus-sim began serving.
            char when[32];
            // With start at 5000.0, a line logged at 6234.5 is marked 1234.5, padded on the left
            // to ten characters so that the texts line up up to 99999999.9 ms.
            snprintf(when, sizeof when, "%10.1f ", now_ms() - start);
            print_line(when + text);
        });
    std::string error;
    // An error that begins with "simulator: " has those 11 characters cut off and the descriptor
    // put in their place: with fd 7, "simulator: Bad file descriptor" is printed as "fd 7: Bad
    // file descriptor". Other errors are printed unchanged.
    if (!service.start(fd, &error)) {
        fprintf(stderr, "modbus-sim: %s\n",
                error.rfind("simulator: ", 0) == 0
                    ? ("fd " + std::to_string(fd) + ": " + error.substr(11)).c_str()
                    : error.c_str());
        // Puts the device's settings back on this way out too, as the normal end does.
        if (device != nullptr) {
            modbus_close(device);
            modbus_free(device);
        }
        return 1;
    }
    // Printed only after start() has succeeded, so that a script can wait for this line before it
    // sends its first request.
    print_line("ready");
    // Written by this thread and read by the command thread, hence atomic. That thread holds
    // references to it and to simulator, so it must be joined before either goes away.
    std::atomic<bool> ending{false};
    std::thread commands;
    if (line.commands)
        commands = std::thread([&] { take_commands(simulator, ending); });

    int signal_number = 0;
    // Which signal came is not looked at; all of them end the program alike. One that arrived
    // earlier, while the service was starting, is still pending and is taken here at once.
    sigwait(&stop_signals, &signal_number);
    // The flag is set before the join, or the command thread would not leave its loop. The service
    // is stopped after the join, so that no command from standard input is still running on the
    // simulator by then.
    ending = true;
    if (commands.joinable())
        commands.join();
    service.stop();
    // Read after the service has stopped, so that the counts include the last request served.
    printf("requests=%llu replies=%llu dropped_busy=%llu\n",
           static_cast<unsigned long long>(simulator.requests_seen()),
           static_cast<unsigned long long>(simulator.replies_sent()),
           static_cast<unsigned long long>(simulator.dropped_busy()));
    // Without a replay this is false and the status is 0. With one, only a script that ended in
    // the stopped state gives 1; reaching the end of the capture or being ended by a signal does
    // not by itself.
    const bool diverged =
        replay && replay->progress().state == modbus_sim::ReplayProgress::State::stopped;
    if (device != nullptr) {
        // The device was set up by modbus_connect, so closing puts back the
        // settings it had before.
        modbus_close(device);
        // Frees the context only; modbus_close() has already dealt with the descriptor.
        modbus_free(device);
    }
    return diverged ? 1 : 0;
}
