// The calls the glibc floor stands in for, made the way the panel tools make
// them, through the C++ library. A panel program of its own (not a test
// binary, which needs libstdc++ at run time): it prints a line for each
// check that fails, then "checked"; its destructors say that they ran, so
// the test sees each run exactly once.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs a fixed series of library calls and turns each wrong result into a printed line and a
// count. Constructors bump two counters before main, which checks them first and then calls the
// four check functions in turn. Every expectation goes through check(), which goes on after a
// failure, so one run can report several. The exit status is 0 only if the count stayed at zero,
// and the destructors print their lines after main has returned.
int failures = 0;
// Constant-initialised like its neighbours, so it already holds 0 when constructors run before
// main; a run-time initialiser could wipe out a count.
int constructor_runs = 0;
int static_constructions = 0;

void say(const char *text) {
    std::string line = std::string(text) + "\n";
    // Goes straight to write(2), so destructor lines need no stdio flush. If the write fails,
    // _exit skips the destructors, which would call say() again; 3 differs from main's 0 and 1.
    if (write(STDOUT_FILENO, line.data(), line.size()) < 0)
        _exit(3);
}

void check(bool ok, const std::string &what) {
    if (!ok) {
        say(("failed: " + what).c_str());
        ++failures;
    }
}

__attribute__((constructor)) void count_constructor() { ++constructor_runs; }
__attribute__((destructor)) void say_fini() { say("fini destructor"); }

struct Static {
    Static() { ++static_constructions; }
    ~Static() { say("static destructor"); }
} the_static;

struct PerThread {
    int value = 0;
    ~PerThread() { ++destroyed; }
    static std::atomic<int> destroyed;
};
std::atomic<int> PerThread::destroyed{0};
thread_local PerThread per_thread;

