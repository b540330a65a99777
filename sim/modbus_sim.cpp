#include "modbus_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <stdio.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <vector>

#include "frame_crc.h"

namespace modbus_sim {

struct Simulator::State {
    mutable std::mutex mutex;  // guards mapping: the serving thread and the setters
    modbus_mapping_t *mapping = nullptr;
    modbus_t *ctx = nullptr;  // set while serving
    std::function<void(const std::string &)> log;
};

namespace {

// Bounds how long a quiet line keeps the serving loop from seeing stop().
constexpr uint32_t kIndicationTimeoutUs = 100000;
constexpr int kPauseSliceMs = 10;
// After a broken frame: long enough for its rest to arrive before the flush.
constexpr int kErrorPauseMs = 20;
constexpr int kPieceSize = 3;
constexpr int kMaxReadRegisters = 125;
// Stray bytes for Fault::noise; the tail looks like the start of a reply.
const uint8_t kNoise[] = {0x00, 0xFF, 0x55, 0xAA, 0x01, 0x03};

long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// libmodbus serves whatever descriptor it is given; the path is never opened,
// so there is no modbus_connect and no change to the line settings.
modbus_t *new_context(int fd, int slave) {
    modbus_t *ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    if (ctx == nullptr)
        return nullptr;
    if (modbus_set_slave(ctx, slave) != 0 || modbus_set_socket(ctx, fd) != 0 ||
        modbus_set_indication_timeout(ctx, 0, kIndicationTimeoutUs) != 0) {
        int saved = errno;
        modbus_free(ctx);
        errno = saved;
        return nullptr;
    }
    return ctx;
}

// modbus_close would write zeroed line settings through the descriptor and
// hang the line up; the descriptor is the caller's, so it is only let go.
void free_context(modbus_t *ctx) {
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

bool write_all(int fd, const uint8_t *data, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno == EAGAIN) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            poll(&pfd, 1, 100);
            continue;
        }
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

std::string describe(const uint8_t *request, int length, Fault fault) {
    std::string line = "request";
    char hex[4];
    for (int k = 0; k < length; ++k) {
        snprintf(hex, sizeof hex, " %02X", request[k]);
        line += hex;
    }
    line += " fault=";
    line += fault_name(fault);
    return line;
}

// Another valid address, so that a reply carrying it is well formed but wrong.
uint8_t other_slave(uint8_t slave) { return static_cast<uint8_t>(slave % 247 + 1); }

}  // namespace

Simulator::Simulator(Options options)
    : options_(std::move(options)), fault_(static_cast<int>(options_.fault)), state_(new State) {
    int count = static_cast<int>(options_.registers.size());
    state_->mapping = modbus_mapping_new(0, 0, count, 0);
    if (state_->mapping == nullptr) {
        delete state_;
        throw std::bad_alloc();
    }
    for (int k = 0; k < count; ++k)
        state_->mapping->tab_registers[k] = options_.registers[static_cast<size_t>(k)];
}

Simulator::~Simulator() {
    stop();
    free_context(state_->ctx);
    modbus_mapping_free(state_->mapping);
    delete state_;
}

// Sets up serving on fd; refused while a serving thread runs.
int Simulator::attach(int fd) {
    if (thread_.joinable()) {
        errno = EBUSY;
        return -1;
    }
    if (fd < 0 || fcntl(fd, F_GETFD) == -1) {
        errno = EBADF;
        return -1;
    }
    // libmodbus waits with select(), which cannot take such a descriptor.
    if (fd >= FD_SETSIZE) {
        errno = EINVAL;
        return -1;
    }
    modbus_t *ctx = new_context(fd, options_.slave);
    if (ctx == nullptr)
        return -1;
    free_context(state_->ctx);
    state_->ctx = ctx;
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
    uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stopping_) {
        int length = modbus_receive(state_->ctx, request);
        if (length > 0) {
            answer(fd, request, length);
            continue;
        }
        if (length == 0) {
            // A frame for another slave: libmodbus would now take the next
            // frame for that slave's answer and skip it. A fresh context
            // stays in step with the requests.
            modbus_t *fresh = new_context(fd, options_.slave);
            if (fresh != nullptr) {
                free_context(state_->ctx);
                state_->ctx = fresh;
            }
            modbus_flush(state_->ctx);
            continue;
        }
        if (errno == ETIMEDOUT)
            continue;  // a quiet line, or a frame that stopped short
        // A broken frame or a line fault: let the rest of the frame arrive,
        // then drop it, so that the next frame starts clean. The pause also
        // keeps a hung-up line from spinning the loop.
        pause_ms(kErrorPauseMs);
        modbus_flush(state_->ctx);
    }
    free_context(state_->ctx);
    state_->ctx = nullptr;
}

