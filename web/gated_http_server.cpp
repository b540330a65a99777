#include "gated_http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace panel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 4096;
constexpr uint64_t kWakeId = 0;  // the epoll tag of the wake-up descriptor
constexpr size_t kFewestConnections = 16;
constexpr int kDiscardReads = 16;  // per wake-up, for a lingering connection

thread_local bool t_close_after_response = false;

int ms_until(Clock::time_point t) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Waits up to timeout_ms for events on fd; true when one came.
bool wait_for(int fd, short events, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, ms_until(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

void address_of(int fd, bool peer, std::string &ip, int &port) {
    struct sockaddr_storage a;
    socklen_t size = sizeof a;
    ip.clear();
    port = 0;
    if ((peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&a), &size)
              : getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size)) != 0)
        return;
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// An answer for a connection refused before a request was parsed; sent
// without waiting, for a client that reads it.
void send_refusal(int fd, int status, const char *reason, const char *message) {
    const std::string body = std::string("{\"error\":\"") + message + "\"}\n";
    const std::string text =
        "HTTP/1.1 " + std::to_string(status) + " " + reason +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    ssize_t sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)sent;
}

// Runs each accepted connection's task at once on the listening thread:
// the task only hands the socket to the gate.
class HandOver : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

struct Connection {
    uint64_t id = 0;
    int fd = -1;
    std::string client;                       // the peer's address
    std::string pending;                      // read from the socket and not yet parsed
    size_t consumed = 0;                      // of pending, by the request being parsed
    Clock::time_point since;                  // waiting since
    size_t served = 0;                        // requests answered
    bool waiting = false;                     // the gate holds it; else a worker does
    bool close = false;                       // the worker's verdict after its request
    bool answered = false;                    // the worker's request got its answer out
    bool lingering = false;                   // answered for the last time; what comes is dropped
    std::list<Connection *>::iterator place;  // in the waiting list
};

// One request's view of a connection for the library's parser: what the
// gate read first, then the socket, with the reads bounded by one deadline
// for the whole request and each write by the write timeout.
class ConnectionStream : public httplib::Stream {
  public:
    ConnectionStream(Connection &c, Clock::time_point read_deadline, int write_timeout_ms)
        : c_(c), read_deadline_(read_deadline), write_timeout_ms_(write_timeout_ms) {}

    bool is_readable() const override {
        return c_.consumed < c_.pending.size() || wait_for(c_.fd, POLLIN, ms_until(read_deadline_));
    }
    bool is_writable() const override { return wait_for(c_.fd, POLLOUT, write_timeout_ms_); }

    ssize_t read(char *ptr, size_t size) override {
        if (c_.consumed < c_.pending.size()) {
            const size_t n = std::min(size, c_.pending.size() - c_.consumed);
            memcpy(ptr, c_.pending.data() + c_.consumed, n);
            c_.consumed += n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            ssize_t n = recv(c_.fd, ptr, size, 0);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) ||
                !wait_for(c_.fd, POLLIN, ms_until(read_deadline_)))
                return -1;
        }
    }

    ssize_t write(const char *ptr, size_t size) override {
        const auto deadline = Clock::now() + std::chrono::milliseconds(write_timeout_ms_);
        for (;;) {
            ssize_t n = send(c_.fd, ptr, size, MSG_NOSIGNAL);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) ||
                !wait_for(c_.fd, POLLOUT, ms_until(deadline)))
                return -1;
        }
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        address_of(c_.fd, true, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        address_of(c_.fd, false, ip, port);
    }
    socket_t socket() const override { return c_.fd; }

  private:
    Connection &c_;
    Clock::time_point read_deadline_;
    int write_timeout_ms_;
};

}  // namespace

struct GatedHttpServer::Gate {
    Gate(GatedHttpServer &s, const ConnectionLimits &l) : server(s), limits(l) {
        struct rlimit files;
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
            limits.max_connections = std::min(
                limits.max_connections, std::max<size_t>(kFewestConnections, files.rlim_cur / 2));
        limits.max_per_client = std::min(limits.max_per_client, limits.max_connections);
    }

    GatedHttpServer &server;
    ConnectionLimits limits;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::thread waiter;
    std::vector<std::thread> workers;

    mutable std::mutex mutex;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
    std::list<Connection *> waiting;  // oldest first
    std::map<std::string, size_t> per_client;
    std::deque<Connection *> work;  // whole heads, for the workers
    std::condition_variable work_ready;
    std::deque<Connection *> returned;  // from the workers, for the gate
    uint64_t next_id = kWakeId + 1;
    ConnectionCounts counts;
    bool stopping = false;

