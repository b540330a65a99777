// Timed reads, single writes and the pause, over a real pty pair.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cycle_rules.h"
#include "line_transfer.h"
#include "plc_driver.h"
#include "test_support.h"

namespace {

using plc_test::PtyPair;

constexpr int kArrivalMs = 2000;      // how long the test waits for bytes to cross the pty
constexpr int kFarInputBytes = 4095;  // what a pty's input takes before it stops taking more

long elapsed_ms(long since_ms) { return plc_test::now_ms() - since_ms; }

std::vector<uint8_t> counting_bytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t k = 0; k < count; ++k)
        bytes[k] = static_cast<uint8_t>(k);  // includes 0x03, LF, CR, XON and XOFF
    return bytes;
}

// Sends bytes from the far side and waits until the driver side has them all.
void arrive(const PtyPair &pty, int driver_fd, const std::vector<uint8_t> &bytes) {
    ASSERT_EQ(write(pty.master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(plc_test::wait_until_queued(driver_fd, static_cast<int>(bytes.size()), kArrivalMs));
}

// A number that is certainly not an open descriptor of this process.
int closed_descriptor() {
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

// fd duplicated at a number of 1024 or above, out of reach of a select() set;
// the open-file limit is raised as far as needed and restored afterwards.
class HighDescriptor {
  public:
    HighDescriptor(int fd, int number) : number_(number) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit wanted = saved_;
        if (wanted.rlim_cur <= static_cast<rlim_t>(number)) {
            wanted.rlim_cur = static_cast<rlim_t>(number) + 1;
            if (setrlimit(RLIMIT_NOFILE, &wanted) != 0)
                throw std::runtime_error("cannot raise RLIMIT_NOFILE");
        }
        if (dup2(fd, number) != number)
            throw std::runtime_error("dup2");
    }
    ~HighDescriptor() {
        close(number_);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    HighDescriptor(const HighDescriptor &) = delete;
    HighDescriptor &operator=(const HighDescriptor &) = delete;

    int fd() const { return number_; }

  private:
    int number_;
    struct rlimit saved_;
};

// ---- ReadData ---------------------------------------------------------------------

TEST(ReadData, TimesOutWithMinusOneWhenNothingArrives) {
    PtyPair pty;
    uint8_t buf[16];
    const long start = plc_test::now_ms();
    EXPECT_EQ(ReadData(pty.slave(), buf, sizeof buf, 50), -1);
    EXPECT_GE(elapsed_ms(start), 45) << "the wait must last the time-out";

    // A zero time-out must not turn into an endless wait; the child is ended
    // after its deadline if it does.
    plc_test::ChildResult child = plc_test::run_in_child(
        [&] { plc_test::exit_child(ReadData(pty.slave(), buf, sizeof buf, 0) == -1 ? 0 : 1); },
        3000);
    EXPECT_EQ(child.exit_status, 0) << "timeout 0 must return -1 at once";
}

// A negative time limit is an invalid wait, never an endless one, even with
// data waiting.
TEST(ReadData, NegativeTimeLimitIsAFailedWait) {
    PtyPair pty;
    arrive(pty, pty.slave(), {0x01});
    uint8_t buf[16];
    plc_test::ChildResult child = plc_test::run_in_child(
        [&] { plc_test::exit_child(ReadData(pty.slave(), buf, sizeof buf, -1) == -2 ? 0 : 1); },
        3000);
    EXPECT_EQ(child.exit_status, 0) << "a negative time limit must give -2 at once";
}

TEST(ReadData, ReturnsWhatIsWaitingWithoutWaitingForMore) {
    PtyPair pty;
    const std::vector<uint8_t> sent = {0x01, 0x03, 0x04};
    arrive(pty, pty.slave(), sent);

    std::vector<uint8_t> buf(1024, 0xEE);
    const long start = plc_test::now_ms();
    ASSERT_EQ(ReadData(pty.slave(), buf.data(), 1024, 5000), 3);
    EXPECT_LT(elapsed_ms(start), 2500) << "it must not wait for the rest of the buffer";
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 3), sent);
    EXPECT_EQ(buf[3], 0xEE);
}

// A read takes at most size bytes; the rest stays queued for the next call.
TEST(ReadData, BytesBeyondTheSizeWaitForTheNextCall) {
    PtyPair pty;
    const std::vector<uint8_t> sent = counting_bytes(20);
    arrive(pty, pty.slave(), sent);

    std::vector<uint8_t> buf(1024, 0xEE);
    ASSERT_EQ(ReadData(pty.slave(), buf.data(), 8, 1000), 8);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 8),
              std::vector<uint8_t>(sent.begin(), sent.begin() + 8));
    EXPECT_EQ(buf[8], 0xEE) << "written past size";

    ASSERT_EQ(ReadData(pty.slave(), buf.data(), 1024, 0), 12);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 12),
              std::vector<uint8_t>(sent.begin() + 8, sent.end()));
    EXPECT_EQ(ReadData(pty.slave(), buf.data(), 1024, 0), -1);
}

