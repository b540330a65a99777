#include "host_life.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "fd_io.h"
#include "monotonic_clock.h"

namespace panel {
namespace {

// Time the main thread has to print its last lines once an end is requested.
constexpr long kGraceMs = 500;

// What leave() needs, in plain atomics and a fixed buffer: it may run while
// any other thread is stopped anywhere.
std::atomic<int> g_lb_shmid{-1}, g_lw_shmid{-1}, g_semid{-1};
// The areas as mapped here: each set before its address.
std::atomic<size_t> g_bits_bytes{0}, g_words_bytes{0};
std::atomic<void *> g_bits{nullptr}, g_words{nullptr};
std::atomic<int> g_state_fd{-1}, g_device_fd{-1};
std::atomic<pid_t> g_driver{-1};
char g_state_path[PATH_MAX];
char g_control_path[PATH_MAX];  // the simulator's control socket; empty: none
std::atomic<bool> g_leaving{false};
std::atomic<LastWords (*)(void *)> g_last_words{nullptr};
std::atomic<void *> g_last_words_context{nullptr};
std::atomic<void (*)(void *)> g_rotate{nullptr};
std::atomic<void *> g_rotate_context{nullptr};

int g_wake[2] = {-1, -1};
std::atomic<int> g_request_kind{EndRequest::none}, g_request_signal{0};
double g_duration_s = 0;

// Signals whose default action is not to end the process, and the two no
// process can take.
bool ends_the_process(int sig) {
    switch (sig) {
        case SIGKILL:
        case SIGSTOP:
        case SIGCHLD:
        case SIGCONT:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
        case SIGURG:
        case SIGWINCH:
            return false;
        default:
            return true;
    }
}

sigset_t ending_set(bool with_child) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (ends_the_process(sig))
            sigaddset(&set, sig);  // refused for the C library's own signals
    }
    if (with_child)
        sigaddset(&set, SIGCHLD);
    return set;
}

// Time a last line may take to go out once its output said it has room.
constexpr int kLastLineMs = 200;

// A write on a thread of its own, so that the way out can give up on it: the
// process ends with _exit whether it finished or not. Static, because the
// writer may still use it after the caller has moved on.
struct LastLine {
    int fd = -1;
    std::string text;
};
LastLine g_last_lines[2];

void *write_last_line(void *arg) {
    LastLine *line = static_cast<LastLine *>(arg);
    tools::write_all(line->fd, line->text.data(), line->text.size());
    return nullptr;
}

// Writes text to fd if fd has room now, waiting at most kLastLineMs for it
// to go out; a full pipe or a paused terminal gets nothing.
void say_without_waiting(LastLine *line, int fd, const char *text) {
    struct pollfd out = {fd, POLLOUT, 0};
    if (fd < 0 || text == nullptr || *text == '\0' || poll(&out, 1, 0) != 1 ||
        (out.revents & POLLOUT) == 0)
        return;
    line->fd = fd;
    line->text = text;
    pthread_t writer;
    if (pthread_create(&writer, nullptr, write_last_line, line) != 0)
        return;
    struct timespec give_up;
    clock_gettime(CLOCK_REALTIME, &give_up);
    give_up.tv_nsec += kLastLineMs * 1000000L;
    give_up.tv_sec += give_up.tv_nsec / 1000000000L;
    give_up.tv_nsec %= 1000000000L;
    // Joined, not left running: a thread still on its way out when the
    // process ends would hold the areas a moment past the host's end.
    if (pthread_timedjoin_np(writer, nullptr, &give_up) != 0)
        pthread_detach(writer);
}

// Ctrl-C, SIGTERM, a hang-up and a lost standard output are the ordinary
// ways to stop a host: status 0. Any other signal ends it with that signal.
void leave_for(int kind, int sig) {
    if (kind == EndRequest::signal && sig != SIGINT && sig != SIGTERM && sig != SIGHUP &&
        sig != SIGPIPE)
        leave(0, sig);
    leave(0);
}

bool is_crash(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGABRT ||
           sig == SIGTRAP || sig == SIGSYS;
}

// Leaves when the driver's process has ended; it is reaped by leave() alone,
// so that its pid cannot be taken by another process before the kill there.
void check_driver() {
    pid_t pid = g_driver.load();
    if (pid <= 0)
        return;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid)
        return;
    static char line[160];
    if (info.si_code == CLD_EXITED) {
        snprintf(line, sizeof line, "panel-host: the driver's loop ended (exit status %d)\n",
                 info.si_status);
        leave(info.si_status == 0 ? 1 : info.si_status, 0, line);
    }
    const int sig = info.si_status;
    if (sig == SIGPIPE)
        leave(0);  // its standard output is gone: as a hang-up
    const char *abbrev = sigabbrev_np(sig);
    const char *description = sigdescr_np(sig);
    snprintf(line, sizeof line, "panel-host: %s: %s (SIG%s)\n",
             is_crash(sig) ? "the driver crashed" : "the driver's process was ended by a signal",
             description != nullptr ? description : "unknown signal",
             abbrev != nullptr ? abbrev : "?");
    leave(0, sig, line);
}

void request_end(int kind, int sig) {
    g_request_signal.store(sig);
    g_request_kind.store(kind);
    tools::write_all(g_wake[1], "x", 1);
}

