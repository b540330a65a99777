// An httplib::Server whose connections wait without a thread. cpp-httplib
// gives each connection a worker for its whole life, so a few hundred idle
// or slowly talking clients take every worker and nobody else gets an
// answer. Here one thread holds every connection until it has sent a whole
// request head; only then does a worker run that one request (through the
// library's own parser and routes) and hand the connection back. Idle and
// slow clients cost a descriptor, never a worker, and they are bounded: a
// head must come within a time, and when the connections in all or of one
// client reach their cap the oldest waiting one of the busiest client is
// closed to make room.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include <httplib.h>

namespace panel {

struct ConnectionLimits {
    size_t workers = 40;           // requests run at once; an event stream holds one
    size_t max_connections = 512;  // open at once, in all (fewer when the fd limit is low)
    size_t max_per_client = 256;   // open at once from one address
    int head_timeout_ms = 5000;    // for a whole head, from the start or the previous answer
    int body_timeout_ms = 5000;    // for the rest of a request, once its head is in
    int write_timeout_ms = 2000;   // for each write of an answer
    size_t max_head_bytes = 8192;  // a longer head is refused with 431
    size_t max_requests = 100;     // on one connection, then it is closed
};

// What the connections have come to, for the panel's own report.
struct ConnectionCounts {
    size_t open = 0;         // held now
    size_t waiting = 0;      // of those, waiting for a request head
    uint64_t accepted = 0;   // since the start
    uint64_t evicted = 0;    // closed to make room for a newer one
    uint64_t refused = 0;    // refused at once: every held one was busy
    uint64_t timed_out = 0;  // closed for a head that did not come in time
    size_t max = 0;          // the caps in force, the fd limit considered
    size_t max_per_client = 0;
};

class GatedHttpServer : public httplib::Server {
  public:
    explicit GatedHttpServer(const ConnectionLimits &limits);
    ~GatedHttpServer() override;

    // After bind_to_port() or bind_to_any_port(), before listen_after_bind():
    // starts the waiting thread and the workers. False with *error set.
    bool open_gate(std::string *error);
    // Stops listening (listen_after_bind() returns, or returns at once if it
    // has not begun), ends every connection and joins the gate's threads;
    // from any thread but the listening one.
    void stop_serving();

    ConnectionCounts counts() const;

    // From a handler: close the connection once this answer is out, as for
    // a refused request whose body was never read.
    static void close_after_response();

  private:
    struct Gate;
    bool process_and_close_socket(socket_t sock) override;

    std::unique_ptr<Gate> gate_;
};

}  // namespace panel
