#include "modbus_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "device_lock.h"
#include "frame_crc.h"
#include "line_options.h"
#include "replay_script.h"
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
    mutable std::mutex plan_mutex;  // guards plan, planned and line
    FaultPlan plan;
    int64_t planned = 0;  // requests seen under plan
    plc::LineSettings line;
};

namespace {

// Bounds how long a quiet line keeps the serving loop from seeing stop().
constexpr int kReceiveSliceMs = 100;
constexpr int kPauseSliceMs = 10;
// After a line fault: keeps a hung-up line from spinning the loop.
constexpr int kErrorPauseMs = 20;
constexpr int kPieceSize = 3;
constexpr uint8_t kDiagnostics = 0x08;
constexpr uint8_t kReturnQueryData = 0x00;
constexpr uint8_t kReadExceptionStatus = 0x07;
constexpr uint8_t kNoExceptionStatus = 0x00;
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

// Either side of a pty: the slave (/dev/pts/N) or the master, which
// tells its slave's number.
bool on_pseudo_terminal(int fd) {
    unsigned number = 0;
    return tools::is_pseudo_terminal(fd) || ioctl(fd, TIOCGPTN, &number) == 0;
}

// Rate, parity, data and stop bits of a serial device, the rest of its
// settings kept; parity is checked on input when it is on, as libmodbus
// sets it.
bool set_device_line(int fd, const plc::LineSettings &line) {
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return false;
    speed_t speed = tools::speed_code(line.baud);
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0)
        return false;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    tio.c_cflag |= line.data_bits == 7 ? CS7 : CS8;
    if (line.stop_bits == 2)
        tio.c_cflag |= CSTOPB;
    if (line.parity != 0) {
        tio.c_cflag |= PARENB | (line.parity == 1 ? PARODD : 0);
        tio.c_iflag |= INPCK;
    } else {
        tio.c_iflag &= ~static_cast<tcflag_t>(INPCK);
    }
    return tcsetattr(fd, TCSADRAIN, &tio) == 0;
}

}  // namespace

Simulator::Simulator(Options options) : options_(std::move(options)), state_(new State) {
    state_->plan.fault = options_.fault;
    state_->plan = effective(state_->plan);
    state_->line = options_.line;
    int pair[2];
    state_->mapping = modbus_mapping_new(
        space_size(options_, Space::coil), space_size(options_, Space::discrete_input),
        space_size(options_, Space::holding_register), space_size(options_, Space::input_register));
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
    for (Space space :
         {Space::coil, Space::discrete_input, Space::input_register, Space::holding_register}) {
        int size = space_size(options_, space);
        for (int k = 0; k < size; ++k)
            set_value(space, k, initial_value(options_, space, k));
    }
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
    served_fd_ = fd;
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

void Simulator::set_fault(Fault fault) {
    FaultPlan plan;
    plan.fault = fault;
    set_fault_plan(plan);
}

// The plan as it applies: at least every request, and the delay a delay
// fault has, so that whoever reads the plan back sees the whole of it.
FaultPlan Simulator::effective(FaultPlan plan) const {
    if (plan.every < 1)
        plan.every = 1;
    if (plan.delay_ms < 0)
        plan.delay_ms = options_.delay_ms;
    return plan;
}

void Simulator::set_fault_plan(const FaultPlan &plan) {
    std::lock_guard<std::mutex> lock(state_->plan_mutex);
    state_->plan = effective(plan);
    state_->planned = 0;
}

FaultPlan Simulator::fault_plan(int64_t *served) const {
    std::lock_guard<std::mutex> lock(state_->plan_mutex);
    if (served != nullptr)
        *served = state_->planned;
    return state_->plan;
}

// The fault for the request at hand, as the plan has it. A plan for a
// number of requests gives way to correct replies after the last of them.
Fault Simulator::next_fault(int *delay_ms) {
    std::lock_guard<std::mutex> lock(state_->plan_mutex);
    FaultPlan &plan = state_->plan;
    *delay_ms = plan.delay_ms;
    int64_t index = state_->planned++;
    Fault fault = (index + 1) % plan.every == 0 ? plan.fault : Fault::none;
    if (plan.requests >= 0 && state_->planned >= plan.requests) {
        plan = effective(FaultPlan());
        state_->planned = 0;
    }
    return fault;
}

Simulator::LineEffect Simulator::line_effect() const {
    const int fd = served_fd_.load();
    // Not serving yet, the line is only kept for when it does.
    if (options_.master_known || fd < 0)
        return LineEffect::garbled;
    if (isatty(fd) && !on_pseudo_terminal(fd))
        return LineEffect::device;
    return options_.pace ? LineEffect::timing : LineEffect::none;
}

std::string Simulator::served_kind() const {
    const int fd = served_fd_.load();
    if (fd >= 0 && on_pseudo_terminal(fd))
        return "a pseudo-terminal";
    return isatty(fd) ? "a serial device" : "a descriptor that is not a serial device";
}

bool Simulator::set_line(const plc::LineSettings &line, std::string *error) {
    std::lock_guard<std::mutex> lock(state_->plan_mutex);
    if (line_effect() == LineEffect::device && !set_device_line(served_fd_.load(), line)) {
        if (error != nullptr)
            *error = "the device refuses " + std::to_string(line.baud) + " " +
                     tools::framing_text(line) + ": " + strerror(errno);
        return false;
    }
    state_->line = line;
    ++line_changes_;
    return true;
}

plc::LineSettings Simulator::line() const {
    std::lock_guard<std::mutex> lock(state_->plan_mutex);
    return state_->line;
}

int Simulator::size(Space space) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    switch (space) {
        case Space::coil:
            return state_->mapping->nb_bits;
        case Space::discrete_input:
            return state_->mapping->nb_input_bits;
        case Space::input_register:
            return state_->mapping->nb_input_registers;
        case Space::holding_register:
            break;
    }
    return state_->mapping->nb_registers;
}

