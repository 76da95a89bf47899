/*
 * qrv_logfolder.h - the log folder: the working directory's log files.
 *
 * Names log files by their creation time and opens them without ever
 * truncating one, renews the current file at the size limit, and bounds the
 * space the log files take: the oldest one goes when the renewal count says
 * so, and whenever the file system is full or about to be. The log being
 * written is never deleted, nor one another process is writing: each tool
 * holds a lock (flock) on the logs it has open, and every deletion passes
 * over a log locked by another process.
 *
 * The storage thread does the slow work off the capture path: the deletions
 * the renewal count asks for, each followed by its pause, and the flushes of
 * the log data to the device (fdatasync), at least once a second while trace
 * flows, so a power cut loses at most about a second of trace. Once a second
 * it also looks whether the current log still has a name: one deleted under
 * the tool is said and a new file asked for (qrv_request). The capture only
 * hands work over and never waits for it.
 *
 * Beside each log NAME.log the storage thread keeps its record NAME.events
 * (qrv_events.h): the lines noted while that log was the current one,
 * written out before each flush and flushed with it; a log renewed away gets
 * its last lines before its last flush. Every deletion of a log removes its
 * record with it; a record is no log file, never counted or chosen as one.
 *
 * All of it is one struct qrv_logfolder, and the functions here act on the
 * process's one: the log folder is the working directory, of which a process
 * has one, and the tool's own entry points (QRV_RenewTracelogFile,
 * QRVDeleteLogFile, ...) and the transfers' disk-full handler take no folder.
 */
#ifndef QRV_LOGFOLDER_H
#define QRV_LOGFOLDER_H

#include "qrv_config.h"
#include "qrv_thread.h"

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

/* Renewals of this run; only grows. */
extern int g_count_file_number;

/* A log of another process that a deletion passed over and told of. */
struct qrv_logfolder_told {
    dev_t dev;
    ino_t ino;
    char name[256];
    int seen; /* passed over again in the scan under way */
};

/* A log the storage thread holds a descriptor of, its own. */
struct qrv_logfolder_held {
    int fd;                       /* -1: none */
    unsigned long gen;            /* which qrv_logfolder_follow handed it over */
    char name[QRV_LOG_NAME_SIZE];
    int flush_told;               /* a failed flush of it was said */
    unsigned events_log;          /* its number among the run's logs (qrv_events.h) */
    int events;                   /* its events file, opened by the thread; -1: none yet */
    int events_dirty;             /* lines written to it since its last flush */
};

struct qrv_logfolder {
    /* The name of the log being written, which no deletion may take, the
     * logs of other processes told of, and the choosing and removing of the
     * oldest file: all under delete_lock, as the capture and the storage
     * thread delete alike. */
    pthread_mutex_t delete_lock;
    char current[QRV_LOG_NAME_SIZE];
    struct qrv_logfolder_told told[QRV_LOCKED_TOLD_MAX];
    int ntold;

    /* Naming: the clock was found behind in this run and the line said so;
     * where timestamps come from (NULL: the date command). Used by whoever
     * creates logs, one thread at a time: the run's start, then its writer. */
    int told_behind;
    const char *(*clock)(void);

    /* The storage thread; the state below under its lock, its wake
     * signalled for every piece of work handed over. Its running is set only
     * while no writer runs (before it starts, once it is joined), so the
     * writer reads it unlocked; a stop asked is the end of the run: no more
     * pauses. */
    struct qrv_worker worker;
    pthread_cond_t idle; /* in_use went back to -1 */
    int pending;         /* deletions asked for and not yet begun */
    int deleting;        /* one of them under way, or in its pause */
    int draining;        /* the capture ended: what is owed goes now, no pause */
    unsigned pause_s;
    struct qrv_logfolder_held follow; /* the current log */
    int followed;        /* a log was handed over in this run */
    struct qrv_logfolder_held retired[QRV_RETIRED_MAX]; /* awaiting their last flush */
    int nretired;
    int in_use;          /* the descriptor flushed outside lock, or -1 */
    unsigned long flushes;
    int (*flush)(int fd); /* NULL: fdatasync */
    /* The folder's entries changed (a log made, renamed or deleted) and
     * are to be synced by the thread; how (NULL: fsync). */
    int dir_dirty;
    int (*dir_sync)(int fd);
};

/* Sets where log names take their timestamp from: timestamp returns the
 * timestamp text (as the date command's first line), or NULL restores the
 * date command. A seam for tests and the soak; the tool keeps the date
 * command. */
void qrv_logfolder_set_clock(const char *(*timestamp)(void));

/* Sets how the storage thread flushes a log's data to the device: flush
 * returns 0, or -1 with errno set, as fdatasync does; NULL restores
 * fdatasync. A seam for tests; set it while no storage thread runs. */
void qrv_logfolder_set_flush(int (*flush)(int fd));

