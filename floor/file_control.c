// fcntl. The fcntl of glibc 2.4 hands every command to the kernel's fcntl64
// call unchanged, which is what fcntl64 does and, for every command but the
// open file description locks, what the newer fcntl with a 32-bit struct
// flock does. Those locks the old one would read wrongly, so they are refused
// (the tools lock with flock).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

extern int old_fcntl(int, int, ...);
__asm__(".symver old_fcntl,fcntl@GLIBC_2.4");

// The third argument, an int, a pointer or none, passes in the same register
// whichever it is, so it is taken as a pointer, as glibc itself takes it.
int __wrap_fcntl(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (cmd == F_OFD_GETLK || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) {
        errno = EINVAL;
        return -1;
    }
    return old_fcntl(fd, cmd, arg);
}

int __wrap_fcntl64(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    void *arg = va_arg(args, void *);
    va_end(args);
    return old_fcntl(fd, cmd, arg);
}
