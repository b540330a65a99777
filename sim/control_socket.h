// A local control channel for a running simulator: a Unix stream socket,
// mode 0600, that takes one command a line and answers each with one line.
// Only processes of the simulator's own user are served (checked with
// SO_PEERCRED on every connection).
#pragma once

#include <sys/types.h>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace modbus_sim {

class ControlServer {
  public:
    using Handler = std::function<std::string(const std::string &command)>;

    ControlServer() = default;
    ~ControlServer();  // stops and removes the socket
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Listens on path and answers on a thread of its own. A socket left at
    // path by a process that has ended is replaced; anything else there is
    // refused. False with *error set.
    // own_thread false: nothing runs by itself; the caller polls
    // listen_fd() and calls serve_one() when it is readable (a host whose
    // way out must not wait for a thread of ours).
    bool start(const std::string &path, Handler handler, std::string *error,
               bool own_thread = true);
    void stop();
    int listen_fd() const { return listener_; }
    // Takes one waiting client and answers its commands.
    void serve_one();
    const std::string &path() const { return path_; }

  private:
    void serve();
    void converse(int connection, int idle_ms);

    std::string path_;
    Handler handler_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};  // written by stop() to end serve()
    std::thread thread_;
};

// Sends one command to the server at path and gives its one-line answer
// (without the newline). With server_pid above 0, the server must be that
// process (checked with SO_PEERCRED), so that a socket left at the path by
// another program is not trusted. False with *error set when it cannot be
// reached or is not the one expected.
bool send_control_command(const std::string &path, const std::string &command, std::string *answer,
                          std::string *error, pid_t server_pid = 0);

// The control socket of the simulator of the host whose state file is at
// state_path: beside it, in the same private directory.
std::string host_control_path(const std::string &state_path);

}  // namespace modbus_sim
