#include "web_panel.h"

#include <errno.h>
#include <math.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "gated_http_server.h"
#include "number_grammar.h"
#include "panel_address.h"
#include "web_assets.h"

namespace panel {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kKeepAliveMs = 1000;       // a comment line on a quiet stream finds a vanished client
constexpr int kWriteTimeoutMs = 2000;    // a client that stops reading loses its stream
constexpr int kHeadTimeoutMs = 5000;     // for a request's head, from connect or the last answer
constexpr int kBodyTimeoutMs = 5000;     // for the rest of a request
constexpr size_t kSpareWorkers = 8;      // threads for requests beside the event streams
constexpr size_t kMaxConnections = 512;  // held at once; idle ones cost no thread
constexpr size_t kMaxConnectionsPerClient = 256;
constexpr size_t kRequestsPerConnection = 100;
constexpr int kSendBufferBytes = 32768;  // seconds of events; the largest asset goes in pieces
constexpr size_t kMaxBodyBytes = WebPanel::kMaxBodyBytes;
constexpr size_t kCapturePieceBytes = 65536;  // a capture goes out in pieces, each timed

// ---- LB and LW through the API ----------------------------------------------------

using tools::address_name;
using Address = tools::PanelAddress;

// A value as the page or a script sends it: a JSON integer, or text in the
// tools' own number grammar ("1234", "0x4D2", "-1"), so that what the page
// takes is what panelctl takes. Out of min..max is refused, never wrapped.
bool parse_value(const json &v, long min, long max, long *value) {
    if (v.is_string())
        return tools::parse_number(v.get<std::string>(), min, max, value);
    if (v.is_number_unsigned()) {
        const uint64_t n = v.get<uint64_t>();
        if (max < 0 || n > static_cast<uint64_t>(max) || static_cast<long>(n) < min)
            return false;
        *value = static_cast<long>(n);
        return true;
    }
    if (v.is_number_integer()) {
        const int64_t n = v.get<int64_t>();
        if (n < min || n > max)
            return false;
        *value = static_cast<long>(n);
        return true;
    }
    return false;
}

void send_json(httplib::Response &res, int status, const json &body) {
    res.status = status;
    res.set_content(body.dump() + "\n", "application/json");
}

void send_error(httplib::Response &res, int status, const std::string &message) {
    send_json(res, status, json{{"error", message}});
}

std::string lock_error_text() {
    return std::string("the host's semaphore is unavailable (") +
           (errno == EAGAIN ? "held too long" : strerror(errno)) + ")";
}

}  // namespace

struct WebPanel::Impl {
    explicit Impl(WebPanelSources s)
        : sources(std::move(s)), started(Clock::now()), server(connection_limits()) {}

    static ConnectionLimits connection_limits() {
        ConnectionLimits l;
        l.workers = kMaxStreams + kSpareWorkers;
        l.max_connections = kMaxConnections;
        l.max_per_client = kMaxConnectionsPerClient;
        l.head_timeout_ms = kHeadTimeoutMs;
        l.body_timeout_ms = kBodyTimeoutMs;
        l.write_timeout_ms = kWriteTimeoutMs;
        l.max_requests = kRequestsPerConnection;
        return l;
    }

    WebPanelSources sources;
    Clock::time_point started;
    HttpAddress address;
    std::string token;
    GatedHttpServer server;
    std::thread listener;
    std::thread sampler;
    std::atomic<size_t> streams{0};

    // The latest sample, numbered; event streams wait on `changed`.
    std::mutex mutex;
    std::condition_variable changed;
    json sample;
    std::deque<std::array<double, 3>> history;  // t_ms, LW0, LW1 of the last kHistoryMs
    uint64_t sample_number = 0;
    bool stopping = false;

