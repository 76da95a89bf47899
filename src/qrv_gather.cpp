/*
 * qrv_gather.cpp - how long the reader lets slow trace gather in the driver.
 */
#include "qrv_gather.h"

#include "qrv_config.h"

/* The arithmetic is in unsigned long, no wider: 64-bit division is a
 * library call on the board's processor. */
static_assert(2UL * QRV_GATHER_MAX_US * QRV_GATHER_BYTES < 0xFFFFFFFFUL,
              "a wait's arithmetic fits");

void qrv_gather_init(struct qrv_gather *g)
{
    g->waited_us = 0;
    g->last_us = 0;
    g->caught_up = 1; /* the first short read waits the shortest wait */
}

/* The wait in which a gather's worth comes, at the rate of n bytes in
 * waited microseconds; at most twice waited and QRV_GATHER_MAX_US, 0 when
 * shorter than QRV_GATHER_MIN_US. */
static unsigned long wait_for_gather(unsigned long waited, long n)
{
    unsigned long wait = waited * QRV_GATHER_BYTES / (unsigned long)n;

    if (wait > 2 * waited)
        wait = 2 * waited;
    if (wait > QRV_GATHER_MAX_US)
        wait = QRV_GATHER_MAX_US;
    return wait < QRV_GATHER_MIN_US ? 0 : wait;
}

long qrv_gather_next(struct qrv_gather *g, long n, long room)
{
    unsigned long waited = (unsigned long)g->waited_us;
    unsigned long wait;

    g->waited_us = 0;
    /* A read that brought enough reads on at once: a wait would cost the
     * board more than it saves. The rate it shows sets the wait for the
     * next short read, to gather a gather's worth; but a read that filled
     * its room may have been cut short, and its rate is at least the one it
     * shows: no longer a wait then than the one that brought it. */
    if (n >= room || n >= QRV_GATHER_ENOUGH) {
        if (waited > 0) {
            wait = wait_for_gather(waited, n);
            g->last_us = (long)(n >= room && wait > waited ? waited : wait);
        }
        g->caught_up = 0;
        return 0;
    }
    if (waited > 0) {
        /* n bytes came during the wait. */
        wait = wait_for_gather(waited, n);
    } else {
        /* The read blocked until trace came, or followed one that brought
         * enough: the rate is not known, the last wait again. A second
         * short read in a row with no wait between says the trace is slow:
         * the shortest wait, to find its rate. */
        wait = (unsigned long)g->last_us;
        if (g->caught_up && wait < QRV_GATHER_MIN_US)
            wait = QRV_GATHER_MIN_US;
    }
    g->last_us = (long)wait;
    g->waited_us = (long)wait;
    g->caught_up = wait == 0;
    return (long)wait;
}
