/* A library that has most of a driver's entry points but no slave loop:
 * panel-host must refuse it and name what is missing. */
#include <stdint.h>

uint16_t *ruk_plc_driver_info(uint16_t *info) {
    info[0] = 23;
    info[1] = 1;
    return info;
}

void ruk_plc_init(const void *config, void *port) {
    (void)config;
    (void)port;
}

int32_t ruk_plc_read(void) { return 0; }
int32_t ruk_plc_write(void) { return 0; }
int32_t write_sbit(void) { return 0; }
int32_t write_nbits(void) { return 0; }
int32_t write_sword(void) { return 0; }
int32_t write_nwords(void) { return 0; }
