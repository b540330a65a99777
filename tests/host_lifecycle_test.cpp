// panel-host's life end to end: every way out removes its areas, its
// semaphore set and its state file; a killed host's leftovers go with the
// next start; the state file and the device belong to one host at a time;
// a port that cannot be set up is explained.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control_socket.h"
#include "host_harness.h"
#include "test_support.h"

namespace plc_test {
namespace {

const std::string kCrashingDriver = CRASHING_DRIVER_PATH;

// ---- every way out ----------------------------------------------------------------

TEST(PanelHostEnding, EveryEndingSignalLeavesNothing) {
    struct Case {
        int sig;
        int exit_status;  // -1: ends by the signal itself
    } cases[] = {
        {SIGINT, 0},   {SIGTERM, 0},  {SIGHUP, 0},        {SIGPIPE, 0},
        {SIGQUIT, -1}, {SIGUSR2, -1}, {SIGALRM, -1},      {SIGXCPU, -1},
        {SIGABRT, -1}, {SIGSEGV, -1}, {SIGRTMIN + 2, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        RunningHost host({});
        ASSERT_TRUE(host.wait_ready()) << host.process().err();
        const std::vector<pid_t> driver = children_of(host.process().pid());
        ASSERT_EQ(driver.size(), 1u);
        host.process().signal(c.sig);
        ASSERT_TRUE(host.process().wait(5000));
        if (c.exit_status >= 0) {
            EXPECT_EQ(host.process().exit_status(), c.exit_status) << host.process().err();
        } else {
            EXPECT_EQ(host.process().term_signal(), c.sig) << host.process().err();
        }
        host.expect_nothing_left();
        EXPECT_TRUE(process_ended(driver[0]));
    }
}

TEST(PanelHostEnding, LostStandardOutputEndsItAsAHangUp) {
    TempDir dir;
    const std::string state = dir.file("state");
    // head leaves after a few lines; the next lines of the host or of the
    // driver's loop meet a closed pipe.
    CommandResult r = run_command(
        {"/bin/bash", "-c",
         kPanelHost + " --state-file " + state + " | head -n 12; exit ${PIPESTATUS[0]}"},
        20000);
    EXPECT_EQ(r.status, 0) << r.err;
    HostIds ids = ids_from_output(r.out, 1);
    expect_ids_gone(ids);
    EXPECT_FALSE(file_exists(state));
}

// Standard output and error go where the test can stop them: the write end
// of a pipe it fills and never drains, or a terminal whose output it stops
// (^S).
class BlockedOutputHost {
  public:
    // extra: options after --state-file.
    BlockedOutputHost(bool terminal, std::vector<std::string> extra) : terminal_(terminal) {
        std::vector<std::string> args = {kPanelHost, "--state-file", state_};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        int out_read = -1, out_write = -1;
        if (terminal_) {
            char name[128];
            if (openpty(&out_read, &out_write, name, nullptr, nullptr) != 0)
                return;
            struct termios tio;
            tcgetattr(out_write, &tio);
            cfmakeraw(&tio);
            tcsetattr(out_write, TCSANOW, &tio);
        } else {
            int fds[2];
            if (pipe(fds) != 0)
                return;
            out_read = fds[0];
            out_write = fds[1];
        }
        reader_ = out_read;
        writer_ = out_write;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out_write, STDOUT_FILENO);
            dup2(out_write, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~BlockedOutputHost() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        remove_objects_left_by(pid_);
        unlink(state_.c_str());
        close(reader_);
        close(writer_);
    }

    // Reads what the host prints until its state file is complete, then,
    // with block, blocks its output: stops the terminal, or fills the pipe.
    // Without, the pipe's room takes what the host says for minutes.
    bool start_and_block(bool block = true) {
        const bool ready = wait_until([this] {
            drain(reader_, 20);
            return read_ids(state_).complete();
        });
        if (!ready)
            return false;
        ids_ = read_ids(state_);
        driver_ = children_of(pid_);
        if (!block)
            return true;
        if (terminal_)
            return tcflow(writer_, TCOOFF) == 0;
        // A description of its own: O_NONBLOCK on the host's would keep it from blocking.
        int filler = open(("/proc/self/fd/" + std::to_string(writer_)).c_str(),
                          O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (filler < 0)
            return false;
        static const char fill[4096] = {};
        while (write(filler, fill, sizeof fill) > 0) {
        }
        while (write(filler, fill, 1) > 0) {
        }
        close(filler);
        return true;
    }

    // True once a thread of the host is stuck in write(2): its output
    // really takes nothing more.
    bool wait_stuck_in_write() {
        const std::string stuck = std::to_string(SYS_write) + " ";
        return wait_until([&] {
            for (const std::string &task : task_ids()) {
                std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + task + "/syscall");
                std::string text;
                std::getline(in, text);
                if (text.compare(0, stuck.size(), stuck) == 0)
                    return true;
            }
            return false;
        });
    }

    long lw0() const {
        CommandResult r = panelctl(state_, {"get", "LW0"});
        return r.status == 0 ? std::stol(r.out) : -1;
    }

    // SIGTERM; returns the milliseconds until the host was reaped, -1 if it
    // did not end within 5 s.
    long terminate() {
        const long start = now_ms();
        kill(pid_, SIGTERM);
        int status = 0;
        if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5000))
            return -1;
        reaped_ = true;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return now_ms() - start;
    }

