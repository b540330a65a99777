// panel-host's simulated slave as an integrator rehearses with it: a line
// set differently on each side fails as on the wire, panelctl changes the
// slave while it runs, and a scenario's progress shows in the output.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "host_harness.h"

namespace plc_test {
namespace {

// Waits for a line of the host's output (a regex), for 10 s at most.
bool saw(const RunningHost &host, const std::string &line) {
    return bool(host.wait_for_line(line, deadline_in(10000)));
}

// The master at 19200 bit/s, the slave at 9600: the slave reads the request
// as other bytes, so nothing is answered, and the trace shows what it read;
// with the same rate it works.
TEST(HostSimulation, AFramingMismatchFailsAsOnTheWire) {
    {
        RunningHost host(
            {"--baud", "19200", "--sim-baud", "9600", "--sim-registers", "7,8", "--trace"});
        ASSERT_TRUE(saw(host, "simulated slave paced, line 9600 bit/s 8N1"))
            << host.process().out();
        EXPECT_TRUE(saw(host, " sim garbled request: 8 bytes at 19200 8N1 came as "))
            << host.process().out();
        host.next_status();
        std::string status = host.next_status();
        EXPECT_NE(status.find("LW0=0 LW1=0"), std::string::npos) << status;
        EXPECT_NE(status.find("answered=0"), std::string::npos) << status;
    }
    {
        RunningHost host({"--baud", "19200", "--sim-pattern", "fixed", "--sim-registers", "7,8"});
        ASSERT_TRUE(saw(host, "simulated slave paced, line 19200 bit/s 8N1"))
            << host.process().out();
        host.next_status();
        std::string status = host.next_status();
        EXPECT_NE(status.find("LW0=7 LW1=8"), std::string::npos) << status;
    }
}

TEST(HostSimulation, PanelctlSwitchesAFaultOnAndOffAndSetsRegisters) {
    RunningHost host({"--sim-pattern", "fixed", "--sim-registers", "7,8"});
    // The control socket is up, and panelctl finds it through the whole state file.
    ASSERT_TRUE(host.wait_ready("control socket ")) << host.process().out();
    CommandResult r = host.panelctl({"sim", "set", "HR0", "1234"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok: set HR0 1234\n");
    host.next_status();
    EXPECT_NE(host.next_status().find("LW0=1234 LW1=8"), std::string::npos);

    r = host.panelctl({"sim", "fault", "silence"});
    EXPECT_EQ(r.out, "ok: silence\n");
    host.next_status();
    std::string before = host.next_status();
    std::string after = host.next_status();
    // No more answers while the fault holds.
    auto answered = [](const std::string &status) {
        size_t at = status.find("answered=");
        return status.substr(at, status.find(' ', at) - at);
    };
    EXPECT_EQ(answered(before), answered(after));
    r = host.panelctl({"sim", "fault", "none"});
    EXPECT_EQ(r.out, "ok: none\n");
    EXPECT_EQ(host.panelctl({"sim", "set", "HR0", "99"}).status, 0);
    host.next_status();
    EXPECT_NE(host.next_status().find("LW0=99"), std::string::npos);

    // The simulated slave's own framing reaches the driver, as on a wire.
    r = host.panelctl({"sim", "framing", "9600", "8E1"});
    EXPECT_EQ(r.out, "ok: framing 9600 8E1\n") << r.err;
    host.next_status();
    before = host.next_status();
    after = host.next_status();
    EXPECT_EQ(answered(before), answered(after));
    EXPECT_EQ(host.panelctl({"sim", "framing", "9600", "8N1"}).out, "ok: framing 9600 8N1\n");
    // Answers again, within a few status lines however they are spaced.
    bool answers = false;
    for (int k = 0; k < 10 && !answers; ++k)
        answers = answered(host.next_status()) != answered(after);
    EXPECT_TRUE(answers) << "still " << answered(after);

    // A refused command: one line, status 1, nothing changed.
    r = host.panelctl({"sim", "set", "HR7", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "panelctl: sim: HR7 is past the end (2 served)\n");
    EXPECT_EQ(r.out, "");
}

TEST(HostSimulation, AScenarioShowsItsProgress) {
    TempDir dir;
    const std::string file = dir.file("steps");
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("at 0 s: set HR0 100 HR1 200\nat 1.5 s: fault bad-crc for 1 s\n", f);
    fclose(f);
    RunningHost host({"--sim-pattern", "fixed", "--sim-scenario", file});
    ASSERT_TRUE(saw(host, "^panel-host: scenario: step 1 at 0\\.0 s: set HR0 100 HR1 200$"))
        << host.process().out();
    EXPECT_NE(
        host.next_status().find("scenario: step 1/2: set HR0 100 HR1 200; next: step 2 at 1.5 s"),
        std::string::npos)
        << host.process().out();
    EXPECT_TRUE(saw(host, "^panel-host: scenario: step 2 at 1\\.5 s: bad-crc for 1\\.0 s$"));
    EXPECT_TRUE(saw(host, "^panel-host: scenario: step 2 ends at 2\\.5 s$"));
    EXPECT_TRUE(saw(host, "^panel-host: scenario: done$"));
    EXPECT_NE(host.next_status().find("LW0=100 LW1=200"), std::string::npos);

    // A bad file is refused before anything starts.
    f = fopen(file.c_str(), "w");
    fputs("at soon: silence\n", f);
    fclose(f);
    CommandResult r = run_command({kPanelHost, "--sim-scenario", file});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "panel-host: --sim-scenario: " + file +
                         ": line 1: bad time 'soon' (seconds such as 5 s, 1.5 s or 250 ms)\n");
}

}  // namespace
}  // namespace plc_test
