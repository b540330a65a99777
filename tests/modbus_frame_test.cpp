// The frame rules, byte for byte: the request the cycle sends and how each
// reply is judged. Every check of the reply has a case that fails without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus_frame.h"

namespace plc_test {
namespace {

using Bytes = std::vector<uint8_t>;

// The last two bytes are the CRC, which Modbus sends low byte first: C4 0B on the wire is the CRC
// value 0x0BC4. The six before it are the slave, the function, and the first register and count,
// each of these two high byte first.
TEST(ModbusRequest, PollRequestIsTheEightKnownBytes) {
    uint8_t frame[plc::kRequestSize];
    // The assertion ends the test on a wrong size, so the uninitialised buffer is never compared
    // as if it had been filled.
    ASSERT_EQ(plc::build_read_request(plc::kPollRequest, frame), plc::kRequestSize);
    EXPECT_EQ(Bytes(frame, frame + plc::kRequestSize),
              (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}));
}

struct RequestCase {
    const char *name;
    Bytes bytes;
    bool parses;
};

// Each refused row departs from the poll request in one respect: a last byte of 0C for 0B, seven
// bytes for eight, or function 4 with a CRC that fits it.
TEST(ModbusRequest, ParsesOnlyWholeRequestsWithTheirCrc) {
    const RequestCase cases[] = {
        {"poll request", {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}, true},
        {"bad CRC", {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0C}, false},
        {"short", {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4}, false},
        {"other function", {0x01, 0x04, 0x00, 0x00, 0x00, 0x02, 0x71, 0xCB}, false},
    };
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        plc::ReadRequest request{};
        ASSERT_EQ(
            plc::parse_read_request(c.bytes.data(), static_cast<int>(c.bytes.size()), &request),
            c.parses);
        // The fields are compared only after a successful parse; what a refused request leaves in
        // the struct is not part of the contract tested here.
        if (c.parses) {
            EXPECT_EQ(request.slave, 1);
            EXPECT_EQ(request.first, 0);
            EXPECT_EQ(request.count, 2);
        }
    }
}

struct ReplyCase {
    // It becomes part of the test's name through the lambda at the instantiation, so it must be
    // unique and free of spaces, unlike the names in RequestCase, which only go to SCOPED_TRACE.
    const char *name;
    Bytes bytes;
    plc::ReplyKind kind;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReplyCase; without it a failure would dump the struct's raw bytes.
void PrintTo(const ReplyCase &c, std::ostream *out) { *out << c.name; }

class ReplyKinds : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyKinds, AreClassified) {
    const ReplyCase &c = GetParam();
    // Every reply is judged against the same request for two registers, so a whole normal one has
    // 9 bytes: address, function, byte count, 4 data bytes and 2 of CRC. The Empty case passes
    // size 0 with a pointer that may be null.
    plc::ReplyCheck check =
        plc::check_read_reply(plc::kPollRequest, c.bytes.data(), static_cast<int>(c.bytes.size()));
    EXPECT_EQ(static_cast<int>(check.kind), static_cast<int>(c.kind));
}

// Each refused case is a whole frame that only the one check it names can
// refuse: its CRC is right for the bytes it carries.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyKinds,
    ::testing::Values(
        ReplyCase{
            "Valid", {0x01, 0x03, 0x04, 0x00, 0x29, 0x04, 0x11, 0xE9, 0x37}, plc::ReplyKind::valid},
        ReplyCase{"ValidWithBytesAfterIt",
                  {0x01, 0x03, 0x04, 0x00, 0x29, 0x04, 0x11, 0xE9, 0x37, 0x55},
                  plc::ReplyKind::valid},
        ReplyCase{"Empty", {}, plc::ReplyKind::truncated},
        ReplyCase{"AddressOnly", {0x01}, plc::ReplyKind::truncated},
        ReplyCase{"FiveOfNine", {0x01, 0x03, 0x04, 0x00, 0x29}, plc::ReplyKind::truncated},
        ReplyCase{"EightOfNine",
                  {0x01, 0x03, 0x04, 0x00, 0x29, 0x04, 0x11, 0xE9},
                  plc::ReplyKind::truncated},
        ReplyCase{"WrongSlave",
                  {0x05, 0x03, 0x04, 0x00, 0x29, 0x04, 0x11, 0xAC, 0xF7},
                  plc::ReplyKind::wrong_slave},
        ReplyCase{"Exception", {0x01, 0x83, 0x02, 0xC0, 0xF1}, plc::ReplyKind::exception},
        ReplyCase{"ExceptionWithBadCrc", {0x01, 0x83, 0x02, 0xC0, 0xF2}, plc::ReplyKind::bad_crc},
        ReplyCase{"ExceptionTruncated", {0x01, 0x83, 0x02, 0xC0}, plc::ReplyKind::truncated},
        ReplyCase{"WrongFunction",
                  {0x01, 0x04, 0x04, 0x00, 0x29, 0x04, 0x11, 0xE8, 0x80},
                  plc::ReplyKind::wrong_function},
        ReplyCase{"WrongByteCount",
                  {0x01, 0x03, 0x02, 0x00, 0x29, 0x04, 0x11, 0x61, 0x37},
                  plc::ReplyKind::wrong_byte_count},
        ReplyCase{"BadCrc",
                  {0x01, 0x03, 0x04, 0x00, 0x29, 0x04, 0x11, 0xE9, 0x38},
                  plc::ReplyKind::bad_crc},
        ReplyCase{"CrcBytesSwapped",
                  {0x01, 0x03, 0x04, 0x00, 0x29, 0x04, 0x11, 0x37, 0xE9},
                  plc::ReplyKind::bad_crc},
        ReplyCase{"NoiseInFront",
                  {0xFF, 0x00, 0x7E, 0x01, 0x03, 0x04, 0x00, 0x29, 0x04, 0x11, 0xE9, 0x37},
                  plc::ReplyKind::noise}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) { return info.param.name; });

