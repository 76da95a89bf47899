/*
 * qrv_run.h - one run of the tool, and everything it owns.
 *
 * A run opens the trace port, sends the start-up traffic, starts the
 * heartbeat thread, opens the first log file, starts the log-storage thread
 * and captures until a read or a write fails or a stop is requested; then
 * it ends all of it again, in the mirror order, on one path whatever step
 * the run reached. Its state is one struct that the run owns and hands to
 * the parts that need it.
 */
#ifndef QRV_RUN_H
#define QRV_RUN_H

#include "qrv_capture.h"
#include "qrv_config.h"
#include "qrv_watch.h"

struct qrv_run {
    const struct qrv_limits *limits;
    const char *path; /* the port's device; NULL: no port comes back */
    int port;         /* -1: not open */
    int log;          /* the current log file; -1: none open */
    int heartbeat;    /* the heartbeat thread was started */
    int storage;      /* the log-storage thread was started */
    int capturing;    /* the capture was started */
    int watching;     /* the line watch was started */
    char rule_chunk[QRV_CHUNK_SIZE]; /* the rule file's download */
    struct qrv_capture capture;
    struct qrv_watch watch;
};

/* Bytes the port's driver dropped in this run so far, as the line watch
 * counts them (0 where the port cannot count): for the run's end. */
uint64_t qrv_run_dropped(struct qrv_run *run);

/* Makes run a run at path (NULL: none) with limits, nothing open yet, and
 * begins its record with the start line. */
void qrv_run_init(struct qrv_run *run, const char *path, const struct qrv_limits *limits);

/* The rest of a run whose port and first log file the caller has opened
 * into run->port and run->log: the log-storage thread, the capture until it
 * ends, and the end of everything run holds, the port and the log among
 * it. A run whose capture started ends with its summary, on standard output
 * and as the record's end line. Returns -1. */
int qrv_run_capture(struct qrv_run *run);

/* The whole run at the port at path: set-up, start-up traffic, heartbeat,
 * first log file, log storage, capture, and the end of all of it. Returns
 * -1, as the tool's exit status wants it, on every path. */
int qrv_run(const char *path, const struct qrv_limits *limits);

#endif
