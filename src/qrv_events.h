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
 */
#ifndef QRV_EVENTS_H
#define QRV_EVENTS_H

/* Notes one event, "<event> [key=value ...]" as format makes it, stamped
 * with the time and the current log's offset. From any thread; never waits
 * for storage. */
void qrv_events_note(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
