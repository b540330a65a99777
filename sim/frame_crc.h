// The bitwise Modbus CRC-16, as a slave computes it without lookup tables:
// reflected polynomial 0xA001, all ones at the start. The register's low byte
// goes on the line first.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace modbus_sim {

inline uint16_t frame_crc(const uint8_t *data, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t k = 0; k < length; ++k) {
        crc ^= data[k];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

}  // namespace modbus_sim
