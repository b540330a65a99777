#include "host_web.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include <nlohmann/json.hpp>

namespace panel {
namespace {

using nlohmann::json;

// The driver prints this banner once a cycle, polling on or off, so its
// count goes on while LB0 stops the polling and LB1 stands.
constexpr char kBanner[] = "COM1 Working...";
constexpr size_t kBannerLength = sizeof kBanner - 1;

std::atomic<uint64_t> banners{0};
std::string banner_carry;  // a tail that may begin a banner; used under the stream's lock

// The counting standard output's write: counts banners, then passes every
// byte on to descriptor 1.
ssize_t counting_write(void *, const char *data, size_t size) {
    std::string text = banner_carry + std::string(data, size);
    size_t end = 0;
    for (size_t at = text.find(kBanner); at != std::string::npos;
         at = text.find(kBanner, at + kBannerLength)) {
        banners.fetch_add(1);
        end = at + kBannerLength;
    }
    banner_carry = text.substr(std::max(
        end, text.size() > kBannerLength - 1 ? text.size() - (kBannerLength - 1) : size_t{0}));
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(STDOUT_FILENO, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

// Replaces stdout, for this program and the driver alike, by a line-buffered
// stream that counts the banners on their way out.
bool count_banners(std::string *error) {
    cookie_io_functions_t io = {nullptr, counting_write, nullptr, nullptr};
    FILE *counting = fopencookie(nullptr, "w", io);
    if (counting == nullptr) {
        *error = std::string("fopencookie: ") + strerror(errno);
        return false;
    }
    setvbuf(counting, nullptr, _IOLBF, BUFSIZ);
    fflush(stdout);
    stdout = counting;
    return true;
}

std::string fault_names() {
    std::string list;
    for (int f = static_cast<int>(modbus_sim::Fault::none);
         f <= static_cast<int>(modbus_sim::Fault::noise); ++f)
        list += (list.empty() ? "" : ", ") +
                std::string(modbus_sim::fault_name(static_cast<modbus_sim::Fault>(f)));
    return list;
}

// The simulator's live control. The simulator does not report its fault, so
// the last one set is kept here.
SimulatorControl simulator_control(modbus_sim::Simulator *sim, const modbus_sim::Options &options) {
    auto fault = std::make_shared<std::atomic<int>>(static_cast<int>(options.fault));
    const int count = static_cast<int>(options.registers.size());
    const std::string pattern = modbus_sim::pattern_name(options.pattern);
    SimulatorControl control;
    control.state = [sim, fault, count, pattern] {
        json faults = json::array();
        for (int f = static_cast<int>(modbus_sim::Fault::none);
             f <= static_cast<int>(modbus_sim::Fault::noise); ++f)
            faults.push_back(modbus_sim::fault_name(static_cast<modbus_sim::Fault>(f)));
        json registers = json::array();
        for (int k = 0; k < count; ++k)
            registers.push_back(sim->get_register(k));
        return json{
            {"fault", modbus_sim::fault_name(static_cast<modbus_sim::Fault>(fault->load()))},
            {"faults", faults},
            {"pattern", pattern},
            {"registers", registers},
            {"requests", sim->requests_seen()},
            {"answered", sim->replies_sent()}};
    };
    control.set_fault = [sim, fault](const std::string &name, std::string *error) {
        modbus_sim::Fault f;
        if (!modbus_sim::parse_fault(name, &f)) {
            *error = "bad fault '" + name + "' (" + fault_names() + ")";
            return false;
        }
        sim->set_fault(f);
        fault->store(static_cast<int>(f));
        return true;
    };
    control.set_register = [sim, count](int address, uint16_t value, std::string *error) {
        if (address < 0 || address >= count) {
            *error = "register " + std::to_string(address) + " is not simulated";
            return false;
        }
        sim->set_register(address, value);
        return true;
    };
    return control;
}

}  // namespace

std::unique_ptr<WebPanel> start_host_web_panel(const HostOptions &options,
                                               const PanelMemory &memory,
                                               modbus_sim::Simulator *simulator,
                                               const std::string &line, std::string *error) {
    if (!count_banners(error))
        return nullptr;
    WebPanelSources sources;
    sources.memory = &memory;
    sources.cycles = [] { return banners.load(); };
    if (simulator != nullptr)
        sources.simulator = simulator_control(simulator, options.sim);
    sources.line = line;
    auto panel = std::make_unique<WebPanel>(std::move(sources));
    if (!panel->start(options.http, error))
        return nullptr;
    printf("panel-host: web panel on %s\n", panel->url().c_str());
    if (!is_loopback_address(options.http.host))
        fprintf(stderr,
                "panel-host: warning: the web panel is open to other machines and asks for no "
                "password: whoever reaches %s can change LB and LW\n",
                panel->url().c_str());
    return panel;
}

}  // namespace panel
