// The line tap in-process, between a master on its COM1 pty and a paced
// simulator on the far pty: outputs that stop taking lines never slow the
// line or the tap's end, and the latest frames are there for other threads.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_reader.h"
#include "fd_io.h"
#include "frame_ring.h"
#include "line_tap.h"
#include "modbus_peer.h"
#include "process.h"
#include "queued_writer.h"

namespace {

using plc_test::now_ms;

const uint8_t kRequest[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
constexpr size_t kReplySize = 9;
constexpr size_t kSmallQueue = 4096;       // bytes: fills within a second of frames
constexpr size_t kSmallCaptureQueue = 16;  // records: as soon
// A reply this late has been held up, not slowed by a busy machine.
constexpr long kHeldUpMs = 5000;

// Fills a pipe or FIFO through a description of its own, so that the next
// write on the holder's blocks; the holder's stays blocking.
bool fill(const std::string &path) {
    int filler = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (filler < 0)
        return false;
    static const char junk[4096] = {};
    while (write(filler, junk, sizeof junk) > 0) {
    }
    while (write(filler, junk, 1) > 0) {
    }
    close(filler);
    return true;
}

// A pipe nobody reads, full from the start. Closing the read end ends a
// write stuck on it (EPIPE, SIGPIPE being ignored).
struct HeldPipe {
    int read_end = -1, write_end = -1;
    HeldPipe() {
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    bool hold() { return fill("/proc/self/fd/" + std::to_string(write_end)); }
    void release() {
        if (read_end >= 0)
            close(read_end);
        read_end = -1;
    }
    ~HeldPipe() {
        release();
        if (write_end >= 0)
            close(write_end);
    }
};

// The console's queue as the host keeps it, over a held pipe; the pipe's
// write end is closed only once the writer's thread has let go of it.
struct HeldConsole {
    HeldPipe pipe;
    std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<tools::QueuedWriter> writer;
    HeldConsole() {
        writer = std::make_unique<tools::QueuedWriter>(pipe.write_end, kSmallQueue);
        writer->set_failure([failed = failed](int) { failed->store(true); });
    }
    ~HeldConsole() {
        pipe.release();
        const long deadline = now_ms() + 5000;
        while (!failed->load() && now_ms() < deadline && !writer->drain(0))
            plc_test::sleep_ms(5);
        writer.reset();
    }
};

struct Descriptor {
    int fd;
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
};

// Reads exactly size bytes from fd by the deadline (now_ms() scale).
bool read_exactly(int fd, uint8_t *bytes, size_t size, long deadline) {
    size_t got = 0;
    while (got < size) {
        const long left = deadline - now_ms();
        struct pollfd pfd = {fd, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0)
            return false;
        ssize_t n = read(fd, bytes + got, size - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

TEST(LineTapOutputs, AnOutputThatTakesNothingCostsTheLineNothingAndTheTapItsEnd) {
    enum Held { text_console, json_console, trace_file, pcap_file };
    struct Case {
        const char *name;
        Held held;
    } cases[] = {
        {"text trace on the console", text_console},
        {"JSON trace on the console", json_console},
        {"trace file on a FIFO", trace_file},
        {"pcap on a FIFO", pcap_file},
    };
    plc::LineSettings line;  // 9600 8N1
    // All at once, each tap on its own line.
    auto run = [&](const Case &c) {
        SCOPED_TRACE(c.name);
        plc_test::TempDir dir;
        const std::string fifo = dir.file("trace");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Opened before the tap opens the FIFO, so that its open does not wait.
        Descriptor fifo_reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(fifo_reader.fd, 0);
        HeldConsole console;
        std::string error;
        ASSERT_TRUE(console.writer->start(&error)) << error;

        auto tap = std::make_unique<line::LineTap>();
        line::TapOptions options;
        const bool on_fifo = c.held == trace_file || c.held == pcap_file;
        options.trace = !on_fifo;
        options.json = c.held == json_console;
        if (c.held == trace_file)
            options.capture.trace_path = fifo;
        if (c.held == pcap_file)
            options.capture.pcap_path = fifo;
        options.capture_queue = kSmallCaptureQueue;
        ASSERT_TRUE(tap->open_outputs(options, line, console.writer.get(), &error)) << error;
        ASSERT_TRUE(tap->open_simulated(line, true, &error)) << error;
        modbus_sim::Options sim;
        sim.pace = true;
        sim.line = line;
        sim.pattern = modbus_sim::Pattern::counting;
        sim.registers = {0, 1000};
        plc_test::ModbusPeer peer(tap->simulator_fd(), sim);
        ASSERT_TRUE(tap->start([](const std::string &) {}, &error)) << error;
        Descriptor master(open(tap->driver_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_GE(master.fd, 0);

        ASSERT_TRUE(on_fifo ? fill(fifo) : console.pipe.hold());
        // Ten seconds of polls back to back, the registers counting on. A
        // relay that waited for the held output would pass nothing more.
        const long end = now_ms() + 10000;
        long cycles = 0;
        while (now_ms() < end) {
            ASSERT_TRUE(tools::write_all(master.fd, kRequest, sizeof kRequest));
            uint8_t reply[kReplySize];
            ASSERT_TRUE(read_exactly(master.fd, reply, sizeof reply, now_ms() + kHeldUpMs))
                << "no reply after " << cycles << " cycles";
            EXPECT_EQ(reply[3] << 8 | reply[4], cycles) << "cycle " << cycles;
            ++cycles;
        }
        // The monitor saw them all (the last one perhaps not judged yet).
        const line::LineCounts counts = tap->counts();
        EXPECT_GE(counts.requests + 1, static_cast<uint64_t>(cycles));
        EXPECT_GT(counts.dropped, 0u);
        const std::string text = tap->counts_text();
        EXPECT_NE(text.find("; " + std::to_string(counts.dropped) + " trace lines dropped"),
                  std::string::npos)
            << text;
        tap->reset_counts();
        EXPECT_EQ(tap->counts().dropped, 0u);

        // The summary and the end, while the output still takes nothing.
        peer.stop();
        const long stopping = now_ms();
        tap->print_summary();
        tap.reset();
        // An end that waited for the held output would never come; a busy
        // machine may take a second or so over the threads' ends.
        EXPECT_LT(now_ms() - stopping, kHeldUpMs);
        // Then the capture's writer, stuck until now, ends with the FIFO's reader.
    };
    std::vector<std::thread> runs;
    for (const Case &c : cases)
        runs.emplace_back(run, c);
    for (std::thread &t : runs)
        t.join();
}

// ---- the latest frames ------------------------------------------------------

// A download of what the tap still holds: a whole capture of either format,
// which the capture reader reads as it reads the files.
TEST(LineTapCaptures, TheFramesStillHeldMakeAWholeCaptureOfEitherFormat) {
    plc::LineSettings line;
    line.baud = 19200;
    line.parity = 2;
    line::LineTap tap;
    line::TapOptions options;
    options.capture.application = "panel-host test";
    std::string error;
    ASSERT_TRUE(tap.open_outputs(options, line, nullptr, &error)) << error;
    ASSERT_TRUE(tap.open_simulated(line, false, &error)) << error;
    modbus_sim::Options sim;
    sim.line = line;
    sim.pattern = modbus_sim::Pattern::counting;
    sim.registers = {0, 1000};
    plc_test::ModbusPeer peer(tap.simulator_fd(), sim);
    ASSERT_TRUE(tap.start([](const std::string &) {}, &error)) << error;
    Descriptor master(open(tap.driver_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(master.fd, 0);
    constexpr int kCycles = 5;
    for (int k = 0; k < kCycles; ++k) {
        ASSERT_TRUE(tools::write_all(master.fd, kRequest, sizeof kRequest));
        uint8_t reply[kReplySize];
        ASSERT_TRUE(read_exactly(master.fd, reply, sizeof reply, now_ms() + kHeldUpMs));
    }
    // The last reply is said once its frame's silence has passed, and then
    // nothing waits in the monitor.
    const long deadline = now_ms() + kHeldUpMs;
    while ((tap.recent_frames().events.size() < 2 * kCycles ||
            tap.monitor()->next_deadline_ns() >= 0) &&
           now_ms() < deadline)
        plc_test::sleep_ms(5);
    const std::vector<line::FrameEvent> held = tap.recent_frames().events;
    ASSERT_GE(held.size(), 2u * kCycles);

    for (line::CaptureFormat format :
         {line::CaptureFormat::pcapng, line::CaptureFormat::json_lines}) {
        SCOPED_TRACE(format == line::CaptureFormat::pcapng ? "pcapng" : "JSON lines");
        line::Capture capture;
        ASSERT_TRUE(line::parse_capture(tap.recent_capture(format), &capture, &error)) << error;
        EXPECT_EQ(capture.format, format);
        EXPECT_EQ(line::line_description(capture.header), "COM1 19200 8E1");
        ASSERT_EQ(capture.frames.size(), held.size());
        for (size_t k = 0; k < held.size(); ++k) {
            EXPECT_EQ(capture.frames[k].kind, held[k].kind);
            EXPECT_EQ(capture.frames[k].bytes, held[k].bytes);
            EXPECT_NEAR(capture.frames[k].t_ms, held[k].t_ms, 0.051);
        }
    }
}

TEST(FrameRing, SnapshotsOnAnotherThreadSeeEveryFrameInOrderAndTheLatestKept) {
    constexpr size_t kCapacity = 1000;
    constexpr uint64_t kAtLeast = 50000;
    constexpr uint64_t kSnapshotsWhileAdding = 100;
    line::FrameRing ring(kCapacity);
    std::atomic<uint64_t> snapshots{0};
    std::atomic<bool> done{false};
    uint64_t pushed = 0;
    // Adds until the reader has taken its snapshots meanwhile.
    std::thread adder([&] {
        for (; pushed < kAtLeast || snapshots < kSnapshotsWhileAdding; ++pushed) {
            line::FrameEvent event;
            event.t_ms = static_cast<double>(pushed);
            event.bytes.assign(9, static_cast<uint8_t>(pushed));
            ring.push(event);
        }
        done = true;
    });
    // A reader that keeps up now and then: what it gets runs on without a
    // hole, except where the ring went round meanwhile, and says so.
    uint64_t next = 0;
    bool in_order = true;
    while (!done) {
        const line::FrameRing::Snapshot snapshot = ring.snapshot(next);
        EXPECT_GE(snapshot.first_seq, next);
        for (size_t k = 0; k < snapshot.events.size(); ++k)
            in_order &= snapshot.events[k].t_ms == static_cast<double>(snapshot.first_seq + k);
        next = snapshot.next_seq();
        ++snapshots;
    }
    adder.join();
    EXPECT_TRUE(in_order);
    // Once the adder stops, the last capacity frames, the newest last.
    const line::FrameRing::Snapshot last = ring.snapshot();
    ASSERT_EQ(last.events.size(), kCapacity);
    EXPECT_EQ(last.first_seq, pushed - kCapacity);
    EXPECT_EQ(last.next_seq(), pushed);
    for (size_t k = 0; k < last.events.size(); ++k) {
        ASSERT_EQ(last.events[k].t_ms, static_cast<double>(last.first_seq + k));
        ASSERT_EQ(last.events[k].bytes,
                  std::vector<uint8_t>(9, static_cast<uint8_t>(last.first_seq + k)));
    }
    EXPECT_EQ(ring.snapshot(pushed).events.size(), 0u);
}

}  // namespace
