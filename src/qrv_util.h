/*
 * qrv_util.h - whole-buffer transfers and command output.
 *
 * The transfer routines move a whole buffer through a descriptor and ride
 * over interrupted system calls; every caller of the tool, on either thread,
 * goes through them. get_form_shell runs a shell command and hands back the
 * first line it printed; the tool uses it for the timestamp of log names.
 * The waits of the transfers that take stops run under qrv_signals.h's
 * mask.
 */
#ifndef QRV_UTIL_H
#define QRV_UTIL_H

#include <stddef.h>

/* Writes all len bytes of buf to fd, repeating on EINTR and short writes,
 * and waiting for room when a non-blocking fd is full.
 * Returns len, less if a write returned 0, or -1 after reporting the error
 * on stderr under label. */
int qrv_write_all(int fd, const void *buf, int len, const char *label);

/* As qrv_write_all, but a write that meets a full file system (ENOSPC,
 * EDQUOT) first calls make_room (if not NULL): while that returns 0, having
 * made room, the write goes on where it stopped, so no byte is lost or
 * repeated. When it returns -1 the write is tried once more, as room may
 * have come meanwhile from elsewhere (another tool's deletion); should that
 * fail too before any byte more is written, the error is reported and -1
 * returned. */
int qrv_write_all_room(int fd, const void *buf, int len, const char *label,
                       int (*make_room)(void));

/* Sets what QRV_WriteTracelogFile calls when the log's file system is full
 * (see qrv_write_all_room); NULL, the default, makes room for nothing. */
void qrv_set_disk_full_handler(int (*make_room)(void));

/* Called with the length before every write of QRV_WriteTracelogFile when
 * set: the seam through which tests and benchmarks make the log storage
 * stall. NULL in the tool. Set it before the capture starts. */
extern void (*g_log_write_hook)(int len);

/* The tool's write names; all three report errors as "write trace file".
 * QRV_WriteTracelogFile, for the log file, meets a full disk with the
 * handler of qrv_set_disk_full_handler. */
int QRV_WriteToTracePort(int fd, const void *buf, int len);
int QRV_FirstHeartBeat(int fd, const void *buf, int len);

/* Writes len bytes of buf to the non-blocking fd, its waits for room open to
 * stops. Returns len, less when a stop came first (or a write returned 0),
 * or -1 after reporting the error as "write trace file". */
int qrv_write_until_stop(int fd, const void *buf, int len);
int QRV_WriteTracelogFile(int fd, const void *buf, int len);

/* As QRV_WriteTracelogFile, and *done tells the bytes written, on failure
 * too. A write that meets the file size limit (EFBIG), or a full disk that
 * the handler found nothing to delete on, returns -1 with that errno and is
 * not reported: the caller goes on in a new file, or reports it with
 * qrv_report_log_write. */
int qrv_write_log(int fd, const void *buf, int len, int *done);

/* Reports a failed log write of error err on stderr, as
 * QRV_WriteTracelogFile does. */
void qrv_report_log_write(int err);

/* Reads until buf holds size bytes or read returns 0 (end of file),
 * repeating on EINTR; returns the bytes gathered. On a read error returns
 * -1 after reporting it under "read". */
int QRV_ReadTracelogDevice(int fd, void *buf, int size);

/* Runs command through the shell and returns the first line of its output,
 * without its line feed and cut at the first tab, in a static buffer that the
 * next call overwrites; NULL when the command cannot be started or prints
 * nothing. One thread at a time: the run's main thread for the first log
 * name, then the capture's writer at every renewal. */
char *get_form_shell(const char *command);

#endif