    // The last kFrameCount frames and the number of the newest; the times
    // and outcomes of the last kHistoryMs of frames, for the timing chart.
    std::mutex frames_mutex;
    std::deque<json> frames;
    uint64_t frame_number = 0;
    std::deque<json> timing;
    // Frames as on_frame() hands them in, moved to the above by whoever
    // reads them next (the sampler at the latest). Held for a moment only:
    // the line's thread never waits while a reader copies the frames.
    std::mutex arriving_mutex;
    std::deque<json> arriving;
    uint64_t arriving_skipped = 0;  // pushed out before anyone took them

    std::atomic<size_t> captures{0};  // being made or sent

    double now_ms() const {
        if (sources.clock_ms)
            return sources.clock_ms();
        return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    }

    json info() const {
        json limits = {{"readable", kReadableLimit}, {"writable", kWritableLimit}};
        const ConnectionCounts c = server.counts();
        json connections = {{"open", c.open},         {"waiting", c.waiting},
                            {"accepted", c.accepted}, {"evicted", c.evicted},
                            {"refused", c.refused},   {"timed_out", c.timed_out},
                            {"max", c.max},           {"max_per_client", c.max_per_client}};
        return {{"line", sources.line},
                {"limits", limits},
                {"simulate", static_cast<bool>(sources.simulator.state)},
                {"monitor", static_cast<bool>(sources.line_counts)},
                {"reset", static_cast<bool>(sources.line_counts && sources.reset_counts)},
                {"streams", streams.load()},
                {"connections", connections},
                {"update_ms", kUpdateMs},
                {"timeout_ms", positive_or_null(sources.reply_timeout_ms)},
                {"character_ms", positive_or_null(sources.character_ms)},
                {"history_ms", kHistoryMs},
                {"capture", static_cast<bool>(sources.capture)}};
    }

    // LB0, LB1, LW0, LW1, LW3 and LW4 bit 5 in one locked look, then the rest.
    json take_sample() const {
        json s = {{"t_ms", std::round(now_ms() * 10) / 10}};  // 0.1 ms, as the frames
        const PanelMemory &m = *sources.memory;
        if (m.lock(sources.lock_timeout_ms) == 0) {
            s["memory"] = {{"lb0", m.lb(0)}, {"lb1", m.lb(1)}, {"lw0", m.lw(0)},
                           {"lw1", m.lw(1)}, {"lw3", m.lw(3)}, {"lw4_bit5", (m.lw(4) >> 5) & 1}};
            m.unlock();
        } else {
            s["memory"] = nullptr;
            s["memory_error"] = lock_error_text();
        }
        s["cycles"] = sources.cycles ? json(sources.cycles()) : json(nullptr);
        s["line"] = sources.line_counts ? sources.line_counts() : json(nullptr);
        s["sim"] = sources.simulator.state ? sources.simulator.state() : json(nullptr);
        return s;
    }

    // Moves the frames that arrived into the kept ones; frames_mutex held.
    void take_arrived() {
        std::deque<json> arrived;
        uint64_t skipped;
        {
            std::lock_guard<std::mutex> lock(arriving_mutex);
            arrived.swap(arriving);
            skipped = arriving_skipped;
            arriving_skipped = 0;
        }
        frame_number += skipped;
        for (json &frame : arrived) {
            // What the timing chart draws of a frame: when, which way, its outcome.
            json point = json::object();
            for (const char *key :
                 {"t_ms", "dir", "kind", "turnaround_ms", "timeout_ms", "late", "stale"}) {
                auto it = frame.find(key);
                if (it != frame.end())
                    point[key] = *it;
            }
            const double t_ms = point.value("t_ms", 0.0);
            timing.push_back(std::move(point));
            while (timing.size() > kTimingPoints ||
                   timing.front().value("t_ms", 0.0) < t_ms - kHistoryMs)
                timing.pop_front();
            frames.push_back(std::move(frame));
            if (frames.size() > kFrameCount)
                frames.pop_front();
            ++frame_number;
        }
    }

