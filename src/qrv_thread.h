/*
 * qrv_thread.h - the tool's threads, their waits and the clock they run on.
 *
 * Every thread of the tool is started here, through one creation hook that
 * tests can make fail. Periods and timeouts are measured on the monotonic
 * clock, so setting the date never stretches or skips them.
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