    int exit_status() const { return exit_status_; }
    const HostIds &ids() const { return ids_; }
    const std::string &state() const { return state_; }
    pid_t pid() const { return pid_; }
    const std::vector<pid_t> &driver() const { return driver_; }

  private:
    std::vector<std::string> task_ids() const {
        std::vector<std::string> tasks;
        if (DIR *dir = opendir(("/proc/" + std::to_string(pid_) + "/task").c_str())) {
            while (struct dirent *entry = readdir(dir)) {
                if (entry->d_name[0] != '.')
                    tasks.push_back(entry->d_name);
            }
            closedir(dir);
        }
        return tasks;
    }

    bool terminal_;
    TempDir dir_;
    std::string state_ = dir_.file("state");
    int reader_ = -1, writer_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int exit_status_ = -1;
    HostIds ids_;
    std::vector<pid_t> driver_;
};

constexpr long kStallMs = 10000;

TEST(PanelHostStall, ABlockedOutputHoldsUpNeitherTheLineNorTheWayOut) {
    struct Case {
        const char *name;
        bool block;
        bool terminal;
        bool device;  // a modbus-sim on a pty, else simulate mode
        std::vector<std::string> extra;
    } cases[] = {
        // What the line allows on this machine now, with outputs that take it all.
        {"control, simulate mode", false, false, false, {}},
        {"control, device", false, false, true, {}},
        {"undrained pipe, simulate mode", true, false, false, {}},
        // The web panel's threads, too, leave the way out to the signal thread.
        {"terminal stopped by ^S, simulate mode, web panel",
         true,
         true,
         false,
         {"--http", "127.0.0.1:0"}},
        {"undrained pipe, device", true, false, true, {}},
        {"terminal stopped by ^S, device", true, true, true, {}},
    };
    // All at once: each host keeps its own line's pace.
    std::vector<std::unique_ptr<SimulatorOnPty>> slaves;
    std::vector<std::unique_ptr<BlockedOutputHost>> hosts;
    for (const Case &c : cases) {
        std::vector<std::string> extra = c.extra;
        if (c.device) {
            slaves.push_back(std::make_unique<SimulatorOnPty>(std::vector<std::string>{
                "--pattern", "counting", "--registers", "0,1000", "--pace"}));
            ASSERT_TRUE(slaves.back()->wait_ready()) << c.name;
            extra.insert(extra.end(), {"--device", slaves.back()->path(), "--lb0", "1"});
        }
        hosts.push_back(std::make_unique<BlockedOutputHost>(c.terminal, extra));
    }
    std::vector<long> lw0_before(hosts.size());
    for (size_t k = 0; k < hosts.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        ASSERT_TRUE(hosts[k]->start_and_block(cases[k].block));
        if (cases[k].block) {
            ASSERT_TRUE(hosts[k]->wait_stuck_in_write()) << "the output never blocked";
        }
        lw0_before[k] = hosts[k]->lw0();
    }
    wait_until([] { return false; }, kStallMs);
    // The counting slave adds one with every reply: LW0 counts the cycles.
    std::vector<long> cycles(hosts.size());
    for (size_t k = 0; k < hosts.size(); ++k)
        cycles[k] = hosts[k]->lw0() - lw0_before[k];
    const long control[2] = {cycles[0], cycles[1]};  // simulate mode, device
    ASSERT_GE(control[0], 5) << "the line itself hardly ran";
    ASSERT_GE(control[1], 5) << "the line itself hardly ran";
    for (size_t k = 0; k < hosts.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        BlockedOutputHost &host = *hosts[k];
        // The cycles go on at the line's pace: a blocked output costs them
        // nothing, whatever the machine's load makes of the pace itself.
        EXPECT_GE(cycles[k], control[cases[k].device ? 1 : 0] / 2)
            << "control " << control[cases[k].device ? 1 : 0];
        // A blocked output would hold the way out for good; the host ends
        // by its own waits (its grace and its last lines, under a second),
        // whatever a busy machine adds to them.
        const long took = host.terminate();
        EXPECT_GE(took, 0) << "panel-host did not end";
        EXPECT_LT(took, 3000);
        EXPECT_EQ(host.exit_status(), 0);
        expect_ids_gone(host.ids());
        EXPECT_EQ(remove_objects_left_by(host.pid()), kNothing);
        EXPECT_FALSE(file_exists(host.state()));
        ASSERT_EQ(host.driver().size(), 1u);
        EXPECT_TRUE(wait_until([&] { return process_ended(host.driver()[0]); }));
    }
}

// A client of the simulator's control socket that sends a command every
// 200 ms over one connection and reads each answer, until told to stop.
class ChattyClient {
  public:
    explicit ChattyClient(const std::string &path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (connect(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0)
            return;
        talker_ = std::thread([this] { talk(); });
    }
    ~ChattyClient() {
        stop_ = true;
        if (talker_.joinable())
            talker_.join();
        close(fd_);
    }
    int answers() const { return answers_.load(); }

  private:
    void talk() {
        std::string received;
        while (!stop_) {
            if (send(fd_, "status\n", 7, MSG_NOSIGNAL) != 7)
                return;
            // The answer, then a pause: a command every 200 ms or so.
            const long next = now_ms() + 200;
            while (!stop_ && now_ms() < next) {
                struct pollfd in = {fd_, POLLIN, 0};
                if (poll(&in, 1, 20) == 1) {
                    char chunk[512];
                    ssize_t n = read(fd_, chunk, sizeof chunk);
                    if (n <= 0)
                        return;
                    received.append(chunk, static_cast<size_t>(n));
                    for (size_t eol; (eol = received.find('\n')) != std::string::npos;) {
                        received.erase(0, eol + 1);
                        ++answers_;
                    }
                }
            }
        }
    }

    int fd_ = -1;
    std::thread talker_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answers_{0};
};

// Milliseconds of the day from a status line's "status: 2026-03-01T14:05:09.042+01:00".
long status_time_ms(const std::string &line) {
    int h, m, sec, ms;
    if (sscanf(line.c_str(), "status: %*d-%*d-%*dT%d:%d:%d.%d", &h, &m, &sec, &ms) != 4)
        return -1;
    return ((h * 60L + m) * 60L + sec) * 1000L + ms;
}

TEST(PanelHostStall, AClientThatKeepsTalkingHoldsUpNeitherTheStatusNorTheWayOut) {
    RunningHost host({});
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    ChattyClient client(modbus_sim::host_control_path(host.state_file()));
    const size_t from = host.process().out().size();
    wait_until([] { return false; }, kStallMs);
    const std::string out = host.process().out().substr(from);
    // The client was served all along, and the status lines came each second.
    EXPECT_GE(client.answers(), static_cast<int>(kStallMs / 200 / 2));
    std::vector<long> times;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("status: ", 0) == 0)
            times.push_back(status_time_ms(line));
    }
    // A loaded machine may be late with a line; a loop held by the client
    // misses many (7 s and more on end).
    ASSERT_GE(times.size(), static_cast<size_t>(kStallMs / 1000 / 2)) << out;
    for (size_t k = 1; k < times.size(); ++k)
        EXPECT_LT(times[k] - times[k - 1], 3000) << "status lines " << k << " and " << k + 1;
    // Every cycle was seen, and LW0 follows the counting slave.
    const long requests = last_status_value(out, "requests");
    EXPECT_GT(requests, 0);
    EXPECT_NEAR(last_status_value(out, "cycles"), requests, 2) << out;
    EXPECT_NEAR(last_status_value(out, "LW0"), last_status_value(out, "answered") - 1, 1);
    const long start = now_ms();
    host.process().signal(SIGTERM);
    ASSERT_TRUE(host.process().wait(5000));
    EXPECT_LT(now_ms() - start, 1000);
    EXPECT_EQ(host.process().exit_status(), 0) << host.process().err();
    host.expect_nothing_left();
}

