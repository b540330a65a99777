/*
 * Wraps the kernel objects and child processes the tests need, so that a failed system call throws
 * through fail_errno and a destructor gives the object back. run_in_child forks, runs a function
 * behind two pipes and collects them through read_pipes, which serves both streams in one poll
 * loop so that neither pipe can fill up and stall the child. Waiting loops compute their deadline
 * once on the now_ms() scale and derive the time left on each round, so signals do not lengthen
 * them.
 */
#include "test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace plc_test {

std::vector<uint8_t> bytes_of(const std::string &hex) {
    std::vector<uint8_t> bytes;
    std::istringstream in(hex);
    unsigned value;
    // Extraction stops at the first word that is not hex, and the rest of the string is dropped
    // without an error.
    while (in >> std::hex >> value)
        bytes.push_back(static_cast<uint8_t>(value));
    return bytes;
}

void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the unslept rest back into ts, so a call cut short by a signal resumes with
    // what was left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void fail_errno(const char *what) {
    throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

void read_pipes(int out_fd, int err_fd, long deadline,
                const std::function<void(int stream, const char *data, size_t size)> &sink) {
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        int wait = -1;
        if (deadline >= 0) {
            long left = deadline - now_ms();
            if (left <= 0)
                return;
            wait = static_cast<int>(left);
        }
        int ready = poll(fds, 2, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        for (int k = 0; k < 2; ++k) {
            // poll ignores a negative descriptor and reports no events for it, which is how a
            // finished stream leaves the loop.
            if (fds[k].fd < 0 || fds[k].revents == 0)
                continue;
            char buf[4096];
            ssize_t got = read(fds[k].fd, buf, sizeof buf);
            if (got > 0) {
                sink(k, buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
}

namespace {

void close_quietly(int fd) {
    if (fd >= 0)
        close(fd);
}

}  // namespace

PtyPair::PtyPair(bool raw) {
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        fail_errno("openpty");
    slave_path_ = name;
    if (raw) {
        struct termios tio;
        if (tcgetattr(slave_, &tio) != 0)
            fail_errno("tcgetattr");
        cfmakeraw(&tio);
        if (tcsetattr(slave_, TCSANOW, &tio) != 0)
            fail_errno("tcsetattr");
    }
    // The driver's descriptors are non-blocking; keep the test side the same.
    fcntl(slave_, F_SETFL, O_NONBLOCK);
}

PtyPair::~PtyPair() {
    close_quietly(slave_);
    close_quietly(master_);
}

// The -1 left behind makes the destructor skip the master; the caller now has to see it closed.
int PtyPair::release_master() {
    int fd = master_;
    master_ = -1;
    return fd;
}

SemaphoreSet::SemaphoreSet(int initial) {
    id_ = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (id_ < 0)
        fail_errno("semget");
    set(initial);
}

SemaphoreSet::~SemaphoreSet() {
    if (id_ >= 0)
        semctl(id_, 0, IPC_RMID);
}

int SemaphoreSet::value() const { return semctl(id_, 0, GETVAL); }

void SemaphoreSet::set(int value) {
    if (semctl(id_, 0, SETVAL, value) != 0)
        fail_errno("semctl SETVAL");
}

// The globals point straight into the vectors, so these must never be resized. The destructor
// resets them to null, not to earlier values, so two instances must not overlap.
BoundAreas::BoundAreas(int semid) : bits_(PLC_LB_WORDS, 0), words_(PLC_LW_WORDS, 0) {
    globle_semid = semid;
    globle_local_bit = bits_.data();
    local_short = words_.data();
}

BoundAreas::~BoundAreas() {
    globle_local_bit = nullptr;
    local_short = nullptr;
    globle_semid = 0;
}

ChildResult run_in_child(const std::function<void()> &fn, int timeout_ms) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0)
        fail_errno("pipe");
    if (pipe(err_pipe) != 0)
        fail_errno("pipe");
    // Text still buffered at the fork would exist in both processes and be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        fail_errno("fork");
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        fn();
        fflush(stdout);
        fflush(stderr);
        // _exit skips the destructors and exit handlers the child inherited, which would otherwise
        // release objects the parent still uses.
        _exit(0);
    }
    // While the parent held a write end itself, read_pipes would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    ChildResult result;
    read_pipes(out_pipe[0], err_pipe[0], now_ms() + timeout_ms,
               [&result](int stream, const char *data, size_t size) {
                   (stream == 0 ? result.out : result.err).append(data, size);
               });
    close(out_pipe[0]);
    close(err_pipe[0]);

    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == 0) {
        // Still running after the pipes closed or the time ran out: the child is killed, and the
        // blocking waitpid reaps it.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

std::vector<uint8_t> drain(int fd, int timeout_ms, int quiet_ms) {
    std::vector<uint8_t> bytes;
    long deadline = now_ms() + timeout_ms;
    for (;;) {
        long left = deadline - now_ms();
        if (left <= 0)
            break;
        // The first byte may take all the time left; after that a gap of quiet_ms ends the read.
        int wait = bytes.empty() ? static_cast<int>(left) : quiet_ms;
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        uint8_t buf[1024];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0)
            break;
        bytes.insert(bytes.end(), buf, buf + got);
    }
    return bytes;
}

bool wait_until_queued(int fd, int count, int timeout_ms) {
    long deadline = now_ms() + timeout_ms;
    for (;;) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) == 0 && queued >= count)
            return true;
        if (now_ms() >= deadline)
            return false;
        usleep(1000);
    }
}

void exit_child(int status) {
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

}  // namespace plc_test
