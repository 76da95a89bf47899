/*
 * qrv_thread.cpp - the tool's threads, their waits and the clock.
 */
#include "qrv_thread.h"

#include <errno.h>

qrv_thread_create_fn g_thread_create = pthread_create;

int qrv_thread_start(pthread_t *thread, void *(*body)(void *), void *arg)
{
    return g_thread_create(thread, NULL, body, arg);
}

void qrv_thread_join(pthread_t thread)
{
    pthread_join(thread, NULL);
}

void qrv_cond_init(pthread_cond_t *cond)
{
    pthread_condattr_t attr;

    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

int qrv_cond_wait_until(pthread_cond_t *cond, pthread_mutex_t *lock,
                        const struct timespec *until)
{
    return pthread_cond_timedwait(cond, lock, until) == ETIMEDOUT ? ETIMEDOUT : 0;
}

struct timespec qrv_clock_after_ms(long ms)
{
    struct timespec t;

    clock_gettime(CLOCK_MONOTONIC, &t);
    return qrv_clock_add_ms(t, ms);
}

struct timespec qrv_clock_add_ms(struct timespec t, long ms)
{
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

int qrv_clock_before(const struct timespec *a, const struct timespec *b)
{
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

int qrv_clock_reached(const struct timespec *t)
{
    struct timespec now;

    clock_gettime(CLOCK_MONOTONIC, &now);
    return !qrv_clock_before(&now, t);
}

struct timespec qrv_clock_left(const struct timespec *t)
{
    struct timespec now, left = {0, 0};

    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!qrv_clock_before(&now, t))
        return left;
    left.tv_sec = t->tv_sec - now.tv_sec;
    left.tv_nsec = t->tv_nsec - now.tv_nsec;
    if (left.tv_nsec < 0) {
        left.tv_sec--;
        left.tv_nsec += 1000000000L;
    }
    return left;
}
