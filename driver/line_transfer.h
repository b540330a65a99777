// The poll cycle's transfers on the line: a request written whole, and a
// read that waits its time whatever signals arrive. Not exported: the
// exported WriteData and ReadData keep their single calls.
#pragma once

#include <stdint.h>

namespace plc {

// Writes size bytes to fd until all are out, going on after a signal, after
// a partial write and, for up to the plain reply time-out each time, while
// the output queue is full. False when a real error or a stalled line ends
// it first.
bool write_whole(int fd, const uint8_t *data, int size);

// Waits at most wait_ns for fd to become readable, going on for the time left
// after every signal, then reads once, at most size bytes. Returns the count
// read; 0 or less when the time ran out, the line hung up or a call failed.
// Without a signal it costs one wait and one read: the kernel times the wait.
int read_within(int fd, uint8_t *buffer, int size, int64_t wait_ns);

}  // namespace plc
