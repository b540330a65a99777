// End-to-end tests of panel-host and panelctl: the real executables, run as
// child processes, with the driver library, a simulated slave on a pty and
// the host's own System V objects.
#include <dlfcn.h>
#include <errno.h>
#include <gnu/libc-version.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

using plc_test::CommandResult;
using plc_test::now_ms;
using plc_test::Process;
using plc_test::run_command;
using plc_test::sleep_ms;
using plc_test::TempDir;

const std::string kPanelHost = PANEL_HOST_PATH;
const std::string kPanelctl = PANELCTL_PATH;
const std::string kPartialDriver = PARTIAL_DRIVER_PATH;

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

// Sets XDG_RUNTIME_DIR for the children started meanwhile (nullptr: leaves
// it alone) and restores it afterwards.
class RuntimeDir {
  public:
    explicit RuntimeDir(const char *path) : active_(path != nullptr) {
        if (!active_)
            return;
        const char *old = getenv("XDG_RUNTIME_DIR");
        had_old_ = old != nullptr;
        old_ = had_old_ ? old : "";
        setenv("XDG_RUNTIME_DIR", path, 1);
    }
    ~RuntimeDir() {
        if (active_ && had_old_)
            setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
        else if (active_)
            unsetenv("XDG_RUNTIME_DIR");
    }
    RuntimeDir(const RuntimeDir &) = delete;
    RuntimeDir &operator=(const RuntimeDir &) = delete;

  private:
    bool active_;
    bool had_old_ = false;
    std::string old_;
};

CommandResult panelctl(const std::string &state_file, std::vector<std::string> args) {
    args.insert(args.begin(), {kPanelctl, "--state-file", state_file});
    return run_command(args);
}

// The identifiers a running host names in its state file.
struct HostIds {
    int pid = -1, lb_shmid = -1, lw_shmid = -1, semid = -1;
    bool complete() const { return pid > 0 && lb_shmid >= 0 && lw_shmid >= 0 && semid >= 0; }
};

HostIds read_ids(const std::string &path) {
    HostIds ids;
    std::ifstream in(path);
    std::string key;
    int value;
    std::string magic;
    std::getline(in, magic);
    while (in >> key >> value) {
        if (key == "pid")
            ids.pid = value;
        else if (key == "lb_shmid")
            ids.lb_shmid = value;
        else if (key == "lw_shmid")
            ids.lw_shmid = value;
        else if (key == "semid")
            ids.semid = value;
    }
    return ids;
}

bool file_exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A removed object answers IPC_STAT with EINVAL (or EIDRM while it goes).
bool shm_gone(int id) {
    struct shmid_ds info;
    return shmctl(id, IPC_STAT, &info) != 0 && (errno == EINVAL || errno == EIDRM);
}
bool sem_gone(int id) {
    union {
        int val;
        struct semid_ds *buf;
    } arg;
    struct semid_ds info;
    arg.buf = &info;
    return semctl(id, 0, IPC_STAT, arg) != 0 && (errno == EINVAL || errno == EIDRM);
}

// Finds every System V area that pid created, and every semaphore set whose
// semaphore 0 pid was the last to set or operate on (a set's creator is not
// recorded, but a host sets its new semaphore to 1 at once), and removes them
// so that a failing test leaves nothing behind. Returns what it found.
std::vector<std::string> remove_objects_left_by(pid_t pid) {
    std::vector<std::string> found;
    std::ifstream shm("/proc/sysvipc/shm");
    std::string line;
    std::getline(shm, line);  // header
    while (std::getline(shm, line)) {
        std::istringstream fields(line);
        long key, id, perms, size, cpid;
        if (fields >> key >> id >> perms >> size >> cpid && cpid == pid) {
            found.push_back("shm " + std::to_string(id));
            shmctl(static_cast<int>(id), IPC_RMID, nullptr);
        }
    }
    std::ifstream sem("/proc/sysvipc/sem");
    std::getline(sem, line);
    while (std::getline(sem, line)) {
        std::istringstream fields(line);
        long key, id;
        if (fields >> key >> id && semctl(static_cast<int>(id), 0, GETPID) == pid) {
            found.push_back("semaphore set " + std::to_string(id));
            semctl(static_cast<int>(id), 0, IPC_RMID);
        }
    }
    return found;
}

const std::vector<std::string> kNothing;

