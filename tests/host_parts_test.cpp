// panel-host's own parts on real pipes and processes: the driver's console
// reaches the host's output line by line however its process's writes are
// split, marked or left out as asked, and its banners are counted; the
// driver's process is refused while this process runs other threads.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver_console.h"
#include "driver_process.h"
#include "host_console.h"
#include "test_support.h"

namespace {

using panel::DriverConsoleMode;

struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        int fds[2];
        if (pipe(fds) != 0)
            plc_test::fail_errno("pipe");
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        close(read_end);
        close(write_end);
    }
};

// Everything waiting on fd now.
std::string read_waiting(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

// A child stands in for the driver's process: it writes first and, once
// the host has read that, rest, on the standard output the console gave it.
// Returns what the host's console wrote, and the banners it counted.
std::pair<std::string, uint64_t> pass_through(DriverConsoleMode mode, const std::string &first,
                                              const std::string &rest) {
    Pipe output, go_on;
    panel::HostConsole console;
    console.open_on(output.write_end, output.write_end);
    std::string error;
    EXPECT_TRUE(console.start(&error)) << error;
    panel::DriverConsole driver(console, mode);
    EXPECT_TRUE(driver.open(&error)) << error;
    const pid_t child = fork();
    if (child == 0) {
        driver.attach_child();
        char byte;
        if (write(STDOUT_FILENO, first.data(), first.size()) < 0 ||
            read(go_on.read_end, &byte, 1) != 1 ||
            write(STDOUT_FILENO, rest.data(), rest.size()) < 0)
            _exit(1);
        _exit(0);
    }
    driver.detach_parent();
    // All of the first write, then the rest, to its end of file.
    struct pollfd waiting = {driver.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 5000), 1);
    driver.pump();
    EXPECT_EQ(write(go_on.write_end, "x", 1), 1);
    while (driver.fd() >= 0) {
        struct pollfd more = {driver.fd(), POLLIN, 0};
        if (poll(&more, 1, 5000) != 1)
            break;
        driver.pump();
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(console.drain(5000));
    return {read_waiting(output.read_end), driver.banners()};
}

TEST(DriverConsole, PassesLinesOnAsAskedHoweverTheDriversWritesAreSplit) {
    const std::string text = "COM1 Working...\r\nLW3=0\r\nCOM1 Working...\r\nLW3=17\r\n";
    const std::string prefixed =
        "driver: COM1 Working...\r\ndriver: LW3=0\r\ndriver: COM1 Working...\r\ndriver: LW3=17\r\n";
    struct Case {
        DriverConsoleMode mode;
        const char *name;
        std::string expected;
    } cases[] = {
        {DriverConsoleMode::on, "on", text},
        {DriverConsoleMode::prefix, "prefix", prefixed},
        {DriverConsoleMode::off, "off", ""},
    };
    for (const Case &c : cases) {
        for (size_t split = 1; split < text.size(); ++split) {
            SCOPED_TRACE(std::string(c.name) + ", split after byte " + std::to_string(split));
            const auto got = pass_through(c.mode, text.substr(0, split), text.substr(split));
            EXPECT_EQ(got.first, c.expected);
            EXPECT_EQ(got.second, 2u) << "banners";
        }
    }
}

TEST(DriverConsole, AnUnfinishedLastLineGoesOnWhenTheDriverEnds) {
    const auto got = pass_through(DriverConsoleMode::prefix, "LW3=", "5");
    EXPECT_EQ(got.first, "driver: LW3=5");
}

TEST(DriverProcess, IsRefusedWhileThisProcessRunsOtherThreads) {
    std::promise<void> release;
    std::thread other([done = release.get_future()]() mutable { done.wait(); });
    panel::DriverLibrary driver;  // never reached: nothing is forked
    panel::PanelMemory memory;
    serial_port port{};
    panel::HostConsole console;
    console.open_on(STDOUT_FILENO, STDERR_FILENO);
    panel::DriverConsole driver_console(console, DriverConsoleMode::on);
    std::string error;
    const int threads = panel::thread_count();
    EXPECT_GE(threads, 2);
    EXPECT_EQ(panel::start_driver_process(driver, memory, &port, -1, driver_console, &error), -1);
    EXPECT_EQ(error, "cannot start the driver's process: this process runs " +
                         std::to_string(threads) + " threads, and a fork takes only one");
    release.set_value();
    other.join();
}

}  // namespace