TEST(PanelHostEnding, CrashingDriverIsReportedAndLeavesNothing) {
    struct Case {
        const char *fault;
        int sig;
        const char *line;
    } cases[] = {
        {"segv", SIGSEGV, "panel-host: the driver crashed: Segmentation fault (SIGSEGV)\n"},
        {"bus", SIGBUS, "panel-host: the driver crashed: Bus error (SIGBUS)\n"},
        {"fpe", SIGFPE, "panel-host: the driver crashed: Floating point exception (SIGFPE)\n"},
        {"ill", SIGILL, "panel-host: the driver crashed: Illegal instruction (SIGILL)\n"},
        {"abort", SIGABRT, "panel-host: the driver crashed: Aborted (SIGABRT)\n"},
    };
    // The sanitizers' own fault handlers would turn the fault into an exit.
    setenv("ASAN_OPTIONS",
           "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0", 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        setenv("PLC_TEST_FAULT", c.fault, 1);
        TempDir dir;
        Process host({kPanelHost, "--state-file", dir.file("state"), "--driver", kCrashingDriver});
        ASSERT_TRUE(host.wait(10000));
        EXPECT_EQ(host.term_signal(), c.sig) << host.err();
        EXPECT_EQ(host.err(), c.line);
        EXPECT_NE(host.out().find("\n--- COM1: 0 requests"), std::string::npos)
            << "the line's summary, also on this way out:\n"
            << host.out();
        expect_ids_gone(ids_from_output(host.out(), host.pid()));
        EXPECT_EQ(remove_objects_left_by(host.pid()), kNothing);
        EXPECT_FALSE(file_exists(dir.file("state")));
    }
    unsetenv("PLC_TEST_FAULT");
    unsetenv("ASAN_OPTIONS");
}

