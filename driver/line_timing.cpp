// Reading a descriptor's rate and framing back from its terminal attributes.
#include "line_timing.h"

namespace plc {

// The rate is looked up before anything is stored, so a false return leaves the caller's line
// untouched.
bool line_settings_of(const struct termios &attributes, LineSettings *line) {
    int32_t rate = rate_of_speed(cfgetospeed(&attributes));
    if (rate == 0)
        return false;
    line->baud = rate;
    switch (attributes.c_cflag & CSIZE) {
        case CS5:
            line->data_bits = 5;
            break;
        case CS6:
            line->data_bits = 6;
            break;
        case CS7:
            line->data_bits = 7;
            break;
        // Only CS8 is left of the four CSIZE values.
        default:
            line->data_bits = 8;
            break;
    }
    // PARODD means something only while PARENB is set, so PARENB decides first.
    if ((attributes.c_cflag & PARENB) == 0)
        line->parity = 0;
    else
        line->parity = (attributes.c_cflag & PARODD) != 0 ? 1 : 2;
    line->stop_bits = (attributes.c_cflag & CSTOPB) != 0 ? 2 : 1;
    return true;
}

bool read_line_settings(int fd, LineSettings *line) {
    struct termios attributes;
    // On failure attributes is still uninitialised and must not be interpreted.
    if (tcgetattr(fd, &attributes) != 0)
        return false;
    return line_settings_of(attributes, line);
}

}  // namespace plc
