// The cycle's whole write and its timed reads, on the raw system calls.
#include "line_transfer.h"

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cycle_rules.h"
#include "monotonic_clock.h"

namespace plc {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// The time argument of the raw ppoll call, as the kernel lays it out on every
// ABI the driver is built for (two longs: 32-bit on arm, 64-bit on x86-64 and
// arm64), whatever size the C library gives time_t.
struct KernelTimespec {
    long tv_sec;
    long tv_nsec;
};

KernelTimespec timespec_of(int64_t ns) {
    return {static_cast<long>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

int64_t ns_of(const KernelTimespec &ts) {
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// Waits at most wait_ns for events on fd: 1 when they came, 0 when the time
// ran out, -1 when the wait failed. The raw call is used because the kernel
// then leaves the time still to wait in its argument (the C library's ppoll
// hides that), so that no clock is read unless a signal interrupts the wait.
// After the first interruption the wait runs to a fixed deadline, so further
// signals cannot lengthen it; where the time left is not given back (an
// emulator), that deadline counts the whole wait from the interruption.
int wait_for(int fd, short events, int64_t wait_ns) {
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = events;
    int64_t deadline_ns = -1;
    int64_t left_ns = wait_ns;
    for (;;) {
        pfd.revents = 0;
        KernelTimespec left = timespec_of(left_ns);
        long ready = syscall(SYS_ppoll, &pfd, static_cast<unsigned long>(1), &left, nullptr,
                             static_cast<size_t>(0));
        if (ready > 0)
            return (pfd.revents & POLLNVAL) != 0 ? -1 : 1;
        if (ready == 0)
            return 0;
        if (errno != EINTR)
            return -1;
        int64_t now_ns = monotonic_ns();
        if (deadline_ns < 0)
            deadline_ns = now_ns + ns_of(left);
        left_ns = deadline_ns - now_ns;
        if (left_ns <= 0)
            return 0;
    }
}

}  // namespace

bool write_whole(int fd, const uint8_t *data, int size) {
    int done = 0;
    while (done < size) {
        ssize_t written = write(fd, data + done, static_cast<size_t>(size - done));
        if (written > 0) {
            done += static_cast<int>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The descriptor is non-blocking: wait for room as long as a
            // reply may take to begin, no longer.
            if (wait_for(fd, POLLOUT, kReplyTimeoutNs) != 1)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

int read_within(int fd, uint8_t *buffer, int size, int64_t wait_ns) {
    if (wait_for(fd, POLLIN, wait_ns) != 1)
        return -1;
    return static_cast<int>(read(fd, buffer, static_cast<size_t>(size)));
}

}  // namespace plc
