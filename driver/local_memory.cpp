// Locked, bounds-checked access to the host's local bits (LB) and words (LW).
#include <errno.h>
#include <string.h>
#include <sys/sem.h>

#include "plc_driver.h"

int32_t globle_semid = 0;
uint32_t *globle_local_bit = nullptr;
uint16_t *local_short = nullptr;

namespace {

constexpr uint32_t kReadLimit = PLC_READ_LIMIT;
constexpr uint32_t kWriteLimit = PLC_WRITE_LIMIT;
constexpr uint32_t kBitsPerWord = 16;

// A signal during the wait makes semop fail with EINTR whatever SA_RESTART
// says; retrying keeps the lock balanced, so the semaphore never climbs to 2.
int32_t sem_change(short delta) {
    struct sembuf op;
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = 0;
    int rc;
    do {
        rc = semop(globle_semid, &op, 1);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

// Words covered by a copy of len bytes; false when index + words leaves the
// accepted range (computed in 64 bits so it never wraps to low numbers).
bool copy_fits(uint32_t index, int32_t len, uint32_t limit) {
    if (len < 0)
        return false;
    uint64_t end = static_cast<uint64_t>(index) + (static_cast<uint64_t>(len) + 1) / 2;
    return end <= limit;
}

}  // namespace

int32_t LockShm(void) { return sem_change(-1); }

int32_t unLockShm(void) { return sem_change(1); }

int32_t Read_LW(uint32_t index) {
    if (index >= kReadLimit)
        return static_cast<int32_t>(index);
    if (local_short == nullptr)
        return -1;
    LockShm();
    uint16_t value = local_short[index];
    unLockShm();
    return value;
}

int32_t Write_LW(uint32_t index, int32_t value) {
    if (index >= kWriteLimit)
        return static_cast<int32_t>(index);
    if (local_short == nullptr)
        return -1;
    LockShm();
    local_short[index] = static_cast<uint16_t>(value);
    return unLockShm();
}

int32_t CopyToLW(uint32_t index, const void *src, int32_t len) {
    if (!copy_fits(index, len, kWriteLimit))
        return static_cast<int32_t>(index);
    if (local_short == nullptr)
        return -1;
    LockShm();
    // An empty copy still takes the lock, but hands memcpy nothing: its
    // pointers may be null then.
    if (len > 0)
        memcpy(local_short + index, src, static_cast<size_t>(len));
    return unLockShm();
}

int32_t CopyFromLW(uint32_t index, void *dst, int32_t len) {
    if (!copy_fits(index, len, kReadLimit))
        return static_cast<int32_t>(index);
    if (local_short == nullptr)
        return -1;
    LockShm();
    if (len > 0)
        memcpy(dst, local_short + index, static_cast<size_t>(len));
    return unLockShm();
}

int32_t SetLBON(uint32_t n) {
    if (n >= kWriteLimit)
        return static_cast<int32_t>(n);
    if (globle_local_bit == nullptr)
        return -1;
    LockShm();
    globle_local_bit[n / 32] |= UINT32_C(1) << (n % 32);
    return unLockShm();
}

int32_t SetLBOFF(uint32_t n) {
    if (n >= kWriteLimit)
        return static_cast<int32_t>(n);
    if (globle_local_bit == nullptr)
        return -1;
    LockShm();
    globle_local_bit[n / 32] &= ~(UINT32_C(1) << (n % 32));
    return unLockShm();
}

int32_t GetLB(uint32_t n) {
    if (n >= kReadLimit || globle_local_bit == nullptr)
        return -1;
    LockShm();
    uint32_t word = globle_local_bit[n / 32];
    unLockShm();
    return static_cast<int32_t>((word >> (n % 32)) & 1u);
}

int32_t SetLWBON(uint32_t index, uint32_t bit) {
    if (index >= kWriteLimit || bit >= kBitsPerWord || local_short == nullptr)
        return -1;
    LockShm();
    local_short[index] = static_cast<uint16_t>(local_short[index] | (1u << bit));
    return unLockShm();
}

int32_t SetLWBOFF(uint32_t index, uint32_t bit) {
    if (index >= kWriteLimit || bit >= kBitsPerWord || local_short == nullptr)
        return -1;
    LockShm();
    local_short[index] = static_cast<uint16_t>(local_short[index] & ~(1u << bit));
    return unLockShm();
}

int32_t GetLWB(uint32_t index, uint32_t bit) {
    if (index >= kReadLimit || bit >= kBitsPerWord || local_short == nullptr)
        return -1;
    LockShm();
    uint16_t word = local_short[index];
    unLockShm();
    return static_cast<int32_t>((word >> bit) & 1u);
}
