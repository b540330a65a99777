// The state file through which a running panel-host names its pid, its two
// areas and its semaphore set. The host holds it under flock for its whole
// life; readers trust it only when it is a regular file of the user's own,
// mode 0600.
#pragma once

#include <sys/types.h>

#include <string>

namespace panel {

struct HostState {
    pid_t pid = -1;
    // When that process started, in clock ticks since boot; with the pid it
    // names one process, whatever reuses the pid later. 0: not recorded.
    unsigned long long start_time = 0;
    int lb_shmid = -1;
    int lw_shmid = -1;
    int semid = -1;
};

// $XDG_RUNTIME_DIR/panel-host.state, else panel-host.state in the private
// directory /tmp/panel-host-<uid>. create_dir: make that directory (mode
// 0700) when missing. "" with *error set when the directory is not the
// user's own with mode 0700, so that nobody else can plant a file there.
std::string default_state_path(bool create_dir, std::string *error);

// What claim_state_file found and holds.
struct StateClaim {
    int fd = -1;             // locked for the life of the process
    bool took_over = false;  // the file was left by a host that has ended
    HostState previous;      // that host's state, as far as it could be read
};

// Claims path for this process: creates it (mode 0600, never through a link)
// or takes over one that no live host holds locked, both in one step. Refuses
// a locked file (another host runs), a link, and anything that is not a
// regular file of this user with mode 0600. Writes our pid and start time
// into it.
bool claim_state_file(const std::string &path, StateClaim *claim, std::string *error);
// Replaces the content of a claimed file with the complete state.
bool write_state_file(int fd, const HostState &state, std::string *error);

// Reads a state file after checking, without blocking, that it is a regular
// file owned by the user with mode 0600. false with *error set and errno kept
// (ENOENT for a missing file, EAGAIN for a host still starting) otherwise.
bool read_state_file(const std::string &path, HostState *state, std::string *error);

// True while a process with this pid exists.
bool process_alive(pid_t pid);
// When pid started, in clock ticks since boot (field 22 of /proc/PID/stat);
// 0 when it cannot be read.
unsigned long long process_start_time(pid_t pid);
// True while the host that state names may still run: its pid lives and,
// where both start times are known, started when that host did.
bool host_still_runs(const HostState &state);

}  // namespace panel