// Takes the reply by const reference so that the tests below can pass a braced list of bytes.
plc::ReplyCheck check_of(const Bytes &bytes) {
    return plc::check_read_reply(plc::kPollRequest, bytes.data(), static_cast<int>(bytes.size()));
}

TEST(ReplyDetails, ValidReplyCarriesBothRegistersHighByteFirst) {
    // The two values lie on either side of the 16-bit sign change: swapped bytes would give 0xFF7F
    // for the first, and sign extension would make the second negative.
    plc::ReplyCheck check = check_of({0x01, 0x03, 0x04, 0x7F, 0xFF, 0x80, 0x00, 0xB2, 0x17});
    ASSERT_EQ(check.kind, plc::ReplyKind::valid);
    EXPECT_EQ(check.registers[0], 0x7FFF);
    EXPECT_EQ(check.registers[1], 0x8000);
}

TEST(ReplyDetails, RefusalsNameWhatTheyFound) {
    plc::ReplyCheck bad_crc = check_of({0x01, 0x03, 0x04, 0x00, 0x29, 0x04, 0x11, 0x12, 0x34});
    // Both CRC fields hold the two bytes in wire order, first byte high: 12 34 reads as 0x1234,
    // and the right ending E9 37 as 0xE937.
    EXPECT_EQ(bad_crc.received_crc, 0x1234);
    EXPECT_EQ(bad_crc.computed_crc, 0xE937);

    // 0x83 is function 3 with the high bit set, which marks an exception; the next byte is its
    // code.
    plc::ReplyCheck exception = check_of({0x01, 0x83, 0x02, 0xC0, 0xF1});
    EXPECT_EQ(exception.exception_code, 2);
    EXPECT_STREQ(plc::exception_name(exception.exception_code), "illegal data address");

    plc::ReplyCheck wrong_slave = check_of({0x05, 0x03, 0x04, 0x00, 0x29, 0x04, 0x11, 0xAC, 0xF7});
    EXPECT_EQ(wrong_slave.slave, 5);
    // The frame is intact but comes from slave 5, so the CRC result is reported even though the
    // address is what refuses it.
    EXPECT_TRUE(wrong_slave.crc_matches);

    plc::ReplyCheck truncated = check_of({0x01, 0x03, 0x04, 0x00, 0x29});
    EXPECT_EQ(truncated.received_size, 5);
    EXPECT_EQ(truncated.expected_size, 9);

    // Three stray bytes stand before a whole exception frame, and the kind is still noise rather
    // than exception.
    plc::ReplyCheck noise = check_of({0xFF, 0x00, 0x7E, 0x01, 0x83, 0x02, 0xC0, 0xF1});
    EXPECT_EQ(noise.kind, plc::ReplyKind::noise);
    EXPECT_EQ(noise.noise_bytes, 3);
}

TEST(ReplyDetails, AnExceptionIsCompleteAfterFiveBytes) {
    const uint8_t exception[] = {0x01, 0x83, 0x02};
    const uint8_t normal[] = {0x01, 0x03, 0x04};
    // The function byte decides the length before the rest has arrived: an exception is address,
    // function, code and 2 CRC bytes.
    EXPECT_EQ(plc::expected_reply_size(plc::kPollRequest, exception, 3), 5);
    EXPECT_EQ(plc::expected_reply_size(plc::kPollRequest, normal, 3), 9);
    // With size 0 no function byte counts as received, so the length of a normal reply is
    // expected.
    EXPECT_EQ(plc::expected_reply_size(plc::kPollRequest, normal, 0), 9);
}

}  // namespace
}  // namespace plc_test