void Simulator::set_register(int address, uint16_t value) {
    set_value(Space::holding_register, address, value);
}

uint16_t Simulator::get_register(int address) const {
    uint16_t value = 0;
    get_value(Space::holding_register, address, &value);
    return value;
}

// The entry of a space in libmodbus's mapping, or null past its end. Bits
// are bytes of 0 or 1 there.
static void *entry_of(modbus_mapping_t *mapping, Space space, int address) {
    if (address < 0)
        return nullptr;
    switch (space) {
        case Space::coil:
            return address < mapping->nb_bits ? &mapping->tab_bits[address] : nullptr;
        case Space::discrete_input:
            return address < mapping->nb_input_bits ? &mapping->tab_input_bits[address] : nullptr;
        case Space::input_register:
            return address < mapping->nb_input_registers ? &mapping->tab_input_registers[address]
                                                         : nullptr;
        case Space::holding_register:
            break;
    }
    return address < mapping->nb_registers ? &mapping->tab_registers[address] : nullptr;
}

bool Simulator::set_value(Space space, int address, uint16_t value) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    void *entry = entry_of(state_->mapping, space, address);
    if (entry == nullptr)
        return false;
    if (space == Space::coil || space == Space::discrete_input)
        *static_cast<uint8_t *>(entry) = value != 0 ? 1 : 0;
    else
        *static_cast<uint16_t *>(entry) = value;
    return true;
}

bool Simulator::get_value(Space space, int address, uint16_t *value) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const void *entry = entry_of(state_->mapping, space, address);
    if (entry == nullptr)
        return false;
    if (space == Space::coil || space == Space::discrete_input)
        *value = *static_cast<const uint8_t *>(entry);
    else
        *value = *static_cast<const uint16_t *>(entry);
    return true;
}

void Simulator::set_log(std::function<void(const std::string &)> log) {
    state_->log = std::move(log);
}

void Simulator::replay(std::shared_ptr<ReplayScript> script,
                       std::function<void(const std::string &)> report,
                       std::function<void()> ended) {
    replay_ = std::move(script);
    replay_report_ = std::move(report);
    replay_ended_ = std::move(ended);
}