void check_threads() {
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    std::thread worker([&] {
        // Touching the variable makes this thread construct its own copy, whose destructor is
        // counted below.
        per_thread.value = 1;
        std::lock_guard<std::mutex> lock(mutex);
        ready = true;
        changed.notify_one();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a worker that notifies before this wait begins: ready is already
        // true and the wait returns at once.
        check(changed.wait_for(lock, std::chrono::seconds(30), [&] { return ready; }),
              "a thread's notification ends a wait on the steady clock");
    }
    // Thread_local destructors have finished once join returns, so the count is settled when read.
    worker.join();
    check(PerThread::destroyed == 1, "a thread's thread_local is destroyed when it ends");

    // A wait nothing ends lasts its time, give or take the emulator.
    std::unique_lock<std::mutex> lock(mutex);
    const auto start = std::chrono::steady_clock::now();
    // The constant false sends spurious wake-ups back to waiting, so only the timeout ends this.
    bool woken = changed.wait_for(lock, std::chrono::milliseconds(50), [] { return false; });
    const auto waited = std::chrono::steady_clock::now() - start;
    check(!woken && waited >= std::chrono::milliseconds(50) && waited < std::chrono::seconds(20),
          "an unanswered wait times out after its time");

    std::once_flag once;
    int calls = 0;
    std::vector<std::thread> callers;
    for (int k = 0; k < 4; ++k)
        callers.emplace_back([&] { std::call_once(once, [&] { ++calls; }); });
    for (std::thread &t : callers)
        t.join();
    check(calls == 1, "call_once calls once");

    auto shared = std::make_shared<int>(7);
    // The lambda holds a second reference until its thread is done, so the count is 1 again only
    // after the join. The join also keeps this thread's check() from overlapping with main's.
    std::thread copier([shared] { check(*shared == 7, "a shared_ptr reaches another thread"); });
    copier.join();
    check(shared.use_count() == 1, "shared_ptr counts across threads");
    // Destroying a thread that is still joinable would call std::terminate; detach prevents that.
    std::thread([] {}).detach();
}

void check_files() {
    // A writable array, because mkdtemp replaces the X's in place and returns this same buffer.
    char dir_template[] = "/tmp/glibc-floor-probe.XXXXXX";
    const char *dir = mkdtemp(dir_template);
    if (!dir) {
        check(false, "mkdtemp");
        return;
    }
    const std::string path = std::string(dir) + "/file";
    FILE *file = fopen(path.c_str(), "w");
    check(file && fputs("12345", file) >= 0 && fclose(file) == 0, "a file is written");

    struct stat by_path, by_fd, by_link;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(stat(path.c_str(), &by_path) == 0 && by_path.st_size == 5, "stat reads the size");
    check(lstat(path.c_str(), &by_link) == 0 && by_link.st_ino == by_path.st_ino, "lstat");
    check(fd >= 0 && fstat(fd, &by_fd) == 0 && by_fd.st_ino == by_path.st_ino &&
              S_ISREG(by_fd.st_mode),
          "fstat");
    check(stat((path + "-missing").c_str(), &by_path) == -1 && errno == ENOENT,
          "stat of a missing file says ENOENT");

    const int flags = fcntl(fd, F_GETFL);
    check(flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
              (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0,
          "fcntl sets and reads the status flags");
    check(fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && fcntl(fd, F_GETFD) == FD_CLOEXEC,
          "fcntl FD flags");
    struct flock lock;
    // Zero also sets l_pid, which Linux requires for these commands, so the expected EINVAL does
    // not come from a bad l_pid.
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_RDLCK;
    check(fcntl(fd, F_OFD_GETLK, &lock) == -1 && errno == EINVAL,
          "fcntl refuses the open file description locks");
    close(fd);

    namespace fs = std::filesystem;
    std::error_code error;
    check(fs::file_size(path, error) == 5 && !error, "std::filesystem reads the size");
    // A day back, because the file was just written: with the present time, a setter that did
    // nothing could pass.
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(path, when, error);
    check(!error, "std::filesystem sets the time: " + error.message());
    const auto read_back = fs::last_write_time(path, error);
    // Tested in both directions, under a second apart, so a file system that drops fractions
    // passes: 10:00:00.7 read back as 10:00:00.0 differs by 0.7 s.
    check(!error && read_back - when < std::chrono::seconds(1) &&
              when - read_back < std::chrono::seconds(1),
          "std::filesystem reads the time back");
    fs::remove_all(dir, error);
    check(!error && !fs::exists(dir), "std::filesystem removes the directory");
}

void check_descriptors() {
    int ends[2];
    check(pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0 && fcntl(ends[0], F_GETFD) == FD_CLOEXEC &&
              (fcntl(ends[1], F_GETFL) & O_NONBLOCK) != 0 && write(ends[1], "x", 1) == 1,
          "pipe2 makes a pipe with its flags");
    char byte = 0;
    // The second read gives EAGAIN only while the write end is open; with it closed, read would
    // return 0.
    check(read(ends[0], &byte, 1) == 1 && byte == 'x' && read(ends[0], &byte, 1) == -1 &&
              errno == EAGAIN,
          "the pipe carries a byte and does not block");
    close(ends[0]);
    close(ends[1]);
    int master = -1, slave = -1;
    char name[64] = "";
    check(openpty(&master, &slave, name, nullptr, nullptr) == 0 &&
              std::strncmp(name, "/dev/pts/", 9) == 0,
          "openpty opens a pair");
    // The newline matters: a new terminal is in canonical mode, and the slave's read would block
    // until a line is complete.
    check(write(master, "y\n", 2) == 2 && read(slave, &byte, 1) == 1 && byte == 'y',
          "the pty pair carries a byte");
    close(master);
    close(slave);
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    check(pthread_mutex_trylock(&mutex) == 0 && pthread_mutex_trylock(&mutex) == EBUSY &&
              pthread_mutex_unlock(&mutex) == 0,
          "pthread_mutex_trylock takes a free lock only");
}

void check_text_and_randomness() {
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    // The first two fields are hexadecimal, so "1a" becomes 26; the third is decimal.
    check(sscanf("8:1a:123456", "%x:%x:%lu", &major, &minor, &inode) == 3 && major == 8 &&
              minor == 0x1a && inode == 123456,
          "sscanf converts");
    std::random_device device;
    unsigned first = device(), second = device(), third = device();
    // Fails only when all three values match, since two may coincide by chance.
    check(!(first == second && second == third), "std::random_device gives entropy");
}

}  // namespace

int main() {
    check(constructor_runs == 1 && static_constructions == 1, "the constructors ran once");
    check_threads();
    check_files();
    check_descriptors();
    check_text_and_randomness();
    say("checked");
    return failures == 0 ? 0 : 1;
}
