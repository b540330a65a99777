/*
 * Makes, checks, maps and removes the two System V shared memory areas and the semaphore that
 * processes of one user share. One process calls create(); another passes the ids, in a HostState,
 * to attach(), which checks owner, creator and size before it maps anything. Both then use lock()
 * and unlock() around their accesses, since set_lb() takes no lock itself. Mappings and kernel
 * objects end separately: detach() and the destructor only unmap, remove() only deletes.
 * remove_left_by() deletes what an ended host left, with the set test that attach() uses.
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

#include "errno_text.h"
#include "monotonic_clock.h"

namespace panel {
namespace {

using tools::errno_text;

// semctl() expects its caller to define this union; IPC_STAT writes through buf.
union SemArg {
    int val;
    struct semid_ds *buf;
};

// The set records no creator, so the host names it by a key made from its
// pid and its two areas: a set of that key exists at most once, and only the
// host that made the areas makes it. A collision with someone else's key
// moves on to the next attempt's key.
constexpr int kKeyAttempts = 8;

// create() and set_is_hosts() must get the same key from the same four numbers, so their order is
// part of the key. Bytes go in lowest first, whatever the machine's byte order.
key_t set_key(pid_t pid, int lb_shmid, int lw_shmid, int attempt) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (uint32_t word : {static_cast<uint32_t>(pid), static_cast<uint32_t>(lb_shmid),
                          static_cast<uint32_t>(lw_shmid), static_cast<uint32_t>(attempt)}) {
        for (int byte = 0; byte < 4; ++byte) {
            hash ^= (word >> (8 * byte)) & 0xFF;
            hash *= 16777619u;
        }
    }
    // IPC_PRIVATE would make semget() create a new set on every call, one that no later lookup
    // could find.
    const key_t key = static_cast<key_t>(hash);
    return key == IPC_PRIVATE ? 1 : key;
}

// True when semid is the set that the host of state made beside its areas.
bool set_is_hosts(const HostState &state) {
    for (int attempt = 0; attempt < kKeyAttempts; ++attempt) {
        // Without IPC_CREAT this only looks up, and a count of 0 accepts a set of any size. Every
        // attempt is tried, since the host may have moved past a key that was taken then and is
        // free now.
        if (semget(set_key(state.pid, state.lb_shmid, state.lw_shmid, attempt), 0, 0) ==
            state.semid)
            return true;
    }
    return false;
}

struct timespec timeout_spec(int timeout_ms) {
    struct timespec ts;
    // 1500 ms gives 1 s and 500000000 ns, so tv_nsec stays below a full second.
    ts.tv_sec = timeout_ms / 1000;
    ts.tv_nsec = (timeout_ms % 1000) * 1000000L;
    return ts;
}

}  // namespace

PanelMemory::~PanelMemory() { detach(); }

// The ids stay, so remove() still works afterwards; the nulls make a second call harmless.
void PanelMemory::detach() {
    if (bits_ != nullptr)
        shmdt(bits_);
    if (words_ != nullptr)
        shmdt(words_);
    bits_ = nullptr;
    words_ = nullptr;
}

bool PanelMemory::create(std::string *error) {
    lb_shmid_ = shmget(IPC_PRIVATE, kLbWords * sizeof(uint32_t), IPC_CREAT | 0600);
    if (lb_shmid_ < 0) {
        *error = errno_text("shmget (LB area)");
        return false;
    }
    lw_shmid_ = shmget(IPC_PRIVATE, kLwWords * sizeof(uint16_t), IPC_CREAT | 0600);
    if (lw_shmid_ < 0) {
        *error = errno_text("shmget (LW area)");
        // The error text is built first, because the calls in remove() may change errno.
        remove();
        return false;
    }
    for (int attempt = 0; attempt < kKeyAttempts; ++attempt) {
        // IPC_EXCL refuses a set that exists already instead of joining it. Only EEXIST leads to
        // the next key; after the last one it is reported like other errors.
        semid_ = semget(set_key(getpid(), lb_shmid_, lw_shmid_, attempt), 1,
                        IPC_CREAT | IPC_EXCL | 0600);
        if (semid_ >= 0 || errno != EEXIST)
            break;
    }
    if (semid_ < 0) {
        *error = errno_text("semget");
        remove();
        return false;
    }
    // 1 means free: lock() takes it to 0, unlock() brings it back.
    if (semctl(semid_, 0, SETVAL, 1) != 0) {
        *error = errno_text("semctl SETVAL");
        remove();
        return false;
    }
    void *bits = shmat(lb_shmid_, nullptr, 0);
    void *words = shmat(lw_shmid_, nullptr, 0);
    // shmat() reports failure as -1, not null, so only a good address reaches the members that
    // detach() tests.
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

// The members are set only after the last step succeeds, so a refusal leaves the object as it was.
// It must hold no mapping beforehand: the old pointers are overwritten, not unmapped.
bool PanelMemory::attach(const HostState &state, std::string *error) {
    const uid_t me = geteuid();
    struct semid_ds sem_info;
    SemArg arg;
    arg.buf = &sem_info;
    const std::string set_name = "semaphore set " + std::to_string(state.semid);
    if (semctl(state.semid, 0, IPC_STAT, arg) != 0) {
        *error = errno_text(set_name);
        return false;
    }
    if (sem_info.sem_perm.uid != me || sem_info.sem_perm.cuid != me) {
        errno = EPERM;
        *error = set_name + " does not belong to this user; not trusted";
        return false;
    }
    if (sem_info.sem_nsems != 1) {
        errno = EINVAL;
        *error = set_name + " is not the panel's (" + std::to_string(sem_info.sem_nsems) +
                 " semaphores); not trusted";
        return false;
    }
    struct {
        int id;
        size_t bytes;
        const char *name;
    } areas[] = {{state.lb_shmid, kLbWords * sizeof(uint32_t), "LB area"},
                 {state.lw_shmid, kLwWords * sizeof(uint16_t), "LW area"}};
    for (const auto &area : areas) {
        const std::string name = std::string(area.name) + " (shm " + std::to_string(area.id) + ")";
        struct shmid_ds info;
        if (shmctl(area.id, IPC_STAT, &info) != 0) {
            *error = errno_text(name);
            return false;
        }
        // A removed segment can still be attached while its owner maps it.
        if ((info.shm_perm.mode & SHM_DEST) != 0) {
            errno = EIDRM;
            *error = name + " is removed";
            return false;
        }
        // Set ahead for the owner, creator and size refusals below.
        errno = EPERM;
        if (info.shm_perm.uid != me || info.shm_perm.cuid != me) {
            *error = name + " does not belong to this user; not trusted";
            return false;
        }
        // The kernel can give a removed segment's id to a new one, so the id alone does not prove
        // whose area it is.
        if (info.shm_cpid != state.pid) {
            *error = name + " was created by pid " + std::to_string(info.shm_cpid) +
                     ", not by the host; not trusted";
            return false;
        }
        if (info.shm_segsz != area.bytes) {
            *error = name + " has " + std::to_string(info.shm_segsz) + " bytes, not the panel's " +
                     std::to_string(area.bytes) + "; not trusted";
            return false;
        }
    }
    // Comes after the areas' checks, because the key is derived from their ids and the host's pid.
    if (!set_is_hosts(state)) {
        errno = EPERM;
        *error = set_name + " was not made by the host beside its areas; not trusted";
        return false;
    }
    void *bits = shmat(state.lb_shmid, nullptr, 0);
    if (bits == reinterpret_cast<void *>(-1)) {
        *error = errno_text("shmat (LB area)");
        return false;
    }
    void *words = shmat(state.lw_shmid, nullptr, 0);
    if (words == reinterpret_cast<void *>(-1)) {
        *error = errno_text("shmat (LW area)");
        // Not in bits_ yet, so detach() would miss it.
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

// Mapped segments live on until their last user detaches, but the semaphore set goes at once and
// waiters in lock() fail. After attach() the ids are the host's own, so this removes them for
// everybody.
void PanelMemory::remove() {
    if (lb_shmid_ >= 0)
        shmctl(lb_shmid_, IPC_RMID, nullptr);
    if (lw_shmid_ >= 0)
        shmctl(lw_shmid_, IPC_RMID, nullptr);
    if (semid_ >= 0)
        semctl(semid_, 0, IPC_RMID);
    lb_shmid_ = lw_shmid_ = semid_ = -1;
}

// Returns 0, or -1 with errno set. A negative timeout waits without limit, 0 tries once without
// waiting.
int PanelMemory::lock(int timeout_ms) const {
    // SEM_UNDO: a process killed while it holds the lock gives it back.
    struct sembuf op = {0, -1, SEM_UNDO};
    struct timespec limit = timeout_spec(timeout_ms);
    const int64_t start_ms = plc::monotonic_ms();
    for (;;) {
        int rc = timeout_ms < 0 ? semop(semid_, &op, 1) : semtimedop(semid_, &op, 1, &limit);
        if (rc == 0 || errno != EINTR)
            return rc;
        if (timeout_ms >= 0) {
            // A signal must not restart the full wait: of 500 ms with 200 spent, 300 remain. Once
            // the time is used up, a last try with 0 follows.
            const int64_t spent_ms = plc::monotonic_ms() - start_ms;
            limit =
                timeout_spec(spent_ms >= timeout_ms ? 0 : timeout_ms - static_cast<int>(spent_ms));
        }
    }
}

int PanelMemory::unlock() const {
    // SEM_UNDO must match lock()'s, so that the two adjustments cancel and the process's exit
    // changes nothing. Call it only while holding the lock, or the count passes 1 and admits two
    // holders.
    struct sembuf op = {0, +1, SEM_UNDO};
    for (;;) {
        int rc = semop(semid_, &op, 1);
        if (rc == 0 || errno != EINTR)
            return rc;
    }
}

void PanelMemory::set_lb(uint32_t n, bool on) const {
    // Bit 37 is bit 5 of word 1. n is not checked against the area's size, and the whole word is
    // rewritten, so without the lock a neighbouring bit's change could be lost.
    uint32_t mask = 1u << (n % 32);
    if (on)
        bits_[n / 32] |= mask;
    else
        bits_[n / 32] &= ~mask;
}

std::string remove_left_by(const HostState &ended) {
    const uid_t me = geteuid();
    std::string removed;
    if (host_still_runs(ended))
        return removed;
    // The set records no creator, so at least one area must first prove to be the ended host's; if
    // both are gone, the set stays.
    bool genuine = false;
    for (int id : {ended.lb_shmid, ended.lw_shmid}) {
        struct shmid_ds info;
        if (id < 0 || shmctl(id, IPC_STAT, &info) != 0)
            continue;
        if (info.shm_cpid != ended.pid || info.shm_perm.uid != me || info.shm_perm.cuid != me)
            continue;
        genuine = true;
        if (shmctl(id, IPC_RMID, nullptr) == 0)
            removed += (removed.empty() ? "shm " : ", shm ") + std::to_string(id);
    }
    struct semid_ds sem_info;
    SemArg arg;
    arg.buf = &sem_info;
    // The id is tested first because a failed lookup in set_is_hosts() also gives -1 and would
    // match it.
    if (genuine && ended.semid >= 0 && semctl(ended.semid, 0, IPC_STAT, arg) == 0 &&
        sem_info.sem_perm.uid == me && sem_info.sem_perm.cuid == me && sem_info.sem_nsems == 1 &&
        set_is_hosts(ended) && semctl(ended.semid, 0, IPC_RMID) == 0)
        removed += (removed.empty() ? "" : ", ") + std::string("semaphore set ") +
                   std::to_string(ended.semid);
    return removed;
}

}  // namespace panel
