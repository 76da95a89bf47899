/*
 * qrv_gather.h - how long the reader lets slow trace gather in the driver.
 *
 * A blocking read returns as soon as anything has come: a USB packet, a
 * UART's FIFO. Reading each of them costs a system call and a thread switch
 * per few dozen or hundred bytes. So after a read that brought little
 * (less than QRV_GATHER_ENOUGH) the reader waits for as long as
 * QRV_GATHER_BYTES take to come, at most QRV_GATHER_MAX_US, and the next
 * read brings them at once. No more than that waits in the driver, well
 * within what the tty layer holds (its read buffer, and its flip buffers
 * behind that) and far within the module's buffer. Where blocking reads
 * bring enough on their own (a USB adapter whose driver hands over eight
 * packets or more at a time) the reader does not wait: the timer's wake-up
 * would cost more than the reads it saves.
 *
 * The rate is taken from the waits themselves, with no clock: what a read
 * after a wait brought came during that wait. (On the board a clock read
 * per read cost more than the rest of the reader's own work.) So a spell
 * in which the reader did not run, stopped or the board busy, shows as a
 * large read, never as a slow line. A read that filled its room may have
 * been cut by it, and more may wait. A wait is at most twice the one
 * before, so a rate that drops is followed step by step; fast trace makes
 * the wait too short to take, so the reader keeps up at any rate.
 */
#ifndef QRV_GATHER_H
#define QRV_GATHER_H

struct qrv_gather {
    long waited_us; /* the wait before the read to be counted, 0 for none */
    long last_us;   /* the wait to take after a short read with none before */
    int caught_up;  /* the last read was short, and no wait followed it */
};

/* Starts with nothing read. */
void qrv_gather_init(struct qrv_gather *g);

/* Counts a read of n bytes (n > 0) into room bytes, made after the wait
 * the last call returned. Returns the microseconds to wait before the next
 * read, 0 for none. */
long qrv_gather_next(struct qrv_gather *g, long n, long room);

#endif
