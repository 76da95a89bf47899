/*
 * qrv_capture.h - the capture loop: trace port to log files.
 *
 * Reads the port one chunk at a time and appends every byte, unchanged, to
 * the current log file, renewing the file at the size limit and asking the
 * log storage to delete the oldest file past the renewal threshold.
 */
#ifndef QRV_CAPTURE_H
#define QRV_CAPTURE_H

#include <stddef.h>
#include <stdint.h>

/* The log storage's limits. The tool always runs with qrv_default_limits;
 * tests pass small ones to reach renewals and deletions quickly. */
struct qrv_limits {
    uint32_t size_limit;    /* bytes in a log file before it is renewed */
    int delete_threshold;   /* renewal from which the oldest file goes */
    unsigned delete_pause_s; /* pause after each deletion */
};

extern const struct qrv_limits qrv_default_limits;

/* Copies port to log until a read or write fails, the port ends or a stop
 * is requested; then closes both descriptors (the last log descriptor, after
 * renewals) and returns -1. buf is the caller's chunk-sized buffer. A
 * terminal port at end of file was hung up: it is waited for at path, set up
 * again on the same number and the capture goes on into the same log file;
 * without a path (or for any other port) end of file ends the run. */
int QRV_CaptureLoop(int port, int log, char *buf,
                    const struct qrv_limits *limits, const char *path = NULL);

#endif