void Simulator::answer(int fd, const uint8_t *request, int length) {
    ++requests_seen_;
    Fault fault = static_cast<Fault>(fault_.load());
    if (state_->log)
        state_->log(describe(request, length, fault));
    // A broadcast is never answered; libmodbus still applies its writes.
    if (request[0] == MODBUS_BROADCAST_ADDRESS) {
        reply_correct(request, length);
        return;
    }
    bool sent = false;
    switch (fault) {
        case Fault::none:
            sent = reply_correct(request, length);
            break;
        case Fault::silence:
            break;
        case Fault::delay:
            sent = pause_ms(options_.delay_ms) && reply_correct(request, length);
            break;
        case Fault::exception:
            sent = modbus_reply_exception(state_->ctx, request,
                                          MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS) > 0;
            break;
        case Fault::noise:
            sent = reply_correct(request, length);
            if (sent && pause_ms(options_.gap_ms))
                write_all(fd, kNoise, sizeof kNoise);
            break;
        case Fault::pieces:
        case Fault::bad_crc:
        case Fault::wrong_slave:
        case Fault::truncated:
            sent = reply_faulty(fd, request, length, fault);
            break;
    }
    if (!sent)
        return;
    advance_pattern();
    // Counted last: whoever sees the count sees the registers it answered with.
    ++replies_sent_;
}

bool Simulator::reply_correct(const uint8_t *request, int length) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return modbus_reply(state_->ctx, request, length, state_->mapping) > 0;
}

// Builds the reply to a register read itself, then spoils it as asked. Other
// requests, and reads outside the registers, get the correct reply.
bool Simulator::reply_faulty(int fd, const uint8_t *request, int length, Fault fault) {
    if (length < 8 || request[1] != MODBUS_FC_READ_HOLDING_REGISTERS)
        return reply_correct(request, length);
    int address = request[2] << 8 | request[3];
    int count = request[4] << 8 | request[5];
    std::vector<uint8_t> frame{request[0], request[1], static_cast<uint8_t>(2 * count)};
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (count < 1 || count > kMaxReadRegisters ||
            address + count > state_->mapping->nb_registers)
            return modbus_reply(state_->ctx, request, length, state_->mapping) > 0;
        for (int k = 0; k < count; ++k) {
            uint16_t value = state_->mapping->tab_registers[address + k];
            frame.push_back(static_cast<uint8_t>(value >> 8));
            frame.push_back(static_cast<uint8_t>(value & 0xFF));
        }
    }

    switch (fault) {
        case Fault::wrong_slave:
            frame[0] = other_slave(frame[0]);
            append_crc(frame);
            break;
        case Fault::bad_crc:
            append_crc(frame);
            frame.back() ^= 0xFF;
            break;
        case Fault::truncated:
            break;  // every data byte, but the frame ends before its CRC
        default:
            append_crc(frame);
            break;
    }

    if (fault != Fault::pieces)
        return write_all(fd, frame.data(), frame.size());
    // A few bytes at a time with pauses: a reader sees fragments.
    for (size_t at = 0; at < frame.size(); at += kPieceSize) {
        if (at > 0 && !pause_ms(options_.gap_ms))
            return false;
        size_t piece = frame.size() - at < kPieceSize ? frame.size() - at : kPieceSize;
        if (!write_all(fd, frame.data() + at, piece))
            return false;
    }
    return true;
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
