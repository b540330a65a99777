// Costs on the poll cycle's path, each beside a reference measured in the
// same run: the table-driven CRC against a bitwise one, and a locked LW
// access against a plain store and a bare semaphore round trip.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <vector>

#include "frame_crc.h"
#include "plc_driver.h"

namespace {

// Multiplying by 37, an odd number, and wrapping to a byte gives no repeated value within 256
// bytes: k = 7 makes 270, stored as 14.
std::vector<uint8_t> message(size_t len) {
    std::vector<uint8_t> bytes(len);
    for (size_t k = 0; k < len; ++k)
        bytes[k] = static_cast<uint8_t>(k * 37 + 11);
    return bytes;
}

void BM_crc16_table(benchmark::State &state) {
    auto bytes = message(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16(bytes.data(), static_cast<uint8_t>(bytes.size())));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// A two-register read request has 6 bytes ahead of its CRC and the reply 7 (three of header, four
// of data). 255 is the longest length the uint8_t argument can carry; 256 would wrap to 0.
BENCHMARK(BM_crc16_table)->Arg(6)->Arg(7)->Arg(255);

void BM_crc16_bitwise_reference(benchmark::State &state) {
    auto bytes = message(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(modbus_sim::frame_crc(bytes.data(), bytes.size()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Same lengths as the table-driven run, so the rows compare pair by pair.
BENCHMARK(BM_crc16_bitwise_reference)->Arg(6)->Arg(7)->Arg(255);

// A private semaphore set and word area bound for one benchmark.
class BoundLock {
  public:
    // Binds the driver's globals to this object, so only one may be live at a time. When semget
    // fails, semid_ stays negative and callers must check ok() before locking.
    BoundLock() : words_(PLC_LW_WORDS, 0), bits_(PLC_LB_WORDS, 0) {
        semid_ = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
        // A value of 1 starts the semaphore free.
        semctl(semid_, 0, SETVAL, 1);
        globle_semid = semid_;
        local_short = words_.data();
        globle_local_bit = bits_.data();
    }
    // The pointers are cleared before the vectors they refer to are freed. The set must be removed
    // explicitly, since System V semaphores outlive the process.
    ~BoundLock() {
        local_short = nullptr;
        globle_local_bit = nullptr;
        semctl(semid_, 0, IPC_RMID);
    }
    bool ok() const { return semid_ >= 0; }
    uint16_t *words() { return words_.data(); }

  private:
    int semid_ = -1;
    std::vector<uint16_t> words_;
    std::vector<uint32_t> bits_;
};

void BM_Write_LW_locked(benchmark::State &state) {
    BoundLock lock;
    if (!lock.ok()) {
        state.SkipWithError("semget failed");
        return;
    }
    int32_t value = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(Write_LW(1, ++value));
}
BENCHMARK(BM_Write_LW_locked);

void BM_semaphore_round_trip_reference(benchmark::State &state) {
    BoundLock lock;
    if (!lock.ok()) {
        state.SkipWithError("semget failed");
        return;
    }
    for (auto _ : state) {
        LockShm();
        unLockShm();
    }
}
BENCHMARK(BM_semaphore_round_trip_reference);

// Needs no ok() check, as the store takes no lock.
void BM_plain_store_reference(benchmark::State &state) {
    BoundLock lock;
    // volatile makes the compiler perform each store; otherwise it could keep just the last one.
    // Word 1 is also the index the locked benchmark writes.
    volatile uint16_t *word = lock.words() + 1;
    uint16_t value = 0;
    for (auto _ : state)
        *word = ++value;
}
BENCHMARK(BM_plain_store_reference);

}  // namespace
