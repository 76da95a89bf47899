/*
 * qrv_run.cpp - one run of the tool, opened and ended in mirror order.
 */
#include "qrv_run.h"

#include "qrv_capture.h"
#include "qrv_events.h"
#include "qrv_logfolder.h"
#include "qrv_output.h"
#include "qrv_port.h"
#include "qrv_signals.h"
#include "qrv_util.h"

#include <string.h>
#include <unistd.h>

void qrv_run_init(struct qrv_run *run, const char *path, const struct qrv_limits *limits)
{
    memset(run, 0, sizeof *run);
    run->limits = limits;
    run->path = path;
    run->port = -1;
    run->log = -1;
    /* A run counts its own renewals, also one that ends before its capture. */
    g_count_file_number = 0;
    qrv_events_start_run();
    qrv_events_note("start version=%s port=%s", QRV_VERSION, path != NULL ? path : "-");
}

/* The port and the traffic that starts the module tracing, the heartbeat
 * thread and the first log file, as far as they go. Returns 0, or -1 when a
 * step failed (printed); run tells what was opened. */
static int start_up(struct qrv_run *run)
{
    run->port = QRV_TracePortInit(run->path);
    if (run->port < 0) {
        qrv_puts("TracePortInit failed\r");
        return -1;
    }
    g_fd = run->port;
    qrv_send_heartbeat(run->port);
    if (QRV_DownloadRuleFile(run->port, run->rule_chunk, "start") < 0)
        return -1;
    QRV_CreateHeartBeatSendThread(run->port);
    run->heartbeat = 1;

    run->log = QRV_OpenFirstTracelogFile();
    if (run->log < 0) {
        qrv_puts("open tracelog failed");
        return -1;
    }
    return 0;
}

/* The line watch's view of the capture. */
static void capture_progress(void *arg, uint64_t *read, int *state)
{
    qrv_capture_progress((struct qrv_capture *)arg, read, state);
}

/* The log-storage thread on the open log, and the capture until it ends. */
static void capture(struct qrv_run *run)
{
    qrv_logfolder_sync_start(run->limits);
    run->storage = 1;
    qrv_logfolder_follow(run->log);
    /* A write that finds the disk full deletes the oldest log and goes on. */
    qrv_set_disk_full_handler(qrv_logfolder_make_room);

    qrv_capture_init(&run->capture, run->port, &run->log, run->path, run->limits,
                     run->rule_chunk);
    qrv_watch_init(&run->watch, run->port, run->limits, capture_progress, &run->capture);
    run->capture.watch = &run->watch;
    qrv_capture_start(&run->capture);
    run->capturing = 1;
    /* Once the capture reads: its silence is the module's. */
    qrv_watch_start(&run->watch);
    run->watching = 1;
    qrv_capture_wait(&run->capture);
}

/* The summary of a run whose capture ended: on standard output, and as
 * the record's last line. */
static void summary(struct qrv_run *run)
{
    struct qrv_capture *cap = &run->capture;
    const char *reason = qrv_stop_signal_name();
    unsigned long long bytes = (unsigned long long)cap->status.logged;
    unsigned long long dropped = (unsigned long long)qrv_run_dropped(run);

    if (reason == NULL)
        reason = cap->ended_by != NULL ? cap->ended_by : "stop";
    qrv_printf("captured %llu bytes in %d log files, %llu bytes dropped at the port, "
               "waited %ld ms for storage\r\n",
               bytes, cap->status.files, dropped, cap->waited_ms);
    qrv_events_note("end reason=%s bytes=%llu files=%d dropped=%llu waited-ms=%ld", reason,
                    bytes, cap->status.files, dropped, cap->waited_ms);
}

/* The one end of a run, whatever step it reached: what was opened, closed
 * in the mirror order. Returns -1. */
static int end_run(struct qrv_run *run)
{
    /* The watch's last check, while the capture still reads. */
    if (run->watching)
        qrv_watch_stop(&run->watch);
    if (run->capturing) {
        qrv_capture_join(&run->capture);
        /* The deletions the last renewals owe are told before the end. */
        if (run->storage)
            qrv_logfolder_sync_drain();
        summary(run);
    }
    /* The last flushes of the log storage, before the log it follows can
     * go. */
    if (run->storage)
        qrv_logfolder_sync_finish();
    if (run->log >= 0) {
        /* A capture that ended before its first byte leaves no empty log. */
        qrv_logfolder_drop_empty(run->log);
        close(run->log);
    }
    /* The heartbeat thread ends before the port: once closed, the port's
     * number could name whatever is opened next. */
    if (run->heartbeat)
        qrv_heartbeat_stop();
    if (run->port >= 0)
        close(run->port);
    if (run->watching)
        qrv_watch_destroy(&run->watch);
    return -1;
}

uint64_t qrv_run_dropped(struct qrv_run *run)
{
    return run->watching ? qrv_watch_dropped(&run->watch) : 0;
}

int qrv_run_capture(struct qrv_run *run)
{
    capture(run);
    return end_run(run);
}

int qrv_run(const char *path, const struct qrv_limits *limits)
{
    struct qrv_run run;

    qrv_run_init(&run, path, limits);
    if (start_up(&run) == 0)
        capture(&run);
    return end_run(&run);
}
