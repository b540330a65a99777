// The web panel's API over real HTTP on loopback, against a running
// panel-host in simulate mode on a port the kernel picks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "host_harness.h"
#include "number_cases.h"
#include "process.h"
#include "state_file.h"
#include "tshark_table.h"
#include "web_panel.h"

namespace {

using nlohmann::json;
using plc_test::CommandResult;
using plc_test::now_ms;
using plc_test::Process;
using plc_test::run_command;
using plc_test::RunningHost;
using plc_test::sleep_ms;
using plc_test::TempDir;

using plc_test::kPanelctl;
using plc_test::kPanelHost;
constexpr int kWaitMs = 10000;

std::vector<std::string> with_http(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--http", "127.0.0.1:0"});
    return extra;
}

// panel-host with its web panel on a port the kernel picks. Whatever way the
// test ends, the host is stopped by its pid and what it made is removed.
class WebHost {
  public:
    explicit WebHost(std::vector<std::string> extra = {}) : host_(with_http(std::move(extra))) {}

    // Waits for the state file, complete with the panel's URL, and the line that names it.
    bool wait_ready() {
        panel::HostState state;
        std::string error;
        if (!host_.wait_ready("^panel-host: web panel on ", kWaitMs) ||
            !panel::read_state_file(host_.state_file(), &state, &error))
            return false;
        const std::regex url("(http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([0-9a-f]{64}))");
        std::smatch m;
        if (!std::regex_match(state.web_url, m, url))
            return false;
        url_ = m[1];
        port_ = std::stoi(m[2]);
        token_ = m[3];
        return true;
    }

    // A client that sends the panel's token, as a script does.
    std::unique_ptr<httplib::Client> client() const {
        auto c = anonymous();
        c->set_bearer_token_auth(token_);
        return c;
    }
    // A client with no token, as another local user is.
    std::unique_ptr<httplib::Client> anonymous() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
        c->set_read_timeout(5);
        c->set_connection_timeout(5);
        return c;
    }

    json state() const {
        auto r = client()->Get("/api/state");
        if (!r || r->status != 200) {
            ADD_FAILURE() << "GET /api/state failed";
            return json();
        }
        return json::parse(r->body);
    }

    // Waits until the snapshot satisfies done; returns the last one.
    template <class Done>
    json wait_state(Done done, int timeout_ms = kWaitMs) const {
        const long deadline = now_ms() + timeout_ms;
        json s = state();
        while (!done(s) && now_ms() < deadline) {
            sleep_ms(20);
            s = state();
        }
        return s;
    }

    // The cycles of each status line so far.
    std::vector<long> status_cycles() const {
        std::vector<long> cycles;
        const std::string out = host_.process().out();
        const std::regex status("status: [^\\n]* cycles=([0-9]+)");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), status);
             it != std::sregex_iterator(); ++it)
            cycles.push_back(std::stol((*it)[1]));
        return cycles;
    }
    // Waits for the status line after the `count` already seen.
    std::vector<long> wait_status_lines(size_t count) const {
        const long deadline = now_ms() + kWaitMs;
        std::vector<long> cycles = status_cycles();
        while (cycles.size() < count && now_ms() < deadline) {
            sleep_ms(20);
            cycles = status_cycles();
        }
        return cycles;
    }

    // The driver's cycles a second over the next window_ms, by the host's own
    // clock: the banners it counts as they go out.
    double cycle_rate(int window_ms) const {
        const json first = state();
        const double start = first["t_ms"];
        const json last =
            wait_state([&](const json &s) { return s["t_ms"].get<double>() >= start + window_ms; },
                       window_ms + kWaitMs);
        return (last["cycles"].get<double>() - first["cycles"].get<double>()) * 1000 /
               (last["t_ms"].get<double>() - start);
    }

    int port() const { return port_; }
    const std::string &token() const { return token_; }
    const std::string &url() const { return url_; }
    const std::string &state_file() const { return host_.state_file(); }
    Process &process() { return host_.process(); }
    const Process &process() const { return host_.process(); }
    RunningHost &host() { return host_; }

  private:
    RunningHost host_;
    int port_ = -1;
    std::string token_, url_;
};

// A PUT with a JSON body, as the page sends it.
httplib::Result put_json(httplib::Client &c, const std::string &path, const json &body,
                         const httplib::Headers &headers = {}) {
    return c.Put(path.c_str(), headers, body.dump(), "application/json");
}

// An error answer: the status, and one line of JSON naming the problem.
void expect_error(const httplib::Result &r, int status, const std::string &words) {
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, status) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    ASSERT_FALSE(r->body.empty());
    EXPECT_EQ(r->body.find('\n'), r->body.size() - 1) << r->body;
    json body = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r->body;
    EXPECT_NE(body.value("error", "").find(words), std::string::npos) << r->body;
}

long panelctl_get(const WebHost &host, const std::string &address) {
    CommandResult r = run_command({kPanelctl, "--state-file", host.state_file(), "get", address});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? std::stol(r.out) : -1;
}

