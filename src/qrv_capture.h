/*
 * qrv_capture.h - the capture: trace port to log files, on two threads.
 *
 * The reader only reads the port, with blocking reads, into the capture's
 * RAM ring, letting slow trace gather in the driver between reads
 * (qrv_gather.h); when the ring is full it stops reading, and the trace
 * waits in the driver and the module. The writer takes whole chunks out of
 * the ring and does all the log work: the size test and the renewal, the
 * renewal count and its deletions (handed to the log-storage thread), room
 * on a full disk, and the write. A log write that blocks therefore never
 * leaves the port unread while the ring has room. A file at the file size
 * limit (EFBIG) is renewed as at the size limit. The run's owner waits for
 * a stop or for either thread to end, and then ends both; meanwhile it
 * serves the requests (qrv_take_requests): the status line, and a new log
 * file, which the writer starts as at the size limit once it has written
 * what was read before the request (for a log deleted under the tool:
 * before anything not yet written).
 */
#ifndef QRV_CAPTURE_H
#define QRV_CAPTURE_H

#include "qrv_config.h"
#include "qrv_ring.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

struct qrv_watch;

/* One capture: what the writer needs of the run, the ring between the
 * reader and the writer, the two threads and how they tell their end. */
struct qrv_capture {
    const struct qrv_limits *limits;
    const char *path; /* where a hung-up port comes back; NULL: it ends the run */
    int port;
    int *log;         /* the run's current log file, replaced at each renewal */
    char *rule_chunk; /* the run's chunk for the rule file's download */
    uint32_t total;   /* bytes written to the current log file */
    uint32_t file_limit; /* its size test's limit (qrv_logfolder_file_limit) */
    int renewals;     /* renewals of this run; g_count_file_number mirrors it */
    struct qrv_ring ring;
    int read_errno;   /* a failed read, reported once what came before is in the log */
    long waited_ms;   /* the writer's: time the reader waited for room in all */
    const char *ended_by; /* why the capture ended, for the record; under lock */
    struct qrv_watch *watch; /* checked at each renewal; NULL: none */

    /* The reader and the writer; done flags guarded by lock. Each writes a
     * byte to wake[1] when it ends, which the owner's wait sees. */
    pthread_t reader, writer;
    int reader_running, writer_running;
    pthread_mutex_t lock;
    pthread_cond_t done;
    int reader_done, writer_done;
    int wake[2];

    /* What the status line tells, guarded by lock: the writer's files and
     * bytes, and whether the reader waits for the port to come back. */
    struct {
        char log[QRV_LOG_NAME_SIZE]; /* the current log file's name */
        uint32_t log_bytes;          /* bytes in it */
        uint64_t logged;             /* bytes of the run in log files */
        int files;                   /* log files the run made */
        int away;                    /* the port went away */
    } status;
};

/* Makes cap the capture of port into *log, the run's first log file, with
 * limits; path and rule_chunk (a chunk-sized buffer) serve the port's
 * return after a hang-up. Starts nothing. */
void qrv_capture_init(struct qrv_capture *cap, int port, int *log, const char *path,
                      const struct qrv_limits *limits, char *rule_chunk);

/* Starts the writer and the reader, which capture until a read or write
 * fails, the port ends or a stop is requested (also one pending from
 * before); everything read by then reaches the log. A terminal port at end
 * of file was hung up: once the writer has written all before it, the
 * reader waits for the port at path, sets it up again on the same number
 * and the capture goes on in the same log file; without a path (or for
 * any other port) end of file ends the capture. A thread that cannot be
 * started is printed and the capture ends at once. */
void qrv_capture_start(struct qrv_capture *cap);

/* The owner's wait: returns once a stop is requested or either thread has
 * ended, serving requests meanwhile. */
void qrv_capture_wait(struct qrv_capture *cap);

/* Ends the reader, then the writer once it has written what the ring
 * holds, and releases what qrv_capture_start took. *log is then the last
 * log file (-1: none could be made), still open. */
void qrv_capture_join(struct qrv_capture *cap);

/* For the line watch: the bytes read so far, and in *state what the
 * capture does (QRV_WATCH_CAPTURING, _AWAY, _HELD of qrv_watch.h). From any
 * thread while the capture runs. */
void qrv_capture_progress(struct qrv_capture *cap, uint64_t *read, int *state);

/* Room for the line of one chunk. */
#define QRV_CHUNK_LINE_MAX 32

/* Puts the line of a chunk of len bytes (0 or more), "read trace [len]"
 * and CR LF, into buf (QRV_CHUNK_LINE_MAX bytes); returns its length. By
 * hand, as a printf per chunk costs a board's CPU more than reading the
 * chunk does. */
size_t qrv_capture_chunk_line(char *buf, int len);

#endif