    void sample_loop() {
        auto next = Clock::now();
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            lock.unlock();
            {
                std::lock_guard<std::mutex> frames_lock(frames_mutex);
                take_arrived();
            }
            json s = take_sample();
            lock.lock();
            if (s["memory"].is_object()) {
                const double t = s["t_ms"];
                history.push_back({t, s["memory"]["lw0"], s["memory"]["lw1"]});
                while (history.front()[0] < t - kHistoryMs)
                    history.pop_front();
            }
            sample = std::move(s);
            ++sample_number;
            changed.notify_all();
            next += std::chrono::milliseconds(kUpdateMs);
            if (next < Clock::now())
                next = Clock::now();  // after a long lock wait: no burst to catch up
            changed.wait_until(lock, next, [this] { return stopping; });
        }
    }

    static json positive_or_null(double v) { return v > 0 ? json(v) : json(nullptr); }

    // The frames newer than *seen (all kept ones for 0), and *seen moved on;
    // those newer than *seen that are no longer kept are added to *lost.
    // *timing_now gets the timing history up to the same frame.
    json frames_since(uint64_t *seen, uint64_t *lost = nullptr, json *timing_now = nullptr) {
        std::lock_guard<std::mutex> lock(frames_mutex);
        take_arrived();
        if (timing_now != nullptr)
            *timing_now = timing;
        json list = json::array();
        uint64_t first = frame_number - frames.size() + 1;  // number of frames.front()
        if (lost != nullptr && *seen != 0 && *seen + 1 < first)
            *lost += first - *seen - 1;
        for (uint64_t n = std::max(first, *seen + 1); n <= frame_number; ++n)
            list.push_back(frames[n - first]);
        *seen = frame_number;
        return list;
    }

    // The watched addresses' values in one locked look.
    json read_watch(const std::vector<Address> &watch) const {
        json values = json::object();
        if (watch.empty())
            return values;
        const PanelMemory &m = *sources.memory;
        if (m.lock(sources.lock_timeout_ms) != 0)
            return nullptr;
        for (const Address &a : watch)
            values[address_name(a)] = a.word ? m.lw(a.number) : m.lb(a.number);
        m.unlock();
        return values;
    }

    // ---- request checks ---------------------------------------------------------

    // Cookies are shared by every port of a host: each panel has its own name.
    std::string cookie_name() const { return "panel-host-" + std::to_string(address.port); }

    static bool is_page_file(const std::string &path) {
        for (size_t i = 0; i < kWebAssetCount; ++i)
            if (path == kWebAssets[i].path)
                return true;
        return false;
    }

    httplib::Server::HandlerResponse check_request(const httplib::Request &req,
                                                   httplib::Response &res) const {
        using R = httplib::Server::HandlerResponse;
        // Answers go uncompressed: the library would compress each one anew
        // on the host's CPU (brotli takes 0.4 s for Chart.js on a PC, more on
        // a panel), at every load, to save nothing on loopback. The request
        // is the library's own, made for this exchange.
        const_cast<httplib::Request &>(req).headers.erase("Accept-Encoding");
        if (!host_allowed(address, req.get_header_value("Host"))) {
            send_error(res, 403, "the Host header must name the panel's address");
            return R::Handled;
        }
        // A body that announces a length over the limit is refused before it
        // is read. Only a PUT may send one without a length (chunked), and
        // read_body() caps that one as it comes in.
        const bool put = req.method == "PUT";
        if (req.has_header("Content-Length") &&
            req.get_header_value<uint64_t>("Content-Length") > kMaxBodyBytes) {
            send_error(res, 413,
                       "the body is longer than " + std::to_string(kMaxBodyBytes) + " bytes");
            return R::Handled;
        }
        if (req.has_header("Transfer-Encoding") && !put) {
            send_error(res, 400, "only a PUT carries a body");
            return R::Handled;
        }
        const bool head_or_get = req.method == "GET" || req.method == "HEAD";
        if (head_or_get && is_page_file(req.path))
            return R::Unhandled;  // the page's own files hold nothing of the host's
        const std::string given = presented_token(req.get_header_value("Authorization"),
                                                  req.get_header_value("Cookie"), cookie_name());
        if (!token_matches(given, token)) {
            res.set_header("WWW-Authenticate", "Bearer realm=\"panel-host\"");
            send_error(res, 401,
                       given.empty() ? "this panel needs its token: open the URL that panel-host "
                                       "printed (panelctl url prints it again), or send "
                                       "Authorization: Bearer TOKEN"
                                     : "bad token (panelctl url prints the panel's URL with its "
                                       "token)");
            return R::Handled;
        }
        if (head_or_get)
            return R::Unhandled;
        if (!put) {
            send_error(res, 405, req.method + " is not served");
            return R::Handled;
        }
        // A page elsewhere can send a form without asking; a JSON request
        // from another origin needs the browser's preflight, which fails here.
        std::string type = req.get_header_value("Content-Type");
        type = type.substr(0, type.find(';'));
        type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
        std::transform(type.begin(), type.end(), type.begin(),
                       [](unsigned char c) { return static_cast<char>(tolower(c)); });
        if (type != "application/json") {
            send_error(res, 415, "write requests need Content-Type: application/json");
            return R::Handled;
        }
        if (req.has_header("Origin") && !origin_allowed(address, req.get_header_value("Origin"))) {
            send_error(res, 403, "writes from another origin are refused");
            return R::Handled;
        }
        if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
            send_error(res, 411, "a write needs a body with its Content-Length");
            return R::Handled;
        }
        return R::Unhandled;
    }

    // A PUT's body, at most kMaxBodyBytes however it is sent: a chunked one
    // announces no length to refuse it by, so it is counted as it comes.
    static bool read_body(const httplib::ContentReader &reader, httplib::Response &res,
                          std::string *body) {
        bool too_long = false;
        const bool read = reader([&](const char *data, size_t size) {
            if (body->size() + size > kMaxBodyBytes) {
                too_long = true;
                return false;
            }
            body->append(data, size);
            return true;
        });
        if (too_long)
            send_error(res, 413,
                       "the body is longer than " + std::to_string(kMaxBodyBytes) + " bytes");
        else if (!read)
            send_error(res, 400, "the body did not come whole");
        return read && !too_long;
    }

    // ---- handlers ---------------------------------------------------------------

    // The page itself; with ?token= the token becomes the page's cookie, and
    // the address bar loses it at once.
    void handle_page(const httplib::Request &req, httplib::Response &res, const WebAsset &page) {
        if (!req.has_param("token")) {
            res.set_content(reinterpret_cast<const char *>(page.data), page.size,
                            page.content_type);
            return;
        }
        if (!token_matches(req.get_param_value("token"), token)) {
            send_error(res, 401,
                       "the token in this URL is not the panel's (panelctl url prints the URL "
                       "of the running panel-host)");
            return;
        }
        res.status = 303;
        res.set_header("Location", "/");
        res.set_header("Set-Cookie",
                       cookie_name() + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
        res.set_header("Cache-Control", "no-store");
    }

    void handle_state(httplib::Response &res) {
        json s;
        {
            std::lock_guard<std::mutex> lock(mutex);
            s = sample;
        }
        if (s.is_null())
            s = take_sample();
        uint64_t seen = 0;
        s["frames"] = frames_since(&seen);
        s["info"] = info();
        send_json(res, 200, s);
    }

    void handle_memory(const httplib::Request &req, httplib::Response &res,
                       const std::string *body) {
        const bool write = body != nullptr;
        Address a;
        std::string why;
        const std::string text =
            (req.matches[1] == "lw" ? "LW" : "LB") + std::string(req.matches[2]);
        switch (tools::parse_panel_address(
            text, write ? tools::AddressUse::write : tools::AddressUse::read, &a, &why)) {
            case tools::AddressFault::none:
                break;
            case tools::AddressFault::read_only:
                send_error(res, 403, why);
                return;
            default:
                send_error(res, 400, why);
                return;
        }
        long value = 0;
        if (write) {
            json parsed = json::parse(*body, nullptr, false);
            if (!parsed.is_object() || !parsed.contains("value")) {
                send_error(res, 400, "the body must be a JSON object with \"value\"");
                return;
            }
            const json &v = parsed["value"];
            if (v.is_boolean() && !a.word) {
                value = v.get<bool>() ? 1 : 0;
            } else if (!parse_value(v, a.word ? -32768 : 0, a.word ? 65535 : 1, &value)) {
                send_error(
                    res, 400,
                    "bad value " + v.dump() + " for " + address_name(a) +
                        (a.word ? " (-32768..65535, or 0x0..0xFFFF)" : " (0, 1, false or true)"));
                return;
            }
        }
        const PanelMemory &m = *sources.memory;
        if (m.lock(sources.lock_timeout_ms) != 0) {
            send_error(res, 503, lock_error_text());
            return;
        }
        if (write && a.word)
            m.set_lw(a.number, static_cast<uint16_t>(value));
        else if (write)
            m.set_lb(a.number, value != 0);
        value = a.word ? m.lw(a.number) : m.lb(a.number);
        m.unlock();
        send_json(res, 200, {{"address", address_name(a)}, {"value", value}});
    }

    void handle_sim(const std::string &text, httplib::Response &res) {
        const SimulatorControl &sim = sources.simulator;
        if (!sim.state) {
            send_error(res, 409, "no simulator: panel-host drives a device");
            return;
        }
        json body = json::parse(text, nullptr, false);
        if (!body.is_object() || body.empty()) {
            send_error(res, 400,
                       "the body must be a JSON object with \"fault\", \"registers\" or "
                       "\"scenario\"");
            return;
        }
        for (auto it = body.begin(); it != body.end(); ++it)
            if (it.key() != "fault" && it.key() != "registers" && it.key() != "scenario") {
                send_error(res, 400, "unknown field \"" + it.key() + "\"");
                return;
            }
        // Everything is checked before anything changes.
        json state = sim.state();
        const size_t count = state.value("registers", json::array()).size();
        std::vector<std::pair<int, uint16_t>> writes;
        if (body.contains("registers")) {
            const json &r = body["registers"];
            auto add = [&](long address, const json &v) {
                if (address < 0 || static_cast<size_t>(address) >= count) {
                    send_error(res, 400,
                               "register " + std::to_string(address) + " is not simulated (0.." +
                                   std::to_string(count - 1) + ")");
                    return false;
                }
                long value;
                if (!parse_value(v, 0, 65535, &value)) {
                    send_error(res, 400,
                               "bad value " + v.dump() + " for register " +
                                   std::to_string(address) + " (0..65535, or 0x0..0xFFFF)");
                    return false;
                }
                writes.emplace_back(static_cast<int>(address), static_cast<uint16_t>(value));
                return true;
            };
            if (r.is_array()) {
                for (size_t i = 0; i < r.size(); ++i)
                    if (!r[i].is_null() && !add(static_cast<long>(i), r[i]))
                        return;
            } else if (r.is_object()) {
                for (auto it = r.begin(); it != r.end(); ++it) {
                    if (!tools::is_number(it.key(), false)) {
                        send_error(res, 400, "'" + it.key() + "' is not a register number");
                        return;
                    }
                    long n;
                    if (!tools::parse_number(it.key(), 0, 65535, &n))
                        n = 65536;  // beyond every simulated register
                    if (!add(n, it.value()))
                        return;
                }
            } else {
                send_error(res, 400, "\"registers\" must be a list or an object of values");
                return;
            }
        }
        std::string error;
        if (body.contains("fault")) {
            const json &f = body["fault"];
            if (!f.is_string()) {
                send_error(res, 400, "bad fault " + f.dump() + " (a fault plan in words)");
                return;
            }
            if (!sim.check_fault(f, &error)) {
                send_error(res, 400, "bad fault " + f.dump() + ": " + error);
                return;
            }
        }
        if (body.contains("scenario") && (!sim.set_scenario || !body["scenario"].is_string())) {
            send_error(res, 400,
                       sim.set_scenario ? "\"scenario\" must be a string"
                                        : "this simulator has no scenarios");
            return;
        }
        if (body.contains("scenario") && !sim.set_scenario(body["scenario"], &error)) {
            send_error(res, 400, error);
            return;
        }
        if (body.contains("fault") && !sim.set_fault(body["fault"], &error)) {
            send_error(res, 400, error);
            return;
        }
        for (const auto &w : writes)
            if (!sim.set_register(w.first, w.second, &error)) {
                send_error(res, 400, error);
                return;
            }
        send_json(res, 200, sim.state());
    }

    // {"reset": true} starts the line monitor's counts afresh.
    void handle_line(const std::string &text, httplib::Response &res) {
        if (!sources.line_counts) {
            send_error(res, 409, "no line monitor in this panel-host");
            return;
        }
        json body = json::parse(text, nullptr, false);
        if (!body.is_object() || body.size() != 1 || !body.contains("reset") ||
            body["reset"] != true) {
            send_error(res, 400, "the body must be {\"reset\": true}");
            return;
        }
        if (!sources.reset_counts) {
            send_error(res, 409, "this panel-host's line monitor cannot reset its counts");
            return;
        }
        sources.reset_counts();
        send_json(res, 200, {{"line", sources.line_counts()}});
    }

    // The frames the host still holds, as a file to save. The capture is
    // made once, then sent in pieces; the slot is held until it is out.
    void handle_capture(CaptureFormat format, httplib::Response &res) {
        if (!sources.capture) {
            send_error(res, 409, "no line monitor in this panel-host: no frames to capture");
            return;
        }
        if (captures.fetch_add(1) >= kMaxCaptures) {
            captures.fetch_sub(1);
            send_error(res, 503,
                       "other captures are being sent (at most " + std::to_string(kMaxCaptures) +
                           " at once): try again in a moment");
            return;
        }
        auto body = std::make_shared<const std::string>(sources.capture(format));
        const bool pcapng = format == CaptureFormat::pcapng;
        res.set_header(
            "Content-Disposition",
            "attachment; filename=\"" + capture_file_name(pcapng ? ".pcapng" : ".jsonl") + "\"");
        res.set_header("Cache-Control", "no-store");
        res.set_content_provider(
            body->size(), pcapng ? "application/x-pcapng" : "application/x-ndjson",
            [body](size_t offset, size_t length, httplib::DataSink &sink) {
                return sink.write(body->data() + offset, std::min(length, kCapturePieceBytes));
            },
            [this](bool) { captures.fetch_sub(1); });
    }

    // "panel-host-20250314T101502Z.pcapng": the wall time it was taken, in UTC.
    static std::string capture_file_name(const char *extension) {
        const time_t now = time(nullptr);
        struct tm utc;
        char stamp[32] = "";
        if (gmtime_r(&now, &utc) != nullptr)
            strftime(stamp, sizeof stamp, "-%Y%m%dT%H%M%SZ", &utc);
        return std::string("panel-host") + stamp + extension;
    }

    // Server-sent events: one message a sample, with the frames that came
    // since the last one and the stream's own watched addresses. A stream
    // that falls behind skips samples rather than queueing them, and frames
    // older than the kept ones are gone for it.
    void handle_events(const httplib::Request &req, httplib::Response &res) {
        std::vector<Address> watch;
        std::string list = req.get_param_value("watch");
        for (size_t pos = 0; !list.empty() && pos <= list.size();) {
            size_t comma = std::min(list.find(',', pos), list.size());
            std::string item = list.substr(pos, comma - pos);
            Address a;
            std::string why;
            if (tools::parse_panel_address(item, tools::AddressUse::read, &a, &why) !=
                tools::AddressFault::none) {
                send_error(res, 400, why);
                return;
            }
            watch.push_back(a);
            pos = comma + 1;
        }
        if (watch.size() > kMaxWatch) {
            send_error(res, 400, "at most " + std::to_string(kMaxWatch) + " watched addresses");
            return;
        }
        if (streams.fetch_add(1) >= kMaxStreams) {
            streams.fetch_sub(1);
            send_error(res, 503, "too many event streams");
            return;
        }
        struct Stream {
            std::vector<Address> watch;
            uint64_t samples_seen = 0;
            uint64_t frames_seen = 0;
            uint64_t frames_lost = 0;  // gone before this stream could send them
            bool first = true;
        };
        auto stream = std::make_shared<Stream>();
        stream->watch = std::move(watch);
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](size_t, httplib::DataSink &sink) {
                json message;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait_for(lock, std::chrono::milliseconds(kKeepAliveMs), [&] {
                        return stopping || sample_number != stream->samples_seen;
                    });
                    if (stopping)
                        return false;
                    if (sample_number == stream->samples_seen) {
                        static const char kComment[] = ": idle\n\n";
                        return sink.write(kComment, sizeof kComment - 1);
                    }
                    message = sample;
                    stream->samples_seen = sample_number;
                    if (stream->first)
                        message["history"] = history;  // the chart starts full
                }
                // The timing chart starts full, as the history's: the frames
                // of the first message are in its timing already.
                json timing_now;
                message["frames"] = frames_since(&stream->frames_seen, &stream->frames_lost,
                                                 stream->first ? &timing_now : nullptr);
                if (stream->first)
                    message["timing"] = std::move(timing_now);
                message["frames_lost"] = stream->frames_lost;
                message["watch"] = read_watch(stream->watch);
                std::string text;
                if (stream->first) {
                    message["info"] = info();
                    text = "retry: 1000\n";
                    stream->first = false;
                }
                text += "data: " + message.dump() + "\n\n";
                return sink.write(text.data(), text.size());
            },
            [this](bool) { streams.fetch_sub(1); });
    }

    void add_routes() {
        server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            return check_request(req, res);
        });
        server.set_post_routing_handler([](const httplib::Request &, httplib::Response &res) {
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("X-Frame-Options", "DENY");
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; frame-ancestors 'none'; base-uri 'none'");
            res.set_header("Referrer-Policy", "no-referrer");
            if (!res.has_header("Cache-Control"))
                res.set_header("Cache-Control", "no-cache");
            // A refused request may have left its body unread on the line.
            if (res.status >= 400) {
                res.headers.erase("Keep-Alive");
                res.set_header("Connection", "close");
                GatedHttpServer::close_after_response();
            }
        });
        server.set_error_handler(httplib::Server::HandlerWithResponse(
            [](const httplib::Request &, httplib::Response &res) {
                if (!res.body.empty() || res.is_chunked_content_provider_)
                    return httplib::Server::HandlerResponse::Unhandled;
                send_error(res, res.status, res.status == 404 ? "not found" : "refused");
                return httplib::Server::HandlerResponse::Handled;
            }));
        for (size_t i = 0; i < kWebAssetCount; ++i) {
            const WebAsset &asset = kWebAssets[i];
            std::string pattern;
            for (const char *p = asset.path; *p != '\0'; ++p)
                pattern += *p == '.' ? std::string("\\.") : std::string(1, *p);
            if (std::string(asset.path) == "/") {
                server.Get(pattern,
                           [this, &asset](const httplib::Request &req, httplib::Response &res) {
                               handle_page(req, res, asset);
                           });
                continue;
            }
            server.Get(pattern, [&asset](const httplib::Request &, httplib::Response &res) {
                res.set_content(reinterpret_cast<const char *>(asset.data), asset.size,
                                asset.content_type);
            });
        }
        server.Get("/api/state",
                   [this](const httplib::Request &, httplib::Response &res) { handle_state(res); });
        server.Get("/api/events", [this](const httplib::Request &req, httplib::Response &res) {
            handle_events(req, res);
        });
        server.Get(R"(/api/capture\.pcap)",
                   [this](const httplib::Request &, httplib::Response &res) {
                       handle_capture(CaptureFormat::pcapng, res);
                   });
        server.Get(R"(/api/capture\.jsonl)",
                   [this](const httplib::Request &, httplib::Response &res) {
                       handle_capture(CaptureFormat::json_lines, res);
                   });
        const std::string memory = R"(/api/(lb|lw)/([^/]*))";
        server.Get(memory, [this](const httplib::Request &req, httplib::Response &res) {
            handle_memory(req, res, nullptr);
        });
        put(memory, [this](const httplib::Request &req, httplib::Response &res,
                           const std::string &body) { handle_memory(req, res, &body); });
        put("/api/sim", [this](const httplib::Request &, httplib::Response &res,
                               const std::string &body) { handle_sim(body, res); });
        put("/api/line", [this](const httplib::Request &, httplib::Response &res,
                                const std::string &body) { handle_line(body, res); });
    }

    // A PUT route whose handler gets the body read by read_body(), however
    // the body is sent.
    using PutHandler =
        std::function<void(const httplib::Request &, httplib::Response &, const std::string &)>;
    void put(const std::string &pattern, PutHandler handler) {
        server.Put(pattern, [handler](const httplib::Request &req, httplib::Response &res,
                                      const httplib::ContentReader &reader) {
            std::string body;
            if (read_body(reader, res, &body))
                handler(req, res, body);
        });
        // The library takes this one for a PUT it expects no body with.
        server.Put(pattern, [handler](const httplib::Request &req, httplib::Response &res) {
            handler(req, res, req.body);
        });
    }
};

