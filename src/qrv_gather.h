/*
 * qrv_gather.h - how long the reader lets slow trace gather in the driver.
 *
 * A blocking read returns as soon as anything has come: a USB packet, a
 * UART's FIFO. Reading each of them costs a system call and a thread switch
 * per few dozen or hundred bytes. So after a read that brought little the
 * reader waits for as long as QRV_GATHER_BYTES take to come at the rate the
 * reads saw, at most QRV_GATHER_MAX_US, and the next read brings them at
 * once. No more than that waits in the driver, well within what the tty
 * layer holds (its read buffer, and its flip buffers behind that) and far
 * within the module's buffer. A read that brought as much, or filled its
 * room, waits for nothing: what it shows of the rate may be cut by the
 * driver's buffer, and a wait from that would only slow the trace down.
 * Fast trace makes the wait too short to take, so the reader keeps up at
 * any rate. A wait is at most twice the one before (or than
 * QRV_GATHER_MIN_US): the clock cannot tell a slow line from a spell in
 * which the reader did not run (stopped, or the board busy), after which
 * the module's buffer may be nearly full and every millisecond counts.
 */
#ifndef QRV_GATHER_H
#define QRV_GATHER_H

#include <stdint.h>

struct qrv_gather {
    uint64_t since_us; /* when the rate was last taken */
    uint64_t bytes;    /* bytes read since then */
    long last_us;      /* the last wait after a short read, 0 for none */
};

/* Starts the rate at now_us, with nothing read. */
void qrv_gather_init(struct qrv_gather *g, uint64_t now_us);

/* Counts a read of n bytes (n > 0) into room bytes. Returns the
 * microseconds to wait before the next read, 0 for none. Calls now, the
 * monotonic clock in microseconds, only after a read that brought less
 * than QRV_GATHER_BYTES and its room. */
long qrv_gather_next(struct qrv_gather *g, long n, long room, uint64_t (*now)(void));

#endif
