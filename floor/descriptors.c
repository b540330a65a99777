// Calls that make descriptors. openpty came into libc from libutil with
// glibc 2.34 under a new version; the old one is the same function, which an
// older C library keeps in libutil.so.1. pipe2 came with glibc 2.9: before
// it, the kernel's call is made directly, and a kernel without it (before
// 2.6.27) gets pipe and the flags set afterwards, which is all it can do.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/syscall.h>
#include <unistd.h>

extern int old_openpty(int *, int *, char *, const struct termios *, const struct winsize *);
__asm__(".symver old_openpty,openpty@GLIBC_2.4");

int __wrap_openpty(int *master, int *slave, char *name, const struct termios *settings,
                   const struct winsize *size) {
    return old_openpty(master, slave, name, settings, size);
}

int __wrap_pipe2(int ends[2], int flags) {
    if ((flags & ~(O_CLOEXEC | O_NONBLOCK)) != 0) {
        errno = EINVAL;
        return -1;
    }
    long done = syscall(SYS_pipe2, ends, flags);
    if (done == 0 || errno != ENOSYS)
        return (int)done;
    if (pipe(ends) != 0)
        return -1;
    for (int i = 0; i < 2; ++i) {
        if (((flags & O_CLOEXEC) != 0 && fcntl(ends[i], F_SETFD, FD_CLOEXEC) != 0) ||
            ((flags & O_NONBLOCK) != 0 &&
             fcntl(ends[i], F_SETFL, fcntl(ends[i], F_GETFL) | O_NONBLOCK) != 0)) {
            int saved = errno;
            close(ends[0]);
            close(ends[1]);
            errno = saved;
            return -1;
        }
    }
    return 0;
}
