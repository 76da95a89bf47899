/*
 * qrv_storage.h - the log-storage thread.
 *
 * Does the slow work of log storage off the capture path: the deletions the
 * renewal count asks for, each followed by its pause, and the flushes of the
 * log data to the device (fdatasync), at least once a second while trace
 * flows, so a power cut loses at most about a second of trace. Once a
 * second it also looks whether the current log still has a name: one
 * deleted under the tool is said and a new file asked for (qrv_request).
 * The capture only hands work over and never waits for it.
 */
#ifndef QRV_STORAGE_H
#define QRV_STORAGE_H

#include "qrv_logstore.h"

#include <sys/stat.h>

/* Starts the thread with the limits' deletion pause. Returns 0, or -1 when
 * no thread could be started: deletions are then done at once, unpaused,
 * and nothing is flushed before the end of the run. */
int qrv_storage_start(const struct qrv_limits *limits);

/* A renewal, the run's renewals-th: from the threshold-th on, asks for one
 * deletion of the oldest log file. Returns at once. */
void qrv_storage_renewed(int renewals, int threshold);

/* The log now written is log (-1: none). The thread flushes it through a
 * descriptor of its own, never a number the capture may close and reuse,
 * once a second while it grows; the file it followed before is flushed once
 * more and let go. Returns at once; log stays the caller's. */
void qrv_storage_follow(int log);

/* A log is about to be deleted: closes every descriptor the thread holds of
 * the file st describes (its data needs no flush any more), after a flush of
 * it in progress, and never waits for a flush of another file. Returns once
 * none is open, so the deletion frees the file's space at once. Callable
 * from any thread, the log-storage thread's own deletions included. */
void qrv_storage_let_go(const struct stat *st);

/* Carries out every deletion still asked for, without pausing, flushes the
 * files followed a last time and stops the thread. Call once at the end of
 * the run. */
void qrv_storage_finish(void);

/* Flushes done since the process started, for tests and benchmarks. */
unsigned long qrv_storage_flushes(void);

#endif
