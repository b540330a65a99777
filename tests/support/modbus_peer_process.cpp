// ModbusPeer as a separate process: the native modbus-sim serving on an
// inherited pty master. A cross-built test binary runs under an emulator and
// cannot link the build machine's libmodbus, but it can start a native
// program; the emulator hands execve through to the host kernel.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "modbus_peer.h"
#include "test_support.h"

#ifndef PLC_NATIVE_MODBUS_SIM
#error "PLC_NATIVE_MODBUS_SIM must name the native modbus-sim executable"
#endif

namespace plc_test {
namespace {

// The simulator starts in milliseconds; the margin covers a loaded machine.
constexpr int kReadyTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;

// Appends what fd delivers until `done` says so, end of file, or the
// deadline. Returns true when `done` was satisfied.
template <typename Done>
bool read_until(int fd, std::string &out, long deadline, Done done) {
    while (!done(out)) {
        long left = deadline - now_ms();
        if (left <= 0)
            return false;
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char buf[256];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return done(out);
        out.append(buf, static_cast<size_t>(got));
    }
    return true;
}

bool has_ready_line(const std::string &out) {
    return out.compare(0, 6, "ready\n") == 0 || out.find("\nready\n") != std::string::npos;
}

// The child keeps only standard input, output, error and the served
// descriptor across exec, so that the test's own pty slave and pipes never
// stay open in the simulator.
void close_on_exec_all_but(int keep) {
    struct rlimit lim;
    long highest = 1024;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        highest = static_cast<long>(lim.rlim_cur);
    if (highest > 4096)
        highest = 4096;
    for (int fd = 3; fd < highest; ++fd) {
        if (fd != keep)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

[[noreturn]] void exec_simulator(int master_fd, int stdout_fd,
                                 const std::vector<std::string> &options) {
    dup2(stdout_fd, STDOUT_FILENO);
    // dup() clears close-on-exec on the copy the simulator is told about.
    int served = dup(master_fd);
    if (served < 0)
        _exit(127);
    close_on_exec_all_but(served);

    std::string fd_text = std::to_string(served);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(PLC_NATIVE_MODBUS_SIM));
    argv.push_back(const_cast<char *>("--fd"));
    argv.push_back(const_cast<char *>(fd_text.c_str()));
    for (const std::string &option : options)
        argv.push_back(const_cast<char *>(option.c_str()));
    argv.push_back(nullptr);
    execv(PLC_NATIVE_MODBUS_SIM, argv.data());
    fprintf(stderr, "cannot run %s: %s\n", PLC_NATIVE_MODBUS_SIM, strerror(errno));
    _exit(127);
}

// "requests=N replies=M", the simulator's last line on SIGTERM.
bool parse_counts(const std::string &out, PeerCounts *counts) {
    size_t at = out.rfind("requests=");
    if (at == std::string::npos)
        return false;
    unsigned long long requests = 0;
    unsigned long long replies = 0;
    if (sscanf(out.c_str() + at, "requests=%llu replies=%llu", &requests, &replies) != 2)
        return false;
    counts->requests_seen = requests;
    counts->replies_sent = replies;
    return true;
}

}  // namespace

struct ModbusPeer::Impl {
    pid_t pid = -1;
    int stdout_fd = -1;  // read end of the simulator's standard output
    std::string output;
    bool stopped = false;
    PeerCounts counts;

    // Ends the child (SIGTERM, then SIGKILL after the deadline) and reaps it.
    // Returns true when it exited with status 0.
    bool finish(long deadline) {
        if (pid < 0)
            return false;
        kill(pid, SIGTERM);
        // The simulator closes its output when it exits.
        read_until(stdout_fd, output, deadline, [](const std::string &) { return false; });
        int status = 0;
        pid_t done;
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 && now_ms() < deadline)
            usleep(10000);
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        pid = -1;
        close(stdout_fd);
        stdout_fd = -1;
        return done == 0 ? false : WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

ModbusPeer::ModbusPeer(int master_fd, const modbus_sim::Options &options) : impl_(new Impl) {
    std::vector<std::string> arguments = modbus_sim::to_arguments(options);
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        delete impl_;
        throw std::runtime_error(std::string("pipe2: ") + strerror(errno));
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(out_pipe[0]);
        close(out_pipe[1]);
        delete impl_;
        throw std::runtime_error(std::string("fork: ") + strerror(err));
    }
    if (pid == 0)
        exec_simulator(master_fd, out_pipe[1], arguments);

    close(out_pipe[1]);
    impl_->pid = pid;
    impl_->stdout_fd = out_pipe[0];
    if (!read_until(impl_->stdout_fd, impl_->output, now_ms() + kReadyTimeoutMs, has_ready_line)) {
        impl_->finish(now_ms() + kStopTimeoutMs);
        std::string said = impl_->output;
        delete impl_;
        throw std::runtime_error("modbus-sim did not report ready (" PLC_NATIVE_MODBUS_SIM
                                 "); it printed: '" +
                                 said + "'");
    }
}

ModbusPeer::~ModbusPeer() {
    if (!impl_->stopped)
        impl_->finish(now_ms() + kStopTimeoutMs);
    delete impl_;
}

PeerCounts ModbusPeer::stop() {
    if (impl_->stopped)
        return impl_->counts;
    impl_->stopped = true;
    bool clean = impl_->finish(now_ms() + kStopTimeoutMs);
    if (!clean || !parse_counts(impl_->output, &impl_->counts))
        throw std::runtime_error("modbus-sim did not end cleanly with its counts; it printed: '" +
                                 impl_->output + "'");
    return impl_->counts;
}

}  // namespace plc_test
