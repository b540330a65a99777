/*
 * Runs executables as children and lets a test wait for their end or for a line they print. Each
 * Process has a reader thread that appends both pipes to out_ and err_ under mutex_, while the
 * test's thread polls copies of that text. Only wait() reaps the child, and it then joins the
 * reader, so the exit status and the full output become available together.
 */
#include "process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

namespace plc_test {

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so this must be a writable array. On failure path_ stays
    // empty and the destructor does nothing.
    char name[] = "/tmp/plc_test.XXXXXX";
    if (mkdtemp(name) != nullptr)
        path_ = name;
}

TempDir::~TempDir() {
    if (path_.empty())
        return;
    if (DIR *dir = opendir(path_.c_str())) {
        // readdir64: on a 32-bit target readdir fails on ext4's 64-bit offsets.
        while (struct dirent64 *entry = readdir64(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                unlink((path_ + "/" + name).c_str());
        }
        closedir(dir);
    }
    // rmdir takes only an empty directory, so the files had to go first.
    rmdir(path_.c_str());
}

Process::Process(const std::vector<std::string> &args) {
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of other children, where an open write end would
    // hold back end of file. The copies dup2 makes lack the flag and survive execv.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return;
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held its own write ends, the reader would never see end of file.
    close(out[1]);
    close(err[1]);
    if (pid_ < 0) {
        close(out[0]);
        close(err[0]);
        return;
    }
    reader_ = std::thread([this, o = out[0], e = err[0]] { collect(o, e); });
}

Process::~Process() {
    if (running()) {
        kill(pid_, SIGKILL);
        wait(5000);
    }
    if (reader_.joinable())
        reader_.join();
}

void Process::signal(int sig) const {
    // A child that has ended but is not reaped still owns its pid; after reaping, the pid may
    // belong to another process.
    if (running())
        kill(pid_, sig);
}

bool Process::wait(int timeout_ms) {
    const long deadline = now_ms() + timeout_ms;
    while (running()) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // A child that exits with 3 gives 3 and signal 0; one ended by SIGKILL gives -1 and 9.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            term_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            break;
        }
        if (r < 0 || now_ms() >= deadline)
            return false;
        sleep_ms(10);
    }
    if (reader_.joinable())
        reader_.join();
    return reaped_;
}

std::string Process::out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Process::err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

bool Process::output_complete() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_complete_;
}

void Process::collect(int out_fd, int err_fd) {
    read_pipes(out_fd, err_fd, -1, [this](int stream, const char *data, size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        (stream == 0 ? out_ : err_).append(data, size);
    });
    close(out_fd);
    close(err_fd);
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex after the last append, so whoever reads true here finds the whole output
    // in out() and err().
    output_complete_ = true;
}

bool wait_until(const std::function<bool()> &done, int timeout_ms) {
    const long deadline = now_ms() + timeout_ms;
    while (!done()) {
        // Checked after done(), so even a timeout of 0 tests the condition once.
        if (now_ms() >= deadline)
            return false;
        sleep_ms(5);
    }
    return true;
}

FoundLine wait_for_line(const Process &process, const std::string &pattern, long deadline,
                        size_t from, Stream stream) {
    const std::regex wanted(pattern);
    if (!process.started())
        return {};
    size_t next = from;  // the first line not yet looked at
    for (;;) {
        // Asked before the text is taken: when complete, the text is all there is.
        const bool complete = process.output_complete();
        const std::string text = stream == Stream::out ? process.out() : process.err();
        // Text without its newline yet is left for the next round, as next moves only past whole
        // lines. With "a\nready\n" and the pattern "ready", the first line moves next to 2, and
        // the second matches with end 8.
        for (size_t eol; (eol = text.find('\n', next)) != std::string::npos;) {
            std::string line = text.substr(next, eol - next);
            next = eol + 1;
            if (std::regex_search(line, wanted))
                return {true, std::move(line), next};
        }
        if (complete || now_ms() >= deadline)
            return {};
        sleep_ms(5);
    }
}

std::string literal(const std::string &text) {
    static const std::string special = "\\^$.|?*+()[]{}";
    std::string pattern;
    for (char c : text) {
        // A backslash goes before each character with a meaning in ECMAScript patterns: "a.b(1)"
        // becomes "a\.b\(1\)".
        if (special.find(c) != std::string::npos)
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

CommandResult run_command(const std::vector<std::string> &args, int timeout_ms) {
    Process p(args);
    CommandResult r;
    EXPECT_TRUE(p.started());
    // On a timeout the result keeps status -1 and empty output, and p's destructor kills the
    // child.
    if (!p.wait(timeout_ms)) {
        ADD_FAILURE() << args[0] << " did not end within " << timeout_ms << " ms";
        return r;
    }
    r.status = p.exit_status();
    r.out = p.out();
    r.err = p.err();
    return r;
}

}  // namespace plc_test
