#include "monotonic_clock.h"

#include <errno.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace plc {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

}  // namespace

int64_t monotonic_ns() {
    struct timespec now;
    if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

void sleep_until_ns(int64_t deadline_ns) {
    struct timespec deadline;
    deadline.tv_sec = static_cast<time_t>(deadline_ns / kNsPerSecond);
    deadline.tv_nsec = static_cast<long>(deadline_ns % kNsPerSecond);
    // An absolute deadline: a signal cuts the sleep short, and the retry
    // sleeps only what is left, however often it comes.
    while (syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0 &&
           errno == EINTR) {
    }
}

}  // namespace plc
