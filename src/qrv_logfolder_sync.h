/*
 * qrv_logfolder_sync.h - what the log folder's two files share: the
 * process's folder, and the storage thread's letting go of a log about to
 * be deleted. Inside the log folder module only.
 */
#ifndef QRV_LOGFOLDER_SYNC_H
#define QRV_LOGFOLDER_SYNC_H

#include "qrv_logfolder.h"

#include <sys/stat.h>

/* The process's log folder, made ready on first use. */
struct qrv_logfolder *qrv_logfolder_self(void);

/* A log is about to be deleted: closes every descriptor the storage thread
 * holds of the file st describes (its data needs no flush any more), after a
 * flush of it in progress, and never waits for a flush of another file.
 * Returns once none is open, so the deletion frees the file's space at once.
 * Callable from any thread, the storage thread's own deletions included. */
void qrv_logfolder_let_go(struct qrv_logfolder *f, const struct stat *st);

/* The folder's entries changed: the storage thread syncs the folder (at
 * its start, when it is not running yet). Never blocks on storage. */
void qrv_logfolder_changed(struct qrv_logfolder *f);

/* Syncs the folder at path (its entries: names made, renamed, removed), as
 * the seam says; a failure is ignored, the data's own flush says enough. */
void qrv_logfolder_sync_dir(struct qrv_logfolder *f, const char *path);

#endif
