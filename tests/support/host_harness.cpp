/*
 * Runs panel-host, panelctl and modbus-sim as separate processes for the tests, and checks what a
 * host leaves in the system once it has ended. A host's System V identifiers come from its state
 * file or its printed output; the checks ask the kernel whether those areas and the semaphore set
 * still exist. A second path, which needs only a pid, scans /proc/sysvipc and removes what it
 * finds. Waiting for a host to be ready also fills the identifiers that its later checks and
 * destructor use.
 */
#include "host_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace plc_test {

const std::string kPanelHost = PANEL_HOST_PATH;
const std::string kPanelctl = PANELCTL_PATH;
const std::string kModbusSimTool = MODBUS_SIM_PATH;
const std::vector<std::string> kNothing;

// Matches don't overlap: "aa" is found twice in "aaaa". The needle must not be empty, because the
// search moves on by its length.
size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

// A null path leaves the environment alone. Whether the variable existed is kept apart from its
// value, so that an unset variable is unset again later, not set to an empty string.
RuntimeDir::RuntimeDir(const char *path) : active_(path != nullptr) {
    if (!active_)
        return;
    const char *old = getenv("XDG_RUNTIME_DIR");
    had_old_ = old != nullptr;
    old_ = had_old_ ? old : "";
    setenv("XDG_RUNTIME_DIR", path, 1);
}

RuntimeDir::~RuntimeDir() {
    if (active_ && had_old_)
        setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    else if (active_)
        unsetenv("XDG_RUNTIME_DIR");
}

// The options go in front, so args starts with the subcommand.
CommandResult panelctl(const std::string &state_file, std::vector<std::string> args) {
    args.insert(args.begin(), {kPanelctl, "--state-file", state_file});
    return run_command(args);
}

// The first line is skipped without being checked, and reading stops at the first pair whose value
// is no integer. A file that is absent or half written leaves the remaining fields at their
// defaults, so callers test complete().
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

// The pid is filled in only when all three numbers were read.
HostIds ids_from_output(const std::string &out, pid_t pid) {
    HostIds ids;
    size_t at = out.find("LB area shm ");
    if (at != std::string::npos &&
        sscanf(out.c_str() + at, "LB area shm %d, LW area shm %d, semaphore set %d", &ids.lb_shmid,
               &ids.lw_shmid, &ids.semid) == 3)
        ids.pid = pid;
    return ids;
}

void write_file(const std::string &path, const std::string &content, mode_t mode) {
    // O_EXCL needs the name to be free. Unlinking also replaces a symbolic link itself, where a
    // plain open would write to its target.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    // The umask may have cleared bits of the mode given to open; fchmod sets them exactly.
    fchmod(fd, mode);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
}

// Keep this layout in step with read_ids, which skips the first line and then takes key and value
// pairs.
std::string state_text(const HostIds &ids) {
    return "panel-host-state 1\npid " + std::to_string(ids.pid) + "\nlb_shmid " +
           std::to_string(ids.lb_shmid) + "\nlw_shmid " + std::to_string(ids.lw_shmid) +
           "\nsemid " + std::to_string(ids.semid) + "\n";
}

// lstat doesn't follow links, so a dangling symbolic link counts as existing.
bool file_exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Only the errors for an unknown or removed identifier count as gone; a refusal such as EACCES
// means the area is still there.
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

void expect_ids_gone(const HostIds &ids) {
    EXPECT_TRUE(ids.complete());
    // A removed area goes when its last mapping is let go, which the kernel
    // may finish a little after a host of many threads has been reaped.
    const long deadline = now_ms() + 2000;
    while (!(shm_gone(ids.lb_shmid) && shm_gone(ids.lw_shmid)) && now_ms() < deadline)
        sleep_ms(5);
    EXPECT_TRUE(shm_gone(ids.lb_shmid)) << "LB area " << ids.lb_shmid << " left";
    EXPECT_TRUE(shm_gone(ids.lw_shmid)) << "LW area " << ids.lw_shmid << " left";
    EXPECT_TRUE(sem_gone(ids.semid)) << "semaphore set " << ids.semid << " left";
}

std::vector<std::string> remove_objects_left_by(pid_t pid) {
    std::vector<std::string> found;
    // A process still there under this pid, once a moment has passed, is
    // another's: pids come round again soon on a busy machine, and what its
    // process made is not this test's to remove.
    if (!wait_until([pid] { return process_ended(pid); }, 2000))
        return found;
    std::ifstream shm("/proc/sysvipc/shm");
    std::string line;
    std::getline(shm, line);  // header
    while (std::getline(shm, line)) {
        std::istringstream fields(line);
        long key, id, perms, size, cpid;
        // The fifth column is the pid of the creator.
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
        // This table has no creator column, so a set is matched by the process that last operated
        // on its first semaphore. A set that another process touched later is not found.
        if (fields >> key >> id && semctl(static_cast<int>(id), 0, GETPID) == pid) {
            found.push_back("semaphore set " + std::to_string(id));
            semctl(static_cast<int>(id), 0, IPC_RMID);
        }
    }
    return found;
}

// The child is reaped before returning, so the pid names no process, not even a zombie, until the
// kernel hands it out again.
pid_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    // The state letter stands two places after the parenthesis closing the command name. The name
    // may itself contain parentheses, hence the search from the end: "12 (a) b) Z 1" gives Z. A
    // zombie counts as ended.
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    // The kernel lists children per thread, so this names those of the main thread only.
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child;
    while (in >> child)
        children.push_back(child);
    return children;
}

