// The queued writer on real pipes: whoever writes never waits, whatever the
// reader does; what does not fit is dropped and counted; a reader that goes
// away is reported once.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "queued_writer.h"
#include "test_support.h"

namespace {

// A pipe whose write end the writer's thread may be stuck on when the test
// ends; closing the read end then fails that write with EPIPE, not SIGPIPE.
struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (pipe(fds) != 0)
            plc_test::fail_errno("pipe");
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        close_read();
        if (write_end >= 0)
            close(write_end);
    }
    void close_read() {
        if (read_end >= 0)
            close(read_end);
        read_end = -1;
    }
};

TEST(QueuedWriter, PassesEveryLineInOrderToAReader) {
    Pipe pipe;
    tools::QueuedWriter writer(pipe.write_end);
    std::string error;
    ASSERT_TRUE(writer.start(&error)) << error;
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        ASSERT_TRUE(writer.write(line));
        expected += line;
        if (i % 100 == 0) {  // the reader keeps up now and then, so nothing is dropped
            ASSERT_TRUE(writer.drain(10000));
            char buf[65536];
            std::string got;
            while (got.size() < expected.size()) {
                ssize_t n = read(pipe.read_end, buf, sizeof buf);
                ASSERT_GT(n, 0);
                got.append(buf, static_cast<size_t>(n));
            }
            EXPECT_EQ(got, expected);
            expected.clear();
        }
    }
    EXPECT_EQ(writer.dropped(), 0u);
}

TEST(QueuedWriter, ABlockedReaderCostsTheWriterNothingAndDropsAreCounted) {
    Pipe pipe;  // nobody reads: the pipe fills, and the writer's thread blocks in write()
    // The queue holds more than the pipe, so its thread ends up stuck in a write.
    tools::QueuedWriter writer(pipe.write_end, 4 * 65536);
    std::string error;
    ASSERT_TRUE(writer.start(&error)) << error;
    const std::string line(1000, 'x');
    const long start = plc_test::now_ms();
    uint64_t refused = 0;
    for (int i = 0; i < 10000; ++i)  // 10 MB: 150 times the pipe and the queue together
        refused += writer.write(line) ? 0 : 1;
    const long took = plc_test::now_ms() - start;
    EXPECT_GT(refused, 9000u);
    EXPECT_EQ(writer.dropped(), refused);
    // A write that waited for the reader would never end; 10000 copies into
    // a bounded queue take far less than a second even on a loaded machine.
    EXPECT_LT(took, 5000);
    EXPECT_FALSE(writer.drain(50));  // the output still does not take it
}

TEST(QueuedWriter, AReaderThatGoesAwayIsReportedOnceAndLaterWritesAreDropped) {
    Pipe pipe;
    tools::QueuedWriter writer(pipe.write_end);
    std::atomic<int> failures{0};
    std::atomic<int> last_error{0};
    writer.set_failure([&](int error) {
        last_error = error;
        ++failures;
    });
    std::string error;
    ASSERT_TRUE(writer.start(&error)) << error;
    pipe.close_read();
    writer.write("first\n");
    EXPECT_FALSE(writer.drain(10000));  // ends as soon as the write failed
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(last_error.load(), EPIPE);
    EXPECT_FALSE(writer.write("second\n"));
    EXPECT_EQ(failures.load(), 1);
}

TEST(QueuedWriter, DestroyingItWhileItsThreadIsStuckInAWriteReturnsAtOnce) {
    Pipe pipe;
    const long start = plc_test::now_ms();
    {
        tools::QueuedWriter writer(pipe.write_end);
        std::string error;
        ASSERT_TRUE(writer.start(&error)) << error;
        for (int i = 0; i < 200; ++i)
            writer.write(std::string(1000, 'y'));  // more than the pipe holds
        EXPECT_FALSE(writer.drain(20));
    }
    EXPECT_LT(plc_test::now_ms() - start, 5000);
    // Reading lets the stuck write finish on its own, after the writer is gone.
    char buf[65536];
    while (read(pipe.read_end, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {
    }
}

TEST(QueuedWriter, WithoutItsThreadTheQueueIsWrittenHereAsFarAsTheOutputTakesIt) {
    {
        Pipe pipe;
        tools::QueuedWriter writer(pipe.write_end);
        writer.write("first\n");
        writer.write("second\n");
        EXPECT_TRUE(writer.write_queued_here(1000));
        EXPECT_TRUE(writer.idle());
        char buf[64];
        const ssize_t n = read(pipe.read_end, buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "first\nsecond\n");
    }
    Pipe full;  // nobody reads: what does not fit stays out, and the caller goes on
    tools::QueuedWriter writer(full.write_end, 4 * 65536);
    for (int i = 0; i < 200; ++i)
        writer.write(std::string(1000, 'z'));
    const long start = plc_test::now_ms();
    EXPECT_FALSE(writer.write_queued_here(100));
    EXPECT_LT(plc_test::now_ms() - start, 5000);
    EXPECT_EQ(writer.dropped(), 1u);
}

}  // namespace