// panel-host in the background with its own state file. Whatever way the
// test ends, the host is stopped by its pid and any object it left removed.
class RunningHost {
  public:
    // default_state_file: the host is left to find its state file by itself,
    // in a runtime directory of its own.
    explicit RunningHost(std::vector<std::string> extra, bool default_state_file = false)
        : state_file_(dir_.file(default_state_file ? "panel-host.state" : "state")) {
        std::vector<std::string> args = {kPanelHost};
        if (!default_state_file)
            args.insert(args.end(), {"--state-file", state_file_});
        args.insert(args.end(), extra.begin(), extra.end());
        RuntimeDir runtime(default_state_file ? dir_.path() : nullptr);
        process_ = std::make_unique<Process>(args);
    }
    ~RunningHost() {
        if (process_->running()) {
            process_->signal(SIGTERM);
            if (!process_->wait(5000))
                process_->signal(SIGKILL);
            process_->wait(5000);
        }
        if (ids_.complete()) {
            shmctl(ids_.lb_shmid, IPC_RMID, nullptr);
            shmctl(ids_.lw_shmid, IPC_RMID, nullptr);
            semctl(ids_.semid, 0, IPC_RMID);
        }
        remove_objects_left_by(process_->pid());
        unlink(state_file_.c_str());
    }

    // Waits until the host has written its complete state file.
    bool wait_ready(int timeout_ms = 10000) {
        const long deadline = now_ms() + timeout_ms;
        while (now_ms() < deadline && process_->running()) {
            ids_ = read_ids(state_file_);
            if (ids_.complete())
                return true;
            sleep_ms(20);
        }
        return false;
    }

    // Value of one LB or LW read through panelctl, -1 on failure.
    long get(const std::string &address) {
        CommandResult r = panelctl(state_file_, {"get", address});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? std::stol(r.out) : -1;
    }

    // Waits until LW0 differs from `than`; returns the last value read.
    long wait_lw0_change(long than, int timeout_ms) {
        const long deadline = now_ms() + timeout_ms;
        long v = get("LW0");
        while (v == than && now_ms() < deadline) {
            sleep_ms(50);
            v = get("LW0");
        }
        return v;
    }

    // After the host ended: its areas, its semaphore set and its state file are gone.
    void expect_nothing_left() const {
        EXPECT_TRUE(ids_.complete());
        EXPECT_TRUE(shm_gone(ids_.lb_shmid)) << "LB area " << ids_.lb_shmid << " left";
        EXPECT_TRUE(shm_gone(ids_.lw_shmid)) << "LW area " << ids_.lw_shmid << " left";
        EXPECT_TRUE(sem_gone(ids_.semid)) << "semaphore set " << ids_.semid << " left";
        EXPECT_EQ(remove_objects_left_by(process_->pid()), kNothing);
        EXPECT_FALSE(file_exists(state_file_));
    }

    Process &process() { return *process_; }
    const std::string &state_file() const { return state_file_; }
    const HostIds &ids() const { return ids_; }

  private:
    TempDir dir_;
    std::string state_file_;
    std::unique_ptr<Process> process_;
    HostIds ids_;
};

// The last "status:" line's value of key ("answered", "LW0"), -1 if none.
long last_status_value(const std::string &out, const std::string &key) {
    size_t line = out.rfind("status: ");
    if (line == std::string::npos)
        return -1;
    size_t at = out.find(" " + key + "=", line);
    size_t eol = out.find('\n', line);
    if (at == std::string::npos || at > eol)
        return -1;
    return std::stol(out.substr(at + key.size() + 2));
}

// LW1 - LW0 as the simulated slave keeps them (1000), allowing for one
// cycle's update between panelctl's two separately locked reads.
void expect_registers_paired(const std::string &watch_line) {
    long lw0 = -1, lw1 = -1;
    ASSERT_EQ(sscanf(watch_line.c_str(), "LW0=%ld LW1=%ld", &lw0, &lw1), 2) << watch_line;
    EXPECT_NEAR(lw1 - lw0, 1000, 1) << watch_line;
}

// ---- simulate mode, the whole loop --------------------------------------------

