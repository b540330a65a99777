/* The public header as a strict C translation unit. */
#include "plc_driver.h"

int header_check_c(void);

int header_check_c(void) {
    serial_config config = {"/dev/null", 9600, 0, 8, 1};
    serial_port port;
    port.fd = -1;
    port.t15_us = 0;
    return config.baud == 9600 && port.fd == -1 ? 0 : 1;
}