std::unique_ptr<RtuLine> Simulator::new_line(int fd) {
    auto line = std::make_unique<RtuLine>(fd, options_.pace, this->line());
    // A change takes effect from the next bytes on, even in the middle of a
    // wait for them.
    line->follow([this, seen = line_changes_.load()](plc::LineSettings *changed) mutable {
        const uint64_t now = line_changes_.load();
        if (now == seen)
            return false;
        seen = now;
        *changed = this->line();
        return true;
    });
    if (options_.master_known)
        line->garble_against(options_.master_line, options_.master_rate_from_descriptor,
                             options_.master_fd);
    if (state_->log)
        line->set_log(state_->log);
    // A recorded slave answers as soon after a request as the recording
    // says, which may be before the line's silence has passed.
    if (replay_)
        line->end_frames_by_length(true);
    return line;
}

void Simulator::serve_loop(int fd) {
    std::unique_ptr<RtuLine> line = new_line(fd);
    if (replay_) {
        replay_loop(*line);
        return;
    }
    std::vector<uint8_t> frame;
    while (!stopping_) {
        if (!queued_.empty()) {
            Request request = std::move(queued_.front());
            queued_.pop_front();
            answer(*line, request);
            continue;
        }
        int got = line->receive(&frame, kReceiveSliceMs);
        if (got == 0)
            continue;
        if (got < 0) {
            // A line fault, such as a pty whose other end is not open: drop
            // the frame begun and try again a little later, keeping what
            // arrives meanwhile, which is the next request.
            line->discard_pending();
            pause_ms(kErrorPauseMs);
            continue;
        }
        if (!addressed_here(frame))
            continue;
        // A frame begun while the slave worked on the one before found it
        // busy: it was not listening then.
        const int64_t started = line->frame_started_ns();
        if (started >= busy_from_ns_ && started < busy_until_ns_) {
            drop_busy(frame);
            continue;
        }
        answer(*line, {frame, started});
    }
}

// A device ignores a frame that is broken or not meant for it.
bool Simulator::addressed_here(const std::vector<uint8_t> &frame) const {
    if (!crc_matches(frame))
        return false;
    if (frame[0] != options_.slave && frame[0] != MODBUS_BROADCAST_ADDRESS)
        return false;
    int need = request_size(frame.data(), frame.size());
    return need <= 0 || static_cast<size_t>(need) == frame.size();
}

void Simulator::drop_busy(const std::vector<uint8_t> &request) {
    ++dropped_busy_;
    if (state_->log)
        state_->log(with_bytes("request", request.data(), request.size()) +
                    " dropped: busy with the one before");
}

