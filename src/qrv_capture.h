/*
 * qrv_capture.h - the capture loop: trace port to log files.
 *
 * Reads the port one chunk at a time and appends every byte, unchanged, to
 * the current log file, renewing the file at the size limit and asking the
 * log storage to delete the oldest file past the renewal threshold, to make
 * room on a full disk, and to flush the log while trace flows.
 */
#ifndef QRV_CAPTURE_H
#define QRV_CAPTURE_H

#include "qrv_logstore.h"

#include <stddef.h>

/* Copies port to log until a read or write fails, the port ends or a stop
 * is requested; then closes both descriptors (the last log descriptor, after
 * renewals) and returns -1. buf is the caller's chunk-sized buffer. A
 * terminal port at end of file was hung up: it is waited for at path, set up
 * again on the same number and the capture goes on into the same log file;
 * without a path (or for any other port) end of file ends the run. */
int QRV_CaptureLoop(int port, int log, char *buf,
                    const struct qrv_limits *limits, const char *path = NULL);

#endif
