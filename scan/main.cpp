// line-scan: finds the rate, framing and slave address a Modbus RTU device
// answers at, with the driver's own poll, waits and reply check.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "scan_core.h"
#include "scan_device.h"
#include "scan_options.h"
#include "scan_plan.h"
#include "scan_report.h"

namespace {

// What the signal handlers may touch: the stop pipe, the signal that
// stopped the scan, and the device's settings to put back.
int g_stop_pipe[2] = {-1, -1};
volatile sig_atomic_t g_stop_signal = 0;
int g_device_fd = -1;
struct termios g_device_original;

// The first stopping signal ends the scan's wait at once and lets it put
// the device back and say what it found; a second one leaves straight away,
// the device put back first.
void on_stop_signal(int sig) {
    if (g_stop_signal != 0) {
        if (g_device_fd >= 0)
            scan::restore_in_signal_handler(g_device_fd, g_device_original);
        _exit(128 + sig);
    }
    g_stop_signal = sig;
    const char byte = 1;
    ssize_t ignored = write(g_stop_pipe[1], &byte, 1);
    (void)ignored;
}

// A crash still puts the device back before the process ends with its signal.
void on_fatal_signal(int sig) {
    if (g_device_fd >= 0)
        scan::restore_in_signal_handler(g_device_fd, g_device_original);
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_handlers() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a write to a stalled output returns, so the scan can stop.
    action.sa_handler = on_stop_signal;
    // A lost standard output (SIGPIPE) stops the scan as Ctrl-C does.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaction(sig, &action, nullptr);
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT})
        sigaction(sig, &action, nullptr);
}

std::string signal_text(int sig) {
    switch (sig) {
        case SIGINT:
            return "Ctrl-C";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "a hang-up";
        case SIGPIPE:
            return "a lost output";
    }
    return "signal " + std::to_string(sig);
}

bool open_stop_pipe() {
    if (pipe(g_stop_pipe) != 0)
        return false;
    for (int fd : g_stop_pipe) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const scan::ScanOptions options = scan::parse_options(argc, argv);
    if (!open_stop_pipe()) {
        perror("line-scan: pipe");
        return 1;
    }
    install_handlers();

    scan::ScanDevice device;
    std::string error;
    if (!device.open(options.device, &error)) {
        fprintf(stderr, "line-scan: %s\n", error.c_str());
        return 1;
    }
    g_device_original = device.original();
    g_device_fd = device.fd();

    scan::ScanRequest request;
    request.plan = scan::make_plan(options.rates, options.framings, options.slaves);
    request.all = options.all;
    scan::ReportStreams streams;
    streams.progress_on_terminal = isatty(STDERR_FILENO) == 1;
    scan::ScanReport report(options.device, options.json, streams);
    report.set_stop_reason([] { return signal_text(g_stop_signal != 0 ? g_stop_signal : SIGINT); });

    scan::ScanSummary summary = scan::run_scan(device, request, g_stop_pipe[0], report);
    g_device_fd = -1;  // put back by now; closing cannot wait for a slow line
    device.close();
    if (summary.interrupted)
        return 128 + (g_stop_signal != 0 ? g_stop_signal : SIGINT);
    return summary.hits.empty() ? 1 : 0;
}