    bool open(std::string *error) {
        epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        struct epoll_event e = {};
        e.events = EPOLLIN;
        e.data.u64 = kWakeId;
        if (epoll_fd < 0 || wake_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &e) != 0) {
            *error = std::string("web panel: ") + strerror(errno);
            return false;
        }
        waiter = std::thread([this] { wait_loop(); });
        for (size_t k = 0; k < limits.workers; ++k)
            workers.emplace_back([this] { work_loop(); });
        return true;
    }

    void wake() {
        uint64_t one = 1;
        ssize_t n = write(wake_fd, &one, sizeof one);
        (void)n;  // a full counter wakes the gate as well
    }

    // ---- under the mutex ----------------------------------------------------------

    bool head_complete(const Connection &c) const {
        return c.pending.find("\r\n\r\n") != std::string::npos;
    }

    void start_waiting(Connection *c) {
        if (head_complete(*c)) {  // the next request came with the last
            dispatch(c);
            return;
        }
        c->since = Clock::now();
        c->waiting = true;
        c->place = waiting.insert(waiting.end(), c);
        struct epoll_event e = {};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.u64 = c->id;
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c->fd, &e);
    }

    void stop_waiting(Connection *c) {
        if (!c->waiting)
            return;
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
        waiting.erase(c->place);
        c->waiting = false;
    }

    void dispatch(Connection *c) {
        stop_waiting(c);
        work.push_back(c);
        work_ready.notify_one();
    }

    // A connection closed at once while its client still sends would lose
    // the answer just written to the reset that the unread bytes cause, so
    // its sending side is shut and what still comes is read and dropped,
    // until the client closes or the head timeout passes.
    void linger(Connection *c) {
        shutdown(c->fd, SHUT_WR);
        c->pending.clear();
        c->lingering = true;
        stop_waiting(c);
        start_waiting(c);
    }

    void end(Connection *c) {
        stop_waiting(c);
        close(c->fd);
        auto client = per_client.find(c->client);
        if (client != per_client.end() && --client->second == 0)
            per_client.erase(client);
        connections.erase(c->id);
    }

    // The oldest waiting connection of `client`, or of the client holding the
    // most connections when client is null; null when none waits.
    Connection *victim(const std::string *client) const {
        Connection *chosen = nullptr;
        size_t most = 0;
        for (Connection *c : waiting) {
            if (client != nullptr) {
                if (c->client == *client)
                    return c;
                continue;
            }
            const size_t held = per_client.at(c->client);
            if (held > most) {
                most = held;
                chosen = c;
            }
        }
        return chosen;
    }

    void admit(int fd) {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) {
            close(fd);
            return;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        std::string client;
        int port;
        address_of(fd, true, client, port);
        for (;;) {
            const bool client_full = per_client[client] >= limits.max_per_client;
            if (!client_full && connections.size() < limits.max_connections)
                break;
            Connection *c = victim(client_full ? &client : nullptr);
            if (c == nullptr) {
                send_refusal(fd, 503, "Service Unavailable", "too many connections");
                close(fd);
                ++counts.refused;
                if (per_client[client] == 0)
                    per_client.erase(client);
                return;
            }
            end(c);
            ++counts.evicted;
        }
        auto c = std::make_unique<Connection>();
        c->id = next_id++;
        c->fd = fd;
        c->client = client;
        ++per_client[client];
        ++counts.accepted;
        Connection *held = c.get();
        connections.emplace(c->id, std::move(c));
        start_waiting(held);
    }

    // Reads what came; a whole head goes to the workers.
    void on_readable(Connection *c) {
        char buf[kReadChunk];
        if (c->lingering) {
            for (int k = 0; k < kDiscardReads; ++k) {
                ssize_t n = recv(c->fd, buf, sizeof buf, 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return;
                if (n <= 0) {
                    end(c);
                    return;
                }
            }
            return;
        }
        while (c->pending.size() < limits.max_head_bytes) {
            ssize_t n = recv(c->fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (n <= 0) {  // the client left, or its socket failed
                end(c);
                return;
            }
            const size_t from = c->pending.size() < 3 ? 0 : c->pending.size() - 3;
            c->pending.append(buf, static_cast<size_t>(n));
            if (c->pending.find("\r\n\r\n", from) != std::string::npos) {
                dispatch(c);
                return;
            }
        }
        send_refusal(c->fd, 431, "Request Header Fields Too Large", "the request head is too long");
        linger(c);
    }

    void end_late_ones() {
        const auto now = Clock::now();
        const auto timeout = std::chrono::milliseconds(limits.head_timeout_ms);
        while (!waiting.empty() && waiting.front()->since + timeout <= now) {
            Connection *c = waiting.front();
            if (c->lingering) {
                end(c);
                continue;
            }
            ++counts.timed_out;
            // An idle keep-alive connection just ends; a half-sent head is told.
            if (c->pending.empty()) {
                end(c);
                continue;
            }
            send_refusal(c->fd, 408, "Request Timeout", "the request head came too slowly");
            linger(c);
        }
    }

    // ---- threads -------------------------------------------------------------------

    void wait_loop() {
        struct epoll_event events[64];
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            const int timeout = waiting.empty()
                                    ? -1
                                    : ms_until(waiting.front()->since +
                                               std::chrono::milliseconds(limits.head_timeout_ms));
            lock.unlock();
            int n = epoll_wait(epoll_fd, events, 64, timeout);
            lock.lock();
            if (stopping)
                break;
            for (int k = 0; k < n; ++k) {
                const uint64_t id = events[k].data.u64;
                if (id == kWakeId) {
                    uint64_t count;
                    ssize_t r = read(wake_fd, &count, sizeof count);
                    (void)r;
                    continue;
                }
                auto it = connections.find(id);
                if (it != connections.end() && it->second->waiting)
                    on_readable(it->second.get());
            }
            while (!returned.empty()) {
                Connection *c = returned.front();
                returned.pop_front();
                if (!c->close)
                    start_waiting(c);
                else if (c->answered)
                    linger(c);
                else
                    end(c);
            }
            end_late_ones();
        }
    }

    void work_loop() {
        for (;;) {
            Connection *c;
            {
                std::unique_lock<std::mutex> lock(mutex);
                work_ready.wait(lock, [this] { return stopping || !work.empty(); });
                if (stopping)
                    return;
                c = work.front();
                work.pop_front();
            }
            serve_one(*c);
            {
                std::lock_guard<std::mutex> lock(mutex);
                returned.push_back(c);
            }
            wake();
        }
    }

    // One request through the library's parser and routes.
    void serve_one(Connection &c) {
        t_close_after_response = false;
        ConnectionStream stream(c, Clock::now() + std::chrono::milliseconds(limits.body_timeout_ms),
                                limits.write_timeout_ms);
        const bool last = c.served + 1 >= limits.max_requests;
        bool client_closes = false;
        const bool ok = server.process_request(stream, last, client_closes, nullptr);
        c.answered = ok;
        ++c.served;
        c.pending.erase(0, c.consumed);
        c.consumed = 0;
        c.close = !ok || client_closes || last || t_close_after_response;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                return;
            stopping = true;
            // A worker in a request finds its reads and writes ended at once.
            for (auto &entry : connections)
                if (!entry.second->waiting)
                    shutdown(entry.second->fd, SHUT_RDWR);
        }
        work_ready.notify_all();
        if (wake_fd >= 0)
            wake();
        if (waiter.joinable())
            waiter.join();
        for (std::thread &t : workers)
            t.join();
        workers.clear();
        std::lock_guard<std::mutex> lock(mutex);
        while (!connections.empty())
            end(connections.begin()->second.get());
        work.clear();
        returned.clear();
        if (epoll_fd >= 0)
            close(epoll_fd);
        if (wake_fd >= 0)
            close(wake_fd);
        epoll_fd = wake_fd = -1;
    }
};