// Until due_ns the slave works on the request it took: requests that come
// meanwhile are read and dropped, as a device that answers one at a time
// drops them, so that they never queue up behind it. False once stop() came.
bool Simulator::work_until(RtuLine &line, int64_t due_ns) {
    std::vector<uint8_t> frame;
    for (int64_t now = monotonic_ns(); now < due_ns; now = monotonic_ns()) {
        if (stopping_)
            return false;
        int got = line.receive_until(&frame, std::min(due_ns, now + kReceiveSliceMs * kNsPerMs));
        if (got < 0) {
            line.discard_pending();
            pause_ms(static_cast<int>(std::min<int64_t>(kErrorPauseMs, (due_ns - now) / kNsPerMs)));
        } else if (got > 0 && addressed_here(frame)) {
            // A request read only now but begun before this one was taken
            // up waited on the simulator itself, not on the slave's work:
            // it is served next.
            if (line.frame_started_ns() >= busy_from_ns_)
                drop_busy(frame);
            else
                queued_.push_back({frame, line.frame_started_ns()});
        }
    }
    return !stopping_;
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

// What a sound device answers: the functions libmodbus leaves out are
// answered here, the rest by libmodbus. Empty for no answer.
std::vector<uint8_t> Simulator::sound_reply(const std::vector<uint8_t> &request) {
    switch (request[1]) {
        case kDiagnostics:
            return diagnose(request);
        case kReadExceptionStatus:
            return exception_status(request);
        default:
            return build_reply(request, 0);
    }
}

void Simulator::answer(RtuLine &line, const Request &taken) {
    const std::vector<uint8_t> &request = taken.bytes;
    busy_from_ns_ = monotonic_ns();
    ++requests_seen_;
    int delay_ms = 0;
    Fault fault = next_fault(&delay_ms);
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
    std::vector<uint8_t> reply = fault == Fault::exception
                                     ? build_reply(request, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS)
                                     : sound_reply(request);
    if (reply.empty())
        return;
    spoil(&reply, fault);
    int64_t turnaround = options_.turnaround_ms * kNsPerMs;
    if (fault == Fault::delay)
        turnaround += delay_ms * kNsPerMs;
    bool sent = send_reply(line, reply, fault, turnaround);
    busy_until_ns_ = monotonic_ns();
    if (!sent)
        return;
    last_request_ns_ = taken.started_ns;
    last_reply_ns_ = busy_until_ns_;
    if (state_->log)
        state_->log(with_bytes("reply", reply.data(), reply.size()) +
                    " fault=" + fault_name(fault));
    // Stray bytes on an idle line: after the silence that ends the reply's
    // frame, so that they never pass for a part of it.
    if (fault == Fault::noise &&
        line.send(kNoise, sizeof kNoise, line.silence_ns() + options_.gap_ms * kNsPerMs,
                  stopping_) &&
        state_->log)
        state_->log(with_bytes("noise", kNoise, sizeof kNoise));
    advance_pattern();
    // Counted last: whoever sees the count sees the registers it answered with.
    ++replies_sent_;
}

// The faults that change a reply's bytes.
void Simulator::spoil(std::vector<uint8_t> *reply, Fault fault) const {
    switch (fault) {
        case Fault::wrong_slave:
            (*reply)[0] = other_slave((*reply)[0]);
            reply->resize(reply->size() - 2);
            append_crc(*reply);
            break;
        case Fault::bad_crc:
            reply->back() ^= 0xFF;
            break;
        case Fault::truncated:
            reply->resize(reply->size() - 2);  // every data byte, but no CRC
            break;
        default:
            break;
    }
}

// Puts the reply on the line turnaround_ns from now, whole or, for
// Fault::pieces, a few bytes at a time with pauses, so that a reader sees
// fragments. The slave is busy until its last byte is out.
bool Simulator::send_reply(RtuLine &line, const std::vector<uint8_t> &reply, Fault fault,
                           int64_t turnaround_ns) {
    const size_t piece = fault == Fault::pieces ? kPieceSize : reply.size();
    int64_t pause = turnaround_ns;
    for (size_t at = 0; at < reply.size(); at += piece) {
        if (!work_until(line, monotonic_ns() + pause))
            return false;
        if (!line.send(reply.data() + at, std::min(reply.size() - at, piece), 0, stopping_))
            return false;
        pause = options_.gap_ms * kNsPerMs;
    }
    return true;
}

// Read exception status: one byte of the device's exception coils, none
// of which this slave ever sets.
std::vector<uint8_t> Simulator::exception_status(const std::vector<uint8_t> &request) {
    std::vector<uint8_t> reply = {request[0], kReadExceptionStatus, kNoExceptionStatus};
    append_crc(reply);
    return reply;
}

// Diagnostics: sub-function 0 returns the request as it came; libmodbus
// serves none of them, and the others are not served here either.
std::vector<uint8_t> Simulator::diagnose(const std::vector<uint8_t> &request) {
    if (request[2] == 0 && request[3] == kReturnQueryData)
        return request;
    return build_reply(request, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
}

void Simulator::advance_pattern() {
    if (options_.pattern != Pattern::counting)
        return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (int k = 0; k < state_->mapping->nb_registers; ++k)
        ++state_->mapping->tab_registers[k];
    for (int k = 0; k < state_->mapping->nb_input_registers; ++k)
        ++state_->mapping->tab_input_registers[k];
}

// Until until_ns: 1 with the master's next request in *arrived, 0 once the
// time has come, -1 once stop() came.
int Simulator::await_request(RtuLine &line, int64_t until_ns, Request *arrived) {
    std::vector<uint8_t> frame;
    for (int64_t now = monotonic_ns(); now < until_ns; now = monotonic_ns()) {
        if (stopping_)
            return -1;
        int got = line.receive_until(&frame, std::min(until_ns, now + kReceiveSliceMs * kNsPerMs));
        if (got < 0) {
            line.discard_pending();
            pause_ms(
                static_cast<int>(std::min<int64_t>(kErrorPauseMs, (until_ns - now) / kNsPerMs)));
        } else if (got > 0) {
            *arrived = {frame, line.frame_started_ns()};
            return 1;
        }
    }
    return stopping_ ? -1 : 0;
}

// Puts the turn's pieces on the line, each at its time from the request's
// first byte. A request from the master before the last is out ends the
// turn: *cut, and the request in *arrived. The pieces sent.
size_t Simulator::play(RtuLine &line, const Request &request, const ReplayTurn &turn,
                       Request *arrived, bool *cut) {
    *cut = false;
    size_t sent = 0;
    for (const ReplyPiece &piece : turn.pieces) {
        // Paced, a byte is written once it is whole on the wire, one
        // character time after it began.
        const int64_t start =
            request.started_ns + piece.offset_ns - (line.paced() ? line.character_ns() : 0);
        const int got = await_request(line, start, arrived);
        if (got != 0) {
            *cut = got > 0;
            return sent;
        }
        if (!line.send(piece.bytes.data(), piece.bytes.size(), 0, stopping_))
            return sent;
        ++sent;
        if (state_->log)
            state_->log(
                with_bytes(piece.idle ? "noise" : "reply", piece.bytes.data(), piece.bytes.size()) +
                " exchange=" + std::to_string(turn.exchange));
    }
    return sent;
}

// Every frame the master sends meets the recorded exchange at hand, which
// answers it, until the recording is over or a divergence stops a strict
// replay.
void Simulator::replay_loop(RtuLine &line) {
    ReplayScript &script = *replay_;
    auto report = [this](const std::string &text) {
        if (!text.empty() && replay_report_)
            replay_report_(text);
    };
    std::vector<uint8_t> frame;
    Request request;
    bool have_request = false;
    while (!stopping_ && !script.over()) {
        if (!have_request) {
            int got = line.receive(&frame, kReceiveSliceMs);
            if (got == 0)
                continue;
            if (got < 0) {
                line.discard_pending();
                pause_ms(kErrorPauseMs);
                continue;
            }
            request = {frame, line.frame_started_ns()};
        }
        have_request = false;
        ++requests_seen_;
        if (state_->log)
            state_->log(with_bytes("request", request.bytes.data(), request.bytes.size()));
        const ReplayTurn turn = script.take(request.bytes);
        report(turn.divergence);
        if (turn.stop)
            break;
        Request arrived;
        bool cut = false;
        const size_t sent = play(line, request, turn, &arrived, &cut);
        if (sent > 0) {
            last_request_ns_ = request.started_ns;
            last_reply_ns_ = monotonic_ns();
            ++replies_sent_;
        }
        if (cut) {
            const ReplayTurn cut_turn =
                script.cut(turn, sent, arrived.bytes, arrived.started_ns - request.started_ns);
            report(cut_turn.divergence);
            if (cut_turn.stop)
                break;
            request = std::move(arrived);
            have_request = true;
        }
        script.finish();
    }
    if (!script.over())
        return;  // stopped from outside
    const ReplayProgress progress = script.progress();
    auto counted = [](uint64_t n, const char *what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    report(progress.state == ReplayProgress::State::stopped
               ? "replay: stopped at exchange " + std::to_string(progress.exchange) + " of " +
                     std::to_string(progress.of) + ": the master differs from the recording"
               : "replay: the recording is over: " + counted(progress.of, "exchange") + ", " +
                     counted(progress.divergences, "divergence"));
    if (replay_ended_)
        replay_ended_();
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
