// Live control of a running simulator: its command language, its control
// socket and modbus-sim's standard input, with a libmodbus master on the
// line to see what each command changes.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control_socket.h"
#include "modbus_sim.h"
#include "process.h"
#include "sim_control.h"
#include "test_support.h"

namespace plc_test {
namespace {

// Drives a simulator through text commands and checks both the answer line and what a Modbus
// master on the same line then reads. Commands arrive by a direct call to run_command, over a
// control socket, on a child process's standard input, or from a scenario file. The in-process
// tests first start the simulator on a pty when a master has to read from it. The child-process
// tests wait for a line of output before they judge anything, because the child runs at its own
// speed.
const std::string kModbusSim = MODBUS_SIM_PATH;

// The sizes matter to the callers: HR0 to HR3 hold 10 to 13, so HR4 is the first address past the
// end. No input registers are configured, so even IR0 is refused with "0 served".
modbus_sim::Options four_registers() {
    modbus_sim::Options options;
    options.registers = {10, 11, 12, 13};
    options.coil_count = 2;
    return options;
}

// Runs the table against one simulator that is never started, so the request counters stay at 0
// and framing is accepted here, though a started one on a bare pty refuses it.
TEST(SimCommands, EachIsCheckedAndARefusedOneGetsOneLine) {
    modbus_sim::Simulator simulator(four_registers());
    struct Case {
        const char *command;
        const char *answer;  // the whole line, or its start when it ends in '*'
    };
    // Order matters, since state carries from one row to the next. After the refused "set HR0 1
    // HR9 2", "get HR0" still gives 1234, so one bad pair stops the whole set. The delay of 250 ms
    // doesn't carry over either: a later "fault delay every 11" reports 150 ms. Input is also
    // normalised in the answer, as with bad_crc to bad-crc and hr2 to HR2.
    const Case cases[] = {
        {"fault bad-crc", "ok: bad-crc"},
        {"fault bad_crc every 5th", "ok: bad-crc every 5th request"},
        {"fault exception for 3 requests", "ok: exception for 3 requests"},
        {"delay 250 ms for 10 requests", "ok: delay 250 ms for 10 requests"},
        {"silence", "ok: silence"},
        {"fault wrong-slave every 2 for 1 request",
         "ok: wrong-slave every 2nd request for 1 request"},
        // Status shows the whole plan in force, a delay's own with it.
        {"delay 250 ms every 23 for 10 requests",
         "ok: delay 250 ms every 23rd request for 10 requests"},
        {"status",
         "requests=0 replies=0 dropped_busy=0 fault=delay 250 ms every 23rd request for 10 "
         "requests (10 left) line=9600 8N1"},
        {"fault delay every 11", "ok: delay every 11th request"},
        {"status",
         "requests=0 replies=0 dropped_busy=0 fault=delay 150 ms every 11th request line=9600 8N1"},
        {"fault none", "ok: none"},
        {"set HR0 1234", "ok: set HR0 1234"},
        {"set hr2 7 co1 1", "ok: set HR2 7 CO1 1"},
        {"get HR0", "HR0 1234"},
        {"get HR2", "HR2 7"},
        {"get CO1", "CO1 1"},
        {"framing 19200 8E1", "ok: framing 19200 8E1"},
        {"status", "requests=0 replies=0 dropped_busy=0 fault=none line=19200 8E1"},
        {"help", "commands: *"},
        // Refused, and nothing changes.
        {"fault lightning", "error: unknown fault 'lightning' (none, silence, *"},
        {"fault", "error: fault takes a name *"},
        {"fault delay every 0", "error: 'every' takes a count from 1 on, got '0'"},
        {"fault none sometimes", "error: unexpected 'sometimes' (every N, for N requests)"},
        {"set HR4 1", "error: HR4 is past the end (4 served)"},
        {"set HR0 1 HR9 2", "error: HR9 is past the end (4 served)"},
        {"get HR0", "HR0 1234"},
        {"set HR0 65536", "error: bad value '65536' for HR0 (0..65535)"},
        {"set CO0 2", "error: bad value '2' for CO0 (0 or 1)"},
        {"set XY0 1", "error: 'XY0' is not a register (HR, IR, CO or DI and a number)"},
        {"set HR0", "error: set takes pairs of a register and a value (set HR0 1234)"},
        {"get IR0", "error: IR0 is past the end (0 served)"},
        {"framing 12345 8N1", "error: framing takes a rate of the table *"},
        {"framing 9600 9N1", "error: framing takes a rate of the table *"},
        {"reboot", "error: unknown command 'reboot' *"},
        {"", "error: empty command (try help)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        std::string answer = modbus_sim::run_command(simulator, c.command);
        std::string expected = c.answer;
        // The empty check comes first because back() on an empty string is undefined.
        if (!expected.empty() && expected.back() == '*') {
            expected.pop_back();
            // Compares only the start, so long lists of names can grow without breaking the row.
            // An answer shorter than the expected start still fails.
            EXPECT_EQ(answer.compare(0, expected.size(), expected), 0) << answer;
        } else {
            EXPECT_EQ(answer, expected);
        }
        // The answer carries no line end of its own, not even a trailing one.
        EXPECT_EQ(answer.find('\n'), std::string::npos);
    }
}

// A libmodbus master on the driver's end of a pty.
class Master {
  public:
    // timeout_ms: how long a read waits for its reply.
    explicit Master(const std::string &path, int timeout_ms = 300) {
        ctx_ = modbus_new_rtu(path.c_str(), 115200, 'N', 8, 1);
        // The order of the tests matters: a failed modbus_new_rtu leaves a null context, and the
        // short circuit keeps it out of the later calls.
        if (ctx_ == nullptr || modbus_set_slave(ctx_, 1) != 0 || modbus_connect(ctx_) != 0)
            fail_errno("libmodbus master");
        // libmodbus takes seconds and microseconds separately, the latter below one million: 2000
        // ms becomes 2 and 0, 300 ms becomes 0 and 300000.
        modbus_set_response_timeout(ctx_, timeout_ms / 1000,
                                    static_cast<uint32_t>(timeout_ms % 1000) * 1000);
    }
    ~Master() {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    // HR0, or -errno when the read fails.
    int hr0() {
        // Values run from 0 to 65535 and errors come back negative, so one int carries both
        // without overlap. libmodbus puts its own codes in errno too, which lets callers compare
        // with -EMBBADCRC or -EMBXILADD.
        uint16_t value = 0;
        if (modbus_read_registers(ctx_, 0, 1, &value) != 1)
            return -errno;
        return value;
    }

  private:
    modbus_t *ctx_ = nullptr;
};

TEST(SimControlSocket, SwitchesAFaultOnAndOffWhileServing) {
    TempDir dir;
    PtyPair line;
    // Declared before the server, so it is destroyed after it; the server's handler holds a
    // reference to it.
    modbus_sim::Simulator simulator(four_registers());
    ASSERT_EQ(simulator.start(line.master()), 0);
    modbus_sim::ControlServer server;
    std::string error;
    const std::string path = dir.file("sim.sock");
    ASSERT_TRUE(server.start(
        path,
        [&](const std::string &command) { return modbus_sim::run_command(simulator, command); },
        &error))
        << error;
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // Only the owner may read or write the socket; the mask drops the file type bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The result of send_control_command tells whether an answer came back, not whether the
    // command was accepted. A refused command therefore passes the check here and returns its
    // "error: ..." text.
    auto send = [&](const std::string &command) {
        std::string answer, why;
        EXPECT_TRUE(modbus_sim::send_control_command(path, command, &answer, &why)) << why;
        return answer;
    };
    Master master(line.slave_path());
    EXPECT_EQ(master.hr0(), 10);
    EXPECT_EQ(send("fault bad-crc"), "ok: bad-crc");
    EXPECT_EQ(master.hr0(), -EMBBADCRC);
    // Registers can be set while a fault is in force; the new value shows in the read after the
    // fault is lifted.
    EXPECT_EQ(send("set HR0 1234"), "ok: set HR0 1234");
    EXPECT_EQ(send("fault none"), "ok: none");
    EXPECT_EQ(master.hr0(), 1234);
    // Two requests, then it heals by itself.
    EXPECT_EQ(send("silence for 2 requests"), "ok: silence for 2 requests");
    // Each read that times out uses up one of the two requests: after the first, status says "1
    // left", and after the second the plan is gone and the third read gets 1234.
    EXPECT_EQ(master.hr0(), -ETIMEDOUT);
    const std::string status = send("status");
    EXPECT_NE(status.find(" fault=silence for 2 requests (1 left) "), std::string::npos) << status;
    EXPECT_EQ(master.hr0(), -ETIMEDOUT);
    EXPECT_NE(send("status").find(" fault=none "), std::string::npos) << "the plan is over";
    EXPECT_EQ(master.hr0(), 1234);
    EXPECT_EQ(send("set HR9 1"), "error: HR9 is past the end (4 served)");
    // A client that expects another process there does not trust it.
    std::string answer;
    // The server runs inside this test process, so getpid() is the right peer and getppid() a
    // wrong one.
    EXPECT_TRUE(modbus_sim::send_control_command(path, "get HR0", &answer, &error, getpid()));
    EXPECT_EQ(answer, "HR0 1234");
    EXPECT_FALSE(modbus_sim::send_control_command(path, "get HR0", &answer, &error, getppid()));
    EXPECT_EQ(error, path + ": not the simulator of this host");

    // A second server on the same path is refused; a stale socket is not.
    modbus_sim::ControlServer second;
    EXPECT_FALSE(second.start(
        path, [](const std::string &) { return ""; }, &error));
    EXPECT_NE(error.find("another simulator listens there"), std::string::npos) << error;
    server.stop();
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket is removed";
}

// Only beside a master it knows (panel-host's simulated slave) does the
// slave's framing reach the master's reads; a standalone simulator on a pty
// cannot enforce it and says so instead of a bare ok.
TEST(SimControlSocket, FramingSaysWhatItChanges) {
    // Shared by two rows: as a note after an accepted command and as the reason for a refused one.
    const std::string unenforced =
        "a pseudo-terminal cannot enforce a rate or framing; rehearse a mismatch with modbus-sim "
        "--pty or panel-host --sim-baud and --sim-parity";
    struct Case {
        const char *name;
        bool master_known;
        bool pace;
        std::string answer;
        const char *line;  // as status has it afterwards
        // Whether HR0 still reads 10 after the command.
        bool master_reads;
    };
    // The master stays at 8N1 throughout. Beside a known master, 8E1 is a mismatch and its reads
    // fail. Standalone with pacing, the line setting changes but the master still reads.
    // Standalone without pacing, the setting would affect nothing, so it is refused and status
    // keeps 8N1.
    const Case cases[] = {
        {"beside a known master", true, false, "ok: framing 115200 8E1", "115200 8E1", false},
        {"standalone, paced", false, true,
         "ok: framing 115200 8E1 (the paced character times only: " + unenforced + ")",
         "115200 8E1", true},
        {"standalone", false, false, "error: " + unenforced + " (nothing changed)", "115200 8N1",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair line;
        modbus_sim::Options options = four_registers();
        options.line.baud = 115200;
        options.pace = c.pace;
        options.master_known = c.master_known;
        // Copied after the baud is set, so slave and master start out with the same line and the
        // first read succeeds.
        options.master_line = options.line;
        options.master_rate_from_descriptor = true;
        modbus_sim::Simulator simulator(options);
        ASSERT_EQ(simulator.start(line.master()), 0);
        // A paced reply goes out a character at a time, each a wake-up
        // that a loaded machine may hold up.
        Master master(line.slave_path(), 2000);
        EXPECT_EQ(master.hr0(), 10);
        EXPECT_EQ(modbus_sim::run_command(simulator, "framing 115200 8E1"), c.answer);
        const std::string status = modbus_sim::run_command(simulator, "status");
        // The line setting is the last field of status, so everything after the six characters of
        // " line=" is compared.
        EXPECT_EQ(status.substr(status.find(" line=") + 6), c.line) << status;
        // Compares two truth values, so a read that fails with whatever error counts as not
        // reading.
        EXPECT_EQ(master.hr0() == 10, c.master_reads);
        simulator.stop();
    }
}

// modbus-sim takes the same commands on its standard input and its socket.
TEST(SimControlSocket, ModbusSimTakesCommandsOnStdinAndItsSocket) {
    TempDir dir;
    PtyPair line;
    const std::string fifo = dir.file("commands");
    const std::string socket_path = dir.file("control.sock");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The shell opens the fifo for the simulator's standard input.
    Process sim({"/bin/sh", "-c",
                 "exec \"$0\" --fd " + std::to_string(line.master()) +
                     " --registers 5,6 --commands --control \"$1\" < \"$2\"",
                 kModbusSim, socket_path, fifo});
    // Opening a fifo for writing blocks until the shell opens the reading end, so the child has to
    // be started first. The descriptor stays open until the end of the test, or the simulator
    // would see end of file on its input.
    int commands = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(commands, 0);
    // One deadline covers both waits on the child's output, 10 s in total.
    const long deadline = deadline_in(10000);
    ASSERT_TRUE(wait_for_line(sim, "^ready$", deadline)) << sim.err();

    const std::string typed = "set HR0 77\nfault exception\nbogus\nframing 9600 8E1\n";
    // Four commands go in a single write, so the simulator has to split its input into lines
    // itself.
    ASSERT_EQ(write(commands, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    const std::string answers =
        "ok: set HR0 77\nok: exception\nerror: unknown command 'bogus' (fault, delay, silence, "
        "set, framing, get, status, help)\nerror: a pseudo-terminal cannot enforce a rate or "
        "framing; rehearse a mismatch with modbus-sim --pty or panel-host --sim-baud and "
        "--sim-parity (nothing changed)\n";
    // This is the answer to the last command; once it is out, the earlier ones are too. The result
    // isn't checked here because the search below fails with the full output.
    wait_for_line(sim, "^error: a pseudo-terminal cannot enforce", deadline);
    EXPECT_NE(sim.out().find(answers), std::string::npos) << sim.out();

    Master master(line.slave_path());
    // The fault typed on standard input reaches the master, and the socket then lifts it: both
    // channels act on the same simulator. The 77 read afterwards was typed as well.
    EXPECT_EQ(master.hr0(), -EMBXILADD);
    std::string answer, error;
    ASSERT_TRUE(modbus_sim::send_control_command(socket_path, "fault none", &answer, &error))
        << error;
    EXPECT_EQ(answer, "ok: none");
    EXPECT_EQ(master.hr0(), 77);

    close(commands);
    // The shell replaced itself by exec, so the signal goes to the simulator and the exit status
    // is its own.
    sim.signal(SIGTERM);
    ASSERT_TRUE(sim.wait(5000));
    EXPECT_EQ(sim.exit_status(), 0) << sim.err();
    EXPECT_NE(access(socket_path.c_str(), F_OK), 0) << "the socket is removed";
}

// A scenario is a small regular text file, refused in one line before
// serving starts whatever else the path names, and never waited on.
TEST(SimScenarioFile, AnythingButASmallTextFileIsRefusedAtOnce) {
    TempDir dir;
    // Writes by length rather than as a C string, so the file of 100 zero bytes comes out whole.
    auto write_file = [&](const std::string &name, const std::string &text) {
        const std::string path = dir.file(name);
        FILE *file = fopen(path.c_str(), "w");
        EXPECT_NE(file, nullptr);
        fwrite(text.data(), 1, text.size(), file);
        fclose(file);
        return path;
    };
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string error;  // after "modbus-sim: --scenario: PATH: "
    };
    // In bad.txt the first step is valid and the second is not, so the file must be checked to its
    // end before any step runs. The 65537 newlines are one byte over the limit. /dev/zero would
    // never reach an end if it were read.
    const Case cases[] = {
        {write_file("bad.txt", "at 0 s: set HR0 9\nat 1 s: fault lightning\n"),
         "line 2: unknown fault 'lightning'"},
        {write_file("nan.txt", "at nan s: silence\n"), "line 1: bad time 'nan s'"},
        {write_file("big.txt", std::string(65537, '\n')), "longer than 65536 bytes"},
        {write_file("binary.txt", std::string(100, '\0')), "line 1: not text (byte 0x00)"},
        {"/dev/zero", "not a regular file"},
        {fifo, "not a regular file"},  // no writer: a blocking open would wait for one
        {dir.path(), "not a regular file"},
        {dir.file("missing.txt"), "No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        CommandResult refused = run_command({kModbusSim, "--fd", "0", "--scenario", c.path});
        EXPECT_EQ(refused.status, 2);
        const std::string start = "modbus-sim: --scenario: " + c.path + ": " + c.error;
        // Only the start is compared, since some messages go on, for instance with the list of
        // known faults.
        EXPECT_EQ(refused.err.compare(0, start.size(), start), 0) << refused.err;
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    }
}

// Its steps show on standard output as they come.
TEST(SimScenarioFile, ModbusSimGoesThroughItsSteps) {
    TempDir dir;
    PtyPair line;
    const std::string good = dir.file("good.txt");
    FILE *file = fopen(good.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // Steps are numbered without the comment line, so "at 0 s" on the second line of the file is
    // step 1. Step 2 runs from 0.1 s for 0.2 s and is still in force when step 3 comes at 0.2 s.
    fputs("# steps\nat 0 s: set HR0 9\nat 100 ms: silence for 0.2 s\nat 0.2 s: framing 19200 8E1\n",
          file);
    fclose(file);

    Process sim({kModbusSim, "--fd", std::to_string(line.master()), "--scenario", good});
    // Waits for the final line, so the checks below see the complete output.
    wait_for_line(sim, "scenario: done$", deadline_in(10000));
    EXPECT_NE(sim.out().find("scenario: step 1 at 0.0 s: set HR0 9\n"), std::string::npos);
    // Times are reported in seconds with one decimal, whatever unit the file used: 100 ms appears
    // as 0.1 s.
    EXPECT_NE(sim.out().find("scenario: step 2 at 0.1 s: silence for 0.2 s\n"), std::string::npos);
    // A step refused where it serves says so in its line.
    EXPECT_NE(sim.out().find("scenario: step 3 at 0.2 s: framing 19200 8E1: error: a "
                             "pseudo-terminal cannot enforce a rate or framing; "),
              std::string::npos)
        << sim.out();
    // The end is the start plus the duration, 0.1 + 0.2 = 0.3 s. "done" waits for it, although
    // step 3, the last to start, came earlier.
    EXPECT_NE(sim.out().find("scenario: step 2 ends at 0.3 s\nscenario: done\n"), std::string::npos)
        << sim.out();
    sim.signal(SIGTERM);
    ASSERT_TRUE(sim.wait(5000));
    EXPECT_EQ(sim.exit_status(), 0) << sim.err();
}

}  // namespace
}  // namespace plc_test
