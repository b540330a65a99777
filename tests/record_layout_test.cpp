// The host lays its records out itself and finds the entry points by name.
// These tests load the built library the same way and hand ruk_plc_init
// records assembled byte by byte at the host's offsets, so a layout that
// drifted from the host's (a changed field type, packing, another ABI) shows
// up as wrong framing, a wrong t15_us or a clobbered host byte.
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "plc_driver.h"
#include "test_support.h"

namespace {

// Byte offsets of serial_config as the host lays it out: fixed on the 32-bit
// panel, natural alignment on a 64-bit PC.
struct ConfigLayout {
    size_t device, baud, parity, data_bits, stop_bits, size;
};
constexpr ConfigLayout kConfig32{0, 4, 8, 9, 10, 12};
constexpr ConfigLayout kConfig64{0, 8, 12, 13, 14, 16};
constexpr ConfigLayout kConfig = sizeof(void *) == 4 ? kConfig32 : kConfig64;

// serial_port is the same on both: fd at 0, the host's bytes 4..11, t15_us at 12.
constexpr size_t kPortFd = 0;
constexpr size_t kPortHostFirst = 4;
constexpr size_t kPortHostEnd = 12;
constexpr size_t kPortT15 = 12;
constexpr size_t kPortSize = 16;

// Filler the plug-in must neither read as a field nor overwrite.
constexpr uint8_t kFill = 0xA5;

using InitFn = void (*)(const serial_config *, serial_port *);

struct Framing {
    int32_t baud;
    uint8_t parity;  // 0 none, 1 odd, 2 even
    uint8_t data_bits;
    uint8_t stop_bits;
    uint32_t t15_us;
    speed_t speed;
};

void PrintTo(const Framing &f, std::ostream *os) {
    *os << f.baud << " bit/s " << int(f.data_bits) << "NOE"[f.parity] << int(f.stop_bits);
}

class RecordLayout : public testing::TestWithParam<Framing> {
  protected:
    void SetUp() override {
        library_ = dlopen(PLC_DRIVER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        init_ = reinterpret_cast<InitFn>(dlsym(library_, "ruk_plc_init"));
        ASSERT_NE(init_, nullptr) << dlerror();
    }
    void TearDown() override {
        if (library_ != nullptr)
            dlclose(library_);
    }

    void *library_ = nullptr;
    InitFn init_ = nullptr;
};

std::string hex(const uint8_t *bytes, size_t count) {
    std::string text;
    char pair[3];
    for (size_t k = 0; k < count; ++k) {
        snprintf(pair, sizeof pair, "%02x", bytes[k]);
        text += pair;
    }
    return text;
}

TEST_P(RecordLayout, InitReadsAndWritesOnlyTheHostsFields) {
    const Framing f = GetParam();
    plc_test::PtyPair pty;
    const std::string device = pty.slave_path();

    // A child, because ruk_plc_init ends the whole process when it cannot set
    // the framing. It reports the port record's bytes and what the device got.
    plc_test::ChildResult child = plc_test::run_in_child([&] {
        alignas(serial_config) uint8_t config[kConfig.size];
        memset(config, kFill, sizeof config);
        const char *path = device.c_str();
        memcpy(config + kConfig.device, &path, sizeof path);
        memcpy(config + kConfig.baud, &f.baud, sizeof f.baud);
        config[kConfig.parity] = f.parity;
        config[kConfig.data_bits] = f.data_bits;
        config[kConfig.stop_bits] = f.stop_bits;

        alignas(serial_port) uint8_t port[kPortSize];
        memset(port, kFill, sizeof port);

        init_(reinterpret_cast<const serial_config *>(config),
              reinterpret_cast<serial_port *>(port));

        int32_t fd;
        memcpy(&fd, port + kPortFd, sizeof fd);
        struct stat opened, expected;
        bool same_device = fstat(fd, &opened) == 0 && stat(device.c_str(), &expected) == 0 &&
                           opened.st_rdev == expected.st_rdev;
        struct termios tio;
        if (tcgetattr(fd, &tio) != 0)
            memset(&tio, 0, sizeof tio);
        printf("port=%s device=%d speed=%d cstopb=%d\n", hex(port, sizeof port).c_str(),
               same_device ? 1 : 0, cfgetospeed(&tio) == f.speed ? 1 : 0,
               (tio.c_cflag & CSTOPB) != 0);
    });
    ASSERT_EQ(child.exit_status, 0) << child.out << child.err;

    char port_hex[2 * kPortSize + 1] = {};
    int device_ok = 0, speed_ok = 0, cstopb = 0;
    ASSERT_EQ(sscanf(child.out.c_str(), "port=%32s device=%d speed=%d cstopb=%d", port_hex,
                     &device_ok, &speed_ok, &cstopb),
              4)
        << child.out << child.err;

    uint8_t port[kPortSize];
    for (size_t k = 0; k < kPortSize; ++k)
        port[k] = static_cast<uint8_t>(std::stoul(std::string(port_hex + 2 * k, 2), nullptr, 16));

    int32_t fd;
    uint32_t t15;
    memcpy(&fd, port + kPortFd, sizeof fd);
    memcpy(&t15, port + kPortT15, sizeof t15);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(t15, f.t15_us);
    for (size_t k = kPortHostFirst; k < kPortHostEnd; ++k)
        EXPECT_EQ(port[k], kFill) << "host byte " << k << " of serial_port was written";

    // Each config field was read from its own offset. A pty always keeps 8
    // data bits and no parity, so those two show in t15_us (and a filler byte
    // read in their place would have failed the framing and ended the child).
    EXPECT_EQ(device_ok, 1) << "fd is not the device named at offset " << kConfig.device;
    EXPECT_EQ(speed_ok, 1) << "baud at offset " << kConfig.baud;
    EXPECT_EQ(cstopb, f.stop_bits == 2) << "stop_bits at offset " << kConfig.stop_bits;
}

// Across the rows every field takes more than one value, each parity once.
INSTANTIATE_TEST_SUITE_P(Framings, RecordLayout,
                         testing::Values(Framing{19200, 2, 7, 2, 937, B19200},
                                         Framing{38400, 0, 8, 1, 390, B38400},
                                         Framing{9600, 1, 8, 1, 1718, B9600}),
                         [](const testing::TestParamInfo<Framing> &info) {
                             const Framing &f = info.param;
                             return std::to_string(f.baud) + "_" + std::to_string(f.data_bits) +
                                    "NOE"[f.parity] + std::to_string(f.stop_bits);
                         });

}  // namespace
