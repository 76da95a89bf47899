/*
 * qrv_output.cpp - the tool's lines on standard output.
 */
#include "qrv_output.h"

#include "qrv_config.h"
#include "qrv_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* What the writer waits for, in writer_waits. */
#define WAITS_FOR_NOTHING 0
#define WAITS_FOR_A_LINE 1
#define WAITS_FOR_A_BATCH 2

/* The output thread and its buffer, a ring of whole lines. Everything here
 * is guarded by the worker's lock (whose wake is the writer's: lines, or the
 * end), but for fd, which is set before the thread starts and after it has
 * ended, and the bytes of the ring that the writer is writing out: no line
 * is put there until the writer has let them go. */
struct qrv_output {
    struct qrv_worker worker;
    pthread_cond_t progress; /* for finish: bytes taken, or the end */
    int fd;
    int ended; /* the thread has returned */
    int writer_waits;
    char ring[QRV_OUTPUT_BUFFER_SIZE];
    size_t head; /* oldest byte not yet written out */
    size_t used;
    unsigned long taken;    /* bytes written out or let go */
    int dropping;           /* lines are being left out */
    unsigned long left_out; /* how many, since the last kept */
};

/* One in the process, as standard output is: every line of every thread
 * goes through it, from before the thread starts. */
static struct qrv_output s_out;
/* Its wakes are timed on the monotonic clock, which takes a call to set up:
 * done once, by whichever thread prints first. */
static pthread_once_t s_out_once = PTHREAD_ONCE_INIT;

static void init_output(void)
{
    qrv_worker_init(&s_out.worker);
    qrv_cond_init(&s_out.progress);
    s_out.fd = STDOUT_FILENO;
}

/* The output, made on first use. */
static struct qrv_output *output(void)
{
    pthread_once(&s_out_once, init_output);
    return &s_out;
}

/* Appends n bytes to the ring, which has room for them. */
static void put(struct qrv_output *o, const char *p, size_t n)
{
    size_t at = (o->head + o->used) % sizeof o->ring;
    size_t first = sizeof o->ring - at;

    if (first > n)
        first = n;
    memcpy(o->ring + at, p, first);
    memcpy(o->ring, p + first, n - first);
    o->used += n;
}

/* Whether lines may go into the ring again. While lines are left out, none
 * is taken until the ring is half empty: a console that keeps up with only
 * part of the lines then shows runs of them, not a count after every other
 * line. At that point the line that counts the left-out ones goes in first,
 * where they would have been, if it fits with more bytes after it. */
static int taking_lines(struct qrv_output *o, size_t more)
{
    char note[64];
    int n;

    if (!o->dropping)
        return 1;
    if (o->used > sizeof o->ring / 2)
        return 0;
    n = snprintf(note, sizeof note, "output too slow, %lu lines left out\r\n", o->left_out);
    if (n < 0 || (size_t)n + more > sizeof o->ring - o->used)
        return 0;
    put(o, note, (size_t)n);
    o->dropping = 0;
    o->left_out = 0;
    return 1;
}

/* Writes n bytes to standard output at once; errors are let go. */
static void write_now(const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= (size_t)w;
    }
}

/* Keeps the lines (n bytes in all), or drops and counts them, and wakes the
 * writer when it waits for what is there now. */
static void keep(const char *line, size_t n, unsigned lines)
{
    struct qrv_output *o = output();
    size_t had;

    pthread_mutex_lock(&o->worker.lock);
    if (!o->worker.running) {
        pthread_mutex_unlock(&o->worker.lock);
        write_now(line, n);
        return;
    }
    had = o->used;
    if (taking_lines(o, n) && n <= sizeof o->ring - o->used) {
        put(o, line, n);
    } else {
        o->dropping = 1;
        o->left_out += lines;
    }
    if ((o->writer_waits == WAITS_FOR_A_LINE && o->used > 0) ||
        (o->writer_waits == WAITS_FOR_A_BATCH && had < QRV_OUTPUT_BATCH &&
         o->used >= QRV_OUTPUT_BATCH))
        pthread_cond_signal(&o->worker.wake);
    pthread_mutex_unlock(&o->worker.lock);
}

/* Writes out the oldest bytes of the ring, up to a batch, with the lock let go
 * meanwhile. What the output takes leaves the ring; so does what it fails
 * on, other than an interruption or a non-blocking output that is full
 * (another program may have set O_NONBLOCK on a shared descriptor). */
static void write_some(struct qrv_output *o)
{
    const char *p = o->ring + o->head;
    size_t n = o->used;
    ssize_t w;
    int err;

    if (n > sizeof o->ring - o->head)
        n = sizeof o->ring - o->head;
    if (n > QRV_OUTPUT_BATCH)
        n = QRV_OUTPUT_BATCH;
    pthread_mutex_unlock(&o->worker.lock);
    w = write(o->fd, p, n);
    err = errno;
    if (w < 0 && err == EAGAIN) {
        struct pollfd pfd = {o->fd, POLLOUT, 0};
        poll(&pfd, 1, QRV_OUTPUT_DELAY_MS);
    }
    pthread_mutex_lock(&o->worker.lock);
    if (w < 0 && (err == EINTR || err == EAGAIN))
        return;
    if (w <= 0)
        w = (ssize_t)n; /* a failed or closed output: let go */
    o->head = (o->head + (size_t)w) % sizeof o->ring;
    o->used -= (size_t)w;
    o->taken += (unsigned long)w;
    pthread_cond_broadcast(&o->progress);
}

