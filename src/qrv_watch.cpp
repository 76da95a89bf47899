/*
 * qrv_watch.cpp - the line watch's thread, its counters and its answers.
 *
 * The modem-line counters (dcd, dsr, cts) are not watched: an adapter's
 * driver counts one of each at the first data after an attach, which
 * would otherwise call for a baseline after the first data. Those watched
 * here it does not touch, so the baseline is taken at the set-up, and a
 * break on a line that has carried nothing yet is seen too.
 */
#include "qrv_watch.h"

#include "qrv_events.h"
#include "qrv_output.h"
#include "qrv_port.h"

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

/* The watch's lines, byte for byte. */
#define QRV_TEXT_DROPPED "the port dropped %lu bytes: the reader fell behind\r\n"
#define QRV_TEXT_LINE_ERRORS "the line had %lu overruns, %lu framing errors, %lu parity errors\r\n"
#define QRV_TEXT_BREAK "a break on the line\r"
#define QRV_TEXT_RESET "module reset seen on the line (%s): sending the rule file again\r\n"

/* Why the module may have reset, each with its word in the line and its
 * key in the record. */
enum { CAUSE_NONE, CAUSE_BREAK, CAUSE_FRAME, CAUSE_SILENCE };
static const char *const cause_text[] = {"", "break", "framing error", "silence"};
static const char *const cause_key[] = {"", "break", "frame", "silence"};

/* A counter's growth from then to now, as the kernel's int counters wrap. */
static unsigned long grown(int now, int then)
{
    return (unsigned long)((unsigned)now - (unsigned)then);
}

/* Whether the port, which refused its counters, cannot count at all:
 * neither away (its number then holds a dead pipe) nor going (a hung-up
 * terminal is a device that no longer answers as a terminal). */
static int cannot_count(struct qrv_watch *w)
{
    struct stat st;
    uint64_t read;
    int state;

    w->progress(w->progress_arg, &read, &state);
    if (state == QRV_WATCH_AWAY || fstat(w->port, &st) != 0)
        return 0;
    return isatty(w->port) || !S_ISCHR(st.st_mode);
}

/* Reads the counters and tells what changed since last told; the lock
 * held. A new baseline after a return of the port. */
static void check_locked(struct qrv_watch *w)
{
    struct qrv_icount now;
    unsigned returns = qrv_port_returns();
    unsigned long dropped, overrun, frame, parity, brk;

    memset(&now, 0, sizeof now);
    if (ioctl(w->port, TIOCGICOUNT, &now) != 0) {
        if (!w->told_none && cannot_count(w)) {
            w->told_none = 1;
            qrv_events_note("loss-counting none");
        }
        return;
    }
    if (!w->based || returns != w->returns) {
        w->based = 1;
        w->returns = returns;
        w->told = now;
        return;
    }
    dropped = grown(now.buf_overrun, w->told.buf_overrun);
    overrun = grown(now.overrun, w->told.overrun);
    frame = grown(now.frame, w->told.frame);
    parity = grown(now.parity, w->told.parity);
    brk = grown(now.brk, w->told.brk);
    w->told = now;
    if (dropped > 0) {
        w->dropped += dropped;
        qrv_printf(QRV_TEXT_DROPPED, dropped);
        qrv_events_note("dropped bytes=%lu where=kernel", dropped);
    }
    if (overrun > 0 || frame > 0 || parity > 0) {
        qrv_printf(QRV_TEXT_LINE_ERRORS, overrun, frame, parity);
        qrv_events_note("line-errors overrun=%lu frame=%lu parity=%lu", overrun, frame, parity);
    }
    if (brk > 0) {
        qrv_puts(QRV_TEXT_BREAK);
        qrv_events_note("break");
    }
    if (brk > 0)
        w->reset_seen = CAUSE_BREAK;
    else if (frame > 0 && w->reset_seen == CAUSE_NONE)
        w->reset_seen = CAUSE_FRAME;
}

void qrv_watch_init(struct qrv_watch *w, int port, const struct qrv_limits *limits,
                    void (*progress)(void *arg, uint64_t *read, int *state), void *arg)
{
    memset(w, 0, sizeof *w);
    qrv_worker_init(&w->worker);
    w->port = port;
    w->limits = limits;
    w->progress = progress;
    w->progress_arg = arg;
}

void qrv_watch_check(struct qrv_watch *w)
{
    pthread_mutex_lock(&w->worker.lock);
    check_locked(w);
    pthread_mutex_unlock(&w->worker.lock);
}

/* The heartbeat frame and the rule file again, for cause. */
static void send_rule_again(struct qrv_watch *w, int cause)
{
    qrv_printf(QRV_TEXT_RESET, cause_text[cause]);
    qrv_port_send_rule_again(w->port, w->rule_chunk, cause_key[cause]);
}

/* Whether the trace has been silent long enough, while the capture reads,
 * for the rule file to go (again); keeps the silence's clock. */
static int silence_calls(struct qrv_watch *w)
{
    struct timespec now = qrv_clock_after_ms(0);
    uint64_t read;
    int state;

    w->progress(w->progress_arg, &read, &state);
    if (state != QRV_WATCH_CAPTURING || read != w->read) {
        /* A byte came, or the capture is not reading: no silence of the
         * module's. */
        w->read = read;
        w->quiet_since = now;
        w->silence_answered = 0;
        return 0;
    }
    if (!w->silence_answered) {
        struct timespec due = qrv_clock_add_ms(w->quiet_since, w->limits->silence_ms);
        if (!qrv_clock_reached(&due))
            return 0;
    } else if (!qrv_clock_reached(&w->again_at)) {
        return 0;
    }
    w->silence_answered = 1;
    w->again_at = qrv_clock_add_ms(now, w->limits->silence_again_ms);
    return 1;
}

/* The watch's thread: the counters and the silence every poll period. */
static void *watch_thread(void *arg)
{
    struct qrv_watch *w = (struct qrv_watch *)arg;

    do {
        int cause;

        pthread_mutex_lock(&w->worker.lock);
        check_locked(w);
        cause = w->reset_seen;
        w->reset_seen = CAUSE_NONE;
        pthread_mutex_unlock(&w->worker.lock);
        if (silence_calls(w) && cause == CAUSE_NONE)
            cause = CAUSE_SILENCE;
        if (cause != CAUSE_NONE) {
            send_rule_again(w, cause);
            /* The module is given the silence's time again from here. */
            w->quiet_since = qrv_clock_after_ms(0);
        }
    } while (!qrv_worker_wait_ms(&w->worker, w->limits->watch_poll_ms));
    return NULL;
}

int qrv_watch_start(struct qrv_watch *w)
{
    int state, err;

    qrv_watch_check(w);
    w->progress(w->progress_arg, &w->read, &state);
    w->quiet_since = qrv_clock_after_ms(0);
    err = qrv_worker_start(&w->worker, watch_thread, w);
    if (err != 0)
        qrv_printf("can't create thread: %s\n", strerror(err));
    return err;
}

void qrv_watch_stop(struct qrv_watch *w)
{
    qrv_worker_stop(&w->worker);
    qrv_watch_check(w);
}

void qrv_watch_destroy(struct qrv_watch *w)
{
    qrv_worker_destroy(&w->worker);
}

uint64_t qrv_watch_dropped(struct qrv_watch *w)
{
    uint64_t n;

    pthread_mutex_lock(&w->worker.lock);
    n = w->dropped;
    pthread_mutex_unlock(&w->worker.lock);
    return n;
}
