// stat and its kin. glibc 2.33 made them functions of their own; before, each
// was an inline call of __xstat and its kin with the version of struct stat
// to fill, which every ARM glibc still exports. The layouts are the same:
// 32-bit time_t (the tools do not ask for 64-bit time) and, for the 64
// variants, the kernel's stat64.
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/stat.h>

// _STAT_VER_LINUX: the struct stat that the ARM headers have always declared.
enum { kStatVersion = 3 };

extern int old_xstat(int, const char *, struct stat *);
extern int old_lxstat(int, const char *, struct stat *);
extern int old_fxstat(int, int, struct stat *);
extern int old_fxstatat(int, int, const char *, struct stat *, int);
extern int old_xstat64(int, const char *, struct stat64 *);
extern int old_lxstat64(int, const char *, struct stat64 *);
extern int old_fxstat64(int, int, struct stat64 *);
extern int old_fxstatat64(int, int, const char *, struct stat64 *, int);
__asm__(".symver old_xstat,__xstat@GLIBC_2.4");
__asm__(".symver old_lxstat,__lxstat@GLIBC_2.4");
__asm__(".symver old_fxstat,__fxstat@GLIBC_2.4");
__asm__(".symver old_fxstatat,__fxstatat@GLIBC_2.4");
__asm__(".symver old_xstat64,__xstat64@GLIBC_2.4");
__asm__(".symver old_lxstat64,__lxstat64@GLIBC_2.4");
__asm__(".symver old_fxstat64,__fxstat64@GLIBC_2.4");
__asm__(".symver old_fxstatat64,__fxstatat64@GLIBC_2.4");

int __wrap_stat(const char *path, struct stat *buf) { return old_xstat(kStatVersion, path, buf); }
int __wrap_lstat(const char *path, struct stat *buf) { return old_lxstat(kStatVersion, path, buf); }
int __wrap_fstat(int fd, struct stat *buf) { return old_fxstat(kStatVersion, fd, buf); }
int __wrap_fstatat(int dirfd, const char *path, struct stat *buf, int flags) {
    return old_fxstatat(kStatVersion, dirfd, path, buf, flags);
}
int __wrap_stat64(const char *path, struct stat64 *buf) {
    return old_xstat64(kStatVersion, path, buf);
}
int __wrap_lstat64(const char *path, struct stat64 *buf) {
    return old_lxstat64(kStatVersion, path, buf);
}
int __wrap_fstat64(int fd, struct stat64 *buf) { return old_fxstat64(kStatVersion, fd, buf); }
int __wrap_fstatat64(int dirfd, const char *path, struct stat64 *buf, int flags) {
    return old_fxstatat64(kStatVersion, dirfd, path, buf, flags);
}
