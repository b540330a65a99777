// ruk_plc_slave_main as a host runs it: in a process of its own, on System V
// shared memory that the test process sees too. The loop never returns, so
// the process is ended by its pid when the test is done.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <functional>

namespace plc_test {

// A private shared memory segment, zero-filled. It is marked for removal as
// soon as it is attached, so the kernel frees it when the last process that
// has it attached goes, whatever the outcome.
class SharedSegment {
  public:
    explicit SharedSegment(size_t size);
    ~SharedSegment();
    SharedSegment(const SharedSegment &) = delete;
    SharedSegment &operator=(const SharedSegment &) = delete;

    template <typename T>
    T *as() {
        return static_cast<T *>(address_);
    }

  private:
    void *address_ = nullptr;
};

// A forked child running body, which is not expected to return (a body that
// ends its process itself, with _exit, gives its status), with its standard
// output on stdout_fd. Ended by pid with SIGKILL on destruction; it also dies
// with the test process.
class LoopChild {
  public:
    LoopChild(const std::function<void()> &body, int stdout_fd);
    ~LoopChild();
    LoopChild(const LoopChild &) = delete;
    LoopChild &operator=(const LoopChild &) = delete;

    bool alive();
    // True once the child has ended (it is then reaped), within timeout_ms.
    bool wait(int timeout_ms);
    // Ends the child by its pid with SIGKILL and reaps it.
    void kill_now();
    // Its exit status once reaped; -1 while it runs or when a signal ended it.
    int exit_status() const;

  private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

}  // namespace plc_test