TEST(ReadData, HungUpLineGivesTheReadsEndOfFile) {
    PtyPair pty;
    close(pty.release_master());
    uint8_t buf[16];
    EXPECT_EQ(ReadData(pty.slave(), buf, sizeof buf, 1000), 0);
}

struct BadDescriptor {
    const char *name;
    int fd;
    std::vector<int32_t> allowed;  // plain results the call may give
};

// Descriptors outside 0..1023 must not reach a select() set: a negative one or
// a closed one above 1023 gives a plain failure and touches no memory (the
// sanitizer build checks the latter).
TEST(ReadData, BadDescriptorsGivePlainFailures) {
    ASSERT_EQ(fcntl(1600, F_GETFD), -1) << "descriptor 1600 must not be open";
    const BadDescriptor cases[] = {
        {"closed descriptor", closed_descriptor(), {-2}},
        {"closed descriptor 1600", 1600, {-2}},
        {"descriptor -1", -1, {-1, -2}},
        {"descriptor -5", -5, {-1, -2}},
    };
    for (const BadDescriptor &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t buf[16];
        int32_t result = ReadData(c.fd, buf, sizeof buf, 20);
        EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), result), c.allowed.end())
            << "result " << result;
    }
}

TEST(ReadData, WorksOnADescriptorAbove1023) {
    PtyPair pty;
    HighDescriptor high(pty.slave(), 1500);
    const std::vector<uint8_t> sent = {0x01, 0x03, 0x04, 0x00, 0x2A};
    arrive(pty, high.fd(), sent);

    uint8_t buf[64];
    ASSERT_EQ(ReadData(high.fd(), buf, sizeof buf, 1000), 5);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), sent);
    EXPECT_EQ(ReadData(high.fd(), buf, sizeof buf, 20), -1);
}

// ---- WriteData ----------------------------------------------------------------------

TEST(WriteData, WritesTheGivenBytesOnce) {
    const std::vector<uint8_t> frame = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
    for (int32_t len : {8, 3, 0}) {
        SCOPED_TRACE(testing::Message() << len << " bytes");
        PtyPair pty;
        EXPECT_EQ(WriteData(pty.slave(), frame.data(), len), len);
        EXPECT_EQ(plc_test::drain(pty.master(), 200),
                  std::vector<uint8_t>(frame.begin(), frame.begin() + len));
    }
}

TEST(WriteData, BadDescriptorGivesMinusOne) {
    const uint8_t byte = 0x01;
    EXPECT_EQ(WriteData(-1, &byte, 1), -1);
    EXPECT_EQ(WriteData(closed_descriptor(), &byte, 1), -1);
}

// ---- The cycle's whole write -------------------------------------------------------

