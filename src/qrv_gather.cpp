/*
 * qrv_gather.cpp - how long the reader lets slow trace gather in the driver.
 */
#include "qrv_gather.h"

#include "qrv_config.h"

void qrv_gather_init(struct qrv_gather *g, uint64_t now_us)
{
    g->since_us = now_us;
    g->bytes = 0;
    g->last_us = 0;
}

long qrv_gather_next(struct qrv_gather *g, long n, long room, uint64_t (*now)(void))
{
    uint64_t t, elapsed, wait, most;

    g->bytes += (uint64_t)n;
    /* A read that filled its room, or brought all a wait would gather,
     * may have been cut short by what the driver holds: the rate it shows
     * is too low to go by (a wait from it would fill the driver and have
     * it throttle the line), and more may wait. Read on at once. */
    if (n >= room || n >= QRV_GATHER_BYTES)
        return 0;
    /* The rate over the reads since the last short one, waits included:
     * at a steady rate, the rate the driver is filled at. */
    t = now();
    elapsed = t > g->since_us ? t - g->since_us : 0;
    wait = elapsed * QRV_GATHER_BYTES / g->bytes;
    g->since_us = t;
    g->bytes = 0;
    most = 2 * (uint64_t)(g->last_us > QRV_GATHER_MIN_US ? g->last_us : QRV_GATHER_MIN_US);
    if (wait > most)
        wait = most;
    if (wait > QRV_GATHER_MAX_US)
        wait = QRV_GATHER_MAX_US;
    g->last_us = wait < QRV_GATHER_MIN_US ? 0 : (long)wait;
    return g->last_us;
}
