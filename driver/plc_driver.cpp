// Host entry points: driver registration, port initialisation and the slave loop.
#include <stdio.h>
#include <stdlib.h>

#include "plc_driver.h"

int32_t delay = 0;

namespace {

constexpr uint16_t kDriverKind = 23;
constexpr uint16_t kDriverVersion = 1;

// One and a half character times: start bit, data bits, parity code (even
// counts two, odd one) and stop bits, at the configured rate.
uint32_t t15_microseconds(const serial_config *config) {
    if (config->baud <= 0)
        return 0;
    int bits = config->data_bits + 1 + config->parity + config->stop_bits;
    return static_cast<uint32_t>(bits * 1500000.0 / config->baud);
}

}  // namespace

uint16_t *ruk_plc_driver_info(uint16_t *info) {
    info[0] = kDriverKind;
    info[1] = kDriverVersion;
    return info;
}

void ruk_plc_init(const serial_config *config, serial_port *port) {
    int32_t fd = OpenDev(config->device);
    port->fd = fd;
    set_speed(fd, config->baud);
    if (set_Parity(fd, config->data_bits, config->stop_bits, config->parity) == -1) {
        puts("Set Parity Error");
        // A start that failed must not read as success to whoever launched the host.
        exit(EXIT_FAILURE);
    }
    port->t15_us = t15_microseconds(config);
}

void ruk_plc_slave_main(int32_t host_word, uint32_t *bit_area, uint16_t *word_area, int32_t semid,
                        int32_t *fd_ptr) {
    (void)host_word;
    globle_semid = semid;
    globle_local_bit = bit_area;
    local_short = word_area;
    for (;;) {
        // Read afresh: the host may hand over a new descriptor between cycles.
        ProcessComx(*static_cast<volatile int32_t *>(fd_ptr));
    }
}

int32_t ruk_plc_read(void) { return 0; }
int32_t ruk_plc_write(void) { return 0; }
int32_t write_sbit(void) { return 0; }
int32_t write_nbits(void) { return 0; }
int32_t write_sword(void) { return 0; }
int32_t write_nwords(void) { return 0; }
