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

/* What the writer waits for, in s_writer_waits. */
#define WAITS_FOR_NOTHING 0
#define WAITS_FOR_A_LINE 1
#define WAITS_FOR_A_BATCH 2

/* The buffer is a ring of whole lines. Everything here is guarded by
 * s_lock, but for s_fd, which is set before the thread starts and after it
 * has ended, and the bytes of the ring that the writer is writing out: no
 * line is put there until the writer has let them go. */
static pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t s_wake;     /* for the writer: lines, or the end */
static pthread_cond_t s_progress; /* for finish: bytes taken, or the end */
static pthread_once_t s_once = PTHREAD_ONCE_INIT;
static pthread_t s_thread;
static int s_fd = STDOUT_FILENO;
static int s_running = 0;  /* the thread was started and not joined */
static int s_stopping = 0; /* finish has begun: write out, then return */
static int s_ended = 0;    /* the thread has returned */
static int s_writer_waits = WAITS_FOR_NOTHING;
static char s_ring[QRV_OUTPUT_BUFFER_SIZE];
static size_t s_head = 0; /* oldest byte not yet written out */
static size_t s_used = 0;
static unsigned long s_taken = 0;    /* bytes written out or let go */
static int s_dropping = 0;           /* lines are being left out */
static unsigned long s_left_out = 0; /* how many, since the last kept */

static void init_conds(void)
{
    qrv_cond_init(&s_wake);
    qrv_cond_init(&s_progress);
}

/* Appends n bytes to the ring, which has room for them. */
static void put(const char *p, size_t n)
{
    size_t at = (s_head + s_used) % sizeof s_ring;
    size_t first = sizeof s_ring - at;

    if (first > n)
        first = n;
    memcpy(s_ring + at, p, first);
    memcpy(s_ring, p + first, n - first);
    s_used += n;
}

/* Whether lines may go into the ring again. While lines are left out, none
 * is taken until the ring is half empty: a console that keeps up with only
 * part of the lines then shows runs of them, not a count after every other
 * line. At that point the line that counts the left-out ones goes in first,
 * where they would have been, if it fits with more bytes after it. */
static int taking_lines(size_t more)
{
    char note[64];
    int n;

    if (!s_dropping)
        return 1;
    if (s_used > sizeof s_ring / 2)
        return 0;
    n = snprintf(note, sizeof note, "output too slow, %lu lines left out\r\n", s_left_out);
    if (n < 0 || (size_t)n + more > sizeof s_ring - s_used)
        return 0;
    put(note, (size_t)n);
    s_dropping = 0;
    s_left_out = 0;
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
    size_t had;

    pthread_mutex_lock(&s_lock);
    if (!s_running) {
        pthread_mutex_unlock(&s_lock);
        write_now(line, n);
        return;
    }
    had = s_used;
    if (taking_lines(n) && n <= sizeof s_ring - s_used) {
        put(line, n);
    } else {
        s_dropping = 1;
        s_left_out += lines;
    }
    if ((s_writer_waits == WAITS_FOR_A_LINE && s_used > 0) ||
        (s_writer_waits == WAITS_FOR_A_BATCH && had < QRV_OUTPUT_BATCH &&
         s_used >= QRV_OUTPUT_BATCH))
        pthread_cond_signal(&s_wake);
    pthread_mutex_unlock(&s_lock);
}

/* Writes out the oldest bytes of the ring, up to a batch, with s_lock let go
 * meanwhile. What the output takes leaves the ring; so does what it fails
 * on, other than an interruption or a non-blocking output that is full
 * (another program may have set O_NONBLOCK on a shared descriptor). */
static void write_some(void)
{
    const char *p = s_ring + s_head;
    size_t n = s_used;
    ssize_t w;
    int err;

    if (n > sizeof s_ring - s_head)
        n = sizeof s_ring - s_head;
    if (n > QRV_OUTPUT_BATCH)
        n = QRV_OUTPUT_BATCH;
    pthread_mutex_unlock(&s_lock);
    w = write(s_fd, p, n);
    err = errno;
    if (w < 0 && err == EAGAIN) {
        struct pollfd pfd = {s_fd, POLLOUT, 0};
        poll(&pfd, 1, QRV_OUTPUT_DELAY_MS);
    }
    pthread_mutex_lock(&s_lock);
    if (w < 0 && (err == EINTR || err == EAGAIN))
        return;
    if (w <= 0)
        w = (ssize_t)n; /* a failed or closed output: let go */
    s_head = (s_head + (size_t)w) % sizeof s_ring;
    s_used -= (size_t)w;
    s_taken += (unsigned long)w;
    pthread_cond_broadcast(&s_progress);
}

