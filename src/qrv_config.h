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

/* Longest option argument that fits its 128-byte buffer. */
#define QRV_OPTION_MAX 127

/* A log file is renewed once it holds this many bytes (200 MiB). */
#define QRV_LOG_SIZE_LIMIT ((uint32_t)209715200u)

/* From this renewal of a run on, each renewal deletes the oldest log file. */
#define QRV_DELETE_THRESHOLD 60

/* Pause after each deletion, in seconds. */
#define QRV_DELETE_PAUSE_S 5

/* Period of the heartbeat frame, in seconds. */
#define QRV_HEARTBEAT_PERIOD_S 2

/* Length of the hang-up pulse of the line set-up. */
#define QRV_HANGUP_PULSE_S 1

/* While trace flows, the current log's data reaches the device at least
 * this often, in seconds: what a power cut can cost. */
#define QRV_FLUSH_PERIOD_S 1

/* Pause between attempts to re-open a trace port that went away. */
#define QRV_REOPEN_PERIOD_S 1

/* Rule file sent to the modem at start, looked up in the working directory. */
#define QRV_RULE_FILE "modemrule.rule"

/* Shell command whose first output line is the timestamp of a log file name,
 * and the same layout for the in-process fallback, as printf fields: year,
 * month, day, hours, minutes, seconds. */
#define QRV_TIMESTAMP_FORMAT "%Y_%m%d_%H%M%S"
#define QRV_DATE_COMMAND "date +" QRV_TIMESTAMP_FORMAT
#define QRV_TIMESTAMP_FIELDS "%04d_%02d%02d_%02d%02d%02d"

/* Log file names: "<timestamp>.log", built in a buffer of this size. */
#define QRV_LOG_SUFFIX ".log"
#define QRV_LOG_NAME_SIZE 64

#endif
