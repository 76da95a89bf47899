/*
 * qrv_output.h - the tool's lines on standard output.
 *
 * Every line the tool prints goes through here, from any thread. While the
 * output thread runs, a line is copied into a bounded buffer and written
 * out from that thread with ordinary blocking writes, so a slow or stuck
 * standard output (a serial console at 115200 baud, a pipe nobody reads)
 * never holds up the capture. A line that does not fit is dropped whole and
 * counted; once the buffer has room again, one line says how many were left
 * out. A failed or closed output is let go: its errors end nothing. Before
 * the thread starts (and in in-process use without it) lines are written to
 * standard output at once.
 */
#ifndef QRV_OUTPUT_H
#define QRV_OUTPUT_H

#include <stddef.h>

/* Starts the output thread on fd (standard output for the tool). First
 * gives every closed standard descriptor (0, 1, 2) /dev/null, so that
 * neither the port nor a log file can take such a number and receive lines,
 * and ignores SIGPIPE, so a closed output is an error to let go rather than
 * the end of the run. Call after qrv_catch_stop_signals: the thread must not
 * take a stop. Returns 0, or -1 when no thread could be started (lines are
 * then written at once). */
int qrv_output_start(int fd);

/* Prints the formatted text, cut to QRV_OUTPUT_LINE_MAX - 1 bytes, as one
 * line: kept or dropped whole. Never waits for the output. */
void qrv_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Prints n bytes of text that hold the given number of whole lines, kept
 * or dropped together. Never waits for the output. */
void qrv_output_lines(const char *text, size_t n, unsigned lines);

/* Prints text and a line feed, as puts does. Never waits for the output. */
void qrv_puts(const char *text);

/* Writes out what is buffered, and the count of lines left out if any, for
 * as long as the output takes it, then stops the thread; later lines go
 * straight to standard output. Gives up once the output has taken nothing
 * for QRV_OUTPUT_STALL_MS, or after QRV_OUTPUT_DRAIN_MAX_S in all, leaving
 * the thread in its write for the end of the process to end; a later call
 * waits again. For the end of the run (atexit). */
void qrv_output_finish(void);

#endif