TEST(PanelHostSimulate, RegistersFollowTheSimulatorAndNothingIsLeft) {
    RunningHost host({"--duration", "3"});
    ASSERT_TRUE(host.wait_ready()) << host.process().err();

    long first = host.wait_lw0_change(0, 2000);
    CommandResult a = panelctl(host.state_file(), {"watch", "LW0", "LW1", "--count", "1"});
    sleep_ms(600);
    CommandResult b = panelctl(host.state_file(), {"watch", "LW0", "LW1", "--count", "1"});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    expect_registers_paired(a.out);
    expect_registers_paired(b.out);
    long lw0_a = std::stol(a.out.substr(4)), lw0_b = std::stol(b.out.substr(4));
    EXPECT_GT(first, 0);
    EXPECT_GT(lw0_b, lw0_a) << "LW0 did not follow the counting slave";

    ASSERT_TRUE(host.process().wait(10000));
    EXPECT_EQ(host.process().exit_status(), 0) << host.process().err();
    const std::string out = host.process().out();
    EXPECT_GE(count_of(out, "status: "), 2u);
    EXPECT_GT(count_of(out, "COM1 Working..."), 10u);
    // The slave answered request k with the count k - 1 in register 0.
    long answered = last_status_value(out, "answered");
    EXPECT_GT(answered, 10);
    EXPECT_NEAR(last_status_value(out, "LW0"), answered - 1, 1) << out;
    EXPECT_GT(last_status_value(out, "cycles"), 10);
    host.expect_nothing_left();
}

TEST(PanelHostSimulate, Lb0SwitchesPollingOffAndOnThroughPanelctl) {
    RunningHost host({});
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    ASSERT_GT(host.wait_lw0_change(0, 3000), 0) << "polling never started";

    // Off: the banner goes on, LW0 stands still.
    ASSERT_EQ(panelctl(host.state_file(), {"set", "LB0", "0"}).status, 0);
    sleep_ms(300);  // a cycle already past its LB0 test ends first
    const long frozen = host.get("LW0");
    const size_t banners = count_of(host.process().out(), "COM1 Working...");
    sleep_ms(1000);
    EXPECT_EQ(host.get("LW0"), frozen);
    EXPECT_GE(count_of(host.process().out(), "COM1 Working..."), banners + 5);
    EXPECT_EQ(host.get("LB0"), 0);

    // On again: LW0 moves.
    ASSERT_EQ(panelctl(host.state_file(), {"set", "LB0", "1"}).status, 0);
    EXPECT_NE(host.wait_lw0_change(frozen, 2000), frozen) << "polling did not resume";

    host.process().signal(SIGTERM);
    ASSERT_TRUE(host.process().wait(5000));
    EXPECT_EQ(host.process().exit_status(), 0) << host.process().err();
    host.expect_nothing_left();
}

TEST(PanelHostSimulate, PanelctlReadsAndWritesUpToThePanelLimits) {
    RunningHost host({"--lb0", "0"});
    ASSERT_TRUE(host.wait_ready()) << host.process().err();

    ASSERT_EQ(panelctl(host.state_file(), {"set", "LW8999", "0xBEEF"}).status, 0);
    EXPECT_EQ(host.get("LW8999"), 0xBEEF);
    ASSERT_EQ(panelctl(host.state_file(), {"set", "lb8999", "1"}).status, 0);
    EXPECT_EQ(host.get("LB8999"), 1);
    EXPECT_EQ(host.get("LB8998"), 0);
    EXPECT_EQ(host.get("LW9999"), 0);
    EXPECT_EQ(host.get("LB9999"), 0);

    CommandResult watch = panelctl(
        host.state_file(), {"watch", "LW8999", "LB8999", "--interval", "20", "--count", "3"});
    EXPECT_EQ(watch.status, 0) << watch.err;
    EXPECT_EQ(watch.out, "LW8999=48879 LB8999=1\nLW8999=48879 LB8999=1\nLW8999=48879 LB8999=1\n");
    // panelctl waits while someone else holds the host's semaphore.
    const int semid = host.ids().semid;
    struct sembuf take = {0, -1, SEM_UNDO}, give = {0, +1, SEM_UNDO};
    ASSERT_EQ(semop(semid, &take, 1), 0);
    Process blocked({kPanelctl, "--state-file", host.state_file(), "set", "LW7", "77"});
    bool ended_early = blocked.wait(300);
    semop(semid, &give, 1);
    EXPECT_FALSE(ended_early) << "panelctl wrote without the semaphore";
    ASSERT_TRUE(blocked.wait(5000));
    EXPECT_EQ(blocked.exit_status(), 0) << blocked.err();
    EXPECT_EQ(host.get("LW7"), 77);

    // Every access gives the lock back: it stands at 1 whenever nobody holds it.
    const long deadline = now_ms() + 1000;
    while (semctl(semid, 0, GETVAL) != 1 && now_ms() < deadline)
        sleep_ms(1);
    EXPECT_EQ(semctl(semid, 0, GETVAL), 1);
}

