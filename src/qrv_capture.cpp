/*
 * qrv_capture.cpp - the capture loop.
 */
#include "qrv_capture.h"

#include "qrv_config.h"
#include "qrv_logstore.h"
#include "qrv_output.h"
#include "qrv_port.h"
#include "qrv_storage.h"
#include "qrv_util.h"

#include <unistd.h>

int QRV_CaptureLoop(int port, int log, char *buf,
                    const struct qrv_limits *limits, const char *path)
{
    uint32_t total = 0;

    qrv_storage_start(limits);
    qrv_storage_follow(log);
    /* A write that finds the disk full deletes the oldest log and goes on. */
    qrv_set_disk_full_handler(qrv_make_room);
    /* Read non-blocking, the port needs no wait before each read for a stop
     * to get through; at full speed those waits cost a tenth of the
     * throughput. Should its flags not change, the reads stay blocking:
     * slower, but whole. */
    qrv_read_nonblocking(port);
    for (;;) {
        int len = QRV_ReadTracelogDevice(port, buf, QRV_CHUNK_SIZE);
        if (len == -1) {
            qrv_puts("read tracelog device failed");
            break;
        }
        if (len == 0 && g_stop_requested)
            break;
        qrv_printf("read trace [%d]\r\n", len);
        if (len == 0) {
            /* End of file: the line was hung up. A terminal comes back when
             * the module has reset; any other port would only end again or
             * repeat the same bytes, and reading on would spin. */
            if (path == NULL || !qrv_port_is_terminal()) {
                qrv_puts("trace port closed\r");
                break;
            }
            if (QRV_TracePortReturn(port, path, buf) < 0)
                break;
            qrv_read_nonblocking(port); /* a new open file on the number */
            continue;
        }

        /* Renew before writing, so the chunk in hand opens the new file. */
        if (total >= limits->size_limit) {
            qrv_puts("Need to renew tracelog file\r");
            total = 0;
            /* Room for the next file to reach the limit, so the board's
             * other programs keep theirs; the file in hand stays. */
            qrv_keep_free(limits->size_limit);
            log = QRV_RenewTracelogFile(log, port);
            qrv_storage_follow(log);
            qrv_storage_renewed(limits->delete_threshold);
        }

        int written = QRV_WriteTracelogFile(log, buf, len);
        if (written == -1) {
            qrv_puts("write tracelog file failed");
            break;
        }
        total += (uint32_t)written;
        /* After a stop the loop goes on until read-full, which then reads
         * nothing, has handed over the bytes it holds: they reach the log. */
    }

    /* The heartbeat thread ends first: once closed, the port's number could
     * name whatever is opened next. */
    qrv_heartbeat_stop();
    close(port);
    close(log);
    qrv_storage_finish();
    return -1;
}
