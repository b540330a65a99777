// utimensat (glibc 2.6), which std::filesystem::last_write_time reaches: the
// kernel's call with the 32-bit struct timespec the tools are built with.
#define _GNU_SOURCE
#include <errno.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

int __wrap_utimensat(int dirfd, const char *path, const struct timespec times[2], int flags) {
    if (path == NULL) {  // the kernel would take it for futimens; glibc refuses it
        errno = EINVAL;
        return -1;
    }
    return (int)syscall(SYS_utimensat, dirfd, path, times, flags);
}
