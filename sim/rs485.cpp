/*
 * Turns a mode word into RS-485 settings and hands them to the serial driver through an ioctl.
 * Parsing leaves the delays alone, so they may be set before or after it.
 */
#include "rs485.h"

#include <errno.h>
#include <linux/serial.h>
#include <string.h>
#include <sys/ioctl.h>

namespace modbus_sim {

bool parse_rs485_mode(const std::string &text, Rs485 *rs485) {
    if (text != "rts-on-send" && text != "rts-after-send")
        return false;
    rs485->enabled = true;
    rs485->rts_on_send = text == "rts-on-send";
    return true;
}

bool apply_rs485(int fd, const Rs485 &rs485, std::string *error) {
    struct serial_rs485 mode;
    // Settings that are not enabled go out all zero, which switches the driver's RS-485 mode off.
    memset(&mode, 0, sizeof mode);
    if (rs485.enabled) {
        mode.flags = SER_RS485_ENABLED |
                     (rs485.rts_on_send ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND);
        mode.delay_rts_before_send = static_cast<__u32>(rs485.delay_before_ms);
        mode.delay_rts_after_send = static_cast<__u32>(rs485.delay_after_ms);
    }
    if (ioctl(fd, TIOCSRS485, &mode) == 0)
        return true;
    // These errors mean that the device lacks the mode; others are reported as a plain failure.
    if (errno == ENOTTY || errno == EINVAL || errno == EOPNOTSUPP)
        *error = std::string("RS-485 mode not supported by this device (") + strerror(errno) +
                 "); it needs an adapter whose driver switches the transmitter";
    else
        *error = std::string("cannot set RS-485 mode: ") + strerror(errno);
    return false;
}

}  // namespace modbus_sim