TEST(WebPanelApi, SnapshotFollowsTheSimulatorAndItsLiveControl) {
    WebHost host({"--sim-pattern", "fixed", "--sim-registers", "5,6,7"});
    ASSERT_TRUE(host.wait_ready()) << host.process().out() << host.process().err();

    json s = host.wait_state([](const json &s) { return s["memory"]["lw0"] == 5; });
    EXPECT_EQ(s["memory"]["lw0"], 5);
    EXPECT_EQ(s["memory"]["lw1"], 6);
    EXPECT_EQ(s["memory"]["lb0"], 1);
    EXPECT_EQ(s["sim"]["registers"], json::array({5, 6, 7}));
    EXPECT_EQ(s["sim"]["fault"], "none");
    EXPECT_TRUE(s["info"]["simulate"]);
    EXPECT_EQ(s["info"]["limits"]["writable"], 9000);
    EXPECT_TRUE(s["frames"].is_array());

    // Registers changed live reach LW0 and LW1 through the line and the driver.
    auto c = host.client();
    auto r = put_json(*c, "/api/sim", {{"registers", {{"0", 1234}, {"1", 4321}}}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(json::parse(r->body)["registers"], json::array({1234, 4321, 7}));
    s = host.wait_state([](const json &s) { return s["memory"]["lw1"] == 4321; });
    EXPECT_EQ(s["memory"]["lw0"], 1234);
    EXPECT_EQ(s["memory"]["lw1"], 4321);

    // A silent slave: LW0 stands while the driver's cycles go on.
    r = put_json(*c, "/api/sim", {{"fault", "silence"}, {"registers", json::array({1, 2})}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(json::parse(r->body)["fault"], "silence");
    const long cycles = host.state()["cycles"];
    s = host.wait_state([&](const json &s) { return s["cycles"] >= cycles + 5; });
    EXPECT_GE(s["cycles"], cycles + 5);
    EXPECT_EQ(s["memory"]["lw0"], 1234);
    EXPECT_EQ(s["sim"]["registers"], json::array({1, 2, 7}));

    // The line monitor's frames and counts show the silence.
    EXPECT_TRUE(s["info"]["monitor"]);
    auto has_timeout = [](const json &s) {
        for (const json &frame : s["frames"])
            if (frame["kind"] == "timeout")
                return true;
        return false;
    };
    s = host.wait_state([&](const json &s) { return s["line"]["timeouts"] > 0 && has_timeout(s); });
    EXPECT_GT(s["line"]["timeouts"], 0) << s["line"].dump();
    EXPECT_TRUE(has_timeout(s)) << s["frames"].dump();
    EXPECT_GT(s["line"]["valid"], 0);
    // The page's time-out line is the wait that the trace says ran out.
    for (const json &frame : s["frames"]) {
        if (frame["kind"] != "timeout")
            continue;
        char said[32];
        snprintf(said, sizeof said, "no reply within %.1f ms",
                 s["info"]["timeout_ms"].get<double>());
        EXPECT_EQ(frame["text"], said);
        EXPECT_EQ(frame["timeout_ms"], s["info"]["timeout_ms"]);
    }
    EXPECT_NEAR(s["info"]["character_ms"].get<double>(), 10 / 9.6, 1e-9);  // 9600 8N1
}

// The page shows the simulator as it is, whoever changed it: a scenario,
// panelctl sim through the control socket, or the page itself.
TEST(WebPanelApi, SimulatorStateIsTheSimulatorsOwn) {
    TempDir dir;
    const std::string scenario = dir.file("scenario");
    plc_test::write_file(scenario, "at 0 s: fault wrong-slave every 3\n");
    WebHost host({"--sim-scenario", scenario});
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    json s = host.wait_state([](const json &s) { return s["sim"]["fault"] == "wrong-slave"; });
    EXPECT_EQ(s["sim"]["fault"], "wrong-slave");
    EXPECT_NE(s["sim"].value("fault_text", "").find("every 3"), std::string::npos) << s["sim"];
    EXPECT_TRUE(s["sim"]["scenario"].is_string()) << s["sim"];

    CommandResult r = plc_test::panelctl(host.state_file(), {"sim", "fault", "truncated"});
    ASSERT_EQ(r.status, 0) << r.err;
    s = host.wait_state([](const json &s) { return s["sim"]["fault"] == "truncated"; });
    EXPECT_EQ(s["sim"]["fault"], "truncated");
    s = host.wait_state([](const json &s) { return s["line"]["truncated"] > 0; });
    EXPECT_GT(s["line"]["truncated"], 0) << s["line"];
}

std::vector<std::vector<std::string>> tshark_fields(const std::string &path,
                                                    const std::vector<std::string> &fields) {
    return capture_test::tshark_fields(PLC_TSHARK, path, fields);
}

// The frames the host still holds, saved as a script saves them: each format
// reads as its consumer reads it, and holds every frame the snapshot shows.
TEST(WebPanelCapture, DownloadsHoldTheFramesTheSnapshotShows) {
    if (std::string(PLC_TSHARK).empty())
        GTEST_SKIP() << "tshark is not installed";
    WebHost host;
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    auto c = host.client();
    auto r = put_json(*c, "/api/sim", {{"fault", "bad-crc every 3"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    // Whole ones: a busy machine may split a reply in two.
    auto bad_crcs_shown = [](const json &s) {
        return std::count_if(s["frames"].begin(), s["frames"].end(), [](const json &f) {
            return f["kind"] == "bad_crc" && f["text"].get<std::string>().rfind("part ", 0) != 0;
        });
    };
    const json s = host.wait_state(
        [&](const json &s) { return bad_crcs_shown(s) >= 2 && s["frames"].size() >= 20; });
    ASSERT_GE(bad_crcs_shown(s), 2);
    EXPECT_TRUE(s["info"]["capture"]);
    const json &shown = s["frames"];

    struct Download {
        std::string path, type, extension, body;
    } downloads[] = {{"/api/capture.jsonl", "application/x-ndjson", "jsonl", ""},
                     {"/api/capture.pcap", "application/x-pcapng", "pcapng", ""}};
    for (Download &d : downloads) {
        SCOPED_TRACE(d.path);
        auto got = c->Get(d.path);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->status, 200) << got->body;
        EXPECT_EQ(got->get_header_value("Content-Type"), d.type);
        const std::string disposition = got->get_header_value("Content-Disposition");
        EXPECT_TRUE(std::regex_match(
            disposition, std::regex("attachment; filename=\"panel-host-[0-9]{8}T[0-9]{6}Z\\." +
                                    d.extension + "\"")))
            << disposition;
        d.body = got->body;
    }

    // JSON lines: the line's header, then each frame as the trace writes it.
    std::vector<json> lines;
    std::istringstream text(downloads[0].body);
    for (std::string line; std::getline(text, line);) {
        lines.push_back(json::parse(line, nullptr, false));
        ASSERT_TRUE(lines.back().is_object()) << line;
    }
    ASSERT_GT(lines.size(), shown.size());  // and the header
    EXPECT_EQ(lines[0]["type"], "capture");
    EXPECT_EQ(lines[0]["port"], "COM1");
    EXPECT_EQ(lines[0]["baud"], 9600);
    EXPECT_EQ(lines[0]["framing"], "8N1");
    for (size_t k = 1; k < lines.size(); ++k)
        EXPECT_EQ(lines[k]["type"], "frame") << lines[k];
    for (const json &frame : shown)
        EXPECT_NE(std::find(lines.begin() + 1, lines.end(), frame), lines.end()) << frame;

    // pcapng: Wireshark decodes every frame as Modbus RTU, the bad CRCs as
    // bad, and each packet carries its record but for the bytes.
    TempDir dir;
    const std::string path = dir.file("line.pcapng");
    plc_test::write_file(path, downloads[1].body);
    const auto rows =
        tshark_fields(path, {"frame.protocols", "mbrtu.crc16.status", "frame.comment"});
    ASSERT_GE(rows.size(), shown.size());
    std::vector<json> records;
    int bad_crcs = 0;
    for (const auto &row : rows) {
        ASSERT_EQ(row.size(), 3u);
        records.push_back(json::parse(row[2], nullptr, false));
        const json &record = records.back();
        ASSERT_TRUE(record.is_object()) << row[2];
        // The frames the monitor checked a CRC of. A busy machine may hold a
        // reply up halfway: its rest ("part 2 of the reply") has no header
        // to decode, and the truncated start no CRC.
        if (!record.contains("crc_received") || record.value("text", "").rfind("part ", 0) == 0)
            continue;
        EXPECT_NE(row[0].find(":mbrtu"), std::string::npos) << row[0] << " " << row[2];
        // Wireshark's verdict on the CRC is the monitor's (on the first
        // frame of bytes that a starved relay read as one).
        const bool good = record["crc_received"] == record["crc_computed"];
        EXPECT_EQ(row[1].substr(0, row[1].find(',')), good ? "1" : "0") << row[2];
        bad_crcs += record["kind"] == "bad_crc";
    }
    EXPECT_GE(bad_crcs, 2);
    for (json frame : shown) {
        frame.erase("hex");
        EXPECT_NE(std::find(records.begin(), records.end(), frame), records.end()) << frame;
    }
}

TEST(WebPanelApi, PutChangesLbAndLwInTheHostsMemory) {
    WebHost host({"--lb0", "0"});
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    auto c = host.client();
    struct Case {
        std::string path;
        json value;
        long stored;
        std::string address;
    } cases[] = {
        {"/api/lw/8999", 48879, 48879, "LW8999"},
        {"/api/lw/10", -1, 65535, "LW10"},
        {"/api/lw/11", -32768, 32768, "LW11"},
        {"/api/lb/8999", true, 1, "LB8999"},
        {"/api/lb/7", 1, 1, "LB7"},
        {"/api/lb/7", false, 0, "LB7"},
        // Text in the tools' number grammar, as the page sends what was typed.
        {"/api/lw/12", "0x4D2", 1234, "LW12"},
        {"/api/lw/13", "-1", 65535, "LW13"},
        {"/api/lw/14", "0xffff", 65535, "LW14"},
        {"/api/lb/8", "1", 1, "LB8"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.path + " " + k.value.dump());
        auto r = put_json(*c, k.path, {{"value", k.value}});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(json::parse(r->body), json({{"address", k.address}, {"value", k.stored}}));
        auto g = c->Get(k.path.c_str());
        ASSERT_TRUE(g);
        EXPECT_EQ(json::parse(g->body)["value"], k.stored);
        EXPECT_EQ(panelctl_get(host, k.address), k.stored);
    }
    // Readable up to 9999.
    auto g = c->Get("/api/lw/9999");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 200);
    EXPECT_EQ(json::parse(g->body), json({{"address", "LW9999"}, {"value", 0}}));
    // LB0 through the API switches the driver's polling.
    auto r = put_json(*c, "/api/lb/0", {{"value", 1}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    json s = host.wait_state([](const json &s) { return s["memory"]["lw0"] > 0; });
    EXPECT_GT(s["memory"]["lw0"], 0) << "polling did not start";
}

TEST(WebPanelApi, RefusedRequestsGiveTheirCodesAndChangeNothing) {
    WebHost host({"--lb0", "0"});
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    auto c = host.client();
    struct Case {
        std::string method, path, body;
        int status;
        std::string words;
    } cases[] = {
        {"PUT", "/api/lw/9000", R"({"value":1})", 403, "LW9000 is read-only"},
        {"PUT", "/api/lb/9999", R"({"value":1})", 403, "LB9999 is read-only"},
        {"PUT", "/api/lw/10000", R"({"value":1})", 400, "LW10000 is out of range"},
        {"GET", "/api/lb/10000", "", 400, "LB10000 is out of range"},
        {"GET", "/api/lw/99999999999", "", 400, "LW99999999999 is out of range"},
        {"GET", "/api/lw/x1", "", 400, "'LWx1' is not an address"},
        {"PUT", "/api/lw/5", R"({"value":65536})", 400, "bad value 65536 for LW5"},
        {"PUT", "/api/lw/5", R"({"value":"seven"})", 400, "bad value \"seven\" for LW5"},
        {"PUT", "/api/lw/5", R"({"value":"0x"})", 400, "bad value \"0x\" for LW5"},
        {"PUT", "/api/lw/5", R"({"value":"0x10000"})", 400, "bad value \"0x10000\" for LW5"},
        {"PUT", "/api/lw/5", R"({"value":" 7"})", 400, "bad value \" 7\" for LW5"},
        {"PUT", "/api/lw/5", R"({"value":18446744073709551615})", 400,
         "bad value 18446744073709551615 for LW5"},
        {"PUT", "/api/lw/5", R"({"value":-32769})", 400, "bad value -32769 for LW5"},
        {"PUT", "/api/lw/5", R"({"value":-9223372036854775808})", 400, "bad value"},
        {"PUT", "/api/lw/5", R"({"value":1.5})", 400, "bad value 1.5 for LW5"},
        {"PUT", "/api/lb/5", R"({"value":"2"})", 400, "bad value \"2\" for LB5"},
        {"PUT", "/api/lw/5", R"({"value":"7x"})", 400, "bad value \"7x\" for LW5"},
        {"PUT", "/api/lw/5", R"({"value":7.0})", 400, "bad value 7.0 for LW5"},
        {"PUT", "/api/lb/5", R"({"value":2})", 400, "bad value 2 for LB5"},
        {"PUT", "/api/lw/5", R"({"val":1})", 400, "with \"value\""},
        {"PUT", "/api/lw/5", "value=1", 400, "with \"value\""},
        {"PUT", "/api/sim", R"({"fault":"fire"})", 400, "bad fault \"fire\""},
        {"PUT", "/api/sim", R"({"fault":"bad-crc every 0"})", 400, "'every' takes a count"},
        {"PUT", "/api/sim", R"({"fault":"delay 99999"})", 400, "delay takes milliseconds"},
        {"PUT", "/api/sim", R"({"fault":"silence for x requests"})", 400, "'for' takes a count"},
        {"PUT", "/api/sim", R"({"fault":"bad-crc","registers":{"0":"0x"}})", 400,
         "bad value \"0x\" for register 0"},
        {"PUT", "/api/line", R"({"reset":false})", 400, "{\"reset\": true}"},
        {"PUT", "/api/sim", R"({"registers":{"2":1}})", 400, "register 2 is not simulated"},
        {"PUT", "/api/sim", R"({"fault":"silence","registers":[1,70000]})", 400,
         "bad value 70000 for register 1"},
        {"PUT", "/api/sim", R"({"speed":1})", 400, "unknown field \"speed\""},
        {"PUT", "/api/sim", R"({"scenario":"x"})", 400, "no scenarios"},
        {"GET", "/etc/passwd", "", 404, "not found"},
        {"GET", "/../CMakeLists.txt", "", 404, ""},
        {"GET", "/api/lw/", "", 400, "'LW' is not an address"},
        {"DELETE", "/api/lw/5", "", 405, "DELETE is not served"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.method + " " + k.path + " " + k.body);
        httplib::Request req;
        req.method = k.method;
        req.path = k.path;
        req.body = k.body;
        if (!k.body.empty())
            req.set_header("Content-Type", "application/json");
        httplib::Result r = c->send(req);
        if (k.words.empty()) {  // whatever refuses it, nothing outside the page is served
            ASSERT_TRUE(r);
            EXPECT_GE(r->status, 400);
            EXPECT_EQ(r->body.find("cmake_minimum_required"), std::string::npos);
            continue;
        }
        expect_error(r, k.status, k.words);
    }
    // Nothing refused was written, nor half of the refused simulator change.
    EXPECT_EQ(panelctl_get(host, "LW9000"), 0);
    EXPECT_EQ(panelctl_get(host, "LW5"), 0);
    EXPECT_EQ(panelctl_get(host, "LB5"), 0);
    json s = host.state();
    EXPECT_EQ(s["sim"]["fault"], "none");
    EXPECT_EQ(s["sim"]["registers"][1], 1000);
}

// The paths and bodies take the tools' one number grammar: the page sends
// what was typed, as panelctl takes it.
TEST(WebPanelApi, NumbersAndAddressesTakeTheToolsGrammar) {
    using plc_test::NumberText;
    using plc_test::takes;
    WebHost host({"--lb0", "0", "--sim-pattern", "fixed"});
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    uint16_t *words = static_cast<uint16_t *>(shmat(host.host().ids().lw_shmid, nullptr, 0));
    ASSERT_NE(words, reinterpret_cast<uint16_t *>(-1));
    for (uint32_t n = 2; n < 10000; ++n)
        words[n] = static_cast<uint16_t>(n ^ 0x5A5A);
    auto c = host.client();
    auto path_part = [](std::string text) {
        for (size_t at = text.find(' '); at != std::string::npos; at = text.find(' ', at))
            text.replace(at, 1, "%20");
        return text;
    };
    auto stream_status = [&](const std::string &watch) {
        int status = -1;
        c->Get(("/api/events?watch=" + path_part(watch)).c_str(),
               [&](const httplib::Response &response) {
                   status = response.status;
                   return false;
               },
               [](const char *, size_t) { return false; });
        return status;
    };
    for (const NumberText &t : plc_test::number_texts()) {
        SCOPED_TRACE("'" + t.text + "'");
        if (t.number && t.value >= 0 && t.value < 2)
            continue;  // LW0 and LW1 are the driver's
        auto got = c->Get(("/api/lw/" + path_part(t.text)).c_str());
        ASSERT_TRUE(got);
        if (takes(t, 0, 9999)) {
            EXPECT_EQ(got->status, 200) << got->body;
            EXPECT_EQ(json::parse(got->body), json({{"address", "LW" + std::to_string(t.value)},
                                                    {"value", t.value ^ 0x5A5A}}));
            EXPECT_EQ(stream_status("LW" + t.text), 200);
        } else {
            EXPECT_EQ(got->status, 400) << got->body;
            EXPECT_EQ(stream_status("LW" + t.text), 400);
        }

        words[100] = 0x1234;
        auto put = put_json(*c, "/api/lw/100", {{"value", t.text}});
        ASSERT_TRUE(put);
        if (takes(t, -32768, 65535)) {
            EXPECT_EQ(put->status, 200) << put->body;
            EXPECT_EQ(words[100], static_cast<uint16_t>(t.value));
        } else {
            expect_error(put, 400, "bad value \"" + t.text + "\" for LW100");
            EXPECT_EQ(words[100], 0x1234);
        }

        auto sim = put_json(*c, "/api/sim", {{"registers", {{"0", t.text}}}});
        ASSERT_TRUE(sim);
        if (takes(t, 0, 65535)) {
            EXPECT_EQ(sim->status, 200) << sim->body;
            EXPECT_EQ(json::parse(sim->body)["registers"][0], t.value);
        } else {
            expect_error(sim, 400, "bad value \"" + t.text + "\" for register 0");
        }
        // Two registers are simulated.
        auto at = put_json(*c, "/api/sim", {{"registers", {{t.text, 5}}}});
        ASSERT_TRUE(at);
        EXPECT_EQ(at->status, takes(t, 0, 1) ? 200 : 400) << at->body;
    }
    shmdt(words);
}

TEST(WebPanelApi, ForeignHostOriginAndFormContentTypeAreRefused) {
    WebHost host({"--lb0", "0"});
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    auto c = host.client();
    const std::string port = std::to_string(host.port());
    // Names that are not this panel's, for reads and writes alike (DNS
    // rebinding, and other addresses a 127.0.0.1 panel does not listen on).
    for (const std::string &name :
         {"attacker.example:" + port, std::string("attacker.example"), std::string("127.0.0.1:1"),
          "127.0.0.2:" + port, "[::1]:" + port, std::string("127.0.0.1"), std::string("")}) {
        SCOPED_TRACE("Host: " + name);
        expect_error(c->Get("/api/state", {{"Host", name}}), 403, "Host");
        expect_error(put_json(*c, "/api/lw/20", {{"value", 77}}, {{"Host", name}}), 403, "Host");
    }
    struct Case {
        std::string name;
        httplib::Headers headers;
        std::string type;
        int status;
    } cases[] = {
        {"foreign origin", {{"Origin", "http://attacker.example"}}, "application/json", 403},
        {"origin on another port", {{"Origin", "http://127.0.0.1:1"}}, "application/json", 403},
        {"origin on another address",
         {{"Origin", "http://127.0.0.2:" + port}},
         "application/json",
         403},
        {"https origin", {{"Origin", "https://127.0.0.1:" + port}}, "application/json", 403},
        {"null origin", {{"Origin", "null"}}, "application/json", 403},
        {"form", {}, "application/x-www-form-urlencoded", 415},
        {"multipart", {}, "multipart/form-data; boundary=x", 415},
        {"text", {}, "text/plain", 415},
        {"no type", {}, "", 415},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        httplib::Request req;
        req.method = "PUT";
        req.path = "/api/lw/20";
        req.headers = k.headers;
        req.body = R"({"value":77})";
        if (!k.type.empty())
            req.set_header("Content-Type", k.type);
        expect_error(c->send(req), k.status, "");
    }
    EXPECT_EQ(panelctl_get(host, "LW20"), 0);
    // Each loopback name of the panel's address is its own, in Host and
    // Origin alike and in any pairing.
    int value = 70;
    for (const std::string &name : {"127.0.0.1:" + port, "localhost:" + port})
        for (const std::string &origin :
             {std::string(), "http://127.0.0.1:" + port, "http://localhost:" + port}) {
            SCOPED_TRACE(name + " from " + origin);
            httplib::Headers headers = {{"Host", name}};
            if (!origin.empty())
                headers.emplace("Origin", origin);
            auto r = put_json(*c, "/api/lw/20", {{"value", ++value}}, headers);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200) << r->body;
        }
    EXPECT_EQ(panelctl_get(host, "LW20"), value);
}

TEST(WebPanelAccess, EveryReadAndWriteNeedsTheToken) {
    WebHost host({"--lb0", "0"});
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    const std::string port = std::to_string(host.port());
    const std::string token = host.token();
    std::string near = token;  // one digit off
    near.back() = near.back() == 'a' ? 'b' : 'a';
    const std::string cookie = "panel-host-" + port;
    struct Credential {
        std::string name;
        httplib::Headers headers;
        std::string words;
    } wrong[] = {
        {"none", {}, "needs its token"},
        {"another token", {{"Authorization", "Bearer " + std::string(64, '0')}}, "bad token"},
        {"one digit off", {{"Authorization", "Bearer " + near}}, "bad token"},
        {"a prefix", {{"Authorization", "Bearer " + token.substr(0, 32)}}, "bad token"},
        {"longer", {{"Authorization", "Bearer " + token + "0"}}, "bad token"},
        {"not bearer", {{"Authorization", "Basic " + token}}, "needs its token"},
        {"another port's cookie", {{"Cookie", "panel-host-1=" + token}}, "needs its token"},
        {"a wrong cookie", {{"Cookie", "a=b; " + cookie + "=" + near}}, "bad token"},
        {"a wrong bearer beside the cookie",
         {{"Authorization", "Bearer " + near}, {"Cookie", cookie + "=" + token}},
         "bad token"},
    };
    struct Request {
        std::string method, path, body;
    } requests[] = {
        {"GET", "/api/state", ""},
        {"GET", "/api/events", ""},
        {"GET", "/api/lw/0", ""},
        {"PUT", "/api/lw/20", R"({"value":77})"},
        {"PUT", "/api/sim", R"({"fault":"silence"})"},
        {"PUT", "/api/line", R"({"reset":true})"},
        {"GET", "/api/capture.pcap", ""},
        {"GET", "/api/capture.jsonl", ""},
        {"GET", "/etc/passwd", ""},
    };
    auto c = host.anonymous();
    for (const Credential &k : wrong)
        for (const Request &q : requests) {
            SCOPED_TRACE(k.name + ": " + q.method + " " + q.path);
            httplib::Request req;
            req.method = q.method;
            req.path = q.path;
            req.headers = k.headers;
            req.body = q.body;
            if (!q.body.empty())
                req.set_header("Content-Type", "application/json");
            httplib::Result r = c->send(req);
            expect_error(r, 401, k.words);
            EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer realm=\"panel-host\"");
        }
    EXPECT_EQ(panelctl_get(host, "LW20"), 0);
    EXPECT_EQ(host.state()["sim"]["fault"], "none");

    // The page's own files hold nothing of the host's and are open to all.
    for (const char *path : {"/", "/app.js", "/style.css", "/chart.js", "/favicon.svg"}) {
        SCOPED_TRACE(path);
        auto r = c->Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    // The URL's token becomes a cookie that scripts cannot read, sent back
    // only by the panel's own pages.
    auto r = c->Get(("/?token=" + token).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), "/");
    EXPECT_EQ(r->get_header_value("Set-Cookie"),
              cookie + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    r = c->Get("/api/lw/0", {{"Cookie", cookie + "=" + token}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    r = c->Get(("/?token=" + near).c_str());
    expect_error(r, 401, "not the panel's");
    EXPECT_FALSE(r->has_header("Set-Cookie"));

    // panelctl prints the URL again, from the state file that is as private
    // as the host's memory.
    CommandResult url = plc_test::panelctl(host.state_file(), {"url"});
    EXPECT_EQ(url.status, 0) << url.err;
    EXPECT_EQ(url.out, host.url() + "\n");
    struct stat st;
    ASSERT_EQ(stat(host.state_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A host without the panel has no URL to give.
    RunningHost plain({"--lb0", "0"});
    ASSERT_TRUE(plain.wait_ready());
    url = plc_test::panelctl(plain.state_file(), {"url"});
    EXPECT_EQ(url.status, 1);
    EXPECT_EQ(url.err, "panelctl: panel-host (pid " + std::to_string(plain.process().pid()) +
                           ") serves no web panel (start it with --http)\n");
}

// A TCP connection to the panel from a loopback address of the test's
// choosing (127.0.0.0/8 is all this machine's), written to by hand as a
// client that ignores every limit would.
class RawConnection {
  public:
    RawConnection(int port, const char *from = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from, &a.sin_addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error(std::string("raw connection: ") + strerror(errno));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error(std::string("raw connection: ") + strerror(errno));
    }
    ~RawConnection() { close(fd_); }
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    // False once the panel has closed its side.
    bool send(const std::string &data) const {
        return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(data.size());
    }
    // True when the panel has written something, or closed.
    bool answered(int timeout_ms = 0) const {
        struct pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, timeout_ms) > 0;
    }
    // Whether the panel still holds the connection open, without waiting.
    bool open() const {
        char byte;
        return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }
    // One answer's head and body (by its Content-Length), within timeout_ms.
    std::string answer(int timeout_ms) const {
        const long deadline = now_ms() + timeout_ms;
        std::string text;
        for (;;) {
            size_t end = text.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::smatch m;
                const std::string head = text.substr(0, end);
                size_t length = 0;
                if (std::regex_search(head, m, std::regex("Content-Length: ([0-9]+)")))
                    length = std::stoul(m[1]);
                if (text.size() >= end + 4 + length)
                    return text.substr(0, end + 4 + length);
            }
            if (!answered(static_cast<int>(std::max(0L, deadline - now_ms()))))
                return text;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return text;
            text.append(buf, static_cast<size_t>(n));
        }
    }

  private:
    int fd_ = -1;
};

long peak_rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

TEST(WebPanelLimits, BodiesOverTheLimitAreRefusedHoweverTheyAreSent) {
    WebHost host({"--lb0", "0"});
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    constexpr size_t kLimit = panel::WebPanel::kMaxBodyBytes;
    constexpr size_t kHuge = 64u << 20;  // far more than the host's whole memory
    // {"value":N} padded with blanks to `size` bytes.
    auto body_of = [](int value, size_t size) {
        std::string body = "{\"value\":" + std::to_string(value) + "}";
        return body + std::string(size - body.size(), ' ');
    };
    struct Case {
        std::string name;
        bool chunked;
        size_t size;  // of the whole body
        int status;
    } cases[] = {
        {"chunked, within the limit", true, 100, 200},
        {"chunked, one byte over", true, kLimit + 1, 413},
        {"chunked, 64 MiB", true, kHuge, 413},
        {"at the limit", false, kLimit, 200},
        {"one byte over", false, kLimit + 1, 413},
        {"64 MiB", false, kHuge, 413},
    };
    const long peak_before = peak_rss_kb(host.process().pid());
    ASSERT_GT(peak_before, 0);
    int value = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ++value;
        RawConnection c(host.port());
        std::string head =
            "PUT /api/lw/5 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
            "\r\nAuthorization: Bearer " + host.token() + "\r\nContent-Type: application/json\r\n";
        head += k.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                          : "Content-Length: " + std::to_string(k.size) + "\r\n\r\n";
        ASSERT_TRUE(c.send(head));
        // The body in pieces of 64 KiB, until it is all out or the panel answers.
        const std::string start = body_of(value, std::min<size_t>(k.size, 64));
        const std::string filler(65536, ' ');
        for (size_t sent = 0; sent < k.size && !c.answered();) {
            const std::string &piece = sent == 0 ? start : filler;
            const size_t n = std::min(piece.size(), k.size - sent);
            char size_line[32];
            snprintf(size_line, sizeof size_line, "%zx\r\n", n);
            const std::string data =
                k.chunked ? size_line + piece.substr(0, n) + "\r\n" : piece.substr(0, n);
            if (!c.send(data))
                break;
            sent += n;
        }
        if (k.chunked && !c.answered())
            c.send("0\r\n\r\n");
        const std::string answer = c.answer(kWaitMs);
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(k.status) + " ", 0), 0u) << answer;
        if (k.status == 413) {
            EXPECT_NE(answer.find("{\"error\":\"the body is longer than " + std::to_string(kLimit) +
                                  " bytes\"}\n"),
                      std::string::npos)
                << answer;
        }
        EXPECT_EQ(panelctl_get(host, "LW5"), k.status == 200 ? value : 0);
        if (k.status == 200) {
            ASSERT_TRUE(put_json(*host.client(), "/api/lw/5", {{"value", 0}}));
        }
    }
    // None of the refused bodies was held: the host's peak memory barely moved.
    const long peak_after = peak_rss_kb(host.process().pid());
    EXPECT_LT(peak_after - peak_before, 4096) << peak_before << " kB, then " << peak_after << " kB";
    RecordProperty("peak_rss_growth_kb", std::to_string(peak_after - peak_before));
}

TEST(WebPanelLimits, IdleAndSlowClientsLeaveThePageAndTheCyclesAlone) {
    WebHost host;
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    host.wait_state([](const json &s) { return s["cycles"] >= 3; });
    const double alone = host.cycle_rate(2000);
    ASSERT_GT(alone, 0);

    // A bystander on another address, then a flood from a third one: 300
    // connections that say nothing and 40 that send a head that never ends.
    const size_t accepted = host.state()["info"]["connections"]["accepted"];
    std::vector<std::unique_ptr<RawConnection>> bystander, idle, slow;
    for (int k = 0; k < 10; ++k)
        bystander.push_back(std::make_unique<RawConnection>(host.port(), "127.0.0.3"));
    for (int k = 0; k < 300; ++k)
        idle.push_back(std::make_unique<RawConnection>(host.port(), "127.0.0.2"));
    for (int k = 0; k < 40; ++k) {
        slow.push_back(std::make_unique<RawConnection>(host.port(), "127.0.0.2"));
        ASSERT_TRUE(slow.back()->send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1"));
    }
    // The flood is held to its own share, its oldest let go first; the
    // bystander keeps every connection.
    const size_t flood = bystander.size() + idle.size() + slow.size();
    json connections = host.wait_state([&](const json &s) {
        return s["info"]["connections"]["accepted"] >= accepted + flood;
    })["info"]["connections"];
    const size_t per_client = connections["max_per_client"];
    EXPECT_LE(connections["open"].get<size_t>(), per_client + bystander.size() + 1) << connections;
    EXPECT_FALSE(idle.front()->open());
    EXPECT_TRUE(slow.back()->open());
    for (auto &c : bystander)
        EXPECT_TRUE(c->open()) << connections;
    // The page as a browser first loads it, each file on a new connection.
    auto load_page = [&host] {
        const long start = now_ms();
        for (const char *path :
             {"/", "/app.js", "/style.css", "/chart.js", "/favicon.svg", "/api/state"}) {
            auto r = host.client()->Get(path);
            if (!r || r->status != 200)
                return -1L;
        }
        return now_ms() - start;
    };
    // Five loads, each after two more of the driver's cycles: the cycles go
    // on throughout, and the page loads within a second each time.
    std::vector<long> loads;
    const json first = host.state();
    json last = first;
    for (int round = 0; round < 5; ++round) {
        for (auto &c : slow)
            c->send("0");  // one more byte of the head, as a slowloris sends them
        loads.push_back(load_page());
        EXPECT_GE(loads.back(), 0) << "round " << round;
        EXPECT_LT(loads.back(), 1000) << "round " << round;
        const long cycles = last["cycles"];
        last = host.wait_state([&](const json &s) { return s["cycles"] >= cycles + 2; });
        ASSERT_GE(last["cycles"], cycles + 2) << "the cycles stood still, round " << round;
    }
    std::string times;
    for (long ms : loads)
        times += std::to_string(ms) + " ";
    RecordProperty("page_load_ms", times);

    // ... and at their pace.
    const double crowded = (last["cycles"].get<double>() - first["cycles"].get<double>()) * 1000 /
                           (last["t_ms"].get<double>() - first["t_ms"].get<double>());
    EXPECT_GE(crowded * 4, alone * 3)
        << "the host's cycles slowed: " << alone << " then " << crowded << " a second";

    // A head that does not come whole in time ends its connection with 408.
    json s = host.wait_state(
        [](const json &s) { return s["info"]["connections"]["timed_out"] >= 40; }, 30000);
    EXPECT_GE(s["info"]["connections"]["timed_out"], 40) << s["info"];
    const std::string answer = slow.back()->answer(kWaitMs);
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
}

TEST(WebPanelApi, FaultPlansInTheSimulatorsWords) {
    WebHost host({"--lb0", "0"});
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    auto c = host.client();
    struct Case {
        std::string plan, fault;
        int every;
        json for_requests, delay_ms;
    } cases[] = {
        {"bad-crc every 5 for 10 requests", "bad-crc", 5, 10, nullptr},
        {"wrong-slave for 3 requests every 2", "wrong-slave", 2, 3, nullptr},
        {"delay 250", "delay", 1, nullptr, 250},
        {"delay", "delay", 1, nullptr, 150},  // the simulator's own default
        {"delay every 3", "delay", 3, nullptr, 150},
        {"silence for 1000 requests", "silence", 1, 1000, nullptr},
        {"none", "none", 1, nullptr, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.plan);
        auto r = put_json(*c, "/api/sim", {{"fault", k.plan}});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        const json sim = json::parse(r->body);
        EXPECT_EQ(sim["fault"], k.fault);
        EXPECT_EQ(sim["every"], k.every);
        EXPECT_EQ(sim["for_requests"], k.for_requests);
        EXPECT_EQ(sim["delay_ms"], k.delay_ms);
        json s = host.wait_state([&](const json &s) { return s["sim"] == sim; });
        EXPECT_EQ(s["sim"], sim);
    }
}

// An event stream that takes its first message and then stops reading, as a
// tab left open in a stalled browser would.
class IdleStream {
  public:
    IdleStream(const WebHost &host, const std::string &path) {
        thread_ = std::thread([this, port = host.port(), token = host.token(), path] {
            httplib::Client c("127.0.0.1", port);
            c.set_bearer_token_auth(token);
            c.set_read_timeout(30);
            c.Get(
                path.c_str(),
                [this](const httplib::Response &response) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    first_ = std::to_string(response.status) + " ";
                    return true;
                },
                [this](const char *data, size_t size) {
                    std::unique_lock<std::mutex> lock(mutex_);
                    first_.append(data, size);
                    got_ = true;
                    changed_.notify_all();
                    changed_.wait(lock, [this] { return released_; });
                    return false;
                });
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~IdleStream() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // The status and the first bytes: "200 retry: ...", or "503 {...}".
    std::string wait_first(int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [this] { return got_ || ended_; });
        return first_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string first_;
    bool got_ = false, ended_ = false, released_ = false;
    std::thread thread_;
};

TEST(WebPanelApi, IdleEventStreamsDoNotSlowTheHost) {
    WebHost host;
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    // Two seconds of cycles, once the driver runs, before and with the streams.
    host.wait_state([](const json &s) { return s["cycles"] >= 3; });
    const double alone = host.cycle_rate(2000);
    ASSERT_GT(alone, 0);

    std::vector<std::unique_ptr<IdleStream>> streams;
    for (int k = 0; k < 20; ++k) {
        streams.push_back(std::make_unique<IdleStream>(host, "/api/events?watch=LW0,LB1"));
        std::string first = streams.back()->wait_first(kWaitMs);
        ASSERT_EQ(first.rfind("200 retry: 1000\n", 0), 0u) << k << ": " << first;
    }
    const double crowded = host.cycle_rate(2000);
    // A host held up by its clients would lose whole cycles; a loaded
    // machine varies by a few.
    EXPECT_GE(crowded * 4, alone * 3)
        << "the host's cycles slowed: " << alone << " then " << crowded << " a second";
    // The API still answers, and a fresh stream still gets its updates.
    json s = host.state();
    EXPECT_GT(s["cycles"], 0);
    IdleStream fresh(host, "/api/events");
    EXPECT_EQ(fresh.wait_first(kWaitMs).rfind("200 retry: 1000\n", 0), 0u);
    // Streams beyond the limit are refused rather than queued.
    for (int k = 21; k < 32; ++k)
        streams.push_back(std::make_unique<IdleStream>(host, "/api/events"));
    for (auto &stream : streams)
        ASSERT_EQ(stream->wait_first(kWaitMs).rfind("200 retry", 0), 0u);
    IdleStream refused(host, "/api/events");
    EXPECT_EQ(refused.wait_first(kWaitMs).rfind("503 {\"error\":\"too many event streams\"}", 0),
              0u);
}

TEST(WebPanelStart, BadAddressesAndATakenPortAreOneLineAndLeaveNothing) {
    // A port that is taken, by another host's web panel.
    WebHost first({"--lb0", "0"});
    ASSERT_TRUE(first.wait_ready()) << first.process().err();
    const std::string port = std::to_string(first.port());

    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"--http", "65536"}, 2, "bad --http '65536'"},
        {{"--http", "example.com:80"}, 2, "ADDR must be an IP address or localhost"},
        {{"--http", "[::1]"}, 2, "bad --http '[::1]'"},
        {{"--http", ""}, 2, "bad --http ''"},
        {{"--http", "0.0.0.0:8080"}, 2, "add --http-allow-remote"},
        {{"--http", "127.0.0.1:" + port}, 1, "cannot listen on 127.0.0.1:" + port},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args[1]);
        std::vector<std::string> args = {kPanelHost, "--state-file", dir.file("state")};
        args.insert(args.end(), k.args.begin(), k.args.end());
        Process host(args);
        ASSERT_TRUE(host.wait(kWaitMs));
        EXPECT_EQ(host.exit_status(), k.status);
        const std::string err = host.err();
        EXPECT_EQ(err.rfind("panel-host: ", 0), 0u) << err;
        EXPECT_NE(err.find(k.message), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        struct stat st;
        EXPECT_NE(lstat(dir.file("state").c_str(), &st), 0) << "state file left";
    }
    auto r = first.client()->Get("/api/lw/0");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    CommandResult help = run_command({kPanelHost, "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *option : {"--http [ADDR:]PORT", "--http-allow-remote"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// An event stream asked for and never read, with the smallest receive
// buffer, which fills within a second or two of events; -1 on failure.
int stalled_stream(const WebHost &host) {
    const int port = host.port();
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0)
        return -1;
    int size = 1;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const std::string request =
        "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nAuthorization: Bearer " + host.token() + "\r\n\r\n";
    if (connect(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        write(sock, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(sock);
        return -1;
    }
    return sock;
}

TEST(WebPanelApi, AClientThatStopsReadingLosesItsStreamAndTheHostGoesOn) {
    WebHost host;
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    int stalled = stalled_stream(host);
    ASSERT_GE(stalled, 0);
    json s = host.wait_state([](const json &s) { return s["info"]["streams"] == 1; });
    EXPECT_EQ(s["info"]["streams"], 1);
    const size_t lines = host.status_cycles().size();
    s = host.wait_state([](const json &s) { return s["info"]["streams"] == 0; }, 30000);
    EXPECT_EQ(s["info"]["streams"], 0) << "the stalled stream was kept";
    close(stalled);
    // Meanwhile the status lines came and the cycles went on, and go on:
    // a busy machine may put two status lines close together, so the
    // cycles are counted from the stream's loss, not between two lines.
    const long at_loss = s["cycles"];
    std::vector<long> cycles = host.wait_status_lines(lines + 2);
    ASSERT_GE(cycles.size(), lines + 2);
    EXPECT_TRUE(plc_test::wait_until(
        [&] {
            cycles = host.status_cycles();
            return cycles.back() > at_loss + 5;
        },
        kWaitMs))
        << "cycles " << cycles.back() << " at the last status line, " << at_loss
        << " when the stream was lost";
}

// The panel's threads take no signal and hold nothing the way out waits
// for: whatever its clients do, SIGTERM ends the host at once and cleanly.
TEST(WebPanelHost, SigtermEndsTheHostAtOnceWhateverItsClientsDo) {
    WebHost host;
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    std::vector<std::unique_ptr<IdleStream>> idle;
    for (int k = 0; k < 4; ++k) {
        idle.push_back(std::make_unique<IdleStream>(host, "/api/events?watch=LW0"));
        ASSERT_EQ(idle.back()->wait_first(kWaitMs).rfind("200 retry", 0), 0u);
    }
    int stalled = stalled_stream(host);
    ASSERT_GE(stalled, 0);
    json s = host.wait_state([](const json &s) { return s["info"]["streams"] == 5; });
    EXPECT_EQ(s["info"]["streams"], 5);

    const long start = now_ms();
    host.process().signal(SIGTERM);
    ASSERT_TRUE(host.process().wait(kWaitMs));
    EXPECT_LT(now_ms() - start, 1000);
    EXPECT_EQ(host.process().exit_status(), 0) << host.process().err();
    EXPECT_NE(host.process().out().find("panel-host: Terminated, ending\n"), std::string::npos);
    host.host().expect_nothing_left();
    close(stalled);
}

// Areas and a semaphore set of the test's own for a panel without a host,
// removed however the test ends.
struct CreatedMemory {
    panel::PanelMemory memory;
    ~CreatedMemory() { memory.remove(); }
};

// The frame list as the line monitor will feed it: the panel keeps the
// newest 200 in order, for the snapshot and for each stream.
TEST(WebPanelFrames, TheNewestAreKeptInOrderForSnapshotAndStreams) {
    CreatedMemory created;
    panel::PanelMemory &memory = created.memory;
    std::string error;
    ASSERT_TRUE(memory.create(&error)) << error;
    panel::WebPanelSources sources;
    sources.memory = &memory;
    sources.line_counts = [] { return json{{"requests", 250}, {"valid", 249}}; };
    panel::WebPanel web(sources);
    ASSERT_TRUE(web.start(panel::HttpAddress{"127.0.0.1", 0}, &error)) << error;
    auto frame = [](int n) {
        return json{{"t_ms", n * 100.0},
                    {"dir", n % 2 ? "rx" : "tx"},
                    {"hex", "01 03"},
                    {"kind", n % 2 ? "bad_crc" : "request"},
                    {"text", std::to_string(n)}};
    };
    for (int n = 1; n <= 250; ++n)
        web.on_frame(frame(n));

    httplib::Client c("127.0.0.1", web.port());
    c.set_bearer_token_auth(web.token());
    auto r = c.Get("/api/state");
    ASSERT_TRUE(r);
    json s = json::parse(r->body);
    ASSERT_EQ(s["frames"].size(), panel::WebPanel::kFrameCount);
    EXPECT_EQ(s["frames"].front(), frame(51));
    EXPECT_EQ(s["frames"].back(), frame(250));
    EXPECT_EQ(s["line"]["valid"], 249);
    EXPECT_TRUE(s["info"]["monitor"]);
    EXPECT_FALSE(s["info"]["simulate"]);
    EXPECT_TRUE(s["sim"].is_null());

    // A stream's first event holds the kept frames, later ones only the new.
    std::vector<json> events;
    std::string buffer;
    c.Get("/api/events", [&](const char *data, size_t size) {
        buffer.append(data, size);
        for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
            std::string event = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            size_t at = event.find("data: ");
            if (at != std::string::npos)
                events.push_back(json::parse(event.substr(at + 6)));
            if (events.size() == 1)
                web.on_frame(frame(251));
        }
        size_t frames = 0;
        for (const json &e : events)
            frames += e["frames"].size();
        return frames < panel::WebPanel::kFrameCount + 1;
    });
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0]["frames"].size(), panel::WebPanel::kFrameCount);
    EXPECT_EQ(events[0]["frames"].back(), frame(250));
    EXPECT_TRUE(events[0].contains("info"));
    EXPECT_FALSE(events[1].contains("info"));
    EXPECT_EQ(events.back()["frames"].back(), frame(251));
    // The first also holds the timing chart's minute, past the frames kept,
    // each frame by its time, direction and outcome alone.
    const json &timing = events[0]["timing"];
    ASSERT_EQ(timing.size(), 250u);
    EXPECT_EQ(timing.front(), json({{"t_ms", 100.0}, {"dir", "rx"}, {"kind", "bad_crc"}}));
    EXPECT_FALSE(events[1].contains("timing"));

    // A minute later the minute before is gone.
    web.on_frame(frame(251 + panel::WebPanel::kHistoryMs / 100));
    json first;
    c.Get("/api/events", [&](const char *data, size_t size) {
        buffer.append(data, size);
        size_t at = buffer.find("data: "), end = buffer.find("\n\n", at);
        if (at == std::string::npos || end == std::string::npos)
            return true;
        first = json::parse(buffer.substr(at + 6, end - at - 6));
        return false;
    });
    ASSERT_TRUE(first.contains("timing")) << first;
    EXPECT_EQ(first["timing"].size(), 2u) << first["timing"];
    web.stop();
}

// A capture goes out in pieces to a client that takes its time; meanwhile
// the other clients are answered, and no more captures than kMaxCaptures
// are made and held at once.
TEST(WebPanelCapture, DownloadsThatAreNotReadHoldUpNobodyElse) {
    CreatedMemory created;
    std::string error;
    ASSERT_TRUE(created.memory.create(&error)) << error;
    std::atomic<size_t> made{0};
    constexpr size_t kBytes = 8u << 20;  // far more than the sockets between hold
    panel::WebPanelSources sources;
    sources.memory = &created.memory;
    sources.capture = [&](panel::CaptureFormat) {
        ++made;
        return std::string(kBytes, 'x');
    };
    panel::WebPanel web(sources);
    ASSERT_TRUE(web.start(panel::HttpAddress{"127.0.0.1", 0}, &error)) << error;
    const std::string request =
        "GET /api/capture.pcap HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web.port()) +
        "\r\nAuthorization: Bearer " + web.token() + "\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (size_t k = 0; k < panel::WebPanel::kMaxCaptures; ++k) {
        stalled.push_back(std::make_unique<RawConnection>(web.port()));
        ASSERT_TRUE(stalled.back()->send(request));
    }
    ASSERT_TRUE(plc_test::wait_until([&] { return made == panel::WebPanel::kMaxCaptures; }));

    httplib::Client c("127.0.0.1", web.port());
    c.set_bearer_token_auth(web.token());
    c.set_read_timeout(5);
    expect_error(c.Get("/api/capture.jsonl"), 503, "try again");
    for (int k = 0; k < 10; ++k) {
        auto r = c.Get("/api/state");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    EXPECT_EQ(made, panel::WebPanel::kMaxCaptures);
    // A client that goes away gives its slot back.
    stalled.clear();
    size_t got = 0;
    ASSERT_TRUE(plc_test::wait_until([&] {
        auto r = c.Get("/api/capture.jsonl");
        got = r && r->status == 200 ? r->body.size() : 0;
        return got > 0;
    }));
    EXPECT_EQ(got, kBytes);
    web.stop();
}

// The reset of the line counts is a write like the others: the host's
// function is called for a checked request only, and only where it exists.
TEST(WebPanelLine, CountsAreResetOnlyByACheckedWrite) {
    CreatedMemory created;
    std::string error;
    ASSERT_TRUE(created.memory.create(&error)) << error;
    std::atomic<int> requests{250}, resets{0};
    panel::WebPanelSources sources;
    sources.memory = &created.memory;
    sources.line_counts = [&] { return json{{"requests", requests.load()}}; };
    sources.reset_counts = [&] {
        requests = 0;
        ++resets;
    };
    panel::WebPanel web(sources);
    ASSERT_TRUE(web.start(panel::HttpAddress{"127.0.0.1", 0}, &error)) << error;
    httplib::Client c("127.0.0.1", web.port());
    c.set_bearer_token_auth(web.token());
    const std::string port = std::to_string(web.port());
    struct Case {
        std::string name, body, type;
        httplib::Headers headers;
        int status;
    } refused[] = {
        {"no token", R"({"reset":true})", "application/json", {{"Authorization", "Bearer x"}}, 401},
        {"a form", R"({"reset":true})", "application/x-www-form-urlencoded", {}, 415},
        {"another origin",
         R"({"reset":true})",
         "application/json",
         {{"Origin", "http://attacker.example"}},
         403},
        {"not true", R"({"reset":1})", "application/json", {}, 400},
        {"empty", "{}", "application/json", {}, 400},
        {"more", R"({"reset":true,"pause":true})", "application/json", {}, 400},
    };
    for (const Case &k : refused) {
        SCOPED_TRACE(k.name);
        httplib::Request req;
        req.method = "PUT";
        req.path = "/api/line";
        req.headers = k.headers;
        req.body = k.body;
        req.set_header("Content-Type", k.type);
        expect_error(c.send(req), k.status, "");
    }
    EXPECT_EQ(resets, 0);
    auto r = c.Get("/api/state");
    ASSERT_TRUE(r);
    EXPECT_TRUE(json::parse(r->body)["info"]["reset"]);
    r = put_json(c, "/api/line", {{"reset", true}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(json::parse(r->body), json({{"line", {{"requests", 0}}}}));
    EXPECT_EQ(resets, 1);
    web.stop();

    // A monitor that cannot reset, and a panel with no monitor, say so.
    sources.reset_counts = nullptr;
    panel::WebPanel cannot(sources);
    sources.line_counts = nullptr;
    panel::WebPanel no_monitor(sources);
    for (panel::WebPanel *panel : {&cannot, &no_monitor}) {
        ASSERT_TRUE(panel->start(panel::HttpAddress{"127.0.0.1", 0}, &error)) << error;
        httplib::Client other("127.0.0.1", panel->port());
        other.set_bearer_token_auth(panel->token());
        expect_error(put_json(other, "/api/line", {{"reset", true}}), 409,
                     panel == &cannot ? "cannot reset" : "no line monitor");
        auto s = other.Get("/api/state");
        ASSERT_TRUE(s);
        EXPECT_FALSE(json::parse(s->body)["info"]["reset"]);
        panel->stop();
    }
    EXPECT_EQ(resets, 1);
}

// The page's live values move at least ten times a second, by the samples'
// own clock: a busy machine may delay the stream, not thin it.
TEST(WebPanelEvents, AtLeastTenUpdatesASecond) {
    CreatedMemory created;
    panel::PanelMemory &memory = created.memory;
    std::string error;
    ASSERT_TRUE(memory.create(&error)) << error;
    panel::WebPanelSources sources;
    sources.memory = &memory;
    panel::WebPanel web(sources);
    ASSERT_TRUE(web.start(panel::HttpAddress{"127.0.0.1", 0}, &error)) << error;

    std::vector<double> times;
    std::string buffer;
    httplib::Client c("127.0.0.1", web.port());
    c.set_bearer_token_auth(web.token());
    c.Get("/api/events", [&](const char *data, size_t size) {
        buffer.append(data, size);
        for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
            std::string event = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            size_t at = event.find("data: ");
            if (at != std::string::npos)
                times.push_back(json::parse(event.substr(at + 6))["t_ms"]);
        }
        return times.empty() || times.back() - times.front() < 1000;
    });
    ASSERT_GE(times.size(), 2u);
    EXPECT_GE(times.size() - 1, 10u) << "in " << times.back() - times.front() << " ms";

    // A page opened later gets the chart's history first: time, LW0, LW1.
    memory.lock();
    memory.set_lw(0, 41);
    memory.set_lw(1, 1041);
    memory.unlock();
    const long deadline = now_ms() + kWaitMs;
    while (json::parse(c.Get("/api/state")->body)["memory"]["lw0"] != 41 && now_ms() < deadline)
        sleep_ms(5);
    json first;
    buffer.clear();
    c.Get("/api/events", [&](const char *data, size_t size) {
        buffer.append(data, size);
        size_t at = buffer.find("data: "), end = buffer.find("\n\n", at);
        if (at == std::string::npos || end == std::string::npos)
            return true;
        first = json::parse(buffer.substr(at + 6, end - at - 6));
        return false;
    });
    ASSERT_TRUE(first["history"].is_array()) << first.dump();
    const json &history = first["history"];
    ASSERT_GE(history.size(), times.size());
    EXPECT_LE(history.front()[0], times.front());
    EXPECT_EQ(history.back()[0], first["t_ms"]);
    EXPECT_EQ(history.back()[1], 41);
    EXPECT_EQ(history.back()[2], 1041);
    web.stop();
}

}  // namespace
