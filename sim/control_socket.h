// A local control channel for a running simulator: a Unix stream socket,
// mode 0600, that takes one command a line and answers each with one line.
// Only processes of the simulator's own user are served (checked with
// SO_PEERCRED on every connection).
#pragma once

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
    bool start(const std::string &path, Handler handler, std::string *error);
    void stop();
    const std::string &path() const { return path_; }

  private:
    void serve();
    void converse(int connection);

    std::string path_;
    Handler handler_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};  // written by stop() to end serve()
    std::thread thread_;
};

// Sends one command to the server at path and gives its one-line answer
// (without the newline). False with *error set when it cannot be reached.
bool send_control_command(const std::string &path, const std::string &command, std::string *answer,
                          std::string *error);

}  // namespace modbus_sim
