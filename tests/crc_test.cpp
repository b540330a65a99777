// The table-driven Modbus CRC-16 against a bitwise one written here.
#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>

#include "plc_driver.h"

namespace {

// Eight right shifts of the CRC register, XORing the reflected polynomial
// 0xA001 after every shift that drops a 1.
uint16_t shift_out_byte(uint16_t reg) {
    for (int shift = 0; shift < 8; ++shift)
        reg = (reg & 1u) ? static_cast<uint16_t>((reg >> 1) ^ 0xA001u)
                         : static_cast<uint16_t>(reg >> 1);
    return reg;
}

// The standard's bitwise CRC register (all ones at the start); its low byte
// goes on the line first.
uint16_t bitwise_crc_register(const std::vector<uint8_t> &msg) {
    uint16_t reg = 0xFFFF;
    for (uint8_t byte : msg)
        reg = shift_out_byte(static_cast<uint16_t>(reg ^ byte));
    return reg;
}

// crc16 answers with the register's bytes exchanged: high byte = first on the line.
uint16_t expected_crc16(const std::vector<uint8_t> &msg) {
    uint16_t reg = bitwise_crc_register(msg);
    return static_cast<uint16_t>((reg & 0xFFu) << 8 | reg >> 8);
}

uint16_t crc_of(const std::vector<uint8_t> &msg) {
    return crc16(msg.data(), static_cast<uint8_t>(msg.size()));
}

struct KnownFrame {
    const char *name;
    std::vector<uint8_t> bytes;
    uint16_t crc;
};

TEST(Crc16, KnownFrames) {
    const KnownFrame frames[] = {
        {"empty message", {}, 0xFFFF},
        {"the poll request", {0x01, 0x03, 0x00, 0x00, 0x00, 0x02}, 0xC40B},
        {"ten registers of slave 1", {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xC5CD},
        {"three registers of slave 17", {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x7687},
    };
    for (const KnownFrame &f : frames) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(crc_of(f.bytes), f.crc);
    }
    uint8_t unused = 0x55;
    EXPECT_EQ(crc16(&unused, 0), 0xFFFF);
}

// A single byte reaches every entry of both tables.
TEST(Crc16, EverySingleByteMatchesTheBitwiseCrc) {
    for (int b = 0; b < 256; ++b) {
        std::vector<uint8_t> msg = {static_cast<uint8_t>(b)};
        EXPECT_EQ(crc_of(msg), expected_crc16(msg)) << "byte " << b;
    }
}

TEST(Crc16, LongerMessagesMatchTheBitwiseCrc) {
    for (size_t len : {2u, 7u, 64u, 254u, 255u}) {
        std::vector<uint8_t> msg(len);
        for (size_t k = 0; k < len; ++k)
            msg[k] = static_cast<uint8_t>(k * 37 + len);
        EXPECT_EQ(crc_of(msg), expected_crc16(msg)) << len << " bytes";
    }
}

// A frame closed with its CRC, high byte first, checks to a zero register.
TEST(Crc16, FrameClosedWithItsCrcLeavesZero) {
    std::vector<uint8_t> frame = {0x01, 0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD};
    uint16_t crc = crc_of(frame);
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    EXPECT_EQ(crc_of(frame), 0x0000);
}

TEST(Crc16, TablesFollowThePolynomial) {
    const uint8_t hi_start[] = {0x00, 0xC1, 0x81, 0x40};
    const uint8_t lo_start[] = {0x00, 0xC0, 0xC1, 0x01};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(auchCRCHi[i], hi_start[i]) << "auchCRCHi[" << i << "]";
        EXPECT_EQ(auchCRCLo[i], lo_start[i]) << "auchCRCLo[" << i << "]";
    }
    for (int i = 0; i < 256; ++i) {
        uint16_t reg = shift_out_byte(static_cast<uint16_t>(i));
        EXPECT_EQ(auchCRCHi[i], reg & 0xFF) << "auchCRCHi[" << i << "]";
        EXPECT_EQ(auchCRCLo[i], reg >> 8) << "auchCRCLo[" << i << "]";
    }
}

}  // namespace
