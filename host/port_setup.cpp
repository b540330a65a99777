#include "port_setup.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

namespace panel {
namespace {

// Time the held lines get to go out when the driver ends the process.
constexpr int kLastLinesMs = 300;

// Standard output and standard error, each sent to a file in memory for the
// length of the set-up.
struct HeldOutput {
    int saved[2] = {-1, -1};
    int capture[2] = {-1, -1};
    HostConsole *console = nullptr;
    DriverConsole *driver_console = nullptr;
    std::string explanation;
};

// The driver ends the process from inside its set-up, where only an atexit
// handler still runs; it reaches the held output through this alone, set for
// the length of the call.
HeldOutput *g_held = nullptr;

void hold(HeldOutput *held) {
    fflush(stdout);
    fflush(stderr);
    for (int k = 0; k < 2; ++k) {
        const int fd = k + 1;
        held->capture[k] = memfd_create("driver set-up", MFD_CLOEXEC);
        held->saved[k] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (held->capture[k] < 0 || held->saved[k] < 0 || dup2(held->capture[k], fd) < 0) {
            // Not held: the driver's lines go out directly, as without the host.
            if (held->capture[k] >= 0)
                close(held->capture[k]);
            if (held->saved[k] >= 0)
                close(held->saved[k]);
            held->capture[k] = held->saved[k] = -1;
        }
    }
}

// Gives standard output and error back; returns what each held.
void restore(HeldOutput *held, std::string texts[2]) {
    fflush(stdout);
    fflush(stderr);
    for (int k = 0; k < 2; ++k) {
        if (held->capture[k] < 0)
            continue;
        dup2(held->saved[k], k + 1);
        close(held->saved[k]);
        char buffer[4096];
        for (off_t at = 0;;) {
            ssize_t n = pread(held->capture[k], buffer, sizeof buffer, at);
            if (n <= 0)
                break;
            texts[k].append(buffer, static_cast<size_t>(n));
            at += n;
        }
        close(held->capture[k]);
        held->capture[k] = held->saved[k] = -1;
    }
}

void pass_on(HeldOutput *held, const std::string texts[2]) {
    held->driver_console->take(texts[0], false);
    held->driver_console->take(texts[1], true);
}

void explain_ended_setup() {
    HeldOutput *held = g_held;
    g_held = nullptr;
    if (held == nullptr)
        return;
    std::string texts[2];
    restore(held, texts);
    held->console->error(held->explanation);
    // The explanation first, also where standard output and error are one.
    held->console->drain(kLastLinesMs);
    pass_on(held, texts);
    held->console->drain(kLastLinesMs);
}

}  // namespace

void set_up_port(const DriverLibrary &driver, const serial_config &config, serial_port *port,
                 const std::string &explanation, HostConsole &console,
                 DriverConsole &driver_console) {
    HeldOutput held;
    held.console = &console;
    held.driver_console = &driver_console;
    held.explanation = explanation;
    atexit(explain_ended_setup);  // called once a process
    hold(&held);
    g_held = &held;
    driver.init(&config, port);
    g_held = nullptr;
    std::string texts[2];
    restore(&held, texts);
    pass_on(&held, texts);
}

}  // namespace panel
