/*
 * qrv_capture.cpp - the capture's reader and writer threads, and their end.
 *
 * How a stop reaches the reader, which may be blocked in read(): the owner
 * marks the ring stopping (which ends any wait of the reader for room or
 * for the writer), then sends QRV_KICK_SIGNAL to the reader thread every
 * QRV_KICK_PERIOD_MS until the reader says it is done. The signal's handler
 * does nothing and has no SA_RESTART, so a read under way returns EINTR,
 * as does the wait that lets slow trace gather between reads, and the
 * reader sees the stop. A kick that lands just before the reader enters
 * read() is lost, but the next one comes while it blocks there, so no race
 * can keep the reader from seeing the stop. The kick is blocked on every
 * other thread of the run. The stop signals themselves stay blocked outside
 * the waits that take them (qrv_stop_wait_mask): the owner's wait here and
 * the reader's pauses while the port is away.
 */
#include "qrv_capture.h"

#include "qrv_config.h"
#include "qrv_events.h"
#include "qrv_gather.h"
#include "qrv_logfolder.h"
#include "qrv_output.h"
#include "qrv_port.h"
#include "qrv_signals.h"
#include "qrv_thread.h"
#include "qrv_util.h"
#include "qrv_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Marks the reader or the writer done and wakes the owner. */
static void thread_done(struct qrv_capture *cap, int *done)
{
    char b = 1;

    pthread_mutex_lock(&cap->lock);
    *done = 1;
    pthread_cond_broadcast(&cap->done);
    pthread_mutex_unlock(&cap->lock);
    if (cap->wake[1] >= 0 && write(cap->wake[1], &b, 1) < 0) {
        /* the pipe holds a byte already: the owner is woken */
    }
}

/* Says why the capture ends, unless that was said before. */
static void ended_by(struct qrv_capture *cap, const char *why)
{
    pthread_mutex_lock(&cap->lock);
    if (cap->ended_by == NULL)
        cap->ended_by = why;
    pthread_mutex_unlock(&cap->lock);
}

/* The reader's wait for a port that went away (the status line says so),
 * as QRV_TracePortReturn. */
static int port_away(struct qrv_capture *cap)
{
    int rc;

    pthread_mutex_lock(&cap->lock);
    cap->status.away = 1;
    pthread_mutex_unlock(&cap->lock);
    rc = QRV_TracePortReturn(cap->port, cap->path, cap->rule_chunk);
    pthread_mutex_lock(&cap->lock);
    cap->status.away = 0;
    pthread_mutex_unlock(&cap->lock);
    if (rc == 0)
        qrv_events_note("port-back");
    return rc;
}

/* The reader's answer to an end of file (or a terminal's EIO: reason),
 * once the writer has written all before it, so the record's offset is
 * where the log has its cut. Returns 0 to read on (the port is back), -1 to
 * end. */
static int port_ended(struct qrv_capture *cap, const char *reason)
{
    if (qrv_ring_end_of_file(&cap->ring) < 0)
        return -1;
    qrv_events_note("port-lost reason=%s", reason);
    /* A terminal comes back when the module has reset; any other port would
     * only end again or repeat the same bytes, and reading on would spin. */
    if (cap->path == NULL || !qrv_port_is_terminal()) {
        qrv_puts("trace port closed\r");
        ended_by(cap, "port-closed");
        return -1;
    }
    if (qrv_ring_stopping(&cap->ring))
        return -1;
    return port_away(cap);
}

/* Lets trace gather in the driver for us microseconds; a kick ends the
 * wait early, as it ends a read. */
static void let_gather(long us)
{
    struct timespec t;

    t.tv_sec = us / 1000000L;
    t.tv_nsec = (us % 1000000L) * 1000L;
    nanosleep(&t, NULL);
}

/* The reader: blocking reads of the port into the ring, nothing else that
 * can wait for the log storage. */
