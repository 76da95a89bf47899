/*
 * QRV_R5K8_TRACETOOL - records the trace output of a 4G modem module.
 *
 * Opens the module's trace port, keeps the module tracing (heartbeat frame,
 * rule file) and copies every byte the port delivers into timestamped log
 * files in the working directory. Rides through resets of the module, whose
 * port goes away and comes back. Runs until a read or a write fails, or it
 * is stopped (SIGINT, SIGTERM, SIGHUP, SIGQUIT: the chunk in hand is
 * written first); SIGALRM and SIGUSR1 start a new log file, SIGUSR2 prints
 * a status line. The exit status is always 255.
 */
#include "qrv_config.h"
#include "qrv_output.h"
#include "qrv_run.h"
#include "qrv_signals.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void display_usage(void)
{
    qrv_puts("vesk [-p<path to save log>]example: vesk -p /tmp/capture log "
             "for 4G module and log will save in /tmp/ diretory  -h = help "
             "(show this usage text)");
}

/* Parses the command line into the two option buffers (QRV_OPTION_MAX + 1
 * bytes each). Returns 0 to go on, -1 when the run ends here (-h, or a
 * device path too long to hold). */
static int parse_options(int argc, char **argv, char *device_path,
                         char *second_option)
{
    int opt;

    while ((opt = getopt(argc, argv, "d:f:h")) != -1) {
        switch (opt) {
        case 'd':
            /* Refused, not cut: a cut path could name another device. */
            if (strlen(optarg) > QRV_OPTION_MAX) {
                qrv_puts("device path too long\r");
                return -1;
            }
            strcpy(device_path, optarg);
            break;
        case 'f':
            strncpy(second_option, optarg, QRV_OPTION_MAX);
            break;
        case 'h':
            display_usage();
            return -1;
        default:
            /* getopt has printed its diagnostic; parse on. */
            break;
        }
    }
    return 0;
}

int main(int argc, char **argv)
{
    char device_path[QRV_OPTION_MAX + 1];
    char second_option[QRV_OPTION_MAX + 1];

    /* Stop requests (before any thread starts), the output thread (its
     * lines written out at exit), options and the version line. */
    qrv_catch_stop_signals();
    qrv_output_start(STDOUT_FILENO);
    atexit(qrv_output_finish);
    memset(device_path, 0, sizeof device_path);
    memset(second_option, 0, sizeof second_option);
    if (parse_options(argc, argv, device_path, second_option) < 0)
        return -1;
    qrv_printf("VERSION:%s\r\n", QRV_VERSION);

    /* The run: port, start-up traffic, heartbeat, first log file, capture
     * until a read or a write fails or a stop is requested, waiting for the
     * port at device_path whenever it is hung up. */
    return qrv_run(device_path, &qrv_default_limits);
}