WebPanel::WebPanel(WebPanelSources sources) : impl_(std::make_unique<Impl>(std::move(sources))) {}

WebPanel::~WebPanel() { stop(); }

bool WebPanel::start(const HttpAddress &address, std::string *error) {
    Impl &d = *impl_;
    d.address = address;
    d.token = make_token(error);
    if (d.token.empty())
        return false;
    d.server.set_keep_alive_timeout(kHeadTimeoutMs / 1000);  // as the answers announce it
    d.server.set_keep_alive_max_count(kRequestsPerConnection);
    d.server.set_payload_max_length(kMaxBodyBytes);
    // The library's default adds SO_REUSEPORT, with which a second host on
    // the same port would share the connections of the first. Connections
    // inherit the small send buffer, so that a client that stops reading
    // blocks its stream's writes, which then time out, within seconds.
    d.server.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        int size = kSendBufferBytes;
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    });
    d.add_routes();
    errno = 0;
    bool bound;
    if (address.port == 0) {
        int port = d.server.bind_to_any_port(address.host);
        bound = port > 0;
        d.address.port = port;
    } else {
        bound = d.server.bind_to_port(address.host, address.port);
    }
    if (!bound) {
        const bool v6 = address.host.find(':') != std::string::npos;
        *error = "web panel: cannot listen on " + (v6 ? "[" + address.host + "]" : address.host) +
                 ":" + std::to_string(address.port) +
                 (errno != 0 ? std::string(": ") + strerror(errno) : std::string());
        return false;
    }
    if (!d.server.open_gate(error))
        return false;
    d.sampler = std::thread([&d] { d.sample_loop(); });
    d.listener = std::thread([&d] { d.server.listen_after_bind(); });
    return true;
}

int WebPanel::port() const { return impl_->address.port; }

const std::string &WebPanel::token() const { return impl_->token; }

std::string WebPanel::url() const {
    const std::string &host = impl_->address.host;
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port()) +
           "/?token=" + impl_->token;
}

void WebPanel::stop() {
    Impl &d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.stopping = true;
    }
    d.changed.notify_all();
    d.server.stop_serving();
    if (d.listener.joinable())
        d.listener.join();
    if (d.sampler.joinable())
        d.sampler.join();
}

void WebPanel::on_frame(const nlohmann::json &frame) {
    Impl &d = *impl_;
    std::lock_guard<std::mutex> lock(d.arriving_mutex);
    d.arriving.push_back(frame);
    // The sampler takes them every kUpdateMs; this bounds them if it stalls.
    if (d.arriving.size() > kTimingPoints) {
        d.arriving.pop_front();
        ++d.arriving_skipped;
    }
}

}  // namespace panel
