// The public header as a strict C++ translation unit, linked with the C one.
#include "plc_driver.h"

extern "C" int header_check_c(void);

int main() {
    static_assert(sizeof(serial_port) == 16, "serial_port keeps the host's size");
    return header_check_c();
}
