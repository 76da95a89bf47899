#include "soak_capture.h"

#include "qrv_config.h"
#include "qrv_logfolder.h"
#include "qrv_run.h"
#include "qrv_signals.h"
#include "qrv_util.h"
#include "storage_stall.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace soak {
namespace {

// A stop meant for an earlier run, should one still be pending, must not
// end the next one at once.
#if defined(__SANITIZE_THREAD__)
void *no_work(void *arg)
{
    return arg;
}
#endif

// ThreadSanitizer starts a thread of its own with the first thread the
// process creates; started here, it is there before the first run as after
// it, and the runs are compared on the tool's threads alone.
void start_sanitizer_threads()
{
#if defined(__SANITIZE_THREAD__)
    pthread_t t;
    if (pthread_create(&t, NULL, no_work, NULL) == 0)
        pthread_join(t, NULL);
#endif
}

void forget_pending_stops()
{
    sigset_t stops;
    struct timespec now = {0, 0};

    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGQUIT);
    while (sigtimedwait(&stops, NULL, &now) > 0)
        ;
}

// The log names' timestamp: the real clock moved by the driver's offset.
const char *jumped_clock()
{
    static char ts[32];
    long long offset = 0;
    FILE *f = fopen("../clock_offset", "r");
    if (f != NULL) {
        if (fscanf(f, "%lld", &offset) != 1)
            offset = 0;
        fclose(f);
    }
    time_t t = time(NULL) + (time_t)offset;
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(ts, sizeof ts, QRV_TIMESTAMP_FORMAT, &tm);
    return ts;
}

} // namespace

void write_clock_offset(const std::string &dir, int64_t offset_s)
{
    // A whole file at once: the capture never reads half of one.
    std::string tmp = dir + "/clock_offset.new";
    FILE *f = fopen(tmp.c_str(), "w");
    if (f == NULL || fprintf(f, "%lld\n", (long long)offset_s) < 0 || fclose(f) != 0 ||
        rename(tmp.c_str(), (dir + "/clock_offset").c_str()) != 0)
        perror(tmp.c_str());
}

int capture_process(int control, int status)
{
    char line[512];
    char path[256];
    unsigned long limit;
    int threshold;
    unsigned pause_s;
    unsigned long long stall_every;
    unsigned stall_ms;

    /* Once, before any thread starts, as the tool's main does. */
    qrv_catch_stop_signals();
    start_sanitizer_threads();
    qrv_logfolder_set_clock(jumped_clock);
    FILE *in = fdopen(control, "r");
    if (in == NULL)
        return 2;
    /* What it holds from now on is what every run must leave it with. */
    dprintf(status, "ready\n");
    while (fgets(line, sizeof line, in) != NULL) {
        if (sscanf(line, "run %255s %lu %d %u %llu %u", path, &limit, &threshold, &pause_s,
                   &stall_every, &stall_ms) != 6) {
            fprintf(stderr, "soak capture: bad command: %s", line);
            return 2;
        }
        const struct qrv_limits limits = {(uint32_t)limit, threshold, pause_s};

        /* What a new process would start with: the run resets the rest. */
        forget_pending_stops();
        g_stop_requested = 0;
        modem_sim::storage_stall_set(stall_every, stall_ms);
        g_log_write_hook = modem_sim::storage_stall_hook;
        /* From here on a stop is this run's. */
        dprintf(status, "started\n");

        qrv_run(path, &limits);
        fflush(stdout);
        fflush(stderr);
        dprintf(status, "ended %s %d %lu %lu\n", g_stop_requested ? "stopped" : "failed",
                g_count_file_number, modem_sim::g_storage_stall.stalls,
                modem_sim::g_storage_stall.stalled_ms);
    }
    fclose(in);
    return 0;
}

} // namespace soak
