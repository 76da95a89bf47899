/*
 * qrv_signals.h - the signals of the tool: stops, requests and the kick.
 *
 * A stop (SIGINT, SIGTERM, SIGHUP, SIGQUIT) only sets a flag that every
 * thread reads; a request (a new log file, the status line) only sets a bit
 * and wakes the run's owner through its pipe. Both are blocked everywhere
 * but in the waits that run under qrv_stop_wait_mask, so none is taken
 * where it would go unseen. The kick is the signal the run's owner sends
 * the capture's reader to interrupt a blocking read; it is blocked on every
 * other thread.
 */
#ifndef QRV_SIGNALS_H
#define QRV_SIGNALS_H

#include <pthread.h>
#include <signal.h>

/* Set by a stop request (SIGINT, SIGTERM, SIGHUP, SIGQUIT) to the signal's
 * number; the capture ends once the trace it has read is in the log. */
extern volatile sig_atomic_t g_stop_requested;

/* Whether a stop was requested: g_stop_requested, read as the threads of a
 * run must, atomically. */
int qrv_stop_requested(void);

/* The name of the stop signal that was taken ("SIGTERM"), or NULL when
 * none was (a stop set otherwise, or none). */
const char *qrv_stop_signal_name(void);

/* Makes SIGINT, SIGTERM, SIGHUP and SIGQUIT stop requests: their handler
 * only sets g_stop_requested (a SIGHUP ignored from the start, as nohup
 * leaves it, stays ignored). SIGALRM and SIGUSR1 become requests to go on in
 * a new log file, SIGUSR2 a request for the status line (qrv_take_requests);
 * SIGXFSZ is ignored, so a log at the file size limit is a failed write
 * (EFBIG), not the end of the process. All of them are blocked on the
 * calling thread, and so on every thread it starts later, and let through
 * only while a wait runs under qrv_stop_wait_mask (qrv_pause, the run's own
 * wait): a stop that comes just before such a wait still ends it at once,
 * and no thread takes one where it would go unseen. Call on the main thread
 * before any other thread starts. */
void qrv_catch_stop_signals(void);

/* What qrv_take_requests hands over, as bits. */
#define QRV_REQUEST_ROTATE 1     /* a new log file once what was read is in this one */
#define QRV_REQUEST_STATUS 2     /* the status line */
#define QRV_REQUEST_ROTATE_NOW 4 /* a new log file for everything not yet written */

/* Where a request writes a byte when it comes (the run's wake pipe, its
 * write end non-blocking), so that the run's owner sees it wherever the
 * signal was taken; -1: nowhere. */
void qrv_requests_wake(int fd);

/* Makes the requests what (QRV_REQUEST_* bits); from any thread, and safe
 * in a signal handler. */
void qrv_request(int what);

/* The requests made since the last call, as bits; clears them. */
int qrv_take_requests(void);

/* The signal mask a wait that takes stops runs under (ppoll); NULL, the
 * mask as it is, when stops are not caught. */
const sigset_t *qrv_stop_wait_mask(void);

/* Waits seconds, or less when a stop is requested. Returns 0, or -1 when a
 * stop ended (or came before) the wait. */
int qrv_pause(unsigned seconds);

/* Installs the kick's handler, which does nothing and has no SA_RESTART,
 * so a read or a sleep under way returns EINTR; blocks the kick on the
 * calling thread, and so on the threads it starts later. */
void qrv_signals_prepare_kick(void);

/* Lets the kick through on the calling thread: the thread that is kicked. */
void qrv_signals_take_kicks(void);

/* Sends the kick to thread. */
void qrv_signals_kick(pthread_t thread);

#endif
