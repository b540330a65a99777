/*
 * Picks the path of the state file, lets a host claim it and fill it in, and lets other processes
 * read it back. claim_state_file opens, checks and locks the file and writes only pid and start
 * time; write_state_file later stores the complete state through the same descriptor. Between the
 * two, read_state_file answers EAGAIN. The lock lasts as long as that descriptor stays open, and
 * readers take no lock. host_still_runs compares a recorded pid and start time with the live
 * process, so a reused pid is not mistaken for the old host.
 */
#include "state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device_lock.h"
#include "errno_text.h"
#include "fd_io.h"

namespace panel {
namespace {

// Compared with the whole first line, so changing a single character makes existing files count as
// foreign, and claim_state_file refuses to replace them.
constexpr char kStateMagic[] = "panel-host-state 1";
// A complete state with the longest non-negative numbers takes about 123 bytes, well below this.
// Bytes beyond the limit are not read.
constexpr size_t kStateMaxBytes = 512;
constexpr int kClaimAttempts = 20;  // each retry follows a host ending meanwhile

using tools::errno_text;

// The mask drops the file type bits, leaving at most four octal digits, so the text fits the
// buffer.
std::string mode_text(mode_t mode) {
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Up to kStateMaxBytes from the start of fd; false with errno set.
bool read_from_start(int fd, std::string *text) {
    char buf[kStateMaxBytes];
    size_t used = 0;
    while (used < sizeof buf) {
        // pread leaves the descriptor's offset at 0. claim_state_file relies on that: it truncates
        // and writes after this read without seeking first.
        ssize_t n = pread(fd, buf + used, sizeof buf - used, static_cast<off_t>(used));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
    }
    text->assign(buf, used);
    return true;
}

// Parses "key value" lines after the magic line; fields not found stay -1.
bool parse_state(const std::string &text, HostState *state) {
    size_t eol = text.find('\n');
    // The magic line must be complete: a file without a newline is refused even if its text
    // matches.
    if (eol == std::string::npos || text.compare(0, eol, kStateMagic) != 0)
        return false;
    size_t pos = eol + 1;
    while (pos < text.size()) {
        eol = text.find('\n', pos);
        if (eol == std::string::npos)
            break;  // an unfinished last line is ignored
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        char key[32];
        long long value;
        // %31s leaves room for the terminator in key. A negative number is skipped like a
        // malformed line, so "semid -1" leaves the field at its default of -1.
        if (sscanf(line.c_str(), "%31s %lld", key, &value) != 2 || value < 0)
            continue;
        // Handled before the int range check because ticks outgrow an int: at 100 a second they
        // pass INT32_MAX after some 248 days.
        if (strcmp(key, "start_time") == 0) {
            state->start_time = static_cast<unsigned long long>(value);
            continue;
        }
        if (value > INT32_MAX)
            continue;
        int v = static_cast<int>(value);
        if (strcmp(key, "pid") == 0)
            state->pid = v;
        else if (strcmp(key, "lb_shmid") == 0)
            state->lb_shmid = v;
        else if (strcmp(key, "lw_shmid") == 0)
            state->lw_shmid = v;
        else if (strcmp(key, "semid") == 0)
            state->semid = v;
    }
    return true;
}

// Why st is no file to trust, or "" when it is a regular file of ours, mode 0600.
std::string distrust(const struct stat &st) {
    if (!S_ISREG(st.st_mode))
        return "is not a regular file";
    if (st.st_uid != geteuid())
        return "is owned by uid " + std::to_string(st.st_uid) + ", not by this user";
    // Equality, not a mask: a stricter mode such as 0400 is refused as well, and so is a
    // set-user-ID bit.
    if ((st.st_mode & 07777) != 0600)
        return "has mode " + mode_text(st.st_mode) + ", not 0600";
    return "";
}

// Inode numbers repeat across file systems, so only device and inode together identify a file.
bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A private directory of the user's: it exists (or is made), is no link, is
// owned by the user and open to nobody else.
bool private_directory(const std::string &dir, bool create, std::string *error) {
    // EEXIST is no success yet: whatever already has that name must still pass the checks below.
    if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = errno_text(dir);
        return false;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT && !create)
            return true;  // no host has run: the file is simply missing
        *error = errno_text(dir);
        return false;
    }
    // lstat does not follow a link, so a link to a directory fails S_ISDIR here. Of the mode only
    // group and other bits count: 0700 passes, 0750 leaves 050 and fails.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        *error = dir + " is not a private directory of this user (mode " + mode_text(st.st_mode) +
                 ", uid " + std::to_string(st.st_uid) + "); set XDG_RUNTIME_DIR or --state-file";
        return false;
    }
    return true;
}

}  // namespace

