/* A driver whose slave loop faults at once, in the way PLC_TEST_FAULT names
 * (segv, bus, fpe, ill or abort): panel-host must still remove what it made
 * and say how the driver ended. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "plc_driver.h"

uint16_t *ruk_plc_driver_info(uint16_t *info) {
    info[0] = 23;
    info[1] = 1;
    return info;
}

void ruk_plc_init(const serial_config *config, serial_port *port) {
    port->fd = open(config->device, O_RDWR | O_NOCTTY);
    port->t15_us = 0;
}

static volatile int zero = 0;
static volatile int seven = 7; /* 1 / x would be computed without a division */

void ruk_plc_slave_main(int32_t host_word, uint32_t *bit_area, uint16_t *word_area, int32_t semid,
                        int32_t *fd_ptr) {
    (void)host_word;
    (void)bit_area;
    (void)word_area;
    (void)semid;
    (void)fd_ptr;
    const char *fault = getenv("PLC_TEST_FAULT");
    if (fault == NULL)
        fault = "segv";
    if (strcmp(fault, "segv") == 0) {
        *(volatile int *)(uintptr_t)zero = 1;
    } else if (strcmp(fault, "bus") == 0) {
        /* A mapping past the end of an empty file. */
        FILE *file = tmpfile();
        volatile char *p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fileno(file), 0);
        (void)p[0];
    } else if (strcmp(fault, "fpe") == 0) {
        volatile int n = seven / zero;
        (void)n;
    } else if (strcmp(fault, "ill") == 0) {
        __builtin_trap();
    } else {
        abort();
    }
    for (;;)
        pause();
}

int32_t ruk_plc_read(void) { return 0; }
int32_t ruk_plc_write(void) { return 0; }
int32_t write_sbit(void) { return 0; }
int32_t write_nbits(void) { return 0; }
int32_t write_sword(void) { return 0; }
int32_t write_nwords(void) { return 0; }