GatedHttpServer::GatedHttpServer(const ConnectionLimits &limits)
    : gate_(std::make_unique<Gate>(*this, limits)) {
    new_task_queue = [] { return new HandOver; };
}

GatedHttpServer::~GatedHttpServer() { stop_serving(); }

bool GatedHttpServer::open_gate(std::string *error) {
    // The library listens with a backlog of 5: a burst of connections would
    // find it full and wait a second for the kernel's retry of each. A
    // second listen() only sets the backlog anew.
    if (::listen(svr_sock_, static_cast<int>(gate_->limits.max_connections)) != 0) {
        *error = std::string("web panel: listen: ") + strerror(errno);
        return false;
    }
    return gate_->open(error);
}

void GatedHttpServer::stop_serving() {
    // As the library's stop() does, but also before its loop has begun, so
    // that a loop about to begin finds the socket gone.
    socket_t listening = svr_sock_.exchange(INVALID_SOCKET);
    if (listening != INVALID_SOCKET) {
        shutdown(listening, SHUT_RDWR);
        close(listening);
    }
    gate_->stop();
}

ConnectionCounts GatedHttpServer::counts() const {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    ConnectionCounts c = gate_->counts;
    c.open = gate_->connections.size();
    c.waiting = gate_->waiting.size();
    c.max = gate_->limits.max_connections;
    c.max_per_client = gate_->limits.max_per_client;
    return c;
}

void GatedHttpServer::close_after_response() { t_close_after_response = true; }

bool GatedHttpServer::process_and_close_socket(socket_t sock) {
    gate_->admit(sock);
    return true;
}

}  // namespace panel
