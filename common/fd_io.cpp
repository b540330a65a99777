/*
 * Writes a whole buffer by looping over partial writes; write_all and send_all share the loop and
 * differ only in the system call.
 */
#include "fd_io.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tools {
namespace {

bool write_whole(int fd, const void *data, size_t size, bool socket) {
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t written = socket ? send(fd, at, size, MSG_NOSIGNAL) : write(fd, at, size);
        if (written < 0 && errno == EINTR)
            continue;
        // Each wait lasts at most 100 ms, and poll's result goes unused because the next write
        // attempt reports the descriptor's state.
        if (written < 0 && errno == EAGAIN) {
            struct pollfd room = {fd, POLLOUT, 0};
            poll(&room, 1, 100);
            continue;
        }
        // Zero counts as failure, since retrying without progress could loop forever.
        if (written <= 0)
            return false;
        at += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

bool write_all(int fd, const void *data, size_t size) { return write_whole(fd, data, size, false); }

bool send_all(int socket, const std::string &text) {
    return write_whole(socket, text.data(), text.size(), true);
}

}  // namespace tools
