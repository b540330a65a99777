// The entropy calls that std::random_device reaches for: getentropy (glibc
// 2.25) and arc4random (glibc 2.36). Both come from the kernel's getrandom,
// or /dev/urandom on a kernel without it, as the C library's own do.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

static int read_urandom(unsigned char *buffer, size_t length) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    while (length > 0) {
        ssize_t got = read(fd, buffer, length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            close(fd);
            errno = EIO;
            return -1;
        }
        buffer += got;
        length -= (size_t)got;
    }
    close(fd);
    return 0;
}

int __wrap_getentropy(void *buffer, size_t length) {
    if (length > 256) {  // getentropy's limit
        errno = EIO;
        return -1;
    }
    unsigned char *next = buffer;
    while (length > 0) {
        long got = syscall(SYS_getrandom, next, length, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == ENOSYS)
            return read_urandom(next, length);
        if (got < 0)
            return -1;
        next += got;
        length -= (size_t)got;
    }
    return 0;
}

uint32_t __wrap_arc4random(void) {
    uint32_t value;
    // arc4random cannot fail; glibc's own aborts when the kernel gives nothing.
    if (__wrap_getentropy(&value, sizeof value) != 0)
        abort();
    return value;
}