/* With s_lock held: waits until a batch of lines is buffered, the end is
 * asked for, or QRV_OUTPUT_DELAY_MS have passed. */
static void wait_for_batch(void)
{
    struct timespec until = qrv_clock_after_ms(QRV_OUTPUT_DELAY_MS);

    s_writer_waits = WAITS_FOR_A_BATCH;
    while (s_used < QRV_OUTPUT_BATCH && !s_stopping &&
           qrv_cond_wait_until(&s_wake, &s_lock, &until) != ETIMEDOUT)
        ;
    s_writer_waits = WAITS_FOR_NOTHING;
}

/* The output thread: writes out what the ring holds, in batches, until
 * finish has begun and the ring is empty. */
static void *writer(void *arg)
{
    int flowing = 0; /* lines came in the last period */

    (void)arg;
    pthread_mutex_lock(&s_lock);
    for (;;) {
        taking_lines(0); /* the output caught up: the count goes out */
        if (s_used == 0) {
            if (s_stopping)
                break;
            if (flowing) {
                /* Lines flow: the next ones are waited for a period, not
                 * woken for one by one. */
                wait_for_batch();
                flowing = s_used > 0;
                if (flowing)
                    write_some();
                continue;
            }
            s_writer_waits = WAITS_FOR_A_LINE;
            pthread_cond_wait(&s_wake, &s_lock);
            s_writer_waits = WAITS_FOR_NOTHING;
            continue;
        }
        if (s_used < QRV_OUTPUT_BATCH && !s_stopping)
            wait_for_batch();
        write_some();
        flowing = 1;
    }
    s_ended = 1;
    pthread_cond_broadcast(&s_progress);
    pthread_mutex_unlock(&s_lock);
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
    struct sigaction sa;
    int running;

    keep_standard_descriptors();
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, NULL);
    pthread_once(&s_once, init_conds);

    pthread_mutex_lock(&s_lock);
    if (!s_running) {
        s_fd = fd;
        s_head = 0;
        s_used = 0;
        s_dropping = 0;
        s_left_out = 0;
        s_stopping = 0;
        s_ended = 0;
        s_running = qrv_thread_start(&s_thread, writer, NULL) == 0;
    }
    running = s_running;
    pthread_mutex_unlock(&s_lock);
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
    struct timespec end, until;
    unsigned long taken;
    int ended;

    pthread_mutex_lock(&s_lock);
    if (!s_running) {
        pthread_mutex_unlock(&s_lock);
        return;
    }
    s_stopping = 1;
    pthread_cond_signal(&s_wake);
    end = qrv_clock_after_ms(QRV_OUTPUT_DRAIN_MAX_S * 1000L);
    while (!s_ended) {
        taken = s_taken;
        until = qrv_clock_after_ms(QRV_OUTPUT_STALL_MS);
        if (qrv_clock_before(&end, &until))
            until = end;
        while (!s_ended && s_taken == taken &&
               qrv_cond_wait_until(&s_progress, &s_lock, &until) != ETIMEDOUT)
            ;
        if (s_ended || s_taken == taken)
            break; /* done, or the output took nothing for a while */
        until = qrv_clock_after_ms(0);
        if (!qrv_clock_before(&until, &end))
            break;
    }
    ended = s_ended;
    pthread_mutex_unlock(&s_lock);
    if (!ended)
        return; /* stuck in a write: the end of the process ends it */

    qrv_thread_join(s_thread);
    pthread_mutex_lock(&s_lock);
    s_running = 0;
    s_stopping = 0;
    pthread_mutex_unlock(&s_lock);
    s_fd = STDOUT_FILENO;
}
