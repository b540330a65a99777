/*
 * Builds Modbus request and reply bytes, feeds them to a real LineMonitor at computed times and
 * collects the FrameEvents it emits. monitored_line keeps one clock in milliseconds: each exchange
 * sends the same request, alters a valid reply as its Outcome asks, sends what is left of it, then
 * moves the monitor's clock on before the next request. The monitor sees time only through these
 * calls, so they must come in time order. clean_line prepares the outcome list, and the small file
 * helpers throw when a file cannot be read or written.
 */
#include "capture_events.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "plc_driver.h"

namespace capture_test {

namespace {

// Nanoseconds in a millisecond: the schedule is kept in ms and converted as bytes reach the
// monitor.
constexpr int64_t kMs = 1000000;
constexpr double kPeriodMs = 200;
constexpr double kTurnaroundMs = 5;
constexpr double kLateMs = 130;  // past the driver's wait of a little over 100 ms

// Appends the high half of crc16's result first, which is the order on the wire here: 01 03 00 00
// 00 02 gains C4 0B. The length is narrowed to 8 bits, so frames must stay under 256 bytes.
std::vector<uint8_t> with_crc(std::vector<uint8_t> bytes) {
    const uint16_t crc = crc16(bytes.data(), static_cast<uint8_t>(bytes.size()));
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
    bytes.push_back(static_cast<uint8_t>(crc));
    return bytes;
}

// Registers go high byte first. Exchange 3 gives 01 03 04 00 03 03 EB and its CRC: 9 bytes, the
// length that the cuts in monitored_line start from.
std::vector<uint8_t> valid_reply(uint16_t first, uint16_t second, uint8_t slave = 1) {
    return with_crc({slave, 0x03, 0x04, static_cast<uint8_t>(first >> 8),
                     static_cast<uint8_t>(first), static_cast<uint8_t>(second >> 8),
                     static_cast<uint8_t>(second)});
}

}  // namespace

plc::LineSettings line_19200_8e1() {
    plc::LineSettings line;
    line.baud = 19200;
    line.parity = 2;
    return line;
}

std::vector<line::FrameEvent> monitored_line(const std::vector<Outcome> &outcomes) {
    const plc::LineSettings line = line_19200_8e1();
    const double character_ms = plc::character_time_us(line) / 1000.0;
    std::vector<line::FrameEvent> events;
    line::LineMonitor monitor(line, 0, true);
    monitor.add_listener([&events](const line::FrameEvent &event) { events.push_back(event); });
    const std::vector<uint8_t> request = with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x02});
    // Each piece as the relay sees it: the request as the driver writes it,
    // the reply as the slave begins it.
    auto send = [&](line::Direction direction, const std::vector<uint8_t> &bytes, double t_ms) {
        monitor.bytes(direction, bytes.data(), static_cast<int>(bytes.size()),
                      static_cast<int64_t>(t_ms * kMs));
    };
    double t = 10;
    for (size_t n = 0; n < outcomes.size(); ++n) {
        send(line::Direction::tx, request, t);
        const double request_end = t + request.size() * character_ms;
        std::vector<uint8_t> reply =
            valid_reply(static_cast<uint16_t>(n), static_cast<uint16_t>(1000 + n));
        double turnaround = kTurnaroundMs;
        switch (outcomes[n]) {
            case Outcome::valid:
                break;
            case Outcome::bad_crc:
                reply.back() ^= 0xFF;
                break;
            case Outcome::silent:
                reply.clear();
                break;
            case Outcome::exception:
                reply = with_crc({0x01, 0x83, 0x02});
                break;
            case Outcome::truncated:
                reply.resize(5);
                break;
            case Outcome::noise:
                reply.insert(reply.begin(), 0x00);
                break;
            case Outcome::wrong_slave:
                // Built anew rather than patched, so the CRC is right and the address alone is
                // wrong.
                reply = valid_reply(static_cast<uint16_t>(n), static_cast<uint16_t>(1000 + n), 2);
                break;
            case Outcome::late:
                turnaround = kLateMs;
                break;
            case Outcome::gapped: {
                // The second piece is read once whole, 1.3 ms of silence
                // after the first: more than 1.5 characters, less than the
                // 3.5 that end a frame.
                const size_t half = reply.size() / 2;
                const std::vector<uint8_t> first(reply.begin(), reply.begin() + half);
                send(line::Direction::rx, first, request_end + turnaround);
                // Of 9 bytes, 4 have gone and 5 remain. The stamp of the second piece marks its
                // end, so the time its 5 characters take is added to the silence.
                reply.erase(reply.begin(), reply.begin() + half);
                turnaround += 1.3 + reply.size() * character_ms;
                break;
            }
        }
        if (!reply.empty())
            send(line::Direction::rx, reply, request_end + turnaround);
        t += kPeriodMs;
        // Stops 1 ms short of the next request. Without this step a silent exchange would have no
        // time-out before new bytes arrive.
        monitor.advance(static_cast<int64_t>((t - 1) * kMs));
    }
    monitor.finish(static_cast<int64_t>(t * kMs));
    return events;
}

// An index of n or more throws std::out_of_range; for an index given twice, the later fault wins.
std::vector<Outcome> clean_line(size_t n, const std::vector<std::pair<size_t, Outcome>> &faults) {
    std::vector<Outcome> outcomes(n, Outcome::valid);
    for (const auto &fault : faults)
        outcomes.at(fault.first) = fault.second;
    return outcomes;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream contents;
    // For an empty file this sets the stream's fail bit, yet str() still returns an empty string.
    contents << in.rdbuf();
    return contents.str();
}

void write_file(const std::string &path, const std::string &contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace capture_test
