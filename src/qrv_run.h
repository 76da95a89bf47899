/*
 * qrv_run.h - one run of the tool, and everything it owns.
 *
 * A run opens the trace port, sends the start-up traffic, starts the
 * heartbeat thread, opens the first log file and captures until a read or a
 * write fails or a stop is requested; then it ends all of it again, in the
 * mirror order. Its state is one struct that the run owns and hands to the
 * parts that need it: the port and the log, the ring between the reader and
 * the writer, the renewal count and the threads.
 */
#ifndef QRV_RUN_H
#define QRV_RUN_H

#include "qrv_config.h"
#include "qrv_logfolder.h"
#include "qrv_ring.h"

#include <pthread.h>
#include <stdint.h>

struct qrv_run {
    const struct qrv_limits *limits;
    const char *path; /* where a hung-up port comes back; NULL: it ends the run */
    int port;
    int log;          /* the current log file, replaced at each renewal */
    uint32_t total;   /* bytes written to the current log file */
    int renewals;     /* renewals of this run; g_count_file_number mirrors it */
    char rule_chunk[QRV_CHUNK_SIZE]; /* the rule file's download */
    struct qrv_ring ring;
    int read_errno;   /* a failed read, reported once what came before is in the log */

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

/* Makes run a run at path (NULL: none) with limits, nothing open yet. */
void qrv_run_init(struct qrv_run *run, const char *path, const struct qrv_limits *limits);

/* The whole run at the port at path: set-up, start-up traffic, heartbeat,
 * first log file, capture, and the end of all of it. Returns -1, as the
 * tool's exit status wants it, on every path. */
int qrv_run(const char *path, const struct qrv_limits *limits);

#endif
