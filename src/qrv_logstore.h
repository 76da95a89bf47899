/*
 * qrv_logstore.h - log files in the working directory.
 *
 * Names log files by their creation time and opens them without ever
 * truncating one, renews the current file at the size limit, and bounds the
 * number of log files by deleting the oldest one, by name, on a thread of
 * its own so the capture never stops reading for it.
 */
#ifndef QRV_LOGSTORE_H
#define QRV_LOGSTORE_H

#include <stdint.h>

/* Renewals of this run; only grows. */
extern int g_count_file_number;

/* Fills name (QRV_LOG_NAME_SIZE bytes) with "<timestamp>.log": the first line
 * of the date command, or the local time formatted in-process when that line
 * is missing, too long or no plain file name. */
void qrv_log_name(char *name);

/* Creates a new log file in the working directory, never replacing one:
 * "<timestamp>.log", or when names of that timestamp are there already, the
 * first of "<timestamp>_1.log", "_2", ... past the last of them, even when
 * earlier ones were deleted; so names sort in the order files were made
 * (within one second up to "_9": "_10" sorts before "_2"). Leaves the name
 * used in name. Returns the write-only descriptor, or -1. */
int qrv_create_log(char *name);

/* Opens the first log file of the run, printing its name. Returns the
 * descriptor, or -1 (the caller prints the failure). */
int QRV_OpenFirstTracelogFile(void);

/* Closes old and opens a new log file. Returns its descriptor, or -1 after
 * printing "open tracelog failed". port plays no part; it stays open. */
int QRV_RenewTracelogFile(int old, int port);

/* Deletes the oldest log file: of the regular files in the working directory
 * whose name ends in ".log" and does not begin with '.', the one whose name
 * sorts first byte by byte. Prints its name between rows of '#'. The
 * argument plays no part. Returns 0. */
int QRVDeleteLogFile(int unused);

/* The log-storage thread: carries out requested deletions in turn, each
 * followed by the pause, off the capture path. */
/* Starts it; pause_s is the pause after each deletion. Returns 0, or -1 when
 * no thread could be started (deletions are then done at once, unpaused). */
int qrv_storage_start(unsigned pause_s);
/* Counts one renewal; from the threshold-th of the run on, asks for one
 * deletion of the oldest log file. Returns at once. */
void qrv_storage_renewed(int threshold);
/* Carries out every deletion still asked for, without pausing, and stops the
 * thread. Call once at the end of the run. */
void qrv_storage_finish(void);

#endif
