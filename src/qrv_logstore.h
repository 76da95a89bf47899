/*
 * qrv_logstore.h - log files in the working directory.
 *
 * Names log files by their creation time and opens them without ever
 * truncating one, renews the current file at the size limit, and bounds the
 * space the log files take: the oldest one goes when the renewal count says
 * so, and whenever the file system is full or about to be. The log being
 * written is never deleted, nor one another process is writing: each tool
 * holds a lock (flock) on the logs it has open, and every deletion passes
 * over a log locked by another process.
 */
#ifndef QRV_LOGSTORE_H
#define QRV_LOGSTORE_H

#include "qrv_config.h"
#include "qrv_lognames.h"

#include <stdint.h>

/* Renewals of this run; only grows. */
extern int g_count_file_number;

/* Creates a new log file in the working directory, never replacing one, and
 * named as qrv_lognames_next says: after every log name there. A full file
 * system is met by deleting the oldest log files, one at a time. Leaves the name
 * used in name; a file made becomes the current log, which no deletion
 * touches, and is locked for as long as a descriptor of it is open, which
 * no other process's deletion touches. Returns the write-only descriptor,
 * or -1 with errno set. */
int qrv_create_log(char *name);

/* Copies the name of the log being written ("" while there is none) into
 * name (QRV_LOG_NAME_SIZE bytes). */
void qrv_current_log_name(char *name);

/* Opens the first log file of a run, printing its name. Returns the
 * descriptor, or -1 after saying on standard error "<name>: <reason>" (the
 * caller prints the failure's line). */
int QRV_OpenFirstTracelogFile(void);

/* Closes old and opens a new log file. Returns its descriptor, or -1 after
 * printing "open tracelog failed" (and "<name>: <reason>" on standard
 * error). port plays no part; it stays open. */
int QRV_RenewTracelogFile(int old, int port);

/* Deletes the oldest log file: of the regular files in the working directory
 * whose name ends in ".log" and does not begin with '.', but for the current
 * log and those another process holds locked, the one whose name sorts
 * first byte by byte. Prints its name between rows of '#'. A locked log
 * passed over is told of once while it stays locked ("<name> is in use by
 * another process: left, the next oldest goes"), by this and every other
 * deletion. The argument plays no part. Returns 0. */
int QRVDeleteLogFile(int unused);

/* Deletes the oldest log file but the current one, as QRVDeleteLogFile
 * chooses it, because a write or a creation met a full file system, and
 * prints its name. Returns 0 when one was deleted, -1 when none is left.
 * Set as the handler of qrv_set_disk_full_handler. */
int qrv_make_room(void);

/* Before a renewal: while the file system of the working directory has
 * fewer than bytes free, deletes the oldest log file but the current one,
 * printing each name. Returns how many were deleted. */
int qrv_keep_free(uint64_t bytes);

/* At the end of a run: removes the current log, open at log, when it holds
 * no byte and its name still names that file, so that a start whose
 * capture ended before any trace leaves no empty log. Returns 1 when it
 * was removed, else 0. */
int qrv_logstore_drop_empty(int log);

#endif
