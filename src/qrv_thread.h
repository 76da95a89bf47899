/*
 * qrv_thread.h - the tool's threads, their waits and the clock they run on.
 *
 * Every thread of the tool is started here, through one creation hook that
 * tests can make fail. A thread that runs until it is asked to stop (the
 * heartbeat, the log storage, the output) is a struct qrv_worker: started,
 * asked to stop, waiting with a timeout that a stop cuts short, and joined.
 * Periods and timeouts are measured on the monotonic clock, so setting the
 * date never stretches or skips them.
 */
#ifndef QRV_THREAD_H
#define QRV_THREAD_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

/* Thread creation, replaceable so tests can make it fail. */
typedef int (*qrv_thread_create_fn)(pthread_t *, const pthread_attr_t *,
                                    void *(*)(void *), void *);
extern qrv_thread_create_fn g_thread_create;

/* Starts body(arg) on a new thread with default attributes through
 * g_thread_create. Returns 0, or the error code of the creation. */
int qrv_thread_start(pthread_t *thread, void *(*body)(void *), void *arg);

/* Waits for thread to return. */
void qrv_thread_join(pthread_t thread);

/* A thread that runs until it is asked to stop. lock guards stopping, and
 * whatever state the module that owns the worker puts under it; wake, timed
 * on the monotonic clock, is signalled when a stop is asked, and by that
 * module for reasons of its own. running belongs to the thread that starts
 * and joins the worker, which sets it under lock. */
struct qrv_worker {
    pthread_mutex_t lock;
    pthread_cond_t wake;
    pthread_t thread;
    int running;  /* started and not yet joined */
    int stopping; /* a stop was asked since the start */
};

/* Makes w a worker with no thread: its lock, and wake on the monotonic
 * clock. */
void qrv_worker_init(struct qrv_worker *w);

/* Releases the lock and wake of w, whose thread is not running. */
void qrv_worker_destroy(struct qrv_worker *w);

/* Starts body(arg) as w's thread, through g_thread_create, with no stop
 * asked. Returns 0, or the error code of the creation (w then runs no
 * thread). */
int qrv_worker_start(struct qrv_worker *w, void *(*body)(void *), void *arg);

/* Asks w's thread to stop and wakes it; returns at once. */
void qrv_worker_ask_stop(struct qrv_worker *w);

/* Whether a stop was asked of w; takes w's lock. */
int qrv_worker_stop_asked(struct qrv_worker *w);

/* For w's thread: waits ms milliseconds, or less when a stop is asked
 * (also before the call). Returns 1 when a stop was asked, else 0. Takes
 * w's lock. */
int qrv_worker_wait_ms(struct qrv_worker *w, long ms);

/* Waits for w's thread to return, if one runs. */
void qrv_worker_join(struct qrv_worker *w);

/* Asks w's thread to stop and waits for it to return, if one runs. */
void qrv_worker_stop(struct qrv_worker *w);

/* Initialises cond to time its waits on the monotonic clock. */
void qrv_cond_init(pthread_cond_t *cond);

/* Waits on cond (lock held) until it is signalled or until has passed on
 * the monotonic clock. Returns 0, or ETIMEDOUT. */
int qrv_cond_wait_until(pthread_cond_t *cond, pthread_mutex_t *lock,
                        const struct timespec *until);

/* The monotonic time ms milliseconds from now. */
struct timespec qrv_clock_after_ms(long ms);

/* t moved on by ms milliseconds (0 or more). */
struct timespec qrv_clock_add_ms(struct timespec t, long ms);

/* Whether the monotonic clock has reached t. */
int qrv_clock_reached(const struct timespec *t);

/* Whether a comes before b. */
int qrv_clock_before(const struct timespec *a, const struct timespec *b);

/* The time from now to t, 0 once it has passed. */
struct timespec qrv_clock_left(const struct timespec *t);

#endif
