/*
 * qrv_lognames.h - the names of log files.
 *
 * A log file is named by the time it is made, "YYYY_MMDD_HHMMSS.log", with
 * "_001", "_002", ... before ".log" when files of that second are there. A
 * new name never sorts at or before the newest log name in the folder: when
 * the clock is behind it (a board without a battery-backed clock, a clock
 * set back), the file is named one second after the newest, so that name
 * order stays the order the files were made in and the oldest-first
 * deletion takes the oldest trace.
 *
 * Names only: what the folder holds is handed in (the newest log name, the
 * suffixes taken), so nothing here reads a folder or runs a command.
 */
#ifndef QRV_LOGNAMES_H
#define QRV_LOGNAMES_H

#include <time.h>

/* Whether name is a log file's name: ending in ".log" after at least one
 * byte, and not beginning with '.'. (A log file is a regular file so named.) */
int qrv_lognames_is_log(const char *name);

/* When name is a vfat short form of a log name (its long name lost), in
 * any case: of "YYYY_MMDD_HHMMSS....log" vfat makes "YYYY_M~N.LOG", N from
 * 1 to 9, and after those "YYHHHH~N.LOG", HHHH four hex digits; other
 * systems' "YYYY_~NN.LOG" and the like, with the timestamp's first
 * characters before "~" and digits after it, count as well. Returns the
 * length of the timestamp's first characters it shows, else 0. */
int qrv_lognames_short_prefix(const char *name);

/* Fills name (QRV_LOG_NAME_SIZE bytes) with the log name of the local time
 * t and suffix n (0: none), "YYYY_MMDD_HHMMSS[_nnn].log". */
void qrv_lognames_from_time(time_t t, unsigned n, char *name);

/* Fills name (QRV_LOG_NAME_SIZE bytes) with "<clock>.log": clock being the
 * clock's text (the date command's first line), or the local time formatted
 * in-process when that text is missing (NULL), too long or no plain file
 * name. */
void qrv_lognames_from_clock(const char *clock, char *name);

/* Makes newest (QRV_LOG_NAME_SIZE bytes, "" for none) name when name is a
 * timestamped log name, "<timestamp>[_<digits>].log", newer than newest:
 * the later timestamp, or of the same timestamp the higher suffix. Folding
 * every log file's name in leaves the newest log name. */
void qrv_lognames_keep_newest(char *newest, const char *name);

/* The lowest suffix a new log of timestamp base may take with name taken:
 * one past name's when name is "<base>[_<digits>].log", else 0. */
unsigned qrv_lognames_suffix_after(const char *base, const char *name);

/* The lowest suffix a new log of timestamp base may take in the folder (the
 * highest of qrv_lognames_suffix_after over its names), as the folder
 * tells it. */
typedef unsigned (*qrv_lognames_suffix_fn)(const char *base, void *folder);

/* Fills name (QRV_LOG_NAME_SIZE bytes) with the name for the next log
 * file: clock's name (as qrv_lognames_from_clock makes it), moved to one
 * second after newest (the newest log name, "" for none) when it would not
 * sort after it, with the suffix next_suffix(base, folder) gives its second.
 * Returns 1 when the clock was behind newest, else 0. */
int qrv_lognames_next(char *name, const char *clock, const char *newest,
                      qrv_lognames_suffix_fn next_suffix, void *folder);

#endif