void *signal_thread(void *) {
    const sigset_t set = ending_set(true);
    const long start = plc::monotonic_ms();
    const long deadline = g_duration_s > 0 ? start + static_cast<long>(g_duration_s * 1000) : -1;
    long grace_end = -1;
    for (;;) {
        const long now = plc::monotonic_ms();
        long wait = grace_end >= 0 ? grace_end - now : deadline >= 0 ? deadline - now : -1;
        siginfo_t info;
        int sig;
        if (wait < 0 && grace_end < 0 && deadline < 0) {
            sig = sigwaitinfo(&set, &info);
        } else {
            if (wait < 0)
                wait = 0;
            struct timespec ts = {wait / 1000, (wait % 1000) * 1000000L};
            sig = sigtimedwait(&set, &info, &ts);
        }
        if (sig < 0) {
            if (errno != EAGAIN)
                continue;
            if (grace_end >= 0 && plc::monotonic_ms() >= grace_end)
                leave_for(g_request_kind.load(), g_request_signal.load());
            if (grace_end < 0 && deadline >= 0 && plc::monotonic_ms() >= deadline) {
                request_end(EndRequest::duration, 0);
                grace_end = plc::monotonic_ms() + kGraceMs;
            }
            continue;
        }
        if (sig == SIGCHLD) {
            check_driver();
            continue;
        }
        if (sig == SIGUSR1) {
            if (void (*rotate)(void *) = g_rotate.load())
                rotate(g_rotate_context.load());
            continue;
        }
        if (grace_end >= 0)
            leave_for(g_request_kind.load(), g_request_signal.load());  // asked twice
        request_end(EndRequest::signal, sig);
        grace_end = plc::monotonic_ms() + kGraceMs;
    }
    return nullptr;
}

}  // namespace

void block_ending_signals() {
    sigset_t set = ending_set(true);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void own_areas(int lb_shmid, int lw_shmid, int semid, void *bits, size_t bits_bytes, void *words,
               size_t words_bytes) {
    g_bits_bytes.store(bits_bytes);
    g_words_bytes.store(words_bytes);
    g_bits.store(bits);
    g_words.store(words);
    g_lb_shmid.store(lb_shmid);
    g_lw_shmid.store(lw_shmid);
    g_semid.store(semid);
}

void own_control_socket(const char *path) {
    snprintf(g_control_path, sizeof g_control_path, "%s", path);
}

void own_state_file(int fd, const char *path) {
    snprintf(g_state_path, sizeof g_state_path, "%s", path);
    g_state_fd.store(fd);
}

void own_device(int fd) { g_device_fd.store(fd); }

void own_driver(pid_t pid) { g_driver.store(pid); }

void own_last_words(LastWords (*make)(void *), void *context) {
    g_last_words_context.store(context);
    g_last_words.store(make);
}

void own_rotation(void (*rotate)(void *), void *context) {
    g_rotate_context.store(context);
    g_rotate.store(rotate);
}

bool start_signal_thread(double duration_s) {
    g_duration_s = duration_s;
    if (pipe2(g_wake, O_CLOEXEC) != 0)
        return false;
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, signal_thread, nullptr);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    pthread_detach(thread);
    return true;
}

int wake_fd() { return g_wake[0]; }

EndRequest end_request() {
    EndRequest r;
    r.kind = static_cast<EndRequest::Kind>(g_request_kind.load());
    r.signal_number = g_request_signal.load();
    return r;
}

void leave(int status, int raise_signal, const char *line) {
    if (g_leaving.exchange(true)) {
        for (;;)
            pause();  // the first caller ends the process
    }
    pid_t driver = g_driver.exchange(-1);
    if (driver > 0) {
        kill(driver, SIGKILL);
        while (waitpid(driver, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    const int lb = g_lb_shmid.load(), lw = g_lw_shmid.load(), sem = g_semid.load();
    if (lb >= 0)
        shmctl(lb, IPC_RMID, nullptr);
    if (lw >= 0)
        shmctl(lw, IPC_RMID, nullptr);
    if (sem >= 0)
        semctl(sem, 0, IPC_RMID);
    if (void *bits = g_bits.load())
        mmap(bits, g_bits_bytes.load(), PROT_READ | PROT_WRITE,
             MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (void *words = g_words.load())
        mmap(words, g_words_bytes.load(), PROT_READ | PROT_WRITE,
             MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Only while the path still names our file: it may have been removed and
    // made anew by another host since.
    const int state_fd = g_state_fd.load();
    struct stat held, named;
    if (state_fd >= 0 && fstat(state_fd, &held) == 0 && stat(g_state_path, &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        unlink(g_state_path);
    if (g_control_path[0] != '\0')
        unlink(g_control_path);
    const int device_fd = g_device_fd.load();
    if (device_fd >= 0)
        ioctl(device_fd, TIOCNXCL);
    if (LastWords(*make)(void *) = g_last_words.load()) {
        LastWords words = make(g_last_words_context.load());
        say_without_waiting(&g_last_lines[0], words.fd, words.text.c_str());
    }
    say_without_waiting(&g_last_lines[1], STDERR_FILENO, line);
    if (raise_signal > 0) {
        // The driver's process leaves the core dump that matters, not this one.
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigaction(raise_signal, &dfl, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, raise_signal);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        raise(raise_signal);
        _exit(128 + raise_signal);
    }
    _exit(status);
}

}  // namespace panel
