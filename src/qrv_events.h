/*
 * qrv_events.h - the record beside each log file: NAME.events.
 *
 * What happens to the trace (the port lost and back, the rule file sent,
 * bytes dropped at the port, a deletion, a renewal, the end) is noted by the
 * thread that sees it, as one line
 *     <local time YYYY-MM-DDTHH:MM:SS.mmm> <offset> <event> [key=value ...]
 * where offset is the bytes of trace in the log being written before it.
 * Noting only queues the line in RAM: the log-storage thread writes the
 * lines into the events file of their log and flushes it with the log's own
 * flush, so no thread ever waits for storage to note an event.
 *
 * The logs of a run are numbered from 0 (the first, and whatever is noted
 * before it exists) on, one more at each renewal (qrv_events_next_log);
 * every line is queued with the number of the log it belongs to, which the
 * storage thread matches with the log files it holds. The offset is the
 * writer's count of bytes in the current log, stored here once per write
 * batch.
 */
#ifndef QRV_EVENTS_H
#define QRV_EVENTS_H

#include <stddef.h>
#include <stdint.h>

/* Notes one event, "<event> [key=value ...]" as format makes it, stamped
 * with the time and the current log's offset. From any thread; never waits
 * for storage. */
void qrv_events_note(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The storage thread: the log numbered log is on storage up to offset, its
 * data flushed: notes "durable offset=<offset>" for it, stamped at offset
 * too, so that no line of a record that reached storage stands past what
 * its log had there (a line noted while the flush ran may have more). */
void qrv_events_durable(unsigned log, uint64_t offset);

/* A run begins: drops whatever is queued, log 0 at offset 0, nothing lost;
 * reads the time zone now, so that no note reads a file. Before the run's
 * threads start. */
void qrv_events_start_run(void);

/* The writer: the current log holds bytes of trace. One atomic store. */
void qrv_events_offset(uint32_t bytes);

/* The writer, at a renewal: what is noted from now on belongs to the next
 * log, at offset 0. */
void qrv_events_next_log(void);

/* The number of the log now noted into. */
unsigned qrv_events_log(void);

/* The storage thread (the one consumer): copies the oldest queued lines that
 * belong to one log, as many whole ones as fit in size bytes (at least
 * QRV_EVENTS_QUEUE_SIZE), into buf; sets *log to their log and *len to their
 * bytes. They stay queued until qrv_events_drop. Returns how many lines. */
int qrv_events_peek(unsigned *log, char *buf, size_t size, size_t *len);

/* The storage thread: the oldest lines lines are done with (written, or
 * have no file any more). */
void qrv_events_drop(int lines);

/* Lines that were queued but could not be written: counted with those that
 * found no room, and told in the next line. */
void qrv_events_lost(int lines);

/* Fills events (size bytes) with the name of the record beside the log file
 * log: log's name with QRV_EVENTS_SUFFIX for QRV_LOG_SUFFIX. Returns 0, or
 * -1 when log is no log's name or the name does not fit. */
int qrv_events_name(const char *log, char *events, size_t size);

#endif
