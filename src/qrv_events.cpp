/*
 * qrv_events.cpp - the record beside each log file: the queue of lines.
 *
 * The queue is the process's one, at file scope: qrv_events_note is called
 * from every module and thread with nothing but its text, as a line on
 * standard output is. Each queued line is the number of its log (4 bytes)
 * and the line, '\n' ended, in one buffer taken from the front by the
 * storage thread and appended to at the back.
 */
#include "qrv_events.h"

#include "qrv_config.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

struct events_queue {
    pthread_mutex_t lock;
    char buf[QRV_EVENTS_QUEUE_SIZE];
    size_t used;
    unsigned log;        /* the log now noted into */
    uint32_t offset;     /* the writer's count in it; stored unlocked */
    unsigned long lost;  /* lines not queued or not written, not yet told */
};

static struct events_queue s_queue = {PTHREAD_MUTEX_INITIALIZER, {0}, 0, 0, 0, 0};

/* Bytes before a queued line's text: its log's number. */
#define HEAD sizeof(unsigned)

void qrv_events_start_run(void)
{
    struct events_queue *q = &s_queue;

    tzset();
    pthread_mutex_lock(&q->lock);
    q->used = 0;
    q->log = 0;
    __atomic_store_n(&q->offset, 0, __ATOMIC_RELAXED);
    q->lost = 0;
    pthread_mutex_unlock(&q->lock);
}

void qrv_events_offset(uint32_t bytes)
{
    __atomic_store_n(&s_queue.offset, bytes, __ATOMIC_RELAXED);
}

void qrv_events_next_log(void)
{
    struct events_queue *q = &s_queue;

    pthread_mutex_lock(&q->lock);
    q->log++;
    __atomic_store_n(&q->offset, 0, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&q->lock);
}

unsigned qrv_events_log(void)
{
    struct events_queue *q = &s_queue;
    unsigned log;

    pthread_mutex_lock(&q->lock);
    log = q->log;
    pthread_mutex_unlock(&q->lock);
    return log;
}

/* Puts "<time> <offset> " into line (QRV_EVENTS_LINE_MAX bytes); returns
 * its length. */
static size_t stamp(char *line, uint32_t offset)
{
    struct timespec now;
    struct tm tm;
    int n;

    clock_gettime(CLOCK_REALTIME, &now);
    localtime_r(&now.tv_sec, &tm);
    n = snprintf(line, QRV_EVENTS_LINE_MAX, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld %lu ",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                 tm.tm_sec, now.tv_nsec / 1000000L, (unsigned long)offset);
    return n > 0 ? (size_t)n : 0;
}

/* With lock held: queues line (len bytes, '\n' ended) for the log log, or
 * counts it when it finds no room. */
static void queue(struct events_queue *q, unsigned log, const char *line, size_t len)
{
    if (q->used + HEAD + len > sizeof q->buf) {
        q->lost++;
        return;
    }
    memcpy(q->buf + q->used, &log, HEAD);
    memcpy(q->buf + q->used + HEAD, line, len);
    q->used += HEAD + len;
}

/* Queues the event format and ap make for the log log, stamped at offset;
 * with current, for the current log at the writer's count. */
static void note(int current, unsigned log, uint32_t offset, const char *format, va_list ap)
{
    struct events_queue *q = &s_queue;
    char line[QRV_EVENTS_LINE_MAX];
    size_t at;
    int n;

    pthread_mutex_lock(&q->lock);
    if (current) {
        log = q->log;
        offset = __atomic_load_n(&q->offset, __ATOMIC_RELAXED);
    }
    at = stamp(line, offset);
    /* Lines lost before are told first, where both fit. */
    if (q->lost > 0) {
        char told[QRV_EVENTS_LINE_MAX];
        size_t t = at;
        memcpy(told, line, at);
        n = snprintf(told + t, sizeof told - t, "events-lost lines=%lu\n", q->lost);
        t += n > 0 ? (size_t)n : 0;
        if (q->used + HEAD + t <= sizeof q->buf) {
            q->lost = 0;
            queue(q, log, told, t);
        }
    }
    n = vsnprintf(line + at, sizeof line - at, format, ap);
    /* Cut to fit, and one line whatever the text held. */
    at = n < 0 ? at : at + (size_t)n < sizeof line - 1 ? at + (size_t)n : sizeof line - 1;
    for (size_t i = 0; i < at; i++)
        if (line[i] == '\n')
            line[i] = ' ';
    line[at++] = '\n';
    queue(q, log, line, at);
    pthread_mutex_unlock(&q->lock);
}

void qrv_events_note(const char *format, ...)
{
    va_list ap;

    va_start(ap, format);
    note(1, 0, 0, format, ap);
    va_end(ap);
}

static void note_for(unsigned log, uint32_t offset, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
static void note_for(unsigned log, uint32_t offset, const char *format, ...)
{
    va_list ap;

    va_start(ap, format);
    note(0, log, offset, format, ap);
    va_end(ap);
}

void qrv_events_durable(unsigned log, uint64_t offset)
{
    note_for(log, (uint32_t)offset, "durable offset=%llu", (unsigned long long)offset);
}

int qrv_events_peek(unsigned *log, char *buf, size_t size, size_t *len)
{
    struct events_queue *q = &s_queue;
    size_t at = 0;
    int lines = 0;

    *len = 0;
    pthread_mutex_lock(&q->lock);
    while (at < q->used) {
        unsigned l;
        const char *text = q->buf + at + HEAD;
        size_t n = (size_t)((const char *)memchr(text, '\n', q->used - at - HEAD) - text) + 1;

        memcpy(&l, q->buf + at, HEAD);
        if ((lines > 0 && l != *log) || *len + n > size)
            break;
        *log = l;
        memcpy(buf + *len, text, n);
        *len += n;
        at += HEAD + n;
        lines++;
    }
    pthread_mutex_unlock(&q->lock);
    return lines;
}

void qrv_events_drop(int lines)
{
    struct events_queue *q = &s_queue;
    size_t at = 0;

    pthread_mutex_lock(&q->lock);
    while (lines-- > 0 && at < q->used) {
        const char *text = q->buf + at + HEAD;
        at += HEAD + (size_t)((const char *)memchr(text, '\n', q->used - at - HEAD) - text) + 1;
    }
    memmove(q->buf, q->buf + at, q->used - at);
    q->used -= at;
    pthread_mutex_unlock(&q->lock);
}

void qrv_events_lost(int lines)
{
    pthread_mutex_lock(&s_queue.lock);
    s_queue.lost += (unsigned long)lines;
    pthread_mutex_unlock(&s_queue.lock);
}

int qrv_events_name(const char *log, char *events, size_t size)
{
    size_t n = strlen(log), s = sizeof QRV_LOG_SUFFIX - 1;

    if (n <= s || strcmp(log + n - s, QRV_LOG_SUFFIX) != 0 ||
        n - s + sizeof QRV_EVENTS_SUFFIX > size)
        return -1;
    memcpy(events, log, n - s);
    memcpy(events + n - s, QRV_EVENTS_SUFFIX, sizeof QRV_EVENTS_SUFFIX);
    return 0;
}
