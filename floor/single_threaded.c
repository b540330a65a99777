// __libc_single_threaded (glibc 2.32) lets libstdc++ skip atomic operations
// while a program has one thread. Without it the answer is "maybe not", so
// reference counts always use atomics.
char __wrap___libc_single_threaded = 0;
