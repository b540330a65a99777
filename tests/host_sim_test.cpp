// panel-host's simulated slave as an integrator rehearses with it: a line
// set differently on each side fails as on the wire, panelctl changes the
// slave while it runs, and a scenario's progress shows in the output.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <memory>

#include <string>
#include <vector>

#include "process.h"
#include "test_support.h"

namespace plc_test {
namespace {

const std::string kPanelHost = PANEL_HOST_PATH;
const std::string kPanelctl = PANELCTL_PATH;

// A host in simulate mode on a state file of its own, ended by SIGTERM.
class SimulatingHost {
  public:
    explicit SimulatingHost(std::vector<std::string> options) : state_(dir_.file("state")) {
        std::vector<std::string> args = {kPanelHost, "--state-file", state_};
        args.insert(args.end(), options.begin(), options.end());
        host_ = std::make_unique<Process>(args);
    }
    ~SimulatingHost() {
        host_->signal(SIGTERM);
        host_->wait(10000);
    }
    // Waits for text in the host's output; false when it ends or 10 s pass.
    bool wait_for(const std::string &text, size_t from = 0) {
        long deadline = now_ms() + 10000;
        while (host_->out().find(text, from) == std::string::npos) {
            if (now_ms() >= deadline || !host_->running())
                return false;
            sleep_ms(10);
        }
        return true;
    }
    // The last status line, once one more than `seen` has come.
    std::string next_status() {
        size_t from = host_->out().size();
        if (!wait_for("\nstatus: ", from) ||
            !wait_for("\n", host_->out().find("\nstatus: ", from) + 1))
            return "";
        std::string out = host_->out();
        size_t at = out.find("\nstatus: ", from) + 1;
        return out.substr(at, out.find('\n', at) - at);
    }
    CommandResult panelctl(const std::vector<std::string> &args) {
        std::vector<std::string> command = {kPanelctl, "--state-file", state_};
        command.insert(command.end(), args.begin(), args.end());
        return run_command(command);
    }
    std::string out() const { return host_->out(); }

  private:
    TempDir dir_;
    std::string state_;
    std::unique_ptr<Process> host_;
};

// The master at 19200 bit/s, the slave at 9600: the slave reads the request
// as other bytes, so nothing is answered, and the trace shows what it read;
// with the same rate it works.
TEST(HostSimulation, AFramingMismatchFailsAsOnTheWire) {
    {
        SimulatingHost host(
            {"--baud", "19200", "--sim-baud", "9600", "--sim-registers", "7,8", "--trace"});
        ASSERT_TRUE(host.wait_for("simulated slave paced, line 9600 bit/s 8N1")) << host.out();
        EXPECT_TRUE(host.wait_for(" sim garbled request: 8 bytes at 19200 8N1 came as "))
            << host.out();
        host.next_status();
        std::string status = host.next_status();
        EXPECT_NE(status.find("LW0=0 LW1=0"), std::string::npos) << status;
        EXPECT_NE(status.find("answered=0"), std::string::npos) << status;
    }
    {
        SimulatingHost host(
            {"--baud", "19200", "--sim-pattern", "fixed", "--sim-registers", "7,8"});
        ASSERT_TRUE(host.wait_for("simulated slave paced, line 19200 bit/s 8N1")) << host.out();
        host.next_status();
        std::string status = host.next_status();
        EXPECT_NE(status.find("LW0=7 LW1=8"), std::string::npos) << status;
    }
}

TEST(HostSimulation, PanelctlSwitchesAFaultOnAndOffAndSetsRegisters) {
    SimulatingHost host({"--sim-pattern", "fixed", "--sim-registers", "7,8"});
    ASSERT_TRUE(host.wait_for("control socket ")) << host.out();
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
    SimulatingHost host({"--sim-pattern", "fixed", "--sim-scenario", file});
    ASSERT_TRUE(host.wait_for("panel-host: scenario: step 1 at 0.0 s: set HR0 100 HR1 200\n"))
        << host.out();
    EXPECT_NE(
        host.next_status().find("scenario: step 1/2: set HR0 100 HR1 200; next: step 2 at 1.5 s"),
        std::string::npos)
        << host.out();
    EXPECT_TRUE(host.wait_for("panel-host: scenario: step 2 at 1.5 s: bad-crc for 1.0 s\n"));
    EXPECT_TRUE(host.wait_for("panel-host: scenario: step 2 ends at 2.5 s\n"));
    EXPECT_TRUE(host.wait_for("panel-host: scenario: done\n"));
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