// ---- the state file ----------------------------------------------------------------

TEST(PanelHostStateFile, NextStartRemovesWhatAKilledHostLeft) {
    TempDir dir;
    const std::string state = dir.file("state");
    HostIds left;
    // Removes what the killed host left should the next host fail to.
    struct Leftovers {
        HostIds *ids;
        ~Leftovers() {
            shmctl(ids->lb_shmid, IPC_RMID, nullptr);
            shmctl(ids->lw_shmid, IPC_RMID, nullptr);
            semctl(ids->semid, 0, IPC_RMID);
        }
    } leftovers{&left};
    {
        Process first({kPanelHost, "--state-file", state});
        const long deadline = now_ms() + 10000;
        while (!read_ids(state).complete() && now_ms() < deadline && !first.wait(0))
            sleep_ms(20);
        left = read_ids(state);
        ASSERT_TRUE(left.complete()) << first.err();
        const std::vector<pid_t> driver = children_of(first.pid());
        ASSERT_EQ(driver.size(), 1u);
        first.signal(SIGKILL);
        ASSERT_TRUE(first.wait(5000));
        // The driver's process dies with its host.
        const long died = now_ms() + 5000;
        while (!process_ended(driver[0]) && now_ms() < died)
            sleep_ms(10);
        EXPECT_TRUE(process_ended(driver[0]));
    }
    ASSERT_FALSE(shm_gone(left.lb_shmid));
    ASSERT_FALSE(sem_gone(left.semid));
    ASSERT_TRUE(file_exists(state));

    RunningHost next({}, false, state);
    // Up, and it has said what it removed.
    EXPECT_TRUE(next.wait_ready(literal("removed what ended host " + std::to_string(left.pid) +
                                        " left: shm " + std::to_string(left.lb_shmid) + ", shm " +
                                        std::to_string(left.lw_shmid) + ", semaphore set " +
                                        std::to_string(left.semid))))
        << next.process().out() << next.process().err();
    expect_ids_gone(left);
    next.process().signal(SIGTERM);
    ASSERT_TRUE(next.process().wait(5000));
    next.expect_nothing_left();
}

TEST(PanelHostStateFile, ACopyOfALiveHostsFileLeavesThatHostAlone) {
    RunningHost live({"--sim-pattern", "fixed"});
    ASSERT_TRUE(live.wait_ready()) << live.process().err();
    TempDir dir;
    const std::string copy = dir.file("copy");
    ASSERT_EQ(run_command({"/bin/cp", "-p", live.state_file(), copy}).status, 0);
    RunningHost second({"--sim-pattern", "fixed"}, false, copy);
    ASSERT_TRUE(second.wait_ready()) << second.process().err();
    const std::string left_alone = "panel-host: host " + std::to_string(live.ids().pid) + " that " +
                                   copy + " named still runs; its areas are left alone";
    EXPECT_TRUE(wait_until([&] {
        return second.process().out().find(left_alone) != std::string::npos;
    })) << second.process().out();
    EXPECT_FALSE(shm_gone(live.ids().lb_shmid));
    EXPECT_FALSE(shm_gone(live.ids().lw_shmid));
    EXPECT_FALSE(sem_gone(live.ids().semid));
    // The live host still reaches its own areas, and so does panelctl.
    ASSERT_EQ(panelctl(live.state_file(), {"set", "LW7", "77"}).status, 0);
    EXPECT_EQ(live.get("LW7"), 77);
    const size_t seen = live.process().out().size();
    ASSERT_TRUE(wait_until(
        [&] { return live.process().out().find("\nstatus: ", seen) != std::string::npos; }));
    EXPECT_EQ(live.process().out().find("semaphore unavailable"), std::string::npos);
}

