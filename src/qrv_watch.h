/*
 * qrv_watch.h - the line watch: what is lost at the port, and a module
 * that may have reset without hanging up.
 *
 * A thread of its own, off the reader's path, reads the port's counters
 * (TIOCGICOUNT) every poll period against a baseline taken when the port
 * was set up (again after each return, as an adapter's counters restart at
 * each attach), and tells each change once: bytes the kernel dropped
 * because the reader fell behind, line errors, a break. A port that cannot
 * count (a pty) says so once, in the record. A break or a framing error, or
 * a silence of the trace while the tool captures, means the module may have
 * reset and forgotten its rule file (a UART never hangs up): the heartbeat
 * frame and the rule file go again, for a silence at most once in its
 * period while it lasts. The writer's renewal and the run's end check the
 * counters too, so each log's losses are told before it ends.
 */
#ifndef QRV_WATCH_H
#define QRV_WATCH_H

#include "qrv_config.h"
#include "qrv_thread.h"

#include <stdint.h>
#include <time.h>

/* TIOCGICOUNT's answer, as the kernel lays it out (its serial_icounter_struct),
 * declared here as the board's C library has no kernel headers. */
struct qrv_icount {
    int cts, dsr, rng, dcd;
    int rx, tx;
    int frame, overrun, parity, brk;
    int buf_overrun;
    int reserved[9];
};

/* What the capture is doing, as the watch's progress callback tells it. */
enum {
    QRV_WATCH_CAPTURING = 0, /* reading the port */
    QRV_WATCH_AWAY = 1,      /* waiting for the port to come back */
    QRV_WATCH_HELD = 2,      /* waiting for room in the ring (storage) */
};

struct qrv_watch {
    struct qrv_worker worker; /* its lock guards the counters' state below */
    const struct qrv_limits *limits;
    int port; /* the port's number, which names the port again after a return */
    /* Bytes the reader has read so far, and what the capture does. */
    void (*progress)(void *arg, uint64_t *read, int *state);
    void *progress_arg;
    char rule_chunk[QRV_CHUNK_SIZE]; /* the watch's download of the rule file */

    /* Guarded by worker.lock: the counters as last told (the baseline at
     * first), the port's return they belong to, what was found and not yet
     * answered, and the run's total of dropped bytes. */
    int based;
    unsigned returns;
    int told_none;
    struct qrv_icount told;
    int reset_seen; /* a cause found (QRV_WATCH_CAUSE_...), for the thread to answer */
    uint64_t dropped;

    /* The thread's own: the silence. */
    uint64_t read;             /* bytes read as last seen */
    struct timespec quiet_since; /* since when no byte came while capturing */
    int silence_answered;      /* the rule file went for this silence ... */
    struct timespec again_at;  /* ... and may go again from then on */
};

/* Makes w the watch of the port on port's number under limits, with
 * progress(arg, ...) telling the capture's bytes read and state. Starts
 * nothing. */
void qrv_watch_init(struct qrv_watch *w, int port, const struct qrv_limits *limits,
                    void (*progress)(void *arg, uint64_t *read, int *state), void *arg);

/* Takes the baseline and starts the watch's thread. Returns 0, or the
 * error of the creation (printed; the run goes on unwatched). */
int qrv_watch_start(struct qrv_watch *w);

/* Compares the counters with what was told and tells the change; a break
 * or framing error found is answered by the thread. Cheap (one ioctl):
 * for the writer at a renewal, before the log ends. */
void qrv_watch_check(struct qrv_watch *w);

/* Ends the thread, if one runs, then checks once more: the run's end.
 * The writer's checks may still come. */
void qrv_watch_stop(struct qrv_watch *w);

/* Bytes the kernel dropped at the port in this run, as told so far; from
 * any thread until qrv_watch_destroy. */
uint64_t qrv_watch_dropped(struct qrv_watch *w);

/* Releases what qrv_watch_init took; nothing checks w any more. */
void qrv_watch_destroy(struct qrv_watch *w);

#endif
