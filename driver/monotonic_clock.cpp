#include "monotonic_clock.h"

#include <errno.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace plc {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

struct timespec timespec_of(int64_t ns) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
    ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
    return ts;
}

}  // namespace

int64_t monotonic_ns() {
    struct timespec now;
    if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

void sleep_until_ns(int64_t deadline_ns) {
    struct timespec deadline = timespec_of(deadline_ns);
    // An absolute deadline: a signal cuts the sleep short, and the retry
    // sleeps only what is left, however often it comes.
    while (syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0 &&
           errno == EINTR) {
    }
}

void sleep_for_ns(int64_t ns) {
    if (ns <= 0)
        return;
    struct timespec wait = timespec_of(ns);
    struct timespec left = wait;
    if (syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &wait, &left) == 0 || errno != EINTR)
        return;
    // Interrupted: the rest to a fixed deadline, so that further signals
    // cannot lengthen it. The kernel left the time still to sleep in left
    // (where it does not, as under an emulator, the whole sleep is counted
    // again from here).
    sleep_until_ns(monotonic_ns() + static_cast<int64_t>(left.tv_sec) * kNsPerSecond +
                   left.tv_nsec);
}

}  // namespace plc
