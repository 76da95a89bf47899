/*
 * Fills a run on the stack and returns what qrv_run_capture makes of it.
 */
#include "capture_loop.h"

#include "qrv_run.h"

int QRV_CaptureLoop(int port, int log, const struct qrv_limits *limits, const char *path)
{
    struct qrv_run run;

    qrv_run_init(&run, path, limits);
    run.port = port;
    run.log = log;
    return qrv_run_capture(&run);
}
