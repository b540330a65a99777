// The one clock of the driver and of every tool and test: the monotonic
// clock, read and slept on through the system calls themselves, so that the
// library binds no C-library symbol newer than the oldest panel images have
// (clock_gettime and clock_nanosleep moved into the C library only in glibc
// 2.17).
#pragma once

#include <stdint.h>

namespace plc {

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonic_ns();
// CLOCK_MONOTONIC in milliseconds.
inline int64_t monotonic_ms() { return monotonic_ns() / 1000000; }

// Sleeps until the monotonic clock reaches deadline_ns, resuming after every
// signal that interrupts the sleep.
void sleep_until_ns(int64_t deadline_ns);

// Sleeps ns nanoseconds from now, resuming after every signal for what is
// left. Without a signal it is one system call: the clock is read only after
// an interruption.
void sleep_for_ns(int64_t ns);

}  // namespace plc