TEST(PanelHostStateFile, ObjectsNotMadeByTheDeadHostAreKept) {
    TempDir dir;
    const std::string state = dir.file("state");
    // Our own objects, named by a stale file as if a dead host had made them.
    int shm = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    int sem = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    ASSERT_GE(shm, 0);
    ASSERT_GE(sem, 0);
    write_file(state, state_text({dead_pid(), shm, shm, sem}));
    {
        RunningHost host({}, false, state);
        // Up, with its output collected as far as the line naming its state
        // file, which comes after any removal it says.
        EXPECT_TRUE(host.wait_ready("^panel-host: state file ")) << host.process().err();
        EXPECT_EQ(host.process().out().find("removed what"), std::string::npos);
    }
    EXPECT_FALSE(shm_gone(shm));
    EXPECT_FALSE(sem_gone(sem));
    shmctl(shm, IPC_RMID, nullptr);
    semctl(sem, 0, IPC_RMID);
}

TEST(PanelHostStateFile, TwoHostsRacingForAStaleFileExactlyOneRuns) {
    TempDir dir;
    const std::string state = dir.file("state");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        write_file(state, "panel-host-state 1\npid " + std::to_string(dead_pid()) + "\n");
        std::unique_ptr<Process> hosts[2];
        for (auto &h : hosts)
            h = std::make_unique<Process>(
                std::vector<std::string>{kPanelHost, "--state-file", state});
        // The loser ends by itself; the winner runs until told.
        int loser = -1;
        const long deadline = now_ms() + 10000;
        while (loser < 0 && now_ms() < deadline) {
            for (int k = 0; k < 2; ++k) {
                if (hosts[k]->wait(0))
                    loser = k;
            }
            sleep_ms(10);
        }
        ASSERT_GE(loser, 0) << "both hosts run";
        Process &winner = *hosts[1 - loser];
        EXPECT_TRUE(winner.running()) << winner.err();
        EXPECT_EQ(hosts[loser]->exit_status(), 1);
        EXPECT_NE(hosts[loser]->err().find("in use by panel-host (pid " +
                                           std::to_string(winner.pid()) + ")"),
                  std::string::npos)
            << hosts[loser]->err();
        EXPECT_EQ(remove_objects_left_by(hosts[loser]->pid()), kNothing);
        winner.signal(SIGTERM);
        ASSERT_TRUE(winner.wait(5000));
        EXPECT_EQ(winner.exit_status(), 0);
        EXPECT_EQ(remove_objects_left_by(winner.pid()), kNothing);
        EXPECT_FALSE(file_exists(state));
    }
}

