// Writing a whole buffer to a descriptor, as every tool needs it.
#pragma once

#include <stddef.h>

#include <string>

namespace tools {

// Writes all size bytes, resuming after signals and, on a non-blocking
// descriptor, waiting for room. false (errno set) when a write fails or
// writes nothing. Uses write() and poll() alone, so a thread may call it on
// the way out.
bool write_all(int fd, const void *data, size_t size);

// The same on a connected socket, where a peer that has gone fails the write
// (EPIPE) instead of raising SIGPIPE.
bool send_all(int socket, const std::string &text);

}  // namespace tools
