/*
 * qrv_config.h - the fixed constants of the trace tool.
 *
 * Everything the tool does not take from its command line is fixed here, in
 * one place each: names, sizes, limits and periods.
 */
#ifndef QRV_CONFIG_H
#define QRV_CONFIG_H

#include <stdint.h>

#define QRV_VERSION "R5K8TRACETOOL_V1.00.00_T02"

/* Unit of both the capture and the rule file download. */
#define QRV_CHUNK_SIZE 2048

/* The RAM ring between the port's reader and the log's writer: together
 * with a module's send buffer about a second of trace at 5 MB/s, six
 * minutes at 115200 baud. It is made of segments, mapped as the ring fills
 * and given back as it empties (QRV_RING_SPARE of them kept at hand), so it
 * takes memory only while trace waits in it. A segment holds whole chunks. */
#define QRV_RING_SIZE (4 * 1024 * 1024)
#define QRV_RING_SEGMENT_SIZE (64 * 1024)
#define QRV_RING_SEGMENTS (QRV_RING_SIZE / QRV_RING_SEGMENT_SIZE)
#define QRV_RING_SPARE 2

/* The writer is woken once this many bytes wait in the ring, or once a
 * whole chunk has waited QRV_RING_BATCH_DELAY_MS: a wake-up per batch while
 * trace flows slowly (each costs the board's CPU), and a chunk in the log
 * well before the storage's own flush a second later. */
#define QRV_RING_BATCH (32 * QRV_CHUNK_SIZE)
#define QRV_RING_BATCH_DELAY_MS 100

/* The rest of a chunk goes to the log, with its own line, once its first
 * byte has waited this long: trace that stops short of a chunk, or comes
 * slower than a chunk a second, is then flushed with the next flush, not
 * held in RAM until the chunk is whole. */
#define QRV_RING_PART_DELAY_MS (QRV_FLUSH_PERIOD_S * 1000)

/* The most the writer takes out of the ring at once, in whole chunks: their
 * lines and size tests one by one, their bytes in one write up to a
 * renewal, so the writer keeps ahead of the reader at full speed. */
#define QRV_WRITE_BATCH_SIZE (32 * QRV_CHUNK_SIZE)

/* After a read that brought less than QRV_GATHER_ENOUGH the reader lets
 * trace gather in the driver for as long as QRV_GATHER_BYTES take at the
 * rate its waits saw, within QRV_GATHER_MIN_US (shorter is not worth a
 * sleep) and QRV_GATHER_MAX_US. QRV_GATHER_ENOUGH is eight USB packets:
 * more than a UART's FIFO, or what the longest wait gathers at 115200
 * baud, so a UART's reads still wait. An adapter's driver mostly hands
 * over more than that at once, and those reads do not wait: a timed wait
 * is a wake-up of its own, on the board a dearer one than a read woken by
 * trace, and after reads of 512 bytes to 1 KiB it cost more than it saved.
 * The adapter's shorter reads (a lone packet, a burst's last few) still
 * wait, which keeps a busy board at the module's pace. The gather is three
 * quarters of the tty layer's read buffer of 4 KiB: under the level at
 * which it throttles the line. */
#define QRV_GATHER_ENOUGH 512
#define QRV_GATHER_BYTES 3072
#define QRV_GATHER_MIN_US 200
#define QRV_GATHER_MAX_US 10000

/* The signal that interrupts the reader's blocking read when the run ends:
 * ignored by default, so one from outside does nothing. */
#define QRV_KICK_SIGNAL SIGURG

/* How often a stop is signalled to the reader until it answers. */
#define QRV_KICK_PERIOD_MS 10

/* Longest option argument that fits its 128-byte buffer. */
#define QRV_OPTION_MAX 127

/* A log file is renewed once it holds this many bytes (200 MiB). */
#define QRV_LOG_SIZE_LIMIT ((uint32_t)209715200u)

/* A log file is renewed at the lesser of the size limit and this share of
 * the room the logs have (the folder's free space and its logs' bytes, as at
 * the start and at each renewal): of a small file system about three
 * quarters then hold whole earlier logs, and its oldest can always make room
 * for the newest trace. Never below QRV_LOG_MIN_BYTES, so a file system with
 * next to no room does not renew at every chunk. */
#define QRV_LOG_ROOM_SHARE 4
#define QRV_LOG_MIN_BYTES ((uint32_t)(64 * 1024))

/* From this renewal of a run on, each renewal deletes the oldest log file. */
#define QRV_DELETE_THRESHOLD 60

/* Pause after each deletion, in seconds. */
#define QRV_DELETE_PAUSE_S 5

/* How often the line watch reads the port's counters (TIOCGICOUNT) and
 * looks for silence: often enough that a module that reset with a break
 * has its rule file again well within a second. */
#define QRV_WATCH_POLL_MS 250

/* A module that sent no trace byte for this long while the tool captures
 * may have reset and forgotten its rule file: it is sent again. */
#define QRV_SILENCE_S 10

/* While the silence lasts, the rule file goes again at most this often. */
#define QRV_SILENCE_AGAIN_S 60

/* The run's limits: the log storage's, and the line watch's periods. The
 * tool always runs with qrv_default_limits; tests pass small ones to reach
 * renewals, deletions and silences quickly. */
