// The panel memory that panel-host owns and other processes reach: the LB and
// LW areas in System V shared memory and the one-semaphore set that guards them.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "plc_driver.h"
#include "state_file.h"

namespace panel {

constexpr uint32_t kLbWords = PLC_LB_WORDS;           // 32-bit words: LB0..LB9999, 32 bits a word
constexpr uint32_t kLwWords = PLC_LW_WORDS;           // 16-bit words: LW0..LW9999
constexpr uint32_t kReadableLimit = PLC_READ_LIMIT;   // LB and LW numbers below it can be read
constexpr uint32_t kWritableLimit = PLC_WRITE_LIMIT;  // and below this one written

// The two areas and the semaphore set, either created here (and removed by
// remove()) or attached from a running host's identifiers.
class PanelMemory {
  public:
    PanelMemory() = default;
    ~PanelMemory();  // detaches; removes nothing
    PanelMemory(const PanelMemory &) = delete;
    PanelMemory &operator=(const PanelMemory &) = delete;

    // Private areas (mode 0600, zero-filled) and a semaphore set standing at 1.
    // On failure nothing created is left behind.
    bool create(std::string *error);
    // Attaches a host's areas after checking that they and its semaphore set
    // exist, belong to this user, have the panel's sizes, that the areas were
    // created by the host's pid and that the set carries the key the host
    // made from its pid and areas: a state file naming anything else is
    // refused before anything is touched.
    bool attach(const HostState &state, std::string *error);
    // Marks both areas and the semaphore set for removal. The areas stay
    // mapped until detached or the process ends; the set goes at once.
    void remove();

    int lb_shmid() const { return lb_shmid_; }
    int lw_shmid() const { return lw_shmid_; }
    int semid() const { return semid_; }
    uint32_t *bits() const { return bits_; }
    uint16_t *words() const { return words_; }

    // Semaphore 0 of the set, -1 then +1, retried when a signal interrupts.
    // lock() waits at most timeout_ms (-1: for good). 0, or -1 with errno set
    // (EAGAIN: timed out; EINVAL or EIDRM: the set is gone).
    int lock(int timeout_ms = -1) const;
    int unlock() const;

    // Unlocked accessors; the caller holds the lock. Numbers must be in range.
    int lb(uint32_t n) const { return (bits_[n / 32] >> (n % 32)) & 1u; }
    void set_lb(uint32_t n, bool on) const;
    uint16_t lw(uint32_t n) const { return words_[n]; }
    void set_lw(uint32_t n, uint16_t value) const { words_[n] = value; }

  private:
    void detach();

    int lb_shmid_ = -1;
    int lw_shmid_ = -1;
    int semid_ = -1;
    uint32_t *bits_ = nullptr;
    uint16_t *words_ = nullptr;
};

// Removes the areas and the semaphore set that an ended host left behind:
// nothing while that host may still run (host_still_runs: a copy of a live
// host's file names the live host), and then only objects owned by this
// user, the areas only when that host's pid created them. The set records
// no creator, so it goes only along with an area that proved the file
// genuine, and only when it carries the host's key. Returns what was removed
// ("shm 5, semaphore set 3"), "" for nothing.
std::string remove_left_by(const HostState &ended);

}  // namespace panel