TEST(PanelHostStateFile, WhatIsNotAStateFileOfTheUsersOwnIsNeverReplaced) {
    TempDir dir;
    const std::string state = dir.file("state");
    struct Case {
        const char *name;
        std::function<void()> make;
        std::string message;
    } cases[] = {
        {"a live host's", [&] { write_file(state, "panel-host-state 1\npid 1\n"); },
         "in use by host_lifecycle_ (pid "},
        {"mode 0644", [&] { write_file(state, "panel-host-state 1\n", 0644); }, "mode 0644"},
        {"not a state file", [&] { write_file(state, "precious\n"); },
         "not a panel-host state file"},
        {"a symbolic link",
         [&] { ASSERT_EQ(symlink(dir.file("target").c_str(), state.c_str()), 0); },
         "symbolic link"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(state.c_str(), 0600), 0); }, "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(state.c_str());
        c.make();
        // "a live host's" holds the lock: a child holding it open under flock.
        pid_t holder = -1;
        if (std::string(c.name) == "a live host's") {
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            holder = fork();
            if (holder == 0) {
                int fd = open(state.c_str(), O_RDWR);
                flock(fd, LOCK_EX);
                write(ready[1], "x", 1);
                pause();
                _exit(0);
            }
            char x;
            ASSERT_EQ(read(ready[0], &x, 1), 1);
            close(ready[0]);
            close(ready[1]);
        }
        struct stat before;
        lstat(state.c_str(), &before);
        CommandResult r = run_command({kPanelHost, "--state-file", state, "--duration", "0.2"});
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
        struct stat after;
        ASSERT_EQ(lstat(state.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_FALSE(file_exists(dir.file("target")));
        unlink(state.c_str());
    }
}

// ---- the device ---------------------------------------------------------------------

speed_t line_speed(int fd) {
    struct termios tio;
    tcgetattr(fd, &tio);
    return cfgetospeed(&tio);
}

TEST(PanelHostDevice, ASecondHostOrASimulatorOnTheSameDeviceIsRefused) {
    PtyPair line;
    RunningHost first({"--device", line.slave_path(), "--baud", "19200"});
    ASSERT_TRUE(first.wait_ready()) << first.process().err();
    const long warned = now_ms() + 5000;  // stderr is collected by a thread
    while (first.process().err().find("warning") == std::string::npos && now_ms() < warned)
        sleep_ms(10);
    EXPECT_NE(first.process().err().find("panel-host: warning: " + line.slave_path() +
                                         " is a pseudo-terminal: rate, parity and data bits are "
                                         "not enforced there\n"),
              std::string::npos)
        << first.process().err();
    ASSERT_EQ(line_speed(line.slave()), B19200);
    const std::string holder =
        "in use by panel-host (pid " + std::to_string(first.process().pid()) + ")";

    TempDir dir;
    CommandResult second = run_command({kPanelHost, "--state-file", dir.file("state"), "--device",
                                        line.slave_path(), "--baud", "9600"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find(holder), std::string::npos) << second.err;
    EXPECT_EQ(count_of(second.err, "\n"), 1u) << second.err;
    EXPECT_EQ(line_speed(line.slave()), B19200) << "the refused host changed the line";
    EXPECT_FALSE(file_exists(dir.file("state")));

    CommandResult sim = run_command({kModbusSimTool, "--device", line.slave_path()});
    EXPECT_EQ(sim.status, 1);
    EXPECT_EQ(sim.err, "modbus-sim: " + line.slave_path() + " is " + holder + "\n");
    EXPECT_EQ(line_speed(line.slave()), B19200);

    // And the other way round: a host on a simulator's device.
    PtyPair other;
    Process simulator({kModbusSimTool, "--device", other.slave_path()});
    const long deadline = now_ms() + 10000;
    while (simulator.out().find("ready") == std::string::npos && now_ms() < deadline &&
           !simulator.wait(0))
        sleep_ms(10);
    ASSERT_NE(simulator.out().find("ready"), std::string::npos) << simulator.err();
    CommandResult host = run_command(
        {kPanelHost, "--state-file", dir.file("state"), "--device", other.slave_path()});
    EXPECT_EQ(host.status, 1);
    EXPECT_NE(host.err.find("in use by modbus-sim (pid " + std::to_string(simulator.pid()) + ")"),
              std::string::npos)
        << host.err;
}

// A command whose standard error is merged into its output, so that the
// order of the host's lines and the driver's shows.
std::vector<std::string> merged(std::vector<std::string> args) {
    args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"});
    return args;
}

// What the driver prints when its set-up fails.
const char *const kDriverSetUpLines[] = {"Can't Open Serial Port", "SetupSerial", "tcsetattr",
                                         "Unsupported", "Set Parity Error"};

// panel-host's one line naming cause and remedy, the same whichever way the
// host goes to the device (through the relay or by the driver's own set-up),
// and before anything the driver says. driver_reached: the host could not
// tell before the driver tried, whose lines then follow the host's.
void expect_explained(const CommandResult &r, const std::string &device, const std::string &why,
                      bool driver_reached) {
    EXPECT_EQ(r.status, 1);
    const std::string note = "panel-host: cannot set up COM1 on " + device + ": " + why;
    const size_t at = r.out.find(note);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.out, "panel-host: cannot"), 1u) << r.out;
    for (const char *line : kDriverSetUpLines) {
        const size_t driver_at = r.out.find(line);
        if (driver_reached) {
            EXPECT_TRUE(driver_at == std::string::npos || driver_at > at) << r.out;
        } else {
            EXPECT_EQ(driver_at, std::string::npos) << r.out;
        }
    }
    if (driver_reached) {
        EXPECT_NE(r.out.find("Set Parity Error"), std::string::npos) << r.out;
    }
}

