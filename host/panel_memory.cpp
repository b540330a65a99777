/*
 * Shares two memory areas and a one-count semaphore between processes through System V IPC, and
 * publishes their identifiers in a small text file. The owning side calls claim_state_file()
 * first, then create(), then write_state_file() on the descriptor it got from the claim. Another
 * process calls read_state_file() and passes the result to attach(), which checks the objects
 * before it maps them. The identifiers and mappings are kept apart: detach() drops only this
 * process's mappings, while remove() deletes the objects for everyone. Failures come back as false
 * or -1, with a text in *error where the function takes one.
 */
#include "panel_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace panel {
namespace {

constexpr char kStateMagic[] = "panel-host-state 1";
constexpr size_t kStateMaxBytes = 512;

std::string errno_text(const std::string &what) { return what + ": " + strerror(errno); }

// write() may take only part of the text, so the loop goes on from where it stopped; a signal in
// between is no failure.
bool write_all(int fd, const std::string &text) {
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// The file's text, read without following a link; false with errno set.
bool read_small_file(const std::string &path, std::string *text) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[kStateMaxBytes];
    size_t used = 0;
    for (;;) {
        ssize_t n = read(fd, buf + used, sizeof buf - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close() may change errno, which the callers turn into their message.
            int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        // Ends at the end of the file or once the buffer is full, so a longer file is cut to its
        // first 512 bytes.
        if (n == 0 || used + static_cast<size_t>(n) == sizeof buf) {
            used += static_cast<size_t>(n);
            break;
        }
        used += static_cast<size_t>(n);
    }
    close(fd);
    text->assign(buf, used);
    return true;
}

// Parses "key value" lines after the magic line; fields not found stay -1.
bool parse_state(const std::string &text, HostState *state) {
    size_t eol = text.find('\n');
    // The whole first line must equal the magic text; a longer or shorter one is refused as well.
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
        long value;
        // A line with a bad or negative number is skipped like an unknown key, so its field keeps
        // -1 and the callers see it as not given. The width 31 leaves room for the terminating
        // zero in key.
        if (sscanf(line.c_str(), "%31s %ld", key, &value) != 2 || value < 0 || value > INT32_MAX)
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

// Removes path when it is a file of ours left by a process that has ended.
// false with *error set when it must be kept.
bool remove_stale(const std::string &path, std::string *error) {
    struct stat st;
    // lstat() looks at a link itself, not at its target, so a symbolic link fails the regular-file
    // test below.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;  // gone meanwhile
        *error = errno_text(path);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != getuid()) {
        *error = path + ": exists and is not a state file of this user; not replaced";
        return false;
    }
    std::string text;
    HostState old;
    // Without a pid there is no telling whether the owner has ended, so such a file is kept too.
    if (!read_small_file(path, &text) || !parse_state(text, &old) || old.pid <= 0) {
        *error = path + ": exists and is not a panel-host state file; not replaced";
        return false;
    }
    if (process_alive(old.pid)) {
        *error = path + ": in use by process " + std::to_string(old.pid) +
                 " (another panel-host? choose another --state-file)";
        return false;
    }
    // A file that is already gone is fine here: the path only has to be free.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = errno_text(path);
        return false;
    }
    return true;
}

// Splits milliseconds into seconds and nanoseconds: 1500 gives 1 s and 500000000 ns. The result is
// meant for values from 0 up; lock() also calls it for a negative time-out but then leaves the
// result unused.
struct timespec timeout_spec(int timeout_ms) {
    struct timespec ts;
    ts.tv_sec = timeout_ms / 1000;
    ts.tv_nsec = (timeout_ms % 1000) * 1000000L;
    return ts;
}

}  // namespace

// Only an absolute XDG_RUNTIME_DIR is taken. The fallback in /tmp carries the user id, so two
// users get different names.
std::string default_state_path() {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        return std::string(runtime) + "/panel-host.state";
    return "/tmp/panel-host-" + std::to_string(getuid()) + ".state";
}

// Signal 0 sends nothing and only checks that the process exists; EPERM means it does but belongs
// to another user. Zero and negative pids are ruled out first, as kill() would take them for
// process groups.
bool process_alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Returns the open descriptor, which write_state_file() needs later, or -1 with *error set. O_EXCL
// makes the open fail on any existing path, so a file is taken over only after remove_stale() has
// judged and unlinked it.
int claim_state_file(const std::string &path, std::string *error) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        if (!remove_stale(path, error))
            return -1;
        // Tried once more only: if another process has created the path meanwhile, this fails with
        // EEXIST and is reported.
        fd = open(path.c_str(), flags, 0600);
    }
    if (fd < 0) {
        *error = errno_text(path);
        return -1;
    }
    // The pid alone marks the file as ours until the identifiers follow.
    std::string text = std::string(kStateMagic) + "\npid " + std::to_string(getpid()) + "\n";
    if (!write_all(fd, text)) {
        *error = errno_text(path);
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    return fd;
}