// Fills the output queue of the pty's driver side until it takes not one
// byte more; returns how many bytes it took. The kernel moves what is written
// on to the far end's input in the background, which makes room again until
// that input is full: once it is, the queue stays full.
size_t fill_output(const PtyPair &pty) {
    const std::vector<uint8_t> block(4096, 0xAA);
    size_t total = 0;
    auto fill = [&] {
        for (size_t size : {block.size(), size_t{1}}) {
            ssize_t n;
            while ((n = write(pty.slave(), block.data(), size)) > 0)
                total += static_cast<size_t>(n);
        }
    };
    fill();
    EXPECT_TRUE(plc_test::wait_until_queued(pty.master(), kFarInputBytes, kArrivalMs));
    fill();
    return total;
}

// True once thread tid of this process sleeps in a poll, within timeout_ms.
bool wait_until_polling(pid_t tid, long timeout_ms) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/wchan";
    const long deadline = plc_test::now_ms() + timeout_ms;
    while (plc_test::now_ms() < deadline) {
        FILE *file = fopen(path.c_str(), "r");
        char where[128] = {};
        if (file != nullptr) {
            if (fgets(where, sizeof where, file) == nullptr)
                where[0] = '\0';
            fclose(file);
        }
        if (strstr(where, "poll") != nullptr)
            return true;
        plc_test::sleep_ms(1);
    }
    return false;
}

// A request that meets a full output queue waits for room and then goes out
// whole, after everything queued before it; a queue that stays full ends the
// write after the plain reply time-out, with false.
TEST(WriteWhole, WaitsForRoomAndGivesUpOnAStalledLine) {
    const std::vector<uint8_t> request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
    for (bool room_comes : {true, false}) {
        SCOPED_TRACE(room_comes ? "room comes" : "the line stays full");
        PtyPair pty;
        const size_t queued = fill_output(pty);
        ASSERT_GT(queued, 0u);
        std::atomic<pid_t> writer_tid{0};
        std::atomic<bool> written{false};
        long took_ms = 0;
        std::thread writer([&] {
            writer_tid = static_cast<pid_t>(syscall(SYS_gettid));
            const long start = plc_test::now_ms();
            written = plc::write_whole(pty.slave(), request.data(), 8);
            took_ms = elapsed_ms(start);
        });
        while (writer_tid == 0)
            std::this_thread::yield();
        std::vector<uint8_t> arrived;
        if (room_comes) {
            // Only once the writer waits for room does the far end read.
            EXPECT_TRUE(wait_until_polling(writer_tid, 5000));
            while (arrived.size() < queued + request.size()) {
                std::vector<uint8_t> got = plc_test::drain(pty.master(), kArrivalMs);
                if (got.empty())
                    break;
                arrived.insert(arrived.end(), got.begin(), got.end());
            }
        }
        writer.join();
        EXPECT_EQ(written, room_comes);
        if (room_comes) {
            ASSERT_EQ(arrived.size(), queued + request.size());
            EXPECT_EQ(std::vector<uint8_t>(arrived.end() - 8, arrived.end()), request);
        } else {
            EXPECT_GE(took_ms, plc::kReplyTimeoutNs / plc::kNsPerMs);
        }
    }
}

// ---- Delay ---------------------------------------------------------------------------

TEST(Delay, SleepsAtLeastTheGivenMilliseconds) {
    EXPECT_EQ(Delay(0), 0);
    const long start = plc_test::now_ms();
    EXPECT_EQ(Delay(30), 0);
    EXPECT_GE(elapsed_ms(start), 30);
}

// A negative time is no wait, not a sleep of 4295 s: the child is ended
// after its deadline if it sleeps.
TEST(Delay, NegativeTimeReturnsAtOnce) {
    for (int32_t ms : {-1, -100, INT32_MIN}) {
        SCOPED_TRACE(ms);
        plc_test::ChildResult child =
            plc_test::run_in_child([ms] { plc_test::exit_child(Delay(ms) == 0 ? 0 : 1); }, 3000);
        EXPECT_EQ(child.exit_status, 0) << "Delay must return 0 at once";
    }
}

}  // namespace
