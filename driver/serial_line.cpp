// Serial line: opening and configuring the device, timed transfer, pacing.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "line_timing.h"
#include "plc_driver.h"

#if defined(__arm__) && defined(__GLIBC__)
// Panel images carry old C libraries. The default fcntl of a 32-bit glibc is
// the 2.28 one; the one every armhf glibc has behaves the same for F_SETFL.
__asm__(".symver fcntl,fcntl@GLIBC_2.4");
#endif

static_assert(plc::kRateCount == PLC_RATE_COUNT, "the exported tables hold every rate");

#define PLC_RATE_OF(rate, code, adjust) rate,
#define PLC_SPEED_OF(rate, code, adjust) code,
#define PLC_ADJUST_OF(rate, code, adjust) adjust,
int32_t name_arr[PLC_RATE_COUNT] = {PLC_RATE_TABLE(PLC_RATE_OF)};
int32_t speed_arr[PLC_RATE_COUNT] = {PLC_RATE_TABLE(PLC_SPEED_OF)};
const int32_t adjust_time_bps_arr[PLC_RATE_COUNT] = {PLC_RATE_TABLE(PLC_ADJUST_OF)};
#undef PLC_RATE_OF
#undef PLC_SPEED_OF
#undef PLC_ADJUST_OF

namespace {

// Row of rate in name_arr, or -1.
int rate_row(int32_t rate) {
    for (int row = 0; row < PLC_RATE_COUNT; ++row) {
        if (name_arr[row] == rate)
            return row;
    }
    return -1;
}

}  // namespace

int32_t Delay(int32_t ms) {
    // A negative time is no wait, not one of 4295 seconds.
    if (ms < 0)
        return 0;
    return usleep(static_cast<useconds_t>(ms) * 1000u);
}

int32_t WriteData(int32_t fd, const uint8_t *data, int32_t len) {
    return static_cast<int32_t>(write(fd, data, static_cast<size_t>(len)));
}

int32_t ReadData(int32_t fd, uint8_t *buf, int32_t size, int32_t timeout_ms) {
    // A negative time limit is an invalid wait, not one without end.
    if (timeout_ms < 0)
        return -2;
    // poll() takes any descriptor number; a select() set holds only 0..1023.
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int ready = poll(&pfd, 1, timeout_ms);
    if (ready == 0)
        return -1;
    if (ready < 0 || (pfd.revents & POLLNVAL) != 0)
        return -2;
    return static_cast<int32_t>(read(fd, buf, static_cast<size_t>(size)));
}

int32_t OpenDev(const char *path) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd == -1) {
        perror("Can't Open Serial Port");
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

void set_speed(int32_t fd, int32_t rate) {
    struct termios options;
    memset(&options, 0, sizeof options);
    tcgetattr(fd, &options);
    int row = rate_row(rate);
    if (row < 0)
        return;
    tcflush(fd, TCIOFLUSH);
    cfsetispeed(&options, static_cast<speed_t>(speed_arr[row]));
    cfsetospeed(&options, static_cast<speed_t>(speed_arr[row]));
    if (tcsetattr(fd, TCSANOW, &options) != 0) {
        perror("tcsetattr fd1");
        return;
    }
    tcflush(fd, TCIOFLUSH);
}

int32_t set_Parity(int32_t fd, int32_t data_bits, int32_t stop_bits, int32_t parity) {
    struct termios options;
    if (tcgetattr(fd, &options) != 0) {
        perror("SetupSerial 1");
        return -1;
    }

    options.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    switch (data_bits) {
        case 7:
            options.c_cflag |= CS7;
            break;
        case 8:
            options.c_cflag |= CS8;
            break;
        default:
            fputs("Unsupported data size\n", stderr);
            return -1;
    }

    switch (parity) {
        case 0:
            options.c_cflag &= ~static_cast<tcflag_t>(PARENB);
            break;
        case 1:
            options.c_cflag |= PARENB | PARODD;
            break;
        case 2:
            options.c_cflag |= PARENB;
            options.c_cflag &= ~static_cast<tcflag_t>(PARODD);
            break;
        default:
            puts("Unsupported parity");
            return -1;
    }

    switch (stop_bits) {
        case 1:
            options.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
            break;
        case 2:
            options.c_cflag |= CSTOPB;
            break;
        default:
            fputs("Unsupported stop bits\n", stderr);
            return -1;
    }

    tcflush(fd, TCIFLUSH);

    // Raw mode; input parity checking stays off whatever parity was chosen.
    options.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    options.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    options.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    options.c_cc[VTIME] = 0;
    options.c_cc[VMIN] = 0;
    options.c_line = 0;
    options.c_iflag = IGNBRK | IGNPAR | IXANY;

    if (tcsetattr(fd, TCSANOW, &options) != 0) {
        perror("SetupSerial 3");
        return -1;
    }
    return 0;
}

int32_t set_adjust_time_bps(int32_t rate) {
    int row = rate_row(rate);
    return row < 0 ? -1 : adjust_time_bps_arr[row];
}
