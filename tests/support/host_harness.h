// What the panel-host, panelctl and lifecycle suites share: the tools' paths,
// a host run in the background that is always ended and cleaned up, and
// checks that nothing it made is left.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace plc_test {

extern const std::string kPanelHost;
extern const std::string kPanelctl;
extern const std::string kModbusSimTool;

size_t count_of(const std::string &text, const std::string &needle);

// Sets XDG_RUNTIME_DIR for the children started meanwhile (nullptr: leaves
// it alone) and restores it afterwards.
class RuntimeDir {
  public:
    explicit RuntimeDir(const char *path);
    ~RuntimeDir();
    RuntimeDir(const RuntimeDir &) = delete;
    RuntimeDir &operator=(const RuntimeDir &) = delete;

  private:
    bool active_;
    bool had_old_ = false;
    std::string old_;
};

CommandResult panelctl(const std::string &state_file, std::vector<std::string> args);

// The identifiers a running host names in its state file.
struct HostIds {
    int pid = -1, lb_shmid = -1, lw_shmid = -1, semid = -1;
    bool complete() const { return pid > 0 && lb_shmid >= 0 && lw_shmid >= 0 && semid >= 0; }
};
HostIds read_ids(const std::string &path);
// From the host's start-up line "LB area shm N, LW area shm N, semaphore set N".
HostIds ids_from_output(const std::string &out, pid_t pid);

// A file with content and mode, written anew.
void write_file(const std::string &path, const std::string &content, mode_t mode = 0600);
// "panel-host-state 1\npid N\n..." naming these identifiers.
std::string state_text(const HostIds &ids);

bool file_exists(const std::string &path);
// A removed object answers IPC_STAT with EINVAL (or EIDRM while it goes).
bool shm_gone(int id);
bool sem_gone(int id);
// The areas and the semaphore set named are gone (the areas within a
// moment), and so is the state file.
void expect_ids_gone(const HostIds &ids);

// Finds every System V area that pid created, and every semaphore set whose
// semaphore 0 pid was the last to set or operate on, and removes them so that
// a failing test leaves nothing behind. Returns what it found: nothing when
// a live process holds the pid by then, which is not the one that ended.
std::vector<std::string> remove_objects_left_by(pid_t pid);
extern const std::vector<std::string> kNothing;

// A pid that existed once and has ended.
pid_t dead_pid();
// True once pid is gone or a zombie (the driver's process of a killed host
// is reparented, and its new parent may reap it late).
bool process_ended(pid_t pid);
// The pids of pid's children, from /proc.
std::vector<pid_t> children_of(pid_t pid);

// panel-host in the background with its own state file: the one way the
// suites run a host. Whatever way the test ends, the host is stopped by its
// pid and any object it left removed.
class RunningHost {
  public:
    // extra: the host's options; "@name" stands for that file in the host's
    // private directory. default_state_file: the host is left to find its
    // state file by itself, in a runtime directory of its own. state_file:
    // use this one instead.
    explicit RunningHost(std::vector<std::string> extra, bool default_state_file = false,
                         const std::string &state_file = "");
    ~RunningHost();
    RunningHost(const RunningHost &) = delete;
    RunningHost &operator=(const RunningHost &) = delete;

    // Waits until the host has written its complete state file and, when
    // line is given, until its output holds a line matching that pattern:
    // both at once, whichever comes last. False if the host ends first.
    bool wait_ready(const std::string &line = "", int timeout_ms = 10000);
    // The readiness helper over the host's output (see wait_for_line).
    FoundLine wait_for_line(const std::string &pattern, long deadline, size_t from = 0,
                            Stream stream = Stream::out) const;
    // The next status line to come after the output collected so far; empty
    // if none comes within 10 s.
    std::string next_status() const;
    // panelctl on this host's state file.
    CommandResult panelctl(std::vector<std::string> args) const;
    // Value of one LB or LW read through panelctl, -1 on failure.
    long get(const std::string &address);
    // Waits until LW0 differs from `than`; returns the last value read.
    long wait_lw0_change(long than, int timeout_ms);
    // Waits for a host run for --duration to end: true when it ended with
    // status 0, having removed the objects it named in its output.
    bool finished_cleanly(int timeout_ms = 30000);
    // After the host ended: its areas, its semaphore set and its state file are gone.
    void expect_nothing_left() const;

    Process &process() { return *process_; }
    const Process &process() const { return *process_; }
    const std::string &state_file() const { return state_file_; }
    const HostIds &ids() const { return ids_; }
    std::string file(const std::string &name) const { return dir_.file(name); }

  private:
    TempDir dir_;
    std::string state_file_;
    std::unique_ptr<Process> process_;
    HostIds ids_;
};

// Options for a host that runs for duration_s and then ends by itself,
// whatever its line did (--fail-on-loss 100), followed by extra.
std::vector<std::string> for_duration(double duration_s, std::vector<std::string> extra);

// modbus-sim serving the master end of a pty pair of its own, standing in
// for a serial device: a host takes the slave end (path()) as its device.
// Ended by its pid.
class SimulatorOnPty {
  public:
    explicit SimulatorOnPty(std::vector<std::string> sim_args);
    ~SimulatorOnPty();
    SimulatorOnPty(const SimulatorOnPty &) = delete;
    SimulatorOnPty &operator=(const SimulatorOnPty &) = delete;

    // Waits until it says "ready".
    bool wait_ready();
    const std::string &path() const { return path_; }
    // The slave end, for a test that plays the master itself.
    int slave() const { return slave_; }
    Process &sim() { return *sim_; }
    // Pulls the plug: the simulator and both ends go.
    void hang_up();

  private:
    int master_ = -1, slave_ = -1;
    std::string path_;
    std::unique_ptr<Process> sim_;
};

// The last "status:" line's value of key ("answered", "LW0"), -1 if none.
long last_status_value(const std::string &out, const std::string &key);

}  // namespace plc_test