static void *reader_thread(void *arg)
{
    struct qrv_capture *cap = (struct qrv_capture *)arg;
    struct qrv_gather gather;

    qrv_signals_take_kicks();
    qrv_gather_init(&gather);
    for (;;) {
        int room;
        char *p = qrv_ring_space(&cap->ring, &room);
        ssize_t n;

        if (p == NULL)
            break;
        n = read(cap->port, p, (size_t)room);
        if (n > 0) {
            long wait = qrv_gather_next(&gather, (long)n, room);
            qrv_ring_commit(&cap->ring, (int)n);
            if (wait > 0)
                let_gather(wait);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        /* EIO from a terminal: its far side closed under a blocked read (a
         * pty's master, a module that went away); the port went, as at
         * end of file. */
        if (n < 0 && !(errno == EIO && qrv_port_is_terminal())) {
            cap->read_errno = errno;
            ended_by(cap, "read-error");
            break;
        }
        if (port_ended(cap, n < 0 ? "eio" : "eof") < 0)
            break;
    }
    qrv_ring_end(&cap->ring);
    thread_done(cap, &cap->reader_done);
    return NULL;
}

/* The status line's record of a renewal: the new log, if ok. */
static void status_new_log(struct qrv_capture *cap, int ok)
{
    char name[QRV_LOG_NAME_SIZE];

    qrv_logfolder_current(name);
    pthread_mutex_lock(&cap->lock);
    strcpy(cap->status.log, name);
    cap->status.log_bytes = 0;
    cap->status.files += ok;
    pthread_mutex_unlock(&cap->lock);
}

/* The renewal and its count, once the size test fired; before the chunk in
 * hand is written, so that it opens the new file. */
static void renew(struct qrv_capture *cap)
{
    const struct qrv_limits *limits = cap->limits;

    char old[QRV_LOG_NAME_SIZE], name[QRV_LOG_NAME_SIZE];

    qrv_puts("Need to renew tracelog file\r");
    qrv_logfolder_current(old);
    /* The old log's lines up to the renewal, at its end; what the port lost
     * goes with the log it ends. */
    qrv_events_offset(cap->total);
    if (cap->watch != NULL)
        qrv_watch_check(cap->watch);
    cap->total = 0;
    /* Room for the next file to reach the limit, so the board's other
     * programs keep theirs; the file in hand stays. */
    cap->file_limit = qrv_logfolder_file_limit(limits->size_limit);
    qrv_logfolder_keep_free(cap->file_limit);
    *cap->log = QRV_RenewTracelogFile(*cap->log, cap->port);
    /* The old record's last line names the next log, the new one's first
     * line the old. */
    qrv_logfolder_current(name);
    qrv_events_note("next name=%s", *cap->log >= 0 ? name : "-");
    qrv_events_next_log();
    qrv_events_note("continued from=%s", old);
    qrv_logfolder_follow(*cap->log);
    cap->renewals++;
    g_count_file_number = cap->renewals;
    qrv_logfolder_renewed(cap->renewals, limits->delete_threshold);
    status_new_log(cap, *cap->log >= 0);
}

/* Counts done bytes written to the current log. */
static void count_written(struct qrv_capture *cap, int done)
{
    cap->total += (uint32_t)done;
    pthread_mutex_lock(&cap->lock);
    cap->status.logged += (uint64_t)done;
    cap->status.log_bytes = cap->total;
    pthread_mutex_unlock(&cap->lock);
}

/* Writes len bytes at p to the log, counting them. A file at the file size
 * limit (EFBIG), or on a full disk with no other log left to make room
 * (ENOSPC, EDQUOT), is renewed as at the size limit and the rest goes into
 * the new one, so that the next room made takes the oldest of the tool's
 * own trace; a fresh file that takes no byte ends the run, as no file can
 * (the disk is full of what is not the tool's). Returns 0, or -1 after
 * printing the failure. */
static int write_log(struct qrv_capture *cap, const char *p, int len)
{
    while (len > 0) {
        int done = 0;
        int err;

        if (qrv_write_log(*cap->log, p, len, &done) == len) {
            count_written(cap, done);
            return 0;
        }
        err = errno;
        count_written(cap, done);
        p += done;
        len -= done;
        if (err == EFBIG && cap->total > 0) {
            qrv_puts("log file at the file size limit: going on in a new one\r");
            renew(cap);
            continue;
        }
        if ((err == ENOSPC || err == EDQUOT) && cap->total > 0) {
            qrv_puts("Disk full with no other log file to delete: going on in a new one\r");
            renew(cap);
            continue;
        }
        if (err == EFBIG || err == ENOSPC || err == EDQUOT)
            qrv_report_log_write(err);
        qrv_puts("write tracelog file failed");
        ended_by(cap, "write-error");
        return -1;
    }
    return 0;
}

/* Writes the batch's bytes at from up to to, where span says they lie, to
 * the log, counting them. Returns 0, or -1 after printing the failure. */
static int write_out(struct qrv_capture *cap, const struct qrv_ring_span *span, int from, int to)
{
    int i;

    for (i = 0; i < 2 && from < to; i++) {
        int len = span->len[i];
        int end = to < len ? to : len;

        if (from < end && write_log(cap, span->part[i] + from, end - from) < 0)
            return -1;
        from = from > len ? from - len : 0;
        to -= len;
    }
    return 0;
}

size_t qrv_capture_chunk_line(char *buf, int len)
{
    /* "read trace [%d]\r\n", kept byte for byte. */
    static const char head[] = "read trace [";
    static const char tail[] = "]\r\n";
    char digits[12];
    unsigned v = len < 0 ? 0u : (unsigned)len;
    size_t nd = 0, at = sizeof head - 1;

    memcpy(buf, head, sizeof head - 1);
    do {
        digits[nd++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (nd > 0)
        buf[at++] = digits[--nd];
    memcpy(buf + at, tail, sizeof tail - 1);
    return at + sizeof tail - 1;
}

/* The chunks of the batch, n bytes where span says: each one's line and
 * size test in turn, their bytes in one write up to a renewal (two, where
 * the batch lies across two segments of the ring). The lines go out
 * together, up to a renewal, whose own line follows them. Returns 0, or -1
 * when a write failed. */
static int log_batch(struct qrv_capture *cap, const struct qrv_ring_span *span, int n)
{
    char lines[QRV_WRITE_BATCH_SIZE / QRV_CHUNK_SIZE * QRV_CHUNK_LINE_MAX];
    size_t used = 0;
    unsigned count = 0;
    int start = 0;
    int off;

    for (off = 0; off < n; off += QRV_CHUNK_SIZE) {
        int len = n - off < QRV_CHUNK_SIZE ? n - off : QRV_CHUNK_SIZE;

        used += qrv_capture_chunk_line(lines + used, len);
        count++;
        /* The size test counts the chunks before this one as written. */
        if (cap->total + (uint32_t)(off - start) >= cap->file_limit) {
            qrv_output_lines(lines, used, count);
            used = 0;
            count = 0;
            if (write_out(cap, span, start, off) < 0)
                return -1;
            start = off;
            renew(cap);
        }
    }
    if (count > 0)
        qrv_output_lines(lines, used, count);
    return write_out(cap, span, start, n);
}

/* The writer: chunks out of the ring into the log. */
static void *writer_thread(void *arg)
{
    struct qrv_capture *cap = (struct qrv_capture *)arg;

    for (;;) {
        struct qrv_ring_span span;
        int n = qrv_ring_take(&cap->ring, &span, QRV_WRITE_BATCH_SIZE);
        int failed;
        long waited;

        if (n == QRV_RING_ROTATE) {
            /* As at the size limit; with no new file (the folder is gone)
             * nothing more can be logged. */
            renew(cap);
            if (*cap->log < 0) {
                ended_by(cap, "no-log-file");
                qrv_ring_writer_gone(&cap->ring);
                break;
            }
            continue;
        }
        if (n < 0) {
            if (cap->read_errno != 0) {
                errno = cap->read_errno;
                perror("read");
                qrv_puts("read tracelog device failed");
            }
            break;
        }
        if (n == 0) {
            qrv_puts("read trace [0]\r"); /* the end of file */
            qrv_ring_eof_handed_over(&cap->ring);
            continue;
        }
        /* Written straight from the ring, which keeps the bytes until
         * then: no copy of the trace on the way. */
        failed = log_batch(cap, &span, n) < 0;
        qrv_events_offset(cap->total);
        waited = qrv_ring_release(&cap->ring, n);
        if (waited >= 0) {
            cap->waited_ms += waited;
            qrv_events_note("storage-wait ms=%ld", waited);
        }
        if (failed) {
            qrv_ring_writer_gone(&cap->ring);
            break;
        }
    }
    thread_done(cap, &cap->writer_done);
    return NULL;
}

/* Whether the reader or the writer has ended. */
static int either_done(struct qrv_capture *cap)
{
    int done;

    pthread_mutex_lock(&cap->lock);
    done = cap->reader_done || cap->writer_done;
    pthread_mutex_unlock(&cap->lock);
    return done;
}

/* The status line, from what the reader, the writer and the ring say. */
static void print_status(struct qrv_capture *cap)
{
    char log[QRV_LOG_NAME_SIZE];
    uint64_t read, logged;
    uint32_t log_bytes;
    int full, away, files;

    qrv_ring_status(&cap->ring, &read, &full);
    pthread_mutex_lock(&cap->lock);
    strcpy(log, cap->status.log);
    log_bytes = cap->status.log_bytes;
    logged = cap->status.logged;
    files = cap->status.files;
    away = cap->status.away;
    pthread_mutex_unlock(&cap->lock);
    qrv_printf("status: port %s %s, log %s of %lu bytes, %llu bytes read, %llu logged, "
               "%d log files made\r\n",
               cap->path != NULL ? cap->path : "-",
               away ? "away" : full ? "waiting for storage" : "capturing", log,
               (unsigned long)log_bytes, (unsigned long long)read, (unsigned long long)logged,
               files);
}

void qrv_capture_progress(struct qrv_capture *cap, uint64_t *read, int *state)
{
    int full, away;

    qrv_ring_status(&cap->ring, read, &full);
    pthread_mutex_lock(&cap->lock);
    away = cap->status.away;
    pthread_mutex_unlock(&cap->lock);
    *state = away ? QRV_WATCH_AWAY : full ? QRV_WATCH_HELD : QRV_WATCH_CAPTURING;
}

/* Serves the requests made since the last call (signals, the log-storage
 * thread's finding of a deleted log). */
static void serve_requests(struct qrv_capture *cap)
{
    int what = qrv_take_requests();

    if (what & QRV_REQUEST_ROTATE_NOW)
        qrv_ring_rotate(&cap->ring, 1);
    if (what & QRV_REQUEST_ROTATE) {
        qrv_events_note("rotated cause=signal");
        qrv_ring_rotate(&cap->ring, 0);
    }
    if (what & QRV_REQUEST_STATUS)
        print_status(cap);
}

/* Empties the wake pipe, whose bytes only woke the owner. */
static void drain_wake(struct qrv_capture *cap)
{
    char buf[64];

    if (cap->wake[0] >= 0)
        while (read(cap->wake[0], buf, sizeof buf) > 0)
            ;
}

/* Stops and requests are let through here. */
void qrv_capture_wait(struct qrv_capture *cap)
{
    const sigset_t *during = qrv_stop_wait_mask();
    /* Without a wake pipe, or with stops not caught (a stop is then only the
     * flag), the wait looks again every tick. */
    struct timespec tick = {0, 50 * 1000000L};
    int ticking = cap->wake[0] < 0 || during == NULL;

    while (!qrv_stop_requested() && !either_done(cap)) {
        struct pollfd p;
        p.fd = cap->wake[0];
        p.events = POLLIN;
        p.revents = 0;
        ppoll(&p, 1, ticking ? &tick : NULL, during);
        drain_wake(cap);
        serve_requests(cap);
    }
}

/* Lets a stop that is pending reach its handler. */
static void take_pending_stops(void)
{
    const sigset_t *during = qrv_stop_wait_mask();
    struct timespec now = {0, 0};

    if (during != NULL)
        ppoll(NULL, 0, &now, during);
}

/* Ends the reader: see the top of this file. */
static void stop_reader(struct qrv_capture *cap)
{
    qrv_ring_stop(&cap->ring);
    pthread_mutex_lock(&cap->lock);
    while (!cap->reader_done) {
        struct timespec until = qrv_clock_after_ms(QRV_KICK_PERIOD_MS);
        qrv_signals_kick(cap->reader);
        qrv_cond_wait_until(&cap->done, &cap->lock, &until);
    }
    pthread_mutex_unlock(&cap->lock);
}

void qrv_capture_init(struct qrv_capture *cap, int port, int *log, const char *path,
                      const struct qrv_limits *limits, char *rule_chunk)
{
    memset(cap, 0, sizeof *cap);
    cap->limits = limits;
    cap->path = path;
    cap->port = port;
    cap->log = log;
    cap->rule_chunk = rule_chunk;
    cap->wake[0] = -1;
    cap->wake[1] = -1;
}

void qrv_capture_start(struct qrv_capture *cap)
{
    int err;

    pthread_mutex_init(&cap->lock, NULL);
    qrv_cond_init(&cap->done);
    qrv_ring_init(&cap->ring);
    if (pipe2(cap->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        cap->wake[0] = -1;
        cap->wake[1] = -1;
    }
    qrv_requests_wake(cap->wake[1]);
    qrv_logfolder_current(cap->status.log);
    cap->status.log_bytes = cap->total;
    cap->status.files = 1;
    cap->file_limit = qrv_logfolder_file_limit(cap->limits->size_limit);
    g_count_file_number = cap->renewals;
    qrv_signals_prepare_kick();

    /* A stop that came before the capture (pending, as stops are blocked
     * outside the waits) ends it before the first read. */
    take_pending_stops();
    if (qrv_stop_requested())
        qrv_ring_stop(&cap->ring);
    /* A rotation asked for before the capture has nothing to finish: the
     * log is fresh. A status request is served. */
    if (qrv_take_requests() & QRV_REQUEST_STATUS)
        qrv_request(QRV_REQUEST_STATUS);

    err = qrv_thread_start(&cap->writer, writer_thread, cap);
    cap->writer_running = err == 0;
    if (err == 0) {
        err = qrv_thread_start(&cap->reader, reader_thread, cap);
        cap->reader_running = err == 0;
    }
    if (err != 0) {
        qrv_printf("can't create thread: %s\n", strerror(err));
        cap->reader_done = 1;
        qrv_ring_end(&cap->ring);
    }
}

void qrv_capture_join(struct qrv_capture *cap)
{
    /* The reader, then the writer once it has written what the ring
     * holds. */
    if (cap->reader_running) {
        stop_reader(cap);
        qrv_thread_join(cap->reader);
    }
    if (cap->writer_running)
        qrv_thread_join(cap->writer);

    qrv_requests_wake(-1);
    if (cap->wake[0] >= 0) {
        close(cap->wake[0]);
        close(cap->wake[1]);
    }
    qrv_ring_destroy(&cap->ring);
    pthread_cond_destroy(&cap->done);
    pthread_mutex_destroy(&cap->lock);
}
