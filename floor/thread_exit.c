// __cxa_thread_atexit_impl (glibc 2.18): how libstdc++ has a thread's
// thread_local objects destroyed when the thread ends. This is what
// libstdc++ does on a C library without it: each thread keeps its
// destructors in a list under a pthread key, run newest first when the
// thread ends, and for the main thread at exit.
#include <pthread.h>
#include <stdlib.h>

struct thread_exit_destructor {
    void (*destroy)(void *);
    void *object;
    struct thread_exit_destructor *next;
};

static pthread_key_t destructors_key;
static pthread_once_t destructors_once = PTHREAD_ONCE_INIT;

static void run_destructors(void *list) {
    for (struct thread_exit_destructor *d = list; d != NULL;) {
        struct thread_exit_destructor *next = d->next;
        d->destroy(d->object);
        free(d);
        d = next;
    }
}

// The list goes before its destructors run, so that one which registers
// another starts a new list; the key's destructor runs again for that.
static void run_own_destructors(void) {
    void *list = pthread_getspecific(destructors_key);
    pthread_setspecific(destructors_key, NULL);
    run_destructors(list);
}

static void create_destructors_key(void) {
    pthread_key_create(&destructors_key, run_destructors);
    atexit(run_own_destructors);
}

int __wrap___cxa_thread_atexit_impl(void (*destroy)(void *), void *object, void *dso_handle) {
    (void)dso_handle;  // the tools load no module that could go away first
    pthread_once(&destructors_once, create_destructors_key);
    struct thread_exit_destructor *d = malloc(sizeof *d);
    if (d == NULL)
        return -1;
    d->destroy = destroy;
    d->object = object;
    d->next = pthread_getspecific(destructors_key);
    pthread_setspecific(destructors_key, d);
    return 0;
}