TEST(PanelHostDevice, ADeviceThatCannotServeIsExplainedBeforeTheDriverTouchesIt) {
    TempDir dir;
    struct Case {
        std::string device;
        std::vector<std::string> extra;
        std::string why;
    } cases[] = {
        {"/nonexistent", {}, "no such device (check the path: serial ports are /dev/ttyS*"},
        {"/nonexistent",
         {"--trace"},
         "no such device (check the path: serial ports are /dev/ttyS*"},
        {"/dev/null", {}, "not a terminal"},
        {"/dev/null", {"--trace"}, "not a terminal"},
        {dir.path(), {}, "not a terminal"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device + (c.extra.empty() ? "" : " " + c.extra[0]));
        std::vector<std::string> args = {kPanelHost, "--state-file", dir.file("state"), "--device",
                                         c.device};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        expect_explained(run_command(merged(args)), c.device, c.why, false);
        EXPECT_FALSE(file_exists(dir.file("state")));
    }
}

// The pty the driver gets from the tap is COM1 as much as a device is.
TEST(PanelHostDevice, ASecondHostOnTheDriversPtyIsRefused) {
    SimulatorOnPty slave({"--pattern", "counting"});
    ASSERT_TRUE(slave.wait_ready());
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::string before_path, after_path;  // around the pty's path in the output
    } cases[] = {
        {"simulate mode", {}, "simulate mode: Modbus slave 1 on ", ", "},
        {"relay", {"--trace", "--device", slave.path(), "--lb0", "1"}, " to COM1 on ", "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunningHost first(c.options);
        ASSERT_TRUE(first.wait_ready()) << first.process().err();
        ASSERT_TRUE(wait_until([&] {
            return first.process().out().find(c.before_path) != std::string::npos;
        })) << first.process().out();
        const std::string out = first.process().out();
        const size_t at = out.find(c.before_path);
        const size_t from = at + c.before_path.size();
        const std::string pty = out.substr(from, out.find(c.after_path, from) - from);
        TempDir dir;
        CommandResult second =
            run_command({kPanelHost, "--state-file", dir.file("state"), "--device", pty});
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.err, "panel-host: " + pty + " is in use by panel-host (pid " +
                                  std::to_string(first.process().pid()) +
                                  "); a device serves one host or simulator\n");
        EXPECT_FALSE(file_exists(dir.file("state")));
    }
}

TEST(PanelHostDevice, PseudoTerminalRefusingParityIsExplained) {
    // A pty takes parity or 7 data bits at most once, from a fresh state:
    // the second set-up fails.
    TempDir dir;
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{"--parity", "even"}, {"--data-bits", "7"}}) {
        SCOPED_TRACE(extra[0]);
        PtyPair pty;
        std::vector<std::string> args = {kPanelHost, "--state-file", dir.file("state"), "--device",
                                         pty.slave_path()};
        args.insert(args.end(), extra.begin(), extra.end());
        // A set-up that works leaves the host running: it is ended then.
        auto attempt = [&] {
            Process host(merged(args));
            wait_until([&] { return host.wait(0) || read_ids(dir.file("state")).complete(); });
            host.signal(SIGTERM);
            host.wait(5000);
            return CommandResult{host.exit_status(), host.out(), host.err()};
        };
        CommandResult r = attempt();
        if (r.status == 0)
            r = attempt();
        if (r.status == 0)
            GTEST_SKIP() << "this kernel's pseudo-terminals keep parity and 7 data bits";
        expect_explained(r, pty.slave_path(), "a pseudo-terminal cannot hold parity or 7 data bits",
                         true);
        EXPECT_FALSE(file_exists(dir.file("state")));
    }
}

