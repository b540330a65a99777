// clock_gettime, which glibc 2.17 moved from librt into libc under a new
// version; the old version is the same function. A C library older than 2.17
// has it in librt.so.1, which every panel tool therefore needs.
#include <time.h>

extern int old_clock_gettime(clockid_t, struct timespec *);
__asm__(".symver old_clock_gettime,clock_gettime@GLIBC_2.4");

int __wrap_clock_gettime(clockid_t clock, struct timespec *now) {
    return old_clock_gettime(clock, now);
}