TEST(PanelHostSimulate, PanelctlFindsTheDefaultStateFile) {
    RunningHost host({}, true);
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    EXPECT_NE(host.process().out().find("state file " + host.state_file()), std::string::npos);

    const std::string dir = host.state_file().substr(0, host.state_file().rfind('/'));
    CommandResult r;
    {
        RuntimeDir runtime(dir.c_str());
        r = run_command({kPanelctl, "get", "LB0"});
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
}

TEST(PanelHostSimulate, InterruptAndHangupEndCleanly) {
    for (int sig : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        RunningHost host({});
        ASSERT_TRUE(host.wait_ready()) << host.process().err();
        host.process().signal(sig);
        ASSERT_TRUE(host.process().wait(5000));
        EXPECT_EQ(host.process().exit_status(), 0) << host.process().err();
        host.expect_nothing_left();
    }
}

// ---- start-up failures ----------------------------------------------------------

TEST(PanelHostStart, MissingDeviceEndsWithTheDriversMessages) {
    TempDir dir;
    const std::string state = dir.file("state");
    Process host({kPanelHost, "--state-file", state, "--device", "/nonexistent"});
    ASSERT_TRUE(host.wait(10000));
    EXPECT_EQ(host.exit_status(), 1);
    const std::string err = host.err();
    size_t open = err.find("Can't Open Serial Port: No such file or directory");
    size_t setup = err.find("SetupSerial 1: ");
    EXPECT_NE(open, std::string::npos) << err;
    EXPECT_NE(setup, std::string::npos) << err;
    EXPECT_LT(open, setup) << err;
    EXPECT_NE(host.out().find("Set Parity Error"), std::string::npos) << host.out();
    EXPECT_FALSE(file_exists(state));
    EXPECT_EQ(remove_objects_left_by(host.pid()), kNothing);
}

std::string libc_path() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&gnu_get_libc_version), &info) == 0 ||
        info.dli_fname == nullptr)
        return "/lib/libc.so.6";
    return info.dli_fname;
}

