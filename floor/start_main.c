// The program's entry into the C library. A crt1.o of glibc 2.34 or later
// passes no init function and leaves the program's constructors to the C
// library; an older C library runs only what it is given, so the
// constructors are handed over here, as the old crt1.o's __libc_csu_init
// did: _init, then the init array. The loader runs the preinit array itself.
// Given an init function, glibc 2.34 and later call it instead of running the
// arrays, so the constructors run exactly once on every glibc.
#include <stddef.h>

typedef int (*main_function)(int, char **, char **);
typedef void (*init_function)(int, char **, char **);

extern int old_libc_start_main(main_function main, int argc, char **argv, init_function init,
                               void (*fini)(void), void (*rtld_fini)(void), void *stack_end);
__asm__(".symver old_libc_start_main,__libc_start_main@GLIBC_2.4");

extern void _init(void);
extern init_function __init_array_start[] __attribute__((visibility("hidden")));
extern init_function __init_array_end[] __attribute__((visibility("hidden")));

static void run_constructors(int argc, char **argv, char **envp) {
    _init();
    for (init_function *init = __init_array_start; init < __init_array_end; ++init)
        (*init)(argc, argv, envp);
}

int __wrap___libc_start_main(main_function main, int argc, char **argv, init_function init,
                             void (*fini)(void), void (*rtld_fini)(void), void *stack_end) {
    // The program's destructors run from the loader's exit handler on every
    // glibc, so no fini function is passed: it would run them twice.
    (void)fini;
    return old_libc_start_main(main, argc, argv, init ? init : run_constructors, NULL, rtld_fini,
                               stack_end);
}
