#include "driver_process.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>

namespace panel {

int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 8, "Threads:") == 0)
            return atoi(line.c_str() + 8);
    }
    return -1;
}

pid_t start_driver_process(const DriverLibrary &driver, const PanelMemory &memory,
                           serial_port *port, int state_fd, DriverConsole &console,
                           std::string *error) {
    const int threads = thread_count();
    if (threads != 1) {
        *error = "cannot start the driver's process: this process runs " +
                 (threads < 0 ? std::string("an unknown number of") : std::to_string(threads)) +
                 " threads, and a fork takes only one";
        return -1;
    }
    const pid_t host = getpid();
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("cannot start the driver's process: ") + strerror(errno);
        return -1;
    }
    if (pid > 0) {
        console.detach_parent();
        return pid;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != host)
        _exit(1);
    close(state_fd);  // the host's lock stays the host's
    console.attach_child();
    // Standard error stays the host's own: the driver's loop writes nothing
    // there, and a crash report written there at the last moment is not lost
    // with the host's end.
    signal(SIGPIPE, SIG_DFL);
    sigset_t own;
    sigemptyset(&own);
    for (int sig : {SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        sigaddset(&own, sig);
    sigprocmask(SIG_UNBLOCK, &own, nullptr);
    driver.slave_main(0, memory.bits(), memory.words(), memory.semid(), &port->fd);
    _exit(0);  // not reached: the slave loop never returns
}

}  // namespace panel
