/*
 * Gives a test shared memory and a forked child to run a never-returning loop on it. A segment
 * attached before the fork is inherited at the same address, so both processes see each other's
 * writes. Whether the child has ended is kept in reaped_ and status_, which alive() and kill_now()
 * update.
 */
#include "loop_process.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace plc_test {

SharedSegment::SharedSegment(size_t size) {
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0)
        fail_errno("shmget");
    address_ = shmat(id, nullptr, 0);
    int saved = errno;
    // shmctl may overwrite errno, so the result of shmat is saved first.
    shmctl(id, IPC_RMID, nullptr);
    if (address_ == reinterpret_cast<void *>(-1)) {
        errno = saved;
        fail_errno("shmat");
    }
    memset(address_, 0, size);
}

SharedSegment::~SharedSegment() { shmdt(address_); }

LoopChild::LoopChild(const std::function<void()> &body, int stdout_fd) {
    fflush(stdout);
    fflush(stderr);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0)
        fail_errno("fork");
    if (pid_ == 0) {
        // Should the test process die, the loop goes with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal will come; the changed
        // parent pid reveals that.
        if (getppid() != parent)
            _exit(101);
        dup2(stdout_fd, STDOUT_FILENO);
        body();
        _exit(100);
    }
}

LoopChild::~LoopChild() { kill_now(); }

bool LoopChild::alive() {
    // Reaping frees the pid for reuse, so once reaped_ is set nothing waits on it or kills it
    // again.
    if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_)
        reaped_ = true;
    return !reaped_;
}

bool LoopChild::wait(int timeout_ms) {
    long deadline = now_ms() + timeout_ms;
    while (alive()) {
        if (now_ms() >= deadline)
            return false;
        usleep(1000);
    }
    return true;
}

void LoopChild::kill_now() {
    if (!alive())
        return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

int LoopChild::exit_status() const {
    return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace plc_test