std::string default_state_path(bool create_dir, std::string *error) {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value falls through to the directory under /tmp.
    if (runtime != nullptr && runtime[0] == '/')
        return std::string(runtime) + "/panel-host.state";
    const std::string dir = "/tmp/panel-host-" + std::to_string(geteuid());
    if (!private_directory(dir, create_dir, error))
        return "";
    return dir + "/panel-host.state";
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
// belongs to another user. The pid > 0 test comes first because kill gives 0 and negative numbers
// a wider meaning, and -1 is HostState's default.
bool process_alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

unsigned long long process_start_time(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[1024];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    // The name in parentheses may hold blanks and parentheses itself: the
    // fields after it begin at the last ')', with field 3, the state.
    const char *at = strrchr(text, ')');
    if (at == nullptr)
        return 0;
    // Fields 3 to 21 skipped as words, then field 22.
    unsigned long long start = 0;
    // Suppressed %*s fields do not count towards sscanf's result, so success is exactly 1.
    if (sscanf(at + 1,
               "%*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
               &start) != 1)
        return 0;
    return start;
}

bool host_still_runs(const HostState &state) {
    if (!process_alive(state.pid))
        return false;
    const unsigned long long now = process_start_time(state.pid);
    // An unknown start time on either side counts as still running, so doubt never declares a host
    // ended. With 5000 recorded and 9000 found, the pid has been reused and the answer is false.
    return state.start_time == 0 || now == 0 || now == state.start_time;
}

bool claim_state_file(const std::string &path, StateClaim *claim, std::string *error) {
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        bool created = true;
        // O_EXCL makes creation and the test for an existing file one step, so created is certain.
        // Taking over an existing file needs the second open.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            created = false;
            // Without blocking: a FIFO planted there must not hold us up.
            fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT)
                continue;  // removed meanwhile
            if (fd < 0 && errno == ELOOP) {
                *error = path + ": is a symbolic link; not replaced";
                return false;
            }
        }
        if (fd < 0) {
            *error = errno_text(path);
            return false;
        }
        struct stat held;
        if (fstat(fd, &held) != 0) {
            *error = errno_text(path);
            close(fd);
            return false;
        }
        // A file just created skips the check: until fchmod below, the umask may have left it a
        // mode other than 0600.
        std::string why = created ? "" : distrust(held);
        if (!why.empty()) {
            *error = path + ": exists and " + why + "; not replaced";
            close(fd);
            return false;
        }
        if (created)
            fchmod(fd, 0600);  // whatever the umask took away
        // The kernel drops this lock when the descriptor is closed or its process dies, so a
        // crashed host does not block the next one.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                *error = path + ": in use by " + tools::lock_holder(fd) +
                         " (choose another --state-file)";
            else
                *error = errno_text(path + ": flock");
            close(fd);
            return false;
        }
        // An ending host unlinks its file just before it lets go of the lock:
        // what we locked must still be what the path names.
        struct stat now;
        // Without this check, a host holding the unlinked old file and another holding a new file
        // at the same path would both believe they own it. Closing the descriptor gives up the
        // useless lock before the retry.
        if (stat(path.c_str(), &now) != 0 || !same_file(now, held)) {
            close(fd);
            continue;
        }
        // Keeps its -1 defaults when the file is new or empty, which tells the caller there is
        // nothing to clean up after.
        HostState previous;
        if (!created) {
            std::string text;
            if (!read_from_start(fd, &text)) {
                *error = errno_text(path);
                close(fd);
                return false;
            }
            // An empty file is one a host died creating.
            if (!text.empty() && !parse_state(text, &previous)) {
                *error = path + ": exists and is not a panel-host state file; not replaced";
                close(fd);
                return false;
            }
        }
        std::string text = std::string(kStateMagic) + "\npid " + std::to_string(getpid()) +
                           "\nstart_time " + std::to_string(process_start_time(getpid())) + "\n";
        if (ftruncate(fd, 0) != 0 || !tools::write_all(fd, text.data(), text.size())) {
            *error = errno_text(path);
            close(fd);
            return false;
        }
        // From here the descriptor belongs to the caller; the failing paths above close it
        // themselves. Closing it later would release the claim.
        claim->fd = fd;
        claim->took_over = !created;
        claim->previous = previous;
        return true;
    }
    *error = path + ": keeps changing while being claimed; try again";
    return false;
}

bool write_state_file(int fd, const HostState &state, std::string *error) {
    std::string text = std::string(kStateMagic) + "\npid " + std::to_string(state.pid) +
                       "\nstart_time " + std::to_string(state.start_time) + "\nlb_shmid " +
                       std::to_string(state.lb_shmid) + "\nlw_shmid " +
                       std::to_string(state.lw_shmid) + "\nsemid " + std::to_string(state.semid) +
                       "\n";
    // The claim's own write left the offset behind its text. Without the seek, the new text would
    // start there, after a gap of zero bytes, and the magic line would no longer match.
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0 ||
        !tools::write_all(fd, text.data(), text.size())) {
        *error = errno_text("state file");
        return false;
    }
    return true;
}

bool read_state_file(const std::string &path, HostState *state, std::string *error) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Building the message may change errno, which callers use to tell a missing file from
        // other failures.
        int saved = errno;
        *error = saved == ELOOP ? path + ": is a symbolic link; not trusted" : errno_text(path);
        errno = saved;
        return false;
    }
    struct stat st;
    std::string text;
    std::string why;
    if (fstat(fd, &st) != 0)
        why = strerror(errno);
    else
        why = distrust(st);
    if (why.empty() && !read_from_start(fd, &text))
        why = strerror(errno);
    close(fd);
    if (!why.empty()) {
        *error = path + ": " + why + "; not trusted";
        errno = EPERM;
        return false;
    }
    // Parsed into a local, so *state is untouched unless the file is complete.
    HostState parsed;
    if (!parse_state(text, &parsed)) {
        *error = path + ": not a panel-host state file";
        errno = EINVAL;
        return false;
    }
    // A freshly claimed file has a pid but no identifiers yet, so a missing field is reported as
    // EAGAIN, a condition worth retrying.
    if (parsed.pid <= 0 || parsed.lb_shmid < 0 || parsed.lw_shmid < 0 || parsed.semid < 0) {
        *error = path + ": incomplete (is panel-host still starting?)";
        errno = EAGAIN;
        return false;
    }
    *state = parsed;
    return true;
}

}  // namespace panel
