/*
 * qrv_port.h - the modem's trace port (the AT interface).
 *
 * Opens the serial device and sets the line up for raw 8-bit capture, keeps
 * the modem tracing with the heartbeat frame (once at start, then every two
 * seconds from a thread of its own) and sends it the rule file at start.
 */
#ifndef QRV_PORT_H
#define QRV_PORT_H

#include "qrv_thread.h"

#include <termios.h>

/* Descriptor of the trace port; written once before the heartbeat thread
 * starts, read by that thread for every frame. The number stays open for the
 * whole run: while a hung-up port is away it names a descriptor on which
 * writes fail, then the re-opened port, so no log file can ever take it. */
extern int g_fd;

/* The 35-byte heartbeat frame, sent byte for byte. */
#define QRV_HEARTBEAT_LEN 35
extern const unsigned char g_heartbeat_frame[QRV_HEARTBEAT_LEN];

/* Edits t into the capture's line settings at speed: raw 8N1, receiver on,
 * no flow control, modem status ignored; c_line and c_cc stay as they are.
 * Touches nothing but t. */
void qrv_line_settings(struct termios *t, speed_t speed);

/* Makes fd blocking, applies the line settings at speed, hangs the line up
 * for one second (speed 0) and applies them again. No result. */
void QRV_SetAdvancedOptions(int fd, speed_t speed);

/* Opens the device at path, locks it against a second instance and sets it
 * up at 115200 baud with DTR raised. Returns the descriptor, owned by the
 * caller, or -1 when it cannot be opened (after printing why, the reason on
 * standard error). Anything but a character device counts as one that
 * cannot (a regular file, a FIFO, a socket, a block device), and is left
 * as it was; so is a port locked by another process. The port's identity
 * (qrv_identity.h) is read from sysfs and noted, for its return. */
int QRV_TracePortInit(const char *path);

/* Whether the port QRV_TracePortInit last opened is a terminal, the kind of
 * port that comes back after a hang-up. */
int qrv_port_is_terminal(void);

/* The port on port's number was hung up (the module reset). Releases it at
 * once, leaving on that number a descriptor on which writes fail, prints
 * that the port is lost, and tries to open path again once a second. A
 * terminal that opens and that no other process holds locked is locked, set
 * up as at start and sent the first heartbeat frame and the rule file
 * (through buf, a chunk-sized buffer), and only then put on port's number.
 * Returns 0 once the port is back, -1 when a stop is requested first or an
 * open fails for want of descriptors or memory (printed). A port that had
 * an identity is only taken back with the same one: another device at
 * path is not opened (printed once, "<path> is another device now
 * (<identity>): waiting for the module"), nor one whose identity cannot
 * be read yet. Called by the capture's reader, the one thread that reads
 * the port. */
int QRV_TracePortReturn(int port, const char *path, char *buf);

/* Sends the heartbeat frame once on fd and prints its count. */
void qrv_send_heartbeat(int fd);

/* How many times the port has come back (QRV_TracePortReturn) in this
 * process; from any thread. */
unsigned qrv_port_returns(void);

/* Sends the rule file to port in reads of up to one chunk through buf (a
 * chunk-sized buffer of the caller), the port non-blocking meanwhile and
 * every wait for room open to stops; no heartbeat frame goes out between
 * its pieces. Notes "rule bytes=<n> cause=<cause>" (start, reconnect).
 * Returns -1 when the rule file cannot be opened or a stop came during the
 * download, either of which ends the run at start, else 0: a rule file
 * that is no regular file (a folder aside) is refused, and a failed read
 * or write stops the download, without ending the run. */
int QRV_DownloadRuleFile(int port, char *buf, const char *cause);

/* The heartbeat frame and the rule file again on the port open on port's
 * number, as after its return, for a module that may have reset (cause:
 * break, frame, silence), through a description of its own so the
 * reader's blocking reads stay blocking. From any thread. Returns 0, or -1
 * when the port is away or the download failed (as QRV_DownloadRuleFile). */
int qrv_port_send_rule_again(int port, char *buf, const char *cause);

/* Starts the heartbeat thread on port and returns at once, so the capture
 * starts right after the rule file. Returns 0 in every case; a failure to
 * start is printed and the run goes on. */
int QRV_CreateHeartBeatSendThread(int port);

/* Body of the heartbeat thread: a frame on g_fd every two seconds until
 * qrv_heartbeat_stop. */
void *QRV_HeartBeatSend(void *arg);

/* Ends the heartbeat thread, if one runs, once its frame under way is sent:
 * at the end of the run, before the port's number is closed and could name
 * anything else. Main thread only. */
void qrv_heartbeat_stop(void);

#endif
