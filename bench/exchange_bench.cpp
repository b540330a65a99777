// The poll cycle's exchange on a paced line, beside a libmodbus master
// (modbus_read_registers) measured in the same run on the same pty against
// the same slave: from the reply's last byte on the wire to the registers
// stored (the driver) or returned (libmodbus), as a fraction of a character
// time; and the whole exchange as a multiple of its time on the wire.
// Prints a table; takes about 10 s.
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
#include "modbus_sim.h"
#include "monotonic_clock.h"
#include "plc_driver.h"

namespace {

constexpr int kExchanges = 21;
// Request, the slave's silence, reply: the exchange's characters on the wire.
constexpr double kWireCharacters = 8 + 3.5 + 9;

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

// The driver's cycle; its console lines go to /dev/null meanwhile.
std::vector<Timing> run_driver(int32_t rate) {
    Pty pty;
    set_speed(pty.slave, rate);
    set_Parity(pty.slave, 8, 1, 0);
    Areas areas;
    modbus_sim::Simulator simulator(paced_slave(rate));
    if (simulator.start(pty.master) != 0)
        die("simulator");
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    std::vector<Timing> timings;
    for (int k = 0; k < kExchanges; ++k) {
        uint64_t replies = simulator.replies_sent();
        ProcessComx(pty.slave);
        int64_t stored = plc::monotonic_ns();
        if (simulator.replies_sent() != replies + 1 || areas.words[1] != areas.words[0] + 1000)
            continue;
        timings.push_back({(stored - simulator.last_reply_ns()) / 1000.0,
                           (stored - simulator.last_request_ns()) / 1000.0});
    }
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null_fd);
    simulator.stop();
    return timings;
}

std::vector<Timing> run_libmodbus(int32_t rate) {
    Pty pty;
    modbus_sim::Simulator simulator(paced_slave(rate));
    if (simulator.start(pty.master) != 0)
        die("simulator");
    modbus_t *ctx = modbus_new_rtu(pty.path.c_str(), rate, 'N', 8, 1);
    if (ctx == nullptr || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0)
        die("libmodbus master");
    modbus_set_response_timeout(ctx, 1, 0);
    std::vector<Timing> timings;
    for (int k = 0; k < kExchanges; ++k) {
        uint16_t registers[2];
        int got = modbus_read_registers(ctx, 0, 2, registers);
        int64_t returned = plc::monotonic_ns();
        if (got != 2)
            continue;
        timings.push_back({(returned - simulator.last_reply_ns()) / 1000.0,
                           (returned - simulator.last_request_ns()) / 1000.0});
    }
    modbus_close(ctx);
    modbus_free(ctx);
    simulator.stop();
    return timings;
}

}  // namespace

int main() {
    printf("Exchange on a paced pty (8N1, turnaround 0), medians of %d exchanges.\n", kExchanges);
    printf("after last byte: from the reply's last byte on the wire to the registers in hand\n");
    printf("exchange/wire: first request byte to registers in hand, over %.1f character times\n\n",
           kWireCharacters);
    printf("%7s %8s | %-22s | %-22s | %9s | %-17s\n", "", "", "driver: after last",
           "libmodbus: after last", "driver /", "exchange / wire");
    printf("%7s %8s | %9s %12s | %9s %12s | %9s | %8s %8s\n", "bit/s", "char us", "us",
           "characters", "us", "characters", "libmodbus", "driver", "libmodbus");
    for (int32_t rate : {9600, 19200, 115200}) {
        plc::LineSettings line;
        line.baud = rate;
        const double character_us = plc::character_time_us(line);
        std::vector<Timing> driver = run_driver(rate);
        std::vector<Timing> master = run_libmodbus(rate);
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
        const double wire_us = kWireCharacters * character_us;
        const double d_after = median(driver_after), m_after = median(master_after);
        printf("%7d %8.1f | %9.1f %12.3f | %9.1f %12.3f | %9.2f | %8.3f %8.3f\n", rate,
               character_us, d_after, d_after / character_us, m_after, m_after / character_us,
               d_after / m_after, median(driver_exchange) / wire_us,
               median(master_exchange) / wire_us);
    }
    return 0;
}
