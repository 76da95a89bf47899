/*
 * qrv_thread.cpp - the tool's threads, their waits and the clock.
 */
#include "qrv_thread.h"

#include <errno.h>

// Runs threads that can be stopped and does the deadline arithmetic their waits rest on. A worker
// is initialised, started, then stopped: a flag set under its lock, a broadcast, and a join.
// Meanwhile the thread's body polls that flag or sleeps in the timed wait. Periods become absolute
// deadlines on the same clock the condition variable is set to, and a worker is destroyed only
// after its join.
qrv_thread_create_fn g_thread_create = pthread_create;

int qrv_thread_start(pthread_t *thread, void *(*body)(void *), void *arg)
{
    return g_thread_create(thread, NULL, body, arg);
}

void qrv_thread_join(pthread_t thread)
{
    pthread_join(thread, NULL);
}

void qrv_worker_init(struct qrv_worker *w)
{
    pthread_mutex_init(&w->lock, NULL);
    qrv_cond_init(&w->wake);
    w->running = 0;
    w->stopping = 0;
}

void qrv_worker_destroy(struct qrv_worker *w)
{
    pthread_cond_destroy(&w->wake);
    pthread_mutex_destroy(&w->lock);
}

int qrv_worker_start(struct qrv_worker *w, void *(*body)(void *), void *arg)
{
    int err;

    pthread_mutex_lock(&w->lock);
    // Cleared before the creation, since clearing it afterwards could erase a stop already asked
    // of the new thread.
    w->stopping = 0;
    pthread_mutex_unlock(&w->lock);
    err = qrv_thread_start(&w->thread, body, arg);
    pthread_mutex_lock(&w->lock);
    w->running = err == 0;
    pthread_mutex_unlock(&w->lock);
    return err;
}

void qrv_worker_ask_stop(struct qrv_worker *w)
{
    pthread_mutex_lock(&w->lock);
    w->stopping = 1;
    pthread_cond_broadcast(&w->wake);
    pthread_mutex_unlock(&w->lock);
}

int qrv_worker_stop_asked(struct qrv_worker *w)
{
    int stopping;

    pthread_mutex_lock(&w->lock);
    stopping = w->stopping;
    pthread_mutex_unlock(&w->lock);
    return stopping;
}

int qrv_worker_wait_ms(struct qrv_worker *w, long ms)
{
    struct timespec until = qrv_clock_after_ms(ms);
    int stopping;

    pthread_mutex_lock(&w->lock);
    // The deadline is absolute, so a spurious wake, or a signal sent for another reason, resumes
    // the wait without lengthening it.
    while (!w->stopping && qrv_cond_wait_until(&w->wake, &w->lock, &until) != ETIMEDOUT)
        ;
    stopping = w->stopping;
    pthread_mutex_unlock(&w->lock);
    return stopping;
}

void qrv_worker_join(struct qrv_worker *w)
{
    if (!w->running)
        return;
    // The lock is not held here: the thread needs it to see the stop and return.
    qrv_thread_join(w->thread);
    pthread_mutex_lock(&w->lock);
    w->running = 0;
    pthread_mutex_unlock(&w->lock);
}

void qrv_worker_stop(struct qrv_worker *w)
{
    qrv_worker_ask_stop(w);
    qrv_worker_join(w);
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
    // Both parts are below one second, so one carry is enough: 1.9 s plus 1250 ms gives 2 s and
    // 1150000000 ns, which becomes 3.15 s.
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
    // Borrows a second: from 3.7 s to 5.2 s gives 2 s and -500000000 ns, which becomes 1.5 s.
    if (left.tv_nsec < 0) {
        left.tv_sec--;
        left.tv_nsec += 1000000000L;
    }
    return left;
}