struct qrv_limits {
    uint32_t size_limit;     /* bytes in a log file before it is renewed */
    int delete_threshold;    /* renewal from which the oldest file goes */
    unsigned delete_pause_s; /* pause after each deletion */
    long watch_poll_ms = QRV_WATCH_POLL_MS;             /* the line watch's period */
    long silence_ms = QRV_SILENCE_S * 1000L;            /* silence that sends the rule file */
    long silence_again_ms = QRV_SILENCE_AGAIN_S * 1000L; /* and sends it again */
};

inline const struct qrv_limits qrv_default_limits = {
    QRV_LOG_SIZE_LIMIT,
    QRV_DELETE_THRESHOLD,
    QRV_DELETE_PAUSE_S,
};

/* Period of the heartbeat frame, in seconds. */
#define QRV_HEARTBEAT_PERIOD_S 2

/* Length of the hang-up pulse of the line set-up. */
#define QRV_HANGUP_PULSE_S 1

/* While trace flows, the current log's data reaches the device at least
 * this often, in seconds: what a power cut can cost. */
#define QRV_FLUSH_PERIOD_S 1

/* Pause between attempts to re-open a trace port that went away. */
#define QRV_REOPEN_PERIOD_S 1

/* Device majors of pseudo-terminal slaves (/dev/pts/N), whose numbers are
 * handed to the next pty once a master closes. */
#define QRV_PTY_SLAVE_MAJOR_FIRST 136u
#define QRV_PTY_SLAVE_MAJOR_LAST 143u

/* Where the port's identity is read: the sysfs tree, the room for one
 * path in it and for one field of an identity (a USB serial number is
 * cut to fit), and the room for an identity as text. A USB serial port's
 * tty sits on its interface or one level below (the driver's port),
 * a UART's on its driver's device or up to two levels of the serial core
 * below it (the bus below, whose driver names no hardware): so many levels
 * up from the tty's device are looked at. */
#define QRV_SYSFS_ROOT "/sys"
#define QRV_SYSFS_PATH_SIZE 256
#define QRV_SYSFS_SERIAL_CORE_BUS "/bus/serial-base/"
#define QRV_IDENTITY_FIELD_SIZE 64
#define QRV_IDENTITY_TEXT_SIZE 256
#define QRV_IDENTITY_DEPTH 3

/* Rule file sent to the modem at start, looked up in the working directory. */
#define QRV_RULE_FILE "modemrule.rule"

/* Shell command whose first output line is the timestamp of a log file name,
 * and the same layout for the in-process fallback, as printf fields: year,
 * month, day, hours, minutes, seconds. */
#define QRV_TIMESTAMP_FORMAT "%Y_%m%d_%H%M%S"
#define QRV_DATE_COMMAND "date +" QRV_TIMESTAMP_FORMAT
#define QRV_TIMESTAMP_FIELDS "%04d_%02d%02d_%02d%02d%02d"
/* Characters of such a timestamp: "YYYY_MMDD_HHMMSS". */
#define QRV_TIMESTAMP_LEN 16

/* Log file names: "<timestamp>.log", built in a buffer of this size. */
#define QRV_LOG_SUFFIX ".log"
#define QRV_LOG_NAME_SIZE 64

/* Highest suffix of one second's log names ("_999"): "_1000" would sort
 * before it, so the next file takes the next second instead. */
#define QRV_LOG_SUFFIX_MAX 999

/* Logs of another process (locked: being written) that the deletions
 * remember having told of, so each is told once while it stays locked. */
#define QRV_LOCKED_TOLD_MAX 16

/* Logs renewed away, waiting for their last flush by the storage thread. At
 * the real size limit a renewal comes every half minute or more; should the
 * thread fall this far behind, a file is let go unflushed rather than the
 * capture made to wait. */
#define QRV_RETIRED_MAX 8

/* The record beside each log: "NAME.events" for "NAME" QRV_LOG_SUFFIX. Its
 * lines wait in RAM for the log-storage thread, QRV_EVENTS_QUEUE_SIZE bytes
 * in all (some hundred lines): past it a line is counted and the count told
 * in the next that finds room. A line is at most QRV_EVENTS_LINE_MAX bytes,
 * its end included; longer is cut. A "mark" line every QRV_EVENTS_MARK_S
 * seconds puts the offsets between the other lines to a time. */
#define QRV_EVENTS_SUFFIX ".events"
#define QRV_EVENTS_QUEUE_SIZE (8 * 1024)
#define QRV_EVENTS_LINE_MAX 256
#define QRV_EVENTS_MARK_S 60

/* Lines on standard output wait in a buffer of this size while the output
 * is slow: some 3,400 "read trace" lines, 85 ms at 80 MB/s of trace or 5.7 s
 * of a 115200-baud console. Past it, lines are dropped and counted. */
#define QRV_OUTPUT_BUFFER_SIZE (64 * 1024)

/* Longest line, its line end included. */
#define QRV_OUTPUT_LINE_MAX 512

/* Lines are written once this many bytes wait, or once the first of them
 * has waited QRV_OUTPUT_DELAY_MS: a write per few hundred lines at full
 * speed, and a line on a quiet console within a blink. */
#define QRV_OUTPUT_BATCH 4096
#define QRV_OUTPUT_DELAY_MS 200

/* At the end of the run what is buffered is written out, but the wait ends
 * once the output has taken nothing for QRV_OUTPUT_STALL_MS, and after
 * QRV_OUTPUT_DRAIN_MAX_S in all. A terminal takes its bytes in bursts: a
 * pseudo-terminal drained at 115200 baud made writes wait 1.2 s. */
#define QRV_OUTPUT_STALL_MS 3000
#define QRV_OUTPUT_DRAIN_MAX_S 10

#endif
