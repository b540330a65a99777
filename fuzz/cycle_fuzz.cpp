// Any bytes on the line, fed to one poll cycle: the cycle must not crash, and
// it may store LW0 and LW1 only from a reply whose validity this file judges
// on its own, with its own CRC, so that a fault in the driver's frame rules
// cannot hide behind the same fault here.
//
// The line is a socket pair: the bytes and then end of file are in place
// before the cycle starts (a socket has no input for tcflush to discard), so
// the cycle gathers them and stops at once, with no wait.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>

#include "plc_driver.h"

namespace {

// Far more than the cycle ever reads, and within a socket's buffer, so the
// write never blocks.
constexpr size_t kMaxLineBytes = 64 * 1024;

uint32_t bit_area[PLC_LB_WORDS];
uint16_t word_area[PLC_LW_WORDS];
int semaphore_id = -1;
volatile pid_t fuzzer_pid = 0;

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "cycle_fuzz: %s\n", what);
    abort();
}

[[noreturn]] void fail_errno(const char *what) {
    fprintf(stderr, "cycle_fuzz: %s: %s\n", what, strerror(errno));
    exit(2);
}

// Modbus CRC-16, bit by bit (reflected polynomial 0xA001, start 0xFFFF); the
// low byte goes on the line first.
uint16_t modbus_crc(const uint8_t *bytes, size_t size) {
    uint16_t crc = 0xFFFF;
    for (size_t k = 0; k < size; ++k) {
        crc ^= bytes[k];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : (crc >> 1);
    }
    return crc;
}

// The reply the cycle asks for: slave 1, read holding registers, 4 data
// bytes, CRC over the first 7 bytes.
bool is_valid_reply(const uint8_t *bytes, size_t size) {
    if (size < 9 || bytes[0] != 0x01 || bytes[1] != 0x03 || bytes[2] != 0x04)
        return false;
    return modbus_crc(bytes, 7) == (bytes[7] | bytes[8] << 8);
}

// Stores the CRC of the size bytes at frame right after them.
void seal(uint8_t *frame, size_t size) {
    uint16_t crc = modbus_crc(frame, size);
    frame[size] = static_cast<uint8_t>(crc & 0xFF);
    frame[size + 1] = static_cast<uint8_t>(crc >> 8);
}

void forward_signal(int sig) {
    if (fuzzer_pid > 0)
        kill(fuzzer_pid, sig);
}

// The semaphore set outlives a crash of the fuzzer (an abort, a sanitizer
// report) unless someone else removes it: a parent process stays behind,
// waits for the fuzzer and removes the set however the fuzzer ended, then
// ends the same way.
void guard_semaphore_set() {
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0)
        fail_errno("fork");
    if (child == 0) {
        // Should the guard be killed outright, the fuzzer goes too.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(2);
        return;
    }
    fuzzer_pid = child;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = forward_signal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &action, nullptr);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    semctl(semaphore_id, 0, IPC_RMID);
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    semaphore_id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (semaphore_id < 0)
        fail_errno("semget");
    if (semctl(semaphore_id, 0, SETVAL, 1) != 0)
        fail_errno("semctl SETVAL");
    guard_semaphore_set();

    // The cycle's banners would drown the fuzzer's own report.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0)
        fail_errno("/dev/null");
    close(null_fd);

    globle_semid = semaphore_id;
    globle_local_bit = bit_area;
    local_short = word_area;
    return 0;
}

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

// A random mutation rarely gives a matching CRC, and without one the cycle's
// other checks are never reached. Half the mutants are sealed: as a normal
// reply (CRC over the first 7 bytes) or as an exception reply (over 3).
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, max_size);
    switch (seed % 4) {
        case 0:
            if (size >= 9)
                seal(data, 7);
            break;
        case 1:
            if (size >= 5)
                seal(data, 3);
            break;
        default:
            break;
    }
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int line[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, line) != 0)
        fail_errno("socketpair");
    size_t sent = size < kMaxLineBytes ? size : kMaxLineBytes;
    if (sent > 0 && write(line[1], data, sent) != static_cast<ssize_t>(sent))
        fail_errno("write");
    shutdown(line[1], SHUT_WR);

    bit_area[0] = 1u;  // LB0 on: the cycle polls
    // LW0 and LW1 start as the complement of the registers the bytes could
    // carry, so any store at all shows.
    uint16_t carried[2] = {0, 0};
    if (size >= 7) {
        carried[0] = static_cast<uint16_t>(data[3] << 8 | data[4]);
        carried[1] = static_cast<uint16_t>(data[5] << 8 | data[6]);
    }
    word_area[0] = static_cast<uint16_t>(~carried[0]);
    word_area[1] = static_cast<uint16_t>(~carried[1]);

    ProcessComx(line[0]);
    close(line[0]);
    close(line[1]);

    if (is_valid_reply(data, size)) {
        if (word_area[0] != carried[0] || word_area[1] != carried[1])
            fail("a valid reply did not land in LW0 and LW1");
    } else if (word_area[0] != static_cast<uint16_t>(~carried[0]) ||
               word_area[1] != static_cast<uint16_t>(~carried[1])) {
        fail("LW0 or LW1 changed without a valid reply");
    }
    if (semctl(semaphore_id, 0, GETVAL) != 1)
        fail("the semaphore is not back at 1");
    return 0;
}
