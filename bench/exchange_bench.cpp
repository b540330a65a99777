// The poll cycle's exchange on a paced line, beside a libmodbus master
// (modbus_read_registers), each on its own pty with its own paced slave, the
// two taking turns exchange by exchange so that both meet the same load:
// from the reply's last byte on the wire to the registers stored (the
// driver) or returned (libmodbus), as a fraction of a character time; and
// the whole exchange as a multiple of its time on the wire. Prints a table;
// takes about 10 s.
#include <fcntl.h>
#include <modbus.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "line_timing.h"
#include "modbus_frame.h"
#include "modbus_sim.h"
#include "monotonic_clock.h"
#include "plc_driver.h"

namespace {

constexpr int kExchanges = 21;

// The exchange's time on the wire: the request, the silence that ends it
// (3.5 characters, a fixed 1.75 ms above 19200 bit/s) and the reply.
double wire_us(const plc::LineSettings &line) {
    return (plc::kRequestSize + plc::read_reply_size(plc::kPollRequest.count)) *
               plc::character_time_us(line) +
           plc::frame_silence_us(line);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

[[noreturn]] void die(const char *what) {
    perror(what);
    exit(1);
}

// A raw pty pair: the master side of the test (driver or libmodbus) on the
// slave end, the simulator on the master end.
struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            die("openpty");
        path = name;
        struct termios tio;
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    ~Pty() {
        close(master);
        close(slave);
    }
};

// The driver's areas and lock, bound for the run.
struct Areas {
    int semid;
    std::vector<uint16_t> words = std::vector<uint16_t>(PLC_LW_WORDS);
    std::vector<uint32_t> bits = std::vector<uint32_t>(PLC_LB_WORDS);
    Areas() {
        semid = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
        if (semid < 0)
            die("semget");
        semctl(semid, 0, SETVAL, 1);
        globle_semid = semid;
        local_short = words.data();
        globle_local_bit = bits.data();
        SetLBON(0);
    }
    ~Areas() {
        local_short = nullptr;
        globle_local_bit = nullptr;
        semctl(semid, 0, IPC_RMID);
    }
};

struct Timing {
    double after_last_byte_us;  // last reply byte on the wire to the registers in hand
    double exchange_us;         // first request byte to the registers in hand
};

modbus_sim::Options paced_slave(int32_t rate) {
    modbus_sim::Options options;
    options.registers = {1, 1001};
    options.pattern = modbus_sim::Pattern::counting;
    options.pace = true;
    options.line.baud = rate;
    return options;
}

// The driver's cycle on its own pty; its console lines go to /dev/null
// while it runs.
class DriverArm {
  public:
    explicit DriverArm(int32_t rate) : simulator_(paced_slave(rate)) {
        set_speed(pty_.slave, rate);
        set_Parity(pty_.slave, 8, 1, 0);
        if (simulator_.start(pty_.master) != 0)
            die("simulator");
        null_fd_ = open("/dev/null", O_WRONLY);
    }
    ~DriverArm() {
        close(null_fd_);
        simulator_.stop();
    }

    void exchange(std::vector<Timing> *timings) {
        uint64_t replies = simulator_.replies_sent();
        fflush(stdout);
        int saved = dup(STDOUT_FILENO);
        dup2(null_fd_, STDOUT_FILENO);
        ProcessComx(pty_.slave);
        int64_t stored = plc::monotonic_ns();
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        if (simulator_.replies_sent() != replies + 1 || areas_.words[1] != areas_.words[0] + 1000)
            return;
        timings->push_back({(stored - simulator_.last_reply_ns()) / 1000.0,
                            (stored - simulator_.last_request_ns()) / 1000.0});
    }

  private:
    Pty pty_;
    Areas areas_;
    modbus_sim::Simulator simulator_;
    int null_fd_ = -1;
};

class LibmodbusArm {
  public:
    explicit LibmodbusArm(int32_t rate) : simulator_(paced_slave(rate)) {
        if (simulator_.start(pty_.master) != 0)
            die("simulator");
        ctx_ = modbus_new_rtu(pty_.path.c_str(), rate, 'N', 8, 1);
        if (ctx_ == nullptr || modbus_set_slave(ctx_, 1) != 0 || modbus_connect(ctx_) != 0)
            die("libmodbus master");
        modbus_set_response_timeout(ctx_, 1, 0);
    }
    ~LibmodbusArm() {
        modbus_close(ctx_);
        modbus_free(ctx_);
        simulator_.stop();
    }

    void exchange(std::vector<Timing> *timings) {
        uint16_t registers[2];
        int got = modbus_read_registers(ctx_, 0, 2, registers);
        int64_t returned = plc::monotonic_ns();
        if (got != 2)
            return;
        timings->push_back({(returned - simulator_.last_reply_ns()) / 1000.0,
                            (returned - simulator_.last_request_ns()) / 1000.0});
    }

  private:
    Pty pty_;
    modbus_sim::Simulator simulator_;
    modbus_t *ctx_ = nullptr;
};

}  // namespace

int main() {
    printf(
        "Exchange on a paced pty (8N1, turnaround 0), medians of %d exchanges of each arm,\n"
        "the driver and libmodbus taking turns.\n",
        kExchanges);
    printf("after last byte: from the reply's last byte on the wire to the registers in hand\n");
    printf(
        "exchange/wire: first request byte to registers in hand, over the exchange's time\n"
        "on the wire (request, the frame silence, reply)\n\n");
    printf("%7s %8s %8s | %-22s | %-22s | %9s | %-17s\n", "", "", "", "driver: after last",
           "libmodbus: after last", "driver /", "exchange / wire");
    printf("%7s %8s %8s | %9s %12s | %9s %12s | %9s | %8s %8s\n", "bit/s", "char us", "wire us",
           "us", "characters", "us", "characters", "libmodbus", "driver", "libmodbus");
    for (int32_t rate : {9600, 19200, 115200}) {
        plc::LineSettings line;
        line.baud = rate;
        const double character_us = plc::character_time_us(line);
        std::vector<Timing> driver, master;
        {
            DriverArm driver_arm(rate);
            LibmodbusArm libmodbus_arm(rate);
            // Each arm goes first in every other round.
            for (int k = 0; k < kExchanges; ++k) {
                if (k % 2 == 0) {
                    driver_arm.exchange(&driver);
                    libmodbus_arm.exchange(&master);
                } else {
                    libmodbus_arm.exchange(&master);
                    driver_arm.exchange(&driver);
                }
            }
        }
        if (driver.empty() || master.empty()) {
            printf("%8d: no valid exchanges (driver %zu, libmodbus %zu)\n", rate, driver.size(),
                   master.size());
            continue;
        }
        std::vector<double> driver_after, driver_exchange, master_after, master_exchange;
        for (const Timing &t : driver) {
            driver_after.push_back(t.after_last_byte_us);
            driver_exchange.push_back(t.exchange_us);
        }
        for (const Timing &t : master) {
            master_after.push_back(t.after_last_byte_us);
            master_exchange.push_back(t.exchange_us);
        }
        const double wire = wire_us(line);
        const double d_after = median(driver_after), m_after = median(master_after);
        printf("%7d %8.1f %8.1f | %9.1f %12.3f | %9.1f %12.3f | %9.2f | %8.3f %8.3f\n", rate,
               character_us, wire, d_after, d_after / character_us, m_after, m_after / character_us,
               d_after / m_after, median(driver_exchange) / wire, median(master_exchange) / wire);
    }
    return 0;
}
