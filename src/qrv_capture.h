/*
 * qrv_capture.h - the capture: trace port to log files, on two threads.
 *
 * The reader only reads the port, with blocking reads, into the run's RAM
 * ring, letting slow trace gather in the driver between reads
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

#include "qrv_logfolder.h"
#include "qrv_run.h"

#include <stddef.h>

/* Captures run->port into run->log until a read or write fails, the port
 * ends or a stop is requested; everything read by then reaches the log.
 * A terminal port at end of file was hung up: once the writer has written
 * all before it, the reader waits for the port at run->path, sets it up
 * again on the same number and the capture goes on in the same log file;
 * without a path (or for any other port) end of file ends the run. Then
 * ends the capture's threads, closes the log (removing it when it holds no
 * byte), ends the heartbeat thread and closes the port, and returns -1. */
int qrv_capture_run(struct qrv_run *run);

/* Room for the line of one chunk. */
#define QRV_CHUNK_LINE_MAX 32

/* Puts the line of a chunk of len bytes (0 or more), "read trace [len]"
 * and CR LF, into buf (QRV_CHUNK_LINE_MAX bytes); returns its length. By
 * hand, as a printf per chunk costs a board's CPU more than reading the
 * chunk does. */
size_t qrv_capture_chunk_line(char *buf, int len);

/* The capture of an open port and log, as qrv_capture_run, in a run of its
 * own. Returns -1. */
int QRV_CaptureLoop(int port, int log, const struct qrv_limits *limits,
                    const char *path = NULL);

#endif