// Replaces the claim's text through the same descriptor. The offset still stands behind that text,
// so without the seek to 0 the new text would start after a gap of zero bytes and the magic line
// would not be found.
bool write_state_file(int fd, const HostState &state, std::string *error) {
    std::string text = std::string(kStateMagic) + "\npid " + std::to_string(state.pid) +
                       "\nlb_shmid " + std::to_string(state.lb_shmid) + "\nlw_shmid " +
                       std::to_string(state.lw_shmid) + "\nsemid " + std::to_string(state.semid) +
                       "\n";
    if (lseek(fd, 0, SEEK_SET) != 0 || ftruncate(fd, 0) != 0 || !write_all(fd, text)) {
        *error = errno_text("state file");
        return false;
    }
    return true;
}

// Beside the text in *error, errno tells the kind of failure: EINVAL for a foreign file, EAGAIN
// for one whose identifiers are still to come, otherwise that of the failed open or read. *state
// changes only on success.
bool read_state_file(const std::string &path, HostState *state, std::string *error) {
    std::string text;
    if (!read_small_file(path, &text)) {
        *error = errno_text(path);
        return false;
    }
    HostState parsed;
    if (!parse_state(text, &parsed)) {
        *error = path + ": not a panel-host state file";
        errno = EINVAL;
        return false;
    }
    // Between claim_state_file() and write_state_file() the file holds the pid alone, so the three
    // identifiers are still -1.
    if (parsed.pid <= 0 || parsed.lb_shmid < 0 || parsed.lw_shmid < 0 || parsed.semid < 0) {
        *error = path + ": incomplete (is panel-host still starting?)";
        errno = EAGAIN;
        return false;
    }
    *state = parsed;
    return true;
}

// Unmaps only. System V objects outlive the process, so the owner has to call remove() as well.
PanelMemory::~PanelMemory() { detach(); }

// The pointers are cleared so that a second call, such as the destructor's, does nothing.
void PanelMemory::detach() {
    if (bits_ != nullptr)
        shmdt(bits_);
    if (words_ != nullptr)
        shmdt(words_);
    bits_ = nullptr;
    words_ = nullptr;
}

// IPC_PRIVATE makes new objects without a key, so other processes can find them only by the
// identifiers. Each failure removes what was made before it.
bool PanelMemory::create(std::string *error) {
    lb_shmid_ = shmget(IPC_PRIVATE, kLbWords * sizeof(uint32_t), IPC_CREAT | 0600);
    if (lb_shmid_ < 0) {
        *error = errno_text("shmget (LB area)");
        return false;
    }
    lw_shmid_ = shmget(IPC_PRIVATE, kLwWords * sizeof(uint16_t), IPC_CREAT | 0600);
    if (lw_shmid_ < 0) {
        *error = errno_text("shmget (LW area)");
        // The message is built before this call, which may change errno; remove() skips
        // identifiers that are negative.
        remove();
        return false;
    }
    semid_ = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (semid_ < 0) {
        *error = errno_text("semget");
        remove();
        return false;
    }
    // The count 1 means free: lock() takes it to 0 and unlock() gives it back, so one process
    // holds the lock at a time.
    if (semctl(semid_, 0, SETVAL, 1) != 0) {
        *error = errno_text("semctl SETVAL");
        remove();
        return false;
    }
    void *bits = shmat(lb_shmid_, nullptr, 0);
    void *words = shmat(lw_shmid_, nullptr, 0);
    // shmat() reports failure as -1, not as null. Storing the pointer only on success keeps -1 out
    // of detach().
    if (bits != reinterpret_cast<void *>(-1))
        bits_ = static_cast<uint32_t *>(bits);
    if (words != reinterpret_cast<void *>(-1))
        words_ = static_cast<uint16_t *>(words);
    if (bits_ == nullptr || words_ == nullptr) {
        *error = errno_text("shmat");
        remove();
        detach();
        return false;
    }
    return true;
}

