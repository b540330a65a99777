// The host's life has one owner. Every signal whose default action would end
// the process is blocked in all threads and taken by one signal thread, which
// ends the host on all but SIGUSR1 (that rotates the capture files); the
// driver's loop runs in a child process. Every way out goes through leave(),
// which removes what must not outlive the host with async-signal-safe calls
// only (no stdio, no lock), so a blocked standard output cannot hold it up.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>

namespace panel {

// Why the host is to end, as the signal thread reports it to the main thread.
struct EndRequest {
    enum Kind { none, duration, signal } kind = none;
    int signal_number = 0;
};

// Blocks the ending signals and SIGCHLD in the calling thread; threads and
// children made later inherit the mask. Call before anything is created that
// leave() must remove.
void block_ending_signals();

// Things leave() removes or gives back, registered as they come to exist.
// They are kept in plain atomics and fixed buffers, the only state of the
// host outside its session, because leave() may run while any other thread
// is stopped anywhere.
// The areas as this process maps them (bits, words) too: leave() lays plain
// memory over them, so that a moment in which the kernel still holds the
// ending process's memory does not keep the removed areas alive, and a
// thread still reading them reads zeros.
void own_areas(int lb_shmid, int lw_shmid, int semid, void *bits, size_t bits_bytes, void *words,
               size_t words_bytes);
void own_state_file(int fd, const char *path);  // unlinked only while it is still ours
void own_device(int fd);                        // its exclusive mode is cleared
void own_driver(pid_t pid);                     // killed and reaped first
void own_control_socket(const char *path);      // the simulator's, unlinked

// What leave() says on standard output when it ends the host before the main
// thread could (a crash, an output blocked past the grace): made at that
// moment, and written only as far as the output takes it without waiting.
struct LastWords {
    int fd = -1;
    std::string text;
};
void own_last_words(LastWords (*make)(void *context), void *context);

// What SIGUSR1 asks for, called on the signal thread: the capture files
// rotate at once. Without it, SIGUSR1 does nothing; it never ends the host.
void own_rotation(void (*rotate)(void *context), void *context);

// Starts the signal thread. duration_s > 0: an end is requested after that
// long. On an end request it writes one byte to the pipe wake_fd() reads, so
// that the main thread can print its last lines and call leave(); if that
// takes longer than a short grace (a blocked output), or another ending
// signal comes, it leaves by itself. When the driver's process ends, it
// leaves at once: a crash is reported in one line on stderr and the host ends
// with the same signal. false with errno set when the thread cannot start.
bool start_signal_thread(double duration_s);
int wake_fd();
EndRequest end_request();

// The one way out, callable from any thread at any time; the first caller
// wins and the others wait for the end. Kills the driver's process, removes
// the areas, the semaphore set and the state file, writes line (if any) to
// stderr, then ends with status, or with raise_signal when it is not 0. What
// it writes goes out only while the output takes it at once: a blocked one
// cannot hold up the end.
[[noreturn]] void leave(int status, int raise_signal = 0, const char *line = nullptr);

}  // namespace panel