/* With the lock held: waits until a batch of lines is buffered, the end is
 * asked for, or QRV_OUTPUT_DELAY_MS have passed. */
static void wait_for_batch(struct qrv_output *o)
{
    struct timespec until = qrv_clock_after_ms(QRV_OUTPUT_DELAY_MS);

    o->writer_waits = WAITS_FOR_A_BATCH;
    while (o->used < QRV_OUTPUT_BATCH && !o->worker.stopping &&
           qrv_cond_wait_until(&o->worker.wake, &o->worker.lock, &until) != ETIMEDOUT)
        ;
    o->writer_waits = WAITS_FOR_NOTHING;
}

/* The output thread: writes out what the ring holds, in batches, until
 * finish has begun and the ring is empty. */
static void *writer(void *arg)
{
    struct qrv_output *o = (struct qrv_output *)arg;
    int flowing = 0; /* lines came in the last period */

    pthread_mutex_lock(&o->worker.lock);
    for (;;) {
        taking_lines(o, 0); /* the output caught up: the count goes out */
        if (o->used == 0) {
            if (o->worker.stopping)
                break;
            if (flowing) {
                /* Lines flow: the next ones are waited for a period, not
                 * woken for one by one. */
                wait_for_batch(o);
                flowing = o->used > 0;
                if (flowing)
                    write_some(o);
                continue;
            }
            o->writer_waits = WAITS_FOR_A_LINE;
            pthread_cond_wait(&o->worker.wake, &o->worker.lock);
            o->writer_waits = WAITS_FOR_NOTHING;
            continue;
        }
        if (o->used < QRV_OUTPUT_BATCH && !o->worker.stopping)
            wait_for_batch(o);
        write_some(o);
        flowing = 1;
    }
    o->ended = 1;
    pthread_cond_broadcast(&o->progress);
    pthread_mutex_unlock(&o->worker.lock);
    return NULL;
}

/* A standard descriptor that is closed gets /dev/null: the next open would
 * take its number, and a port or log file on number 1 would receive the
 * lines. */
static void keep_standard_descriptors(void)
{
    int fd;

    for (fd = 0; fd <= 2; fd++) {
        int null;
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

int qrv_output_start(int fd)
{
    struct qrv_output *o = output();
    struct sigaction sa;
    int running;

    keep_standard_descriptors();
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, NULL);

    pthread_mutex_lock(&o->worker.lock);
    running = o->worker.running;
    if (!running) {
        o->fd = fd;
        o->head = 0;
        o->used = 0;
        o->dropping = 0;
        o->left_out = 0;
        o->ended = 0;
    }
    pthread_mutex_unlock(&o->worker.lock);
    if (!running)
        running = qrv_worker_start(&o->worker, writer, o) == 0;
    return running ? 0 : -1;
}

void qrv_printf(const char *format, ...)
{
    char line[QRV_OUTPUT_LINE_MAX];
    va_list ap;
    int n;

    va_start(ap, format);
    n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n >= sizeof line)
        n = (int)sizeof line - 1;
    keep(line, (size_t)n, 1);
}

void qrv_output_lines(const char *text, size_t n, unsigned lines)
{
    if (n > 0)
        keep(text, n, lines);
}

void qrv_puts(const char *text)
{
    qrv_printf("%s\n", text);
}

void qrv_output_finish(void)
{
    struct qrv_output *o = output();
    struct timespec end, until;
    unsigned long taken;
    int ended;

    if (!o->worker.running)
        return;
    qrv_worker_ask_stop(&o->worker);
    pthread_mutex_lock(&o->worker.lock);
    end = qrv_clock_after_ms(QRV_OUTPUT_DRAIN_MAX_S * 1000L);
    while (!o->ended) {
        taken = o->taken;
        until = qrv_clock_after_ms(QRV_OUTPUT_STALL_MS);
        if (qrv_clock_before(&end, &until))
            until = end;
        while (!o->ended && o->taken == taken &&
               qrv_cond_wait_until(&o->progress, &o->worker.lock, &until) != ETIMEDOUT)
            ;
        if (o->ended || o->taken == taken)
            break; /* done, or the output took nothing for a while */
        until = qrv_clock_after_ms(0);
        if (!qrv_clock_before(&until, &end))
            break;
    }
    ended = o->ended;
    pthread_mutex_unlock(&o->worker.lock);
    if (!ended)
        return; /* stuck in a write: the end of the process ends it */

    qrv_worker_join(&o->worker);
    o->fd = STDOUT_FILENO;
}