RunningHost::RunningHost(std::vector<std::string> extra, bool default_state_file,
                         const std::string &state_file)
    : state_file_(!state_file.empty()  ? state_file
                  : default_state_file ? dir_.file("panel-host.state")
                                       : dir_.file("state")) {
    std::vector<std::string> args = {kPanelHost};
    if (!default_state_file)
        args.insert(args.end(), {"--state-file", state_file_});
    // An argument such as "@x.conf" becomes the path of x.conf in this host's own directory.
    for (const std::string &arg : extra)
        args.push_back(arg.rfind('@', 0) == 0 ? dir_.file(arg.substr(1)) : arg);
    // Lives to the end of the constructor, so the variable is still set when the process is
    // created below.
    RuntimeDir runtime(default_state_file ? dir_.path() : nullptr);
    process_ = std::make_unique<Process>(args);
}

RunningHost::~RunningHost() {
    // Read before the host is stopped: once it ends, its children pass to another parent and can't
    // be found through its pid.
    const std::vector<pid_t> driver = children_of(process_->pid());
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
    // Catches objects whose identifiers never reached ids_, for instance when the host ended
    // before its state file was complete.
    remove_objects_left_by(process_->pid());
    for (pid_t child : driver)
        remove_objects_left_by(child);
    unlink(state_file_.c_str());
}

bool RunningHost::wait_ready(const std::string &line, int timeout_ms) {
    const long deadline = deadline_in(timeout_ms);
    // Both hold for good once they hold: the line stays collected, and the
    // state file stays complete while the host runs.
    if (!line.empty() && !wait_for_line(line, deadline))
        return false;
    while (process_->running()) {
        ids_ = read_ids(state_file_);
        // The pid must match too, since a state file at this path may come from an earlier host.
        if (ids_.complete() && ids_.pid == process_->pid())
            return true;
        if (now_ms() >= deadline)
            return false;
        sleep_ms(5);
    }
    return false;
}

FoundLine RunningHost::wait_for_line(const std::string &pattern, long deadline, size_t from,
                                     Stream stream) const {
    return plc_test::wait_for_line(*process_, pattern, deadline, from, stream);
}

std::string RunningHost::next_status() const {
    // The search starts at the present end of the output, so status lines already printed don't
    // count.
    return wait_for_line("^status: ", deadline_in(10000), process_->out().size()).line;
}

CommandResult RunningHost::panelctl(std::vector<std::string> args) const {
    return plc_test::panelctl(state_file_, std::move(args));
}

long RunningHost::get(const std::string &address) {
    CommandResult r = panelctl({"get", address});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? std::stol(r.out) : -1;
}

// Returns the old value when time runs out, so callers compare the result with than. A failed read
// gives -1, which also ends the wait if than is another value.
long RunningHost::wait_lw0_change(long than, int timeout_ms) {
    const long deadline = now_ms() + timeout_ms;
    long v = get("LW0");
    while (v == than && now_ms() < deadline) {
        sleep_ms(50);
        v = get("LW0");
    }
    return v;
}

bool RunningHost::finished_cleanly(int timeout_ms) {
    EXPECT_TRUE(process_->wait(timeout_ms)) << "panel-host did not end";
    EXPECT_EQ(process_->exit_status(), 0) << process_->err();
    // By the identifiers it named (on standard error with --json): a pid
    // may have been another's before.
    expect_ids_gone(ids_from_output(process_->out() + process_->err(), process_->pid()));
    return process_->exit_status() == 0;
}

void RunningHost::expect_nothing_left() const {
    expect_ids_gone(ids_);
    EXPECT_EQ(remove_objects_left_by(process_->pid()), kNothing);
    EXPECT_FALSE(file_exists(state_file_));
}

std::vector<std::string> for_duration(double duration_s, std::vector<std::string> extra) {
    std::ostringstream seconds;
    seconds << duration_s;
    extra.insert(extra.begin(), {"--duration", seconds.str(), "--fail-on-loss", "100"});
    return extra;
}

SimulatorOnPty::SimulatorOnPty(std::vector<std::string> sim_args) {
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        return;
    path_ = name;
    // Set before modbus-sim starts, so that it doesn't inherit the slave end. The master stays
    // inheritable until then, because its number is passed with --fd.
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> args = {kModbusSimTool, "--fd", std::to_string(master_)};
    args.insert(args.end(), sim_args.begin(), sim_args.end());
    sim_ = std::make_unique<Process>(args);
    // Only modbus-sim keeps the master end.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
}

SimulatorOnPty::~SimulatorOnPty() {
    if (sim_ && sim_->running()) {
        sim_->signal(SIGTERM);
        if (!sim_->wait(5000))
            sim_->signal(SIGKILL);
    }
    sim_.reset();
    if (master_ >= 0)
        close(master_);
    if (slave_ >= 0)
        close(slave_);
}

// The line hangs up only when no master descriptor is left open, so modbus-sim is killed and
// waited for before this process closes its own copy. Setting both to -1 keeps the destructor from
// closing them again.
void SimulatorOnPty::hang_up() {
    if (sim_) {
        sim_->signal(SIGKILL);
        sim_->wait(5000);
    }
    if (master_ >= 0)
        close(master_);
    if (slave_ >= 0)
        close(slave_);
    master_ = slave_ = -1;
}

bool SimulatorOnPty::wait_ready() {
    return sim_ && wait_for_line(*sim_, "^ready$", deadline_in(10000));
}

// Looks at the last status line only and gives -1 if the key isn't on it. The space and "=" around
// the key prevent a match inside a longer one, and account for the 2 added to its length: in
// "status: ok=12 lost=3", "lost" gives 3.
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

}  // namespace plc_test
