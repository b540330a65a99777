#include "modbus_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "frame_crc.h"
#include "rtu_line.h"

namespace modbus_sim {

struct Simulator::State {
    mutable std::mutex mutex;  // guards mapping: the serving thread and the setters
    modbus_mapping_t *mapping = nullptr;
    // libmodbus builds the replies on a socket pair: what it writes into one
    // end is read back from the other, then spoiled as a fault asks and put
    // on the line at the line's own pace.
    modbus_t *replier = nullptr;
    int reply_out = -1;  // the replier's end
    int reply_in = -1;   // where its replies are read back
    std::function<void(const std::string &)> log;
};

namespace {

// Bounds how long a quiet line keeps the serving loop from seeing stop().
constexpr int kReceiveSliceMs = 100;
constexpr int kPauseSliceMs = 10;
// After a line fault: keeps a hung-up line from spinning the loop.
constexpr int kErrorPauseMs = 20;
constexpr int kPieceSize = 3;
constexpr int64_t kNsPerMs = 1000000;
// Stray bytes for Fault::noise; the tail looks like the start of a reply.
const uint8_t kNoise[] = {0x00, 0xFF, 0x55, 0xAA, 0x01, 0x03};

long now_ms() { return static_cast<long>(monotonic_ns() / kNsPerMs); }

// libmodbus replies on whatever descriptor it is given; the path is never
// opened. Its response time-out is what it sleeps before some exception
// replies: a device answers those at once.
modbus_t *new_replier(int fd, int slave) {
    modbus_t *ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    if (ctx == nullptr)
        return nullptr;
    if (modbus_set_slave(ctx, slave) != 0 || modbus_set_socket(ctx, fd) != 0 ||
        modbus_set_response_timeout(ctx, 0, 1) != 0) {
        int saved = errno;
        modbus_free(ctx);
        errno = saved;
        return nullptr;
    }
    return ctx;
}

// modbus_close would hang the descriptor up as a line; it is only let go.
void free_replier(modbus_t *ctx) {
    if (ctx == nullptr)
        return;
    modbus_set_socket(ctx, -1);
    modbus_free(ctx);
}

// The CRC goes on the line low byte first.
void append_crc(std::vector<uint8_t> &frame) {
    uint16_t crc = frame_crc(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}

bool crc_matches(const std::vector<uint8_t> &frame) {
    if (frame.size() < 4)
        return false;
    uint16_t crc = frame_crc(frame.data(), frame.size() - 2);
    return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

// "reply 01 03 04 ..." for the log.
std::string with_bytes(const char *what, const uint8_t *bytes, size_t size) {
    std::string line = what;
    char hex[4];
    for (size_t k = 0; k < size; ++k) {
        snprintf(hex, sizeof hex, " %02X", bytes[k]);
        line += hex;
    }
    return line;
}

std::string describe(const std::vector<uint8_t> &request, Fault fault) {
    return with_bytes("request", request.data(), request.size()) + " fault=" + fault_name(fault);
}

// Another valid address, so that a reply carrying it is well formed but wrong.
uint8_t other_slave(uint8_t slave) { return static_cast<uint8_t>(slave % 247 + 1); }

}  // namespace

Simulator::Simulator(Options options)
    : options_(std::move(options)), fault_(static_cast<int>(options_.fault)), state_(new State) {
    int count = static_cast<int>(options_.registers.size());
    int pair[2];
    state_->mapping = modbus_mapping_new(0, 0, count, 0);
    if (state_->mapping == nullptr ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
        modbus_mapping_free(state_->mapping);
        delete state_;
        throw std::bad_alloc();
    }
    state_->reply_out = pair[0];
    state_->reply_in = pair[1];
    state_->replier = new_replier(state_->reply_out, options_.slave);
    if (state_->replier == nullptr) {
        close(pair[0]);
        close(pair[1]);
        modbus_mapping_free(state_->mapping);
        delete state_;
        throw std::bad_alloc();
    }
    for (int k = 0; k < count; ++k)
        state_->mapping->tab_registers[k] = options_.registers[static_cast<size_t>(k)];
}

Simulator::~Simulator() {
    stop();
    free_replier(state_->replier);
    close(state_->reply_out);
    close(state_->reply_in);
    modbus_mapping_free(state_->mapping);
    delete state_;
}

// Checks that fd can be served; refused while a serving thread runs.
int Simulator::attach(int fd) {
    if (thread_.joinable()) {
        errno = EBUSY;
        return -1;
    }
    if (fd < 0 || fcntl(fd, F_GETFD) == -1) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int Simulator::start(int fd) {
    if (attach(fd) != 0)
        return -1;
    stopping_ = false;
    thread_ = std::thread([this, fd] { serve_loop(fd); });
    return 0;
}

int Simulator::serve(int fd) {
    if (attach(fd) != 0)
        return -1;
    serve_loop(fd);
    return 0;
}

void Simulator::stop() {
    stopping_ = true;
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void Simulator::set_fault(Fault fault) { fault_ = static_cast<int>(fault); }

void Simulator::set_register(int address, uint16_t value) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (address >= 0 && address < state_->mapping->nb_registers)
        state_->mapping->tab_registers[address] = value;
}

uint16_t Simulator::get_register(int address) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (address < 0 || address >= state_->mapping->nb_registers)
        return 0;
    return state_->mapping->tab_registers[address];
}

void Simulator::set_log(std::function<void(const std::string &)> log) {
    state_->log = std::move(log);
}

void Simulator::serve_loop(int fd) {
    RtuLine line(fd, options_.pace, options_.line);
    std::vector<uint8_t> frame;
    while (!stopping_) {
        int got = line.receive(&frame, kReceiveSliceMs);
        if (got == 0)
            continue;
        if (got < 0) {
            // A line fault, such as a hung-up pty: drop what came and try
            // again a little later.
            pause_ms(kErrorPauseMs);
            line.discard_input();
            continue;
        }
        // A device ignores a frame that is broken or not meant for it.
        if (!crc_matches(frame))
            continue;
        if (frame[0] != options_.slave && frame[0] != MODBUS_BROADCAST_ADDRESS)
            continue;
        int need = request_size(frame.data(), frame.size());
        if (need > 0 && static_cast<size_t>(need) != frame.size())
            continue;
        answer(line, frame);
    }
}

// libmodbus's reply to request (or, with exception_code, that exception),
// read back from the socket pair; empty when it sends none.
std::vector<uint8_t> Simulator::build_reply(const std::vector<uint8_t> &request,
                                            int exception_code) {
    uint8_t buffer[MODBUS_RTU_MAX_ADU_LENGTH] = {};
    std::copy(request.begin(), request.end(), buffer);
    int length = static_cast<int>(request.size());
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (exception_code != 0)
        modbus_reply_exception(state_->replier, buffer, static_cast<unsigned>(exception_code));
    else
        modbus_reply(state_->replier, buffer, length, state_->mapping);
    std::vector<uint8_t> reply;
    uint8_t chunk[MODBUS_RTU_MAX_ADU_LENGTH];
    ssize_t got;
    while ((got = read(state_->reply_in, chunk, sizeof chunk)) > 0)
        reply.insert(reply.end(), chunk, chunk + got);
    return reply;
}

void Simulator::answer(RtuLine &line, const std::vector<uint8_t> &request) {
    ++requests_seen_;
    Fault fault = static_cast<Fault>(fault_.load());
    if (state_->log)
        state_->log(describe(request, fault));
    // A broadcast is never answered; libmodbus still applies its writes.
    if (request[0] == MODBUS_BROADCAST_ADDRESS) {
        build_reply(request, 0);
        return;
    }
    if (fault == Fault::silence) {
        if (state_->log)
            state_->log("no reply (fault=silence)");
        return;
    }
    std::vector<uint8_t> reply =
        build_reply(request, fault == Fault::exception ? MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS : 0);
    if (reply.empty())
        return;
    switch (fault) {
        case Fault::wrong_slave:
            reply[0] = other_slave(reply[0]);
            reply.resize(reply.size() - 2);
            append_crc(reply);
            break;
        case Fault::bad_crc:
            reply.back() ^= 0xFF;
            break;
        case Fault::truncated:
            reply.resize(reply.size() - 2);  // every data byte, but no CRC
            break;
        default:
            break;
    }

    int64_t turnaround = options_.turnaround_ms * kNsPerMs;
    if (fault == Fault::delay)
        turnaround += options_.delay_ms * kNsPerMs;
    bool sent;
    if (fault == Fault::pieces) {
        // A few bytes at a time with pauses: a reader sees fragments.
        sent = true;
        for (size_t at = 0; sent && at < reply.size(); at += kPieceSize) {
            size_t piece = std::min(reply.size() - at, static_cast<size_t>(kPieceSize));
            sent = line.send(reply.data() + at, piece,
                             at == 0 ? turnaround : options_.gap_ms * kNsPerMs, stopping_);
        }
    } else {
        sent = line.send(reply.data(), reply.size(), turnaround, stopping_);
    }
    if (sent && state_->log)
        state_->log(with_bytes("reply", reply.data(), reply.size()) +
                    " fault=" + fault_name(fault));
    if (sent && fault == Fault::noise &&
        line.send(kNoise, sizeof kNoise, options_.gap_ms * kNsPerMs, stopping_) && state_->log)
        state_->log(with_bytes("noise", kNoise, sizeof kNoise));
    if (!sent)
        return;
    advance_pattern();
    // Counted last: whoever sees the count sees the registers it answered with.
    ++replies_sent_;
}

void Simulator::advance_pattern() {
    if (options_.pattern != Pattern::counting)
        return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (int k = 0; k < state_->mapping->nb_registers; ++k)
        ++state_->mapping->tab_registers[k];
}

// Sleeps ms in short slices; false as soon as stop() came.
bool Simulator::pause_ms(int ms) const {
    long deadline = now_ms() + ms;
    for (;;) {
        if (stopping_)
            return false;
        long left = deadline - now_ms();
        if (left <= 0)
            return true;
        long slice = left < kPauseSliceMs ? left : kPauseSliceMs;
        struct timespec ts = {0, slice * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

}  // namespace modbus_sim
