#include "device_lock.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "errno_text.h"

namespace tools {
namespace {

// "name (pid N)" from /proc, or "process N" when its name cannot be read.
std::string process_name(long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && !name.empty())
        return name + " (pid " + std::to_string(pid) + ")";
    return "process " + std::to_string(pid);
}

// The pid holding a flock on the file of st, from /proc/locks; -1 if none is listed.
long flock_holder(const struct stat &st) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"; waiters carry "->".
        if (line.find("->") != std::string::npos || line.find("FLOCK") == std::string::npos)
            continue;
        std::istringstream fields(line);
        std::string number, type, mode, access, id;
        long pid;
        if (!(fields >> number >> type >> mode >> access >> pid >> id))
            continue;
        unsigned dev_major, dev_minor;
        unsigned long inode;
        if (sscanf(id.c_str(), "%x:%x:%lu", &dev_major, &dev_minor, &inode) == 3 &&
            dev_major == major(st.st_dev) && dev_minor == minor(st.st_dev) && inode == st.st_ino)
            return pid;
    }
    return -1;
}

}  // namespace

DeviceLock lock_device(int fd, std::string *holder) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return DeviceLock::taken;
    if (errno != EWOULDBLOCK) {
        *holder = errno_text("flock");
        return DeviceLock::failed;
    }
    *holder = lock_holder(fd);
    return DeviceLock::busy;
}

std::string lock_holder(int fd) {
    struct stat st;
    long pid = fstat(fd, &st) == 0 ? flock_holder(st) : -1;
    return pid > 0 ? process_name(pid) : "another process";
}

std::string lock_holder_of(const std::string &path) {
    struct stat st;
    long pid = stat(path.c_str(), &st) == 0 ? flock_holder(st) : -1;
    return pid > 0 ? process_name(pid) : "";
}

bool is_pseudo_terminal(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    // Unix 98 pty slaves (/dev/pts/N) use majors 136..143.
    unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

}  // namespace tools