// Members are set only after every check and both mappings have succeeded, so a failed call leaves
// the object as it was. Afterwards it carries the owner's identifiers: lock() works on the shared
// semaphore, and remove() would delete the owner's objects.
bool PanelMemory::attach(const HostState &state, std::string *error) {
    struct semid_ds sem_info;
    // Linux leaves it to the caller to define this union for semctl().
    union semun_arg {
        int val;
        struct semid_ds *buf;
    } arg;
    arg.buf = &sem_info;
    if (semctl(state.semid, 0, IPC_STAT, arg) != 0) {
        *error = errno_text("semaphore set " + std::to_string(state.semid));
        return false;
    }
    if (sem_info.sem_nsems < 1) {
        *error = "semaphore set " + std::to_string(state.semid) + " is empty";
        return false;
    }
    struct {
        int id;
        size_t bytes;
        const char *name;
    } areas[] = {{state.lb_shmid, kLbWords * sizeof(uint32_t), "LB area"},
                 {state.lw_shmid, kLwWords * sizeof(uint16_t), "LW area"}};
    for (const auto &area : areas) {
        struct shmid_ds info;
        if (shmctl(area.id, IPC_STAT, &info) != 0) {
            *error = errno_text(std::string(area.name) + " (shm " + std::to_string(area.id) + ")");
            return false;
        }
        // A removed segment can still be attached while its owner maps it.
        if ((info.shm_perm.mode & SHM_DEST) != 0) {
            // shmctl() succeeded, so errno has to be set by hand for the caller.
            errno = EIDRM;
            *error = std::string(area.name) + " (shm " + std::to_string(area.id) + ") is removed";
            return false;
        }
        // A larger segment will do; in a smaller one, an access near the end of the area would run
        // past the mapping.
        if (info.shm_segsz < area.bytes) {
            *error = std::string(area.name) + " (shm " + std::to_string(area.id) + ") is too small";
            return false;
        }
    }
    void *bits = shmat(state.lb_shmid, nullptr, 0);
    if (bits == reinterpret_cast<void *>(-1)) {
        *error = errno_text("shmat (LB area)");
        return false;
    }
    void *words = shmat(state.lw_shmid, nullptr, 0);
    if (words == reinterpret_cast<void *>(-1)) {
        *error = errno_text("shmat (LW area)");
        // bits_ is not set yet, so detach() would not know of this mapping.
        shmdt(bits);
        return false;
    }
    bits_ = static_cast<uint32_t *>(bits);
    words_ = static_cast<uint16_t *>(words);
    lb_shmid_ = state.lb_shmid;
    lw_shmid_ = state.lw_shmid;
    semid_ = state.semid;
    return true;
}

// Memory marked for removal stays usable where it is mapped until the last process detaches, but
// the semaphore goes at once and a waiting lock() fails. With the identifiers back at -1, a second
// call does nothing.
void PanelMemory::remove() {
    if (lb_shmid_ >= 0)
        shmctl(lb_shmid_, IPC_RMID, nullptr);
    if (lw_shmid_ >= 0)
        shmctl(lw_shmid_, IPC_RMID, nullptr);
    if (semid_ >= 0)
        semctl(semid_, 0, IPC_RMID);
    lb_shmid_ = lw_shmid_ = semid_ = -1;
}

// Returns 0 with the lock held, or -1 with errno, EAGAIN when the time is up. A negative
// timeout_ms waits without limit, 0 tries once.
int PanelMemory::lock(int timeout_ms) const {
    // SEM_UNDO: a process killed while it holds the lock gives it back.
    struct sembuf op = {0, -1, SEM_UNDO};
    struct timespec limit = timeout_spec(timeout_ms);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int rc = timeout_ms < 0 ? semop(semid_, &op, 1) : semtimedop(semid_, &op, 1, &limit);
        if (rc == 0 || errno != EINTR)
            return rc;
        // semtimedop() does not shorten limit when a signal interrupts it, so the rest is worked
        // out from the start time; otherwise repeated signals could stretch the wait without end.
        // With 500 ms asked and 200 spent, 300 remain; once all is spent, 0 allows one last try.
        if (timeout_ms >= 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s is 1000 -
            // 800 = 200 ms.
            long spent_ms =
                (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
            limit =
                timeout_spec(spent_ms >= timeout_ms ? 0 : timeout_ms - static_cast<int>(spent_ms));
        }
    }
}

int PanelMemory::unlock() const {
    // SEM_UNDO here cancels the adjustment that lock() recorded. Without it the kernel would add 1
    // again when the process ends, and the count would pass 1.
    struct sembuf op = {0, +1, SEM_UNDO};
    for (;;) {
        int rc = semop(semid_, &op, 1);
        if (rc == 0 || errno != EINTR)
            return rc;
    }
}

// Bit n lies in word n / 32: for 70 that is word 2, bit 6, mask 64. The whole word is read and
// written back, so an unlocked change to a neighbouring bit could be lost; the caller does the
// locking. n is not checked against the area, which must be mapped.
void PanelMemory::set_lb(uint32_t n, bool on) const {
    uint32_t mask = 1u << (n % 32);
    if (on)
        bits_[n / 32] |= mask;
    else
        bits_[n / 32] &= ~mask;
}

}  // namespace panel
