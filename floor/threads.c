// The thread calls that glibc 2.34 moved from libpthread into libc under new
// versions; the old versions are the same functions. A C library older than
// 2.34 has them in libpthread.so.0, which every panel tool therefore needs.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

extern int old_pthread_once(pthread_once_t *, void (*)(void));
extern int old_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
extern int old_pthread_join(pthread_t, void **);
extern int old_pthread_detach(pthread_t);
extern int old_pthread_key_create(pthread_key_t *, void (*)(void *));
extern int old_pthread_key_delete(pthread_key_t);
extern void *old_pthread_getspecific(pthread_key_t);
extern int old_pthread_setspecific(pthread_key_t, const void *);
extern int old_pthread_sigmask(int, const sigset_t *, sigset_t *);
extern int old_pthread_kill(pthread_t, int);
extern int old_pthread_mutex_trylock(pthread_mutex_t *);
__asm__(".symver old_pthread_once,pthread_once@GLIBC_2.4");
__asm__(".symver old_pthread_create,pthread_create@GLIBC_2.4");
__asm__(".symver old_pthread_join,pthread_join@GLIBC_2.4");
__asm__(".symver old_pthread_detach,pthread_detach@GLIBC_2.4");
__asm__(".symver old_pthread_key_create,pthread_key_create@GLIBC_2.4");
__asm__(".symver old_pthread_key_delete,pthread_key_delete@GLIBC_2.4");
__asm__(".symver old_pthread_getspecific,pthread_getspecific@GLIBC_2.4");
__asm__(".symver old_pthread_setspecific,pthread_setspecific@GLIBC_2.4");
__asm__(".symver old_pthread_sigmask,pthread_sigmask@GLIBC_2.4");
__asm__(".symver old_pthread_kill,pthread_kill@GLIBC_2.4");
__asm__(".symver old_pthread_mutex_trylock,pthread_mutex_trylock@GLIBC_2.4");

int __wrap_pthread_once(pthread_once_t *once, void (*routine)(void)) {
    return old_pthread_once(once, routine);
}
int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                          void *arg) {
    return old_pthread_create(thread, attr, start, arg);
}
int __wrap_pthread_join(pthread_t thread, void **result) {
    return old_pthread_join(thread, result);
}
int __wrap_pthread_detach(pthread_t thread) { return old_pthread_detach(thread); }
int __wrap_pthread_key_create(pthread_key_t *key, void (*destructor)(void *)) {
    return old_pthread_key_create(key, destructor);
}
int __wrap_pthread_key_delete(pthread_key_t key) { return old_pthread_key_delete(key); }
void *__wrap_pthread_getspecific(pthread_key_t key) { return old_pthread_getspecific(key); }
int __wrap_pthread_setspecific(pthread_key_t key, const void *value) {
    return old_pthread_setspecific(key, value);
}
int __wrap_pthread_sigmask(int how, const sigset_t *set, sigset_t *old) {
    return old_pthread_sigmask(how, set, old);
}
int __wrap_pthread_kill(pthread_t thread, int signal) { return old_pthread_kill(thread, signal); }
int __wrap_pthread_mutex_trylock(pthread_mutex_t *mutex) {
    return old_pthread_mutex_trylock(mutex);
}

// A wait on another clock than the condition's (libstdc++ waits on the
// steady clock) came with glibc 2.30. Before it, the wait is on the real-time
// clock at the same distance from now, as libstdc++ itself does without it;
// a step of the real-time clock during the wait moves its end.
int __wrap_pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                                  const struct timespec *deadline) {
    if (clock == CLOCK_REALTIME)
        return pthread_cond_timedwait(cond, mutex, deadline);
    if (clock != CLOCK_MONOTONIC)
        return EINVAL;
    struct timespec now_on_clock, now_real;
    if (clock_gettime(clock, &now_on_clock) != 0 || clock_gettime(CLOCK_REALTIME, &now_real) != 0)
        return errno;
    long long left_ns = (long long)(deadline->tv_sec - now_on_clock.tv_sec) * 1000000000LL +
                        (deadline->tv_nsec - now_on_clock.tv_nsec);
    if (left_ns < 0)
        left_ns = 0;
    long long real_ns = (long long)now_real.tv_nsec + left_ns % 1000000000LL;
    struct timespec real_deadline = {now_real.tv_sec + (time_t)(left_ns / 1000000000LL),
                                     (long)(real_ns % 1000000000LL)};
    real_deadline.tv_sec += (time_t)(real_ns / 1000000000LL);
    return pthread_cond_timedwait(cond, mutex, &real_deadline);
}