/* Sets how the folder is synced after its entries changed (and, at the
 * storage thread's start, the folder and its parent): sync gets a read-only
 * descriptor of the folder and returns as fsync does; NULL restores fsync.
 * A seam for tests; set it while no storage thread runs. */
void qrv_logfolder_set_dir_sync(int (*sync)(int fd));

/* The size at which the current log is renewed: limit, or less on a small
 * file system (QRV_LOG_ROOM_SHARE of the room the logs have, not below
 * QRV_LOG_MIN_BYTES). Reads the folder: at the start and at a renewal, not
 * per write. */
uint32_t qrv_logfolder_file_limit(uint32_t limit);

/* At start: every regular file of the folder whose name is a vfat short
 * form of a log name (a power cut took its long name) is named back to a
 * log name of its last change's time, one that sorts before every log made
 * after that (qrv_lognames_short_prefix), and the line says so. Returns how
 * many were named back. */
int qrv_logfolder_take_up_short(void);

/* A run begins: the next time the clock is found behind, that is told
 * again. */
void qrv_logfolder_start_run(void);

/* Creates a new log file in the working directory, never replacing one, and
 * named as qrv_lognames_next says: after every log name there. A full file
 * system is met by deleting the oldest log files, one at a time. Leaves the
 * name used in name; a file made becomes the current log, which no deletion
 * touches, and is locked for as long as a descriptor of it is open, which no
 * other process's deletion touches. Tells once a run that the clock is
 * behind the newest log. Returns the write-only descriptor, or -1 with errno
 * set. */
int qrv_logfolder_create(char *name);

/* Copies the name of the log being written ("" while there is none) into
 * name (QRV_LOG_NAME_SIZE bytes). */
void qrv_logfolder_current(char *name);

/* Opens the first log file of a run, printing its name. Returns the
 * descriptor, or -1 after saying on standard error "<name>: <reason>" (the
 * caller prints the failure's line). */
int QRV_OpenFirstTracelogFile(void);

/* Closes old and opens a new log file. Returns its descriptor, or -1 after
 * printing "open tracelog failed" (and "<name>: <reason>" on standard
 * error). port plays no part; it stays open. */
int QRV_RenewTracelogFile(int old, int port);

/* Deletes the oldest log file: of the log files (regular files whose name
 * ends in ".log" and does not begin with '.'), but for the current log and
 * those another process holds locked, the one whose name sorts first byte
 * by byte. Prints its name between rows of '#'. A locked log passed over is
 * told of once while it stays locked ("<name> is in use by another process:
 * left, the next oldest goes"), by this and every other deletion. The
 * argument plays no part. Returns 0. */
int QRVDeleteLogFile(int unused);

/* Deletes the oldest log file but the current one, as QRVDeleteLogFile
 * chooses it, because a write or a creation met a full file system, and
 * prints its name. Returns 0 when one was deleted, -1 when none is left.
 * Set as the handler of qrv_set_disk_full_handler. */
int qrv_logfolder_make_room(void);

/* Before a renewal: while the file system of the working directory has
 * fewer than bytes free, deletes the oldest log file but the current one,
 * printing each name. Returns how many were deleted. */
int qrv_logfolder_keep_free(uint64_t bytes);

/* At the end of a run: removes the current log, open at log, when it holds
 * no byte and its name still names that file, so that a start whose
 * capture ended before any trace leaves no empty log. Returns 1 when it
 * was removed, else 0. */
int qrv_logfolder_drop_empty(int log);

/* Starts the storage thread with the limits' deletion pause. Returns 0, or
 * -1 when no thread could be started: deletions are then done at once,
 * unpaused, and nothing is flushed before the end of the run. */
int qrv_logfolder_sync_start(const struct qrv_limits *limits);

/* A renewal, the run's renewals-th: from the threshold-th on, asks for one
 * deletion of the oldest log file. Returns at once. */
void qrv_logfolder_renewed(int renewals, int threshold);

/* The log now written is log (-1: none). The storage thread flushes it
 * through a descriptor of its own, never a number the capture may close and
 * reuse, once a second while it grows; the file it followed before is
 * flushed once more and let go. A flush that fails is said once per file
 * ("log file <name> cannot be flushed: <reason>"). Returns at once; log
 * stays the caller's. */
void qrv_logfolder_follow(int log);

/* Carries out every deletion still asked for, without pausing, flushes the
 * files followed a last time and stops the storage thread. Call once at the
 * end of the run. */
void qrv_logfolder_sync_finish(void);

/* After the capture has ended, before the run's last record line: waits
 * until the storage thread has made the deletions renewals asked for,
 * without their pauses, so that the record tells them before its end. */
void qrv_logfolder_sync_drain(void);

/* Flushes done since the process started, for tests and benchmarks. */
unsigned long qrv_logfolder_flushes(void);

#endif
