/*
 * qrv_run.cpp - one run of the tool, opened and ended in mirror order.
 */
#include "qrv_run.h"

#include "qrv_capture.h"
#include "qrv_output.h"
#include "qrv_port.h"

#include <string.h>
#include <unistd.h>

void qrv_run_init(struct qrv_run *run, const char *path, const struct qrv_limits *limits)
{
    memset(run, 0, sizeof *run);
    run->limits = limits;
    run->path = path;
    run->port = -1;
    run->log = -1;
    run->wake[0] = -1;
    run->wake[1] = -1;
    /* A run counts its own renewals, also one that ends before its capture. */
    g_count_file_number = 0;
}

int qrv_run(const char *path, const struct qrv_limits *limits)
{
    struct qrv_run run;

    qrv_run_init(&run, path, limits);

    /* The port, and the traffic that starts the module tracing. */
    run.port = QRV_TracePortInit(path);
    if (run.port < 0) {
        qrv_puts("TracePortInit failed\r");
        return -1;
    }
    g_fd = run.port;
    qrv_send_heartbeat(run.port);
    if (QRV_DownloadRuleFile(run.port, run.rule_chunk) < 0) {
        close(run.port);
        return -1;
    }
    QRV_CreateHeartBeatSendThread(run.port);

    run.log = QRV_OpenFirstTracelogFile();
    if (run.log < 0) {
        qrv_puts("open tracelog failed");
        qrv_heartbeat_stop();
        close(run.port);
        return -1;
    }

    /* Ends the capture's threads, the log, the heartbeat and the port. */
    return qrv_capture_run(&run);
}
