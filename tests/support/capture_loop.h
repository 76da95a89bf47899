// The capture of a port and a log that a test has opened, in a run of its
// own: the log storage, the capture until it ends, and the end of the run,
// which closes the port and the log (removing it when it holds no byte).
#ifndef QRV_TESTS_CAPTURE_LOOP_H
#define QRV_TESTS_CAPTURE_LOOP_H

#include "qrv_config.h"

#include <stddef.h>

// Captures port into log with limits; path (NULL: none) is where a hung-up
// terminal port comes back. Returns -1, as every run does.
int QRV_CaptureLoop(int port, int log, const struct qrv_limits *limits,
                    const char *path = NULL);

#endif
