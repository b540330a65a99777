// line-scan as the program it is, built for the machine it runs on (under
// the emulator in the ARM builds), against real processes only: a pty pair,
// and modbus-sim on a pty of its own as the hidden device.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"
#include "target_program.h"
#include "test_support.h"

namespace {

using plc_test::CommandResult;
using plc_test::Process;
using plc_test::PtyPair;

CommandResult line_scan(std::vector<std::string> args, int timeout_ms = 10000) {
    args.insert(args.begin(), LINE_SCAN_PATH);
    return plc_test::run_command(plc_test::target_command(args), timeout_ms);
}

TEST(LineScan, RefusesBadListsInOneLine) {
    PtyPair line;
    const std::vector<std::vector<std::string>> bad = {
        {"--slaves", "0"},     {"--slaves", "248"},   {"--slaves", "5-2"},
        {"--slaves", "1,,2"},  {"--slaves", "1-"},    {"--slaves", "x"},
        {"--rates", "9601"},   {"--rates", "9600,"},  {"--rates", "0x2580x"},
        {"--framings", "9N1"}, {"--framings", "8N3"}, {"--framings", "8N1,8Q1"},
    };
    for (const std::vector<std::string> &args : bad) {
        std::vector<std::string> command = {"--device", line.slave_path()};
        command.insert(command.end(), args.begin(), args.end());
        CommandResult r = line_scan(command);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
        EXPECT_EQ(r.err.rfind("line-scan: bad " + args[0] + " '" + args[1] + "'", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// ---- the README's example: modbus-sim on a pty of its own as the hidden device ----

// All real processes: the simulator reads the scanner's rate and stop bits
// back from its pty and garbles what passes between lines set apart. The
// pty carries no parity or data bits, so any framing at the hidden rate may
// be the first to answer (the paced simulator may miss the scanner's wait on
// a loaded machine, as a slow device would, its late bytes then a near miss
// of the next try); no other rate may. The hidden 2 stop bits answer at 1
// as well, as on a wire.
TEST(LineScan, FindsTheRateOfModbusSimOnAPtyOfItsOwn) {
    plc_test::TempDir dir;
    const std::string link = dir.file("com1");
    Process sim({MODBUS_SIM_PATH, "--pty", link, "--baud", "4800", "--stop-bits", "2"});
    ASSERT_TRUE(
        plc_test::wait_for_line(sim, plc_test::literal("ready"), plc_test::deadline_in(10000)))
        << sim.err();

    CommandResult r = line_scan({"--device", link, "--rates", "19200,9600,4800", "--json"}, 30000);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<nlohmann::json> objects;
    std::istringstream lines(r.out);
    for (std::string text; std::getline(lines, text);)
        objects.push_back(nlohmann::json::parse(text));
    ASSERT_GE(objects.size(), 3u) << r.out;
    EXPECT_EQ(objects.front()["type"], "plan");
    EXPECT_EQ(objects.front()["tries"], 36);
    EXPECT_EQ(objects.front()["pseudo_terminal"], true);
    const nlohmann::json &summary = objects.back();
    ASSERT_EQ(summary["type"], "summary") << r.out;
    ASSERT_FALSE(summary["hits"].empty()) << r.out;
    const nlohmann::json &hit = summary["hits"][0];
    EXPECT_EQ(hit["baud"], 4800) << r.out;
    EXPECT_EQ(hit["registers"], (std::vector<int>{258, 772}));
    const std::string options = "--baud 4800 --parity " + hit["parity"].get<std::string>() +
                                " --data-bits " + std::to_string(hit["data_bits"].get<int>()) +
                                " --stop-bits " + std::to_string(hit["stop_bits"].get<int>());
    EXPECT_EQ(hit["panel_host"], "--device " + link + " " + options);
    EXPECT_EQ(hit["serial_config"]["baud"], 4800);
    for (size_t k = 1; k + 1 < objects.size(); ++k) {
        const nlohmann::json &t = objects[k];
        ASSERT_EQ(t["type"], "try");
        EXPECT_EQ(t["n"], k);
        if (t["baud"] != 4800) {
            EXPECT_NE(t["outcome"], "hit") << t.dump();
        }
    }

    sim.signal(SIGTERM);
    ASSERT_TRUE(sim.wait(5000));
    EXPECT_EQ(sim.exit_status(), 0) << sim.err();
}

}  // namespace
