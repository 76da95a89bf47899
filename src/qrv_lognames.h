/*
 * qrv_lognames.h - the names of new log files.
 *
 * A log file is named by the time it is made, "YYYY_MMDD_HHMMSS.log", with
 * "_001", "_002", ... before ".log" when files of that second are there. A
 * new name never sorts at or before the newest log name in the folder: when
 * the clock is behind it (a board without a battery-backed clock, a clock
 * set back), the file is named one second after the newest, so that name
 * order stays the order the files were made in and the oldest-first
 * deletion takes the oldest trace.
 */
#ifndef QRV_LOGNAMES_H
#define QRV_LOGNAMES_H

/* Sets where log names take their timestamp from: timestamp returns the
 * timestamp text (as the date command's first line), or NULL restores the
 * date command. A seam for tests and the soak; the tool keeps the date
 * command. */
void qrv_log_set_clock(const char *(*timestamp)(void));

/* Fills name (QRV_LOG_NAME_SIZE bytes) with "<timestamp>.log": the clock's
 * text, or the local time formatted in-process when that text is missing,
 * too long or no plain file name. */
void qrv_log_name(char *name);

/* A run begins: the next time the clock is found behind, that is told
 * again. */
void qrv_lognames_start_run(void);

/* Fills name (QRV_LOG_NAME_SIZE bytes) with the name for the next log file
 * of the working directory: the clock's name, moved to one second after
 * the newest log name when it would not sort after it, with a suffix one
 * past the highest of its second. Tells once a run that the clock is
 * behind. */
void qrv_lognames_next(char *name);

#endif