// Runs a command as nobody (uid and gid 65534, no groups); needs root.
std::vector<std::string> as_nobody(std::vector<std::string> args) {
    args.insert(args.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return args;
}

// panel-host and the driver beside it, copied into a directory that every
// user may enter: a checkout under a private directory (root's home, a
// parent of mode 0700) is out of nobody's reach, and a host run as nobody
// from there would stop at loading itself, not at what the test checks.
// Removed with everything in it.
class HostForNobody {
  public:
    HostForNobody() {
        chmod(dir_.path(), 0755);
        const std::string built = kPanelHost.substr(0, kPanelHost.rfind('/') + 1);
        copy(kPanelHost, path_);
        copy(built + "libplc_driver.so", dir_.file("libplc_driver.so"));
    }
    // The copy of panel-host, finding the copy of the driver beside it.
    const std::string &path() const { return path_; }

  private:
    static void copy(const std::string &from, const std::string &to) {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
        out.close();
        EXPECT_TRUE(in && out) << "cannot copy " << from << " to " << to;
        chmod(to.c_str(), 0755);
    }

    TempDir dir_;
    const std::string path_ = dir_.file("panel-host");
};

TEST(PanelHostDevice, DeviceWithoutPermissionNamesTheGroup) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run panel-host as another user (nobody)";
    PtyPair pty;
    ASSERT_EQ(fchmod(pty.slave(), 0600), 0);
    ASSERT_EQ(fchown(pty.slave(), 0, 0), 0);
    const HostForNobody host;
    TempDir dir;
    ASSERT_EQ(chown(dir.path(), 65534, 65534), 0);
    for (const std::vector<std::string> &extra : {std::vector<std::string>{}, {"--trace"}}) {
        SCOPED_TRACE(extra.empty() ? "plain" : extra[0]);
        std::vector<std::string> args = {host.path(), "--state-file", dir.file("state"), "--device",
                                         pty.slave_path()};
        args.insert(args.end(), extra.begin(), extra.end());
        expect_explained(run_command(merged(as_nobody(args))), pty.slave_path(),
                         "permission denied: add the user to the group dialout", false);
    }
}

// panel-host as nobody on a device; whatever way the test ends, it is ended
// by its pid and what it left is removed.
class HostAsNobody {
  public:
    HostAsNobody(const std::string &state, const std::string &device)
        : state_(state),
          process_(as_nobody({host_.path(), "--state-file", state, "--device", device})) {}
    ~HostAsNobody() {
        process_.signal(SIGKILL);
        process_.wait(5000);
        remove_objects_left_by(process_.pid());
        for (pid_t child : driver_)
            remove_objects_left_by(child);
    }
    bool wait_ready() {
        auto ready_now = [this] {
            const HostIds ids = read_ids(state_);
            return ids.complete() && ids.pid == process_.pid();
        };
        const bool ready =
            wait_until([&] { return process_.wait(0) || ready_now(); }) && ready_now();
        driver_ = children_of(process_.pid());
        return ready;
    }
    Process &process() { return process_; }
    const std::vector<pid_t> &driver() const { return driver_; }

  private:
    HostForNobody host_;
    std::string state_;
    Process process_;
    std::vector<pid_t> driver_;
};

// A pseudo-terminal keeps an exclusive mode for as long as its other end is
// open, and only root may open it then; a user's hosts must not leave it so.
TEST(PanelHostDevice, AsAUserTheNextHostTakesAPtyAKilledHostHad) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run hosts as another user (nobody)";
    PtyPair pty;
    ASSERT_EQ(fchmod(pty.slave(), 0666), 0);
    TempDir dir;
    ASSERT_EQ(chown(dir.path(), 65534, 65534), 0);
    const std::string state = dir.file("state");
    // Kept to the end: what it leaves is for the next host to remove.
    HostAsNobody first(state, pty.slave_path());
    ASSERT_TRUE(first.wait_ready()) << first.process().err();
    // Beside it: the one line naming the holder.
    const HostForNobody host;
    CommandResult beside = run_command(
        as_nobody({host.path(), "--state-file", dir.file("beside"), "--device", pty.slave_path()}));
    EXPECT_EQ(beside.status, 1);
    EXPECT_EQ(beside.err, "panel-host: " + pty.slave_path() + " is in use by panel-host (pid " +
                              std::to_string(first.process().pid()) +
                              "); a device serves one host or simulator\n");
    const pid_t killed = first.process().pid();
    first.process().signal(SIGKILL);
    ASSERT_TRUE(first.process().wait(5000));
    ASSERT_EQ(first.driver().size(), 1u);
    ASSERT_TRUE(wait_until([&] { return process_ended(first.driver()[0]); }));

    HostAsNobody next(state, pty.slave_path());
    EXPECT_TRUE(next.wait_ready()) << next.process().err();
    EXPECT_TRUE(wait_until([&] {
        return next.process().out().find("removed what ended host " + std::to_string(killed)) !=
               std::string::npos;
    })) << next.process().out();
    next.process().signal(SIGTERM);
    ASSERT_TRUE(next.process().wait(5000));
    EXPECT_EQ(next.process().exit_status(), 0) << next.process().err();
}

}  // namespace
}  // namespace plc_test
