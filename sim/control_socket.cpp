/*
 * Carries one-line text commands between processes of the same user over a Unix stream socket,
 * server and client side together. start() claims the path and opens the listener and the wake
 * pipe; then either the server's own thread loops in serve(), or the caller polls listen_fd() and
 * calls serve_one() itself. An accepted client is checked by user id and then held in converse(),
 * which hands its lines to the handler, one client at a time. With a thread running, stop() wakes
 * it through the pipe, joins it and only then closes the descriptors.
 */
#include "control_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "errno_text.h"
#include "fd_io.h"

namespace modbus_sim {
namespace {

using tools::errno_text;
using tools::send_all;

// A client that says nothing is dropped after this, so that it cannot hold
// the channel.
constexpr int kIdleMs = 5000;
// Served by a caller with other work (a host's status loop): a client gets
// less time to say its command.
constexpr int kCallerIdleMs = 500;
// Applies to a line still waiting for its newline, and is checked between reads of up to 256
// bytes: 1024 bytes still pass and one more read may follow, so the buffer can reach 1280 before
// the client is refused.
constexpr size_t kMaxLine = 1024;

bool socket_address(const std::string &path, struct sockaddr_un *address, std::string *error) {
    // The zeroing also ends the path: a path that would fill sun_path is refused below, so at
    // least one zero byte stays behind the copied characters. With the 108 bytes that Linux gives
    // it, 107 characters pass and 108 do not.
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address->sun_path) {
        *error = path + ": a socket path must have 1 to " +
                 std::to_string(sizeof address->sun_path - 1) + " characters";
        return false;
    }
    memcpy(address->sun_path, path.c_str(), path.size());
    return true;
}

// True when a server answers at path.
bool someone_listens(const struct sockaddr_un &address) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A socket file outlives its process, but a connect to one that nobody listens on fails, so
    // success means a live server.
    bool listens =
        connect(fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return listens;
}

}  // namespace

ControlServer::~ControlServer() { stop(); }

bool ControlServer::start(const std::string &path, Handler handler, std::string *error,
                          bool own_thread) {
    struct sockaddr_un address;
    if (!socket_address(path, &address, error))
        return false;
    struct stat info;
    // lstat, not stat: a symbolic link at the path is judged as the link itself and refused, not
    // followed.
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode) || info.st_uid != geteuid()) {
            *error = path + ": exists and is not a socket of this user; not replaced";
            return false;
        }
        if (someone_listens(address)) {
            *error = path + ": another simulator listens there";
            return false;
        }
        unlink(path.c_str());  // left by a simulator that has ended
    }
    // Non-blocking: a client gone between poll and accept costs no wait.
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) {
        *error = errno_text("control socket");
        return false;
    }
    // The mode is set before anyone can connect: listen() comes after it.
    if (bind(listener_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(listener_, 4) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
        *error = errno_text(path);
        close(listener_);
        // Back to -1, so that a later stop() does not take the path for its own and unlink it
        // again.
        listener_ = -1;
        unlink(path.c_str());
        return false;
    }
    path_ = path;
    handler_ = std::move(handler);
    if (own_thread)
        thread_ = std::thread([this] { serve(); });
    return true;
}

void ControlServer::stop() {
    if (thread_.joinable()) {
        // The byte is not read back, so the pipe stays readable: it first ends converse(), if a
        // client is being served, and then serve() at its next poll.
        char byte = 0;
        ssize_t ignored = write(wake_[1], &byte, 1);
        (void)ignored;
        thread_.join();
    }
    // The thread is joined by now, so its polls no longer use these descriptors. Setting each to
    // -1 lets a second stop(), such as the destructor's, pass without effect.
    if (listener_ >= 0) {
        close(listener_);
        listener_ = -1;
        unlink(path_.c_str());
    }
    for (int &fd : wake_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

void ControlServer::serve() {
    for (;;) {
        struct pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the listener, so that a waiting client does not delay the end.
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        serve_one();
    }
}

void ControlServer::serve_one() {
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0)
        return;
    struct ucred peer;
    socklen_t size = sizeof peer;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid())
        send_all(connection, "error: not this simulator's user\n");
    else
        converse(connection, thread_.joinable() ? kIdleMs : kCallerIdleMs);
    close(connection);
}

// One answer line for each command line, until the client closes, stays
// quiet too long, or stop() is called.
void ControlServer::converse(int connection, int idle_ms) {
    // Keeps what has arrived but not been answered: one read may bring half a command or several
    // at once.
    std::string buffer;
    for (;;) {
        size_t newline;
        while ((newline = buffer.find('\n')) != std::string::npos) {
            std::string command = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            if (!command.empty() && command.back() == '\r')
                command.pop_back();
            if (!send_all(connection, handler_(command) + "\n"))
                return;
        }
        if (buffer.size() > kMaxLine) {
            send_all(connection, "error: command too long\n");
            return;
        }
        struct pollfd fds[2] = {{connection, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // The time starts again with each wait, so it limits a client's silence and not the length
        // of the conversation. A ready of 0 below is that limit running out.
        int ready = poll(fds, 2, idle_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || fds[1].revents != 0)
            return;
        char chunk[256];
        ssize_t got = read(connection, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // A last command without its newline still counts.
            if (!buffer.empty())
                send_all(connection, handler_(buffer) + "\n");
            return;
        }
        buffer.append(chunk, static_cast<size_t>(got));
    }
}

std::string host_control_path(const std::string &state_path) { return state_path + ".sim"; }

bool send_control_command(const std::string &path, const std::string &command, std::string *answer,
                          std::string *error, pid_t server_pid) {
    struct sockaddr_un address;
    if (!socket_address(path, &address, error))
        return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno_text("socket");
        return false;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        *error = errno_text(path);
        close(fd);
        return false;
    }
    struct ucred server;
    socklen_t size = sizeof server;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &size) != 0 || server.uid != geteuid() ||
        (server_pid > 0 && server.pid != server_pid)) {
        *error = path + ": not the simulator of this host";
        close(fd);
        return false;
    }
    // The answer may come in pieces, so reading goes on until a newline is in. A server that
    // closes or stays quiet first leaves no newline, which is reported as no answer even when some
    // bytes came.
    std::string reply;
    bool sent = send_all(fd, command + "\n");
    while (sent && reply.find('\n') == std::string::npos) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, kIdleMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char chunk[256];
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        reply.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    size_t newline = reply.find('\n');
    if (newline == std::string::npos) {
        *error = path + ": no answer from the simulator";
        return false;
    }
    *answer = reply.substr(0, newline);
    return true;
}

}  // namespace modbus_sim