TEST(PanelHostStart, BadInputIsRefusedWithOneLineAndLeavesNothing) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"--frobnicate"}, 2, "unknown option '--frobnicate'"},
        {{"--baud", "12345"}, 2, "bad --baud '12345'"},
        {{"--baud", "9600x"}, 2, "bad --baud '9600x'"},
        {{"--parity", "mark"}, 2, "bad --parity 'mark'"},
        {{"--data-bits", "9"}, 2, "bad --data-bits '9'"},
        {{"--stop-bits", "3"}, 2, "bad --stop-bits '3'"},
        {{"--duration", "-1"}, 2, "bad --duration '-1'"},
        {{"--baud"}, 2, "option '--baud' needs a value"},
        {{"--driver", libc_path()}, 1, "missing entry points ruk_plc_driver_info, ruk_plc_init"},
        {{"--driver", kPartialDriver}, 1, "missing entry point ruk_plc_slave_main"},
        {{"--driver", dir.file("none.so")}, 1, "none.so"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        std::vector<std::string> args = {kPanelHost, "--state-file", dir.file("state")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process host(args);
        ASSERT_TRUE(host.wait(10000));
        EXPECT_EQ(host.exit_status(), c.status);
        const std::string err = host.err();
        EXPECT_EQ(err.rfind("panel-host: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(count_of(err, "\n"), 1u) << err;
        EXPECT_EQ(host.out(), "");
        EXPECT_FALSE(file_exists(dir.file("state")));
        EXPECT_EQ(remove_objects_left_by(host.pid()), kNothing);
    }
}

TEST(PanelHostStart, StateFileOfALiveProcessIsKeptAStaleOneReplaced) {
    TempDir dir;
    const std::string state = dir.file("state");
    auto write_state = [&](pid_t pid) {
        std::ofstream(state) << "panel-host-state 1\npid " << pid << "\n";
    };
    auto start_host = [&] {
        Process host({kPanelHost, "--state-file", state, "--duration", "0.3"});
        EXPECT_TRUE(host.wait(10000));
        EXPECT_EQ(remove_objects_left_by(host.pid()), kNothing);
        return CommandResult{host.exit_status(), host.out(), host.err()};
    };

    write_state(getpid());
    CommandResult live = start_host();
    EXPECT_EQ(live.status, 1);
    EXPECT_NE(live.err.find("in use by process " + std::to_string(getpid())), std::string::npos)
        << live.err;
    EXPECT_EQ(read_ids(state).pid, getpid()) << "another process's state file was touched";

    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    write_state(dead);
    CommandResult stale = start_host();
    EXPECT_EQ(stale.status, 0) << stale.err;
    EXPECT_FALSE(file_exists(state));

    // A link is never followed nor replaced.
    ASSERT_EQ(symlink(dir.file("target").c_str(), state.c_str()), 0);
    CommandResult link = start_host();
    EXPECT_EQ(link.status, 1);
    EXPECT_NE(link.err.find("not replaced"), std::string::npos) << link.err;
    EXPECT_FALSE(file_exists(dir.file("target")));
}

// ---- panelctl on its own ------------------------------------------------------

TEST(Panelctl, HostNotRunningIsAClearError) {
    TempDir dir;
    const std::string state = dir.file("state");
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    // Identifiers of objects that existed once and are gone now.
    int shm = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    int sem = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    ASSERT_GE(shm, 0);
    ASSERT_GE(sem, 0);
    shmctl(shm, IPC_RMID, nullptr);
    semctl(sem, 0, IPC_RMID);
    const std::string gone_ids = "lb_shmid " + std::to_string(shm) + "\nlw_shmid " +
                                 std::to_string(shm) + "\nsemid " + std::to_string(sem) + "\n";
    struct Case {
        const char *name;
        std::string content;  // empty: no state file
        std::string message;
    } cases[] = {
        {"no state file", "", "no panel-host running"},
        {"dead host", "panel-host-state 1\npid " + std::to_string(dead) + "\n" + gone_ids,
         "is not running"},
        {"objects gone", "panel-host-state 1\npid " + std::to_string(getpid()) + "\n" + gone_ids,
         "is not reachable"},
        {"not a state file", "hello\n", "not a panel-host state file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(state.c_str());
        if (!c.content.empty())
            std::ofstream(state) << c.content;
        for (std::vector<std::string> cmd :
             {std::vector<std::string>{"get", "LW0"}, {"set", "LB0", "1"}, {"watch", "LW0"}}) {
            CommandResult r = panelctl(state, cmd);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.rfind("panelctl: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST(Panelctl, RefusedArgumentsNeverReachTheHost) {
    TempDir dir;  // no host: a refusal must come before the state file is read
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"get", "LW10000"}, "LW10000 is out of range"},
        {{"get", "LB10000"}, "LB10000 is out of range"},
        {{"set", "LW9000", "1"}, "LW9000 is read-only"},
        {{"set", "LB9000", "1"}, "LB9000 is read-only"},
        {{"set", "LB0", "2"}, "bad value '2' for LB0"},
        {{"set", "LW0", "65536"}, "bad value '65536' for LW0"},
        {{"set", "LW0", "-1"}, "unknown option '-1'"},
        {{"get", "LX1"}, "'LX1' is not an address"},
        {{"get", "LW"}, "'LW' is not an address"},
        {{"get", "LW1a"}, "'LW1a' is not an address"},
        {{"get"}, "get takes one address"},
        {{"watch", "LW0", "--interval", "0"}, "bad --interval '0'"},
        {{"get", "LW0", "--count", "2"}, "--interval and --count belong to watch"},
        {{"frob"}, "unknown command 'frob'"},
        {{}, "no command"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        CommandResult r = panelctl(dir.file("state"), c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    }
}

TEST(Tools, HelpDescribesTheOptions) {
    CommandResult host = run_command({kPanelHost, "--help"});
    EXPECT_EQ(host.status, 0);
    for (const char *option : {"--driver", "--device", "--baud", "--parity", "--data-bits",
                               "--stop-bits", "--duration", "--state-file"})
        EXPECT_NE(host.out.find(option), std::string::npos) << option;
    CommandResult ctl = run_command({kPanelctl, "--help"});
    EXPECT_EQ(ctl.status, 0);
    for (const char *word : {"get", "set", "watch", "--interval", "--count", "--state-file"})
        EXPECT_NE(ctl.out.find(word), std::string::npos) << word;
}

}  // namespace
