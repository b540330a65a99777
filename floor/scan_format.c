// sscanf. Since glibc 2.7 a C99 or C++ program calls __isoc99_sscanf, whose
// only difference from the older sscanf is %a: a float in C99, an allocating
// string in the old one. The tools never use %a.
#include <stdarg.h>

extern int old_vsscanf(const char *, const char *, va_list);
__asm__(".symver old_vsscanf,vsscanf@GLIBC_2.4");

int __wrap___isoc99_vsscanf(const char *text, const char *format, va_list args) {
    return old_vsscanf(text, format, args);
}

int __wrap___isoc99_sscanf(const char *text, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int converted = old_vsscanf(text, format, args);
    va_end(args);
    return converted;
}
