/*
 * qrv_ring.cpp - the RAM ring between the port's reader and the log's writer.
 */
#include "qrv_ring.h"

#include "qrv_output.h"
#include "qrv_thread.h"

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

/* What the writer waits for, in writer_waits. */
#define WAITS_FOR_NOTHING 0
#define WAITS_FOR_A_CHUNK 1
#define WAITS_FOR_A_BATCH 2
#define WAITS_FOR_A_BYTE 3

static_assert(QRV_RING_SEGMENTS * QRV_RING_SEGMENT_SIZE == QRV_RING_SIZE,
              "the ring is made of whole segments");
static_assert(QRV_WRITE_BATCH_SIZE <= QRV_RING_SEGMENT_SIZE,
              "a take lies in at most two segments");

void qrv_ring_init(struct qrv_ring *r)
{
    memset(r, 0, sizeof *r);
    pthread_mutex_init(&r->lock, NULL);
    qrv_cond_init(&r->data);
    qrv_cond_init(&r->room);
}

static void unmap(char *mem)
{
    munmap(mem, QRV_RING_SEGMENT_SIZE);
}

void qrv_ring_destroy(struct qrv_ring *r)
{
    unsigned i;

    for (i = 0; i < QRV_RING_SEGMENTS; i++)
        if (r->seg[i].mem != NULL)
            unmap(r->seg[i].mem);
    for (i = 0; i < r->nspare; i++)
        unmap(r->spare[i]);
    pthread_cond_destroy(&r->data);
    pthread_cond_destroy(&r->room);
    pthread_mutex_destroy(&r->lock);
    memset(r, 0, sizeof *r);
}

static struct qrv_ring_segment *tail(struct qrv_ring *r)
{
    return r->count > 0 ? &r->seg[(r->head + r->count - 1) % QRV_RING_SEGMENTS] : NULL;
}

/* A segment's memory: a spare one, or a new mapping, whose pages the kernel
 * gives as they are first written. NULL when none can be had. */
static char *segment_memory(struct qrv_ring *r)
{
    void *mem;

    if (r->nspare > 0)
        return r->spare[--r->nspare];
    mem = mmap(NULL, QRV_RING_SEGMENT_SIZE, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mem == MAP_FAILED ? NULL : (char *)mem;
}

/* Whether what the writer waits for is there. */
static int writer_due(const struct qrv_ring *r)
{
    uint64_t held = r->put - r->taken;

    return (r->writer_waits == WAITS_FOR_A_BYTE && held > 0) ||
           (r->writer_waits == WAITS_FOR_A_CHUNK && held >= QRV_CHUNK_SIZE) ||
           (r->writer_waits == WAITS_FOR_A_BATCH && held >= QRV_RING_BATCH);
}

char *qrv_ring_space(struct qrv_ring *r, int *room)
{
    struct qrv_ring_segment *t;
    char *p = NULL;

    pthread_mutex_lock(&r->lock);
    while (!r->stopping && !r->writer_gone) {
        t = tail(r);
        if (t != NULL && t->len < QRV_RING_SEGMENT_SIZE) {
            *room = QRV_RING_SEGMENT_SIZE - t->len;
            p = t->mem + t->len;
            break;
        }
        if (r->count < QRV_RING_SEGMENTS) {
            char *mem = segment_memory(r);
            if (mem != NULL) {
                t = &r->seg[(r->head + r->count) % QRV_RING_SEGMENTS];
                t->mem = mem;
                t->len = 0;
                t->off = 0;
                r->count++;
                if (r->count + r->nspare > r->peak_segments)
                    r->peak_segments = r->count + r->nspare;
                continue;
            }
            if (r->count == 0) {
                perror("mmap");
                break; /* nothing to wait for */
            }
        }
        /* Full: the trace waits in the driver and the module, where the
         * module's own counters see what it cannot hold. */
        if (!r->full) {
            r->full = 1;
            r->full_waits++;
            qrv_puts("log storage too slow: the capture waits\r");
        }
        pthread_cond_wait(&r->room, &r->lock);
    }
    pthread_mutex_unlock(&r->lock);
    return p;
}

void qrv_ring_commit(struct qrv_ring *r, int n)
{
    int wake;

    pthread_mutex_lock(&r->lock);
    tail(r)->len += n;
    r->put += (uint64_t)n;
    wake = writer_due(r);
    pthread_mutex_unlock(&r->lock);
    /* After the unlock: on one core the writer, woken, would otherwise
     * run only to wait for the lock. */
    if (wake)
        pthread_cond_signal(&r->data);
}

int qrv_ring_end_of_file(struct qrv_ring *r)
{
    int rc;

    pthread_mutex_lock(&r->lock);
    r->eof = 1;
    r->eof_given = 0;
    r->eof_taken = 0;
    pthread_cond_signal(&r->data);
    while (!r->eof_taken && !r->writer_gone && !r->stopping)
        pthread_cond_wait(&r->room, &r->lock);
    rc = r->eof_taken ? 0 : -1;
    r->eof = 0;
    r->eof_given = 0;
    r->eof_taken = 0;
    pthread_mutex_unlock(&r->lock);
    return rc;
}

void qrv_ring_eof_handed_over(struct qrv_ring *r)
{
    pthread_mutex_lock(&r->lock);
    r->eof_taken = 1;
    pthread_cond_broadcast(&r->room);
    pthread_mutex_unlock(&r->lock);
}

void qrv_ring_end(struct qrv_ring *r)
{
    pthread_mutex_lock(&r->lock);
    r->ended = 1;
    pthread_cond_signal(&r->data);
    pthread_mutex_unlock(&r->lock);
}

void qrv_ring_stop(struct qrv_ring *r)
{
    pthread_mutex_lock(&r->lock);
    r->stopping = 1;
    pthread_cond_broadcast(&r->room);
    pthread_mutex_unlock(&r->lock);
}

int qrv_ring_stopping(struct qrv_ring *r)
{
    int stopping;

    pthread_mutex_lock(&r->lock);
    stopping = r->stopping || r->writer_gone;
    pthread_mutex_unlock(&r->lock);
    return stopping;
}

void qrv_ring_writer_gone(struct qrv_ring *r)
{
    pthread_mutex_lock(&r->lock);
    r->writer_gone = 1;
    pthread_cond_broadcast(&r->room);
    pthread_mutex_unlock(&r->lock);
}

/* Lets the oldest segment go once all of it was taken and the reader fills
 * it no more: kept as a spare while few are, else given back. */
static void release_head(struct qrv_ring *r)
{
    struct qrv_ring_segment *h = &r->seg[r->head];

    if (h->off < h->len || (h->len < QRV_RING_SEGMENT_SIZE && r->count == 1))
        return;
    if (r->nspare < QRV_RING_SPARE)
        r->spare[r->nspare++] = h->mem;
    else
        unmap(h->mem);
    h->mem = NULL;
    h->len = 0;
    h->off = 0;
    r->head = (r->head + 1) % QRV_RING_SEGMENTS;
    r->count--;
    /* The stretch of a full ring ends once half of it is free again. */
    if (r->full && r->count <= QRV_RING_SEGMENTS / 2)
        r->full = 0;
    pthread_cond_signal(&r->room);
}

/* Where the n oldest held bytes lie. All segments but the last are full,
 * so n bytes, at most a segment's worth, lie in one or two of them. */
static void find(struct qrv_ring *r, struct qrv_ring_span *span, int n)
{
    struct qrv_ring_segment *h = &r->seg[r->head];
    int first = h->len - h->off < n ? h->len - h->off : n;

    span->part[0] = h->mem + h->off;
    span->len[0] = first;
    span->part[1] = first < n ? r->seg[(r->head + 1) % QRV_RING_SEGMENTS].mem : NULL;
    span->len[1] = n - first;
}

long qrv_ring_release(struct qrv_ring *r, int n)
{
    long waited = -1;

    pthread_mutex_lock(&r->lock);
    /* The reader reads no clock: the stretch began while the writer wrote
     * the bytes of its last take. */
    if (r->full && !r->full_clocked) {
        r->full_clocked = 1;
        r->full_since = r->taken_at;
    }
    while (n > 0) {
        struct qrv_ring_segment *h = &r->seg[r->head];
        int part = h->len - h->off < n ? h->len - h->off : n;

        h->off += part;
        r->taken += (uint64_t)part;
        n -= part;
        release_head(r);
    }
    if (r->full_clocked && !r->full) {
        struct timespec now = qrv_clock_after_ms(0);
        r->full_clocked = 0;
        waited = (long)(now.tv_sec - r->full_since.tv_sec) * 1000L +
                 (now.tv_nsec - r->full_since.tv_nsec) / 1000000L;
    }
    pthread_mutex_unlock(&r->lock);
    return waited;
}

void qrv_ring_rotate(struct qrv_ring *r, int now)
{
    uint64_t at;

    pthread_mutex_lock(&r->lock);
    at = now ? r->taken : r->put;
    if (!r->rotate || at < r->rotate_at)
        r->rotate_at = at;
    r->rotate = 1;
    pthread_cond_signal(&r->data);
    pthread_mutex_unlock(&r->lock);
}

void qrv_ring_status(struct qrv_ring *r, uint64_t *put, int *full)
{
    pthread_mutex_lock(&r->lock);
    *put = r->put;
    *full = r->full;
    pthread_mutex_unlock(&r->lock);
}

int qrv_ring_take(struct qrv_ring *r, struct qrv_ring_span *span, int size)
{
    int n;
    int batch_due = 0;

    if (size > QRV_RING_SEGMENT_SIZE)
        size = QRV_RING_SEGMENT_SIZE;
    pthread_mutex_lock(&r->lock);
    for (;;) {
        uint64_t held = r->put - r->taken;
        int closing = r->ended || (r->eof && !r->eof_given);
        int part = held > 0 && held < QRV_CHUNK_SIZE;
        struct timespec now = {0, 0};

        /* A rotation: what came before its point goes out first, whole
         * chunks and the rest of one, as before an end of file. */
        if (r->rotate) {
            if (r->rotate_at <= r->taken) {
                r->rotate = 0;
                pthread_mutex_unlock(&r->lock);
                return QRV_RING_ROTATE;
            }
            held = r->rotate_at - r->taken;
            closing = 1;
        }

        /* Whole chunks go once a batch of them waits, or the first of them
         * has waited a while: a wake-up per batch, not per chunk, while
         * trace flows slowly. */
        if (held >= QRV_CHUNK_SIZE &&
            (held >= QRV_RING_BATCH || batch_due || closing || r->draining)) {
            n = held < (uint64_t)size ? (int)held : size;
            n -= n % QRV_CHUNK_SIZE;
            r->draining = 1;
            break;
        }
        r->draining = 0;
        if (closing && held > 0) {
            n = (int)held; /* the rest of a chunk */
            break;
        }
        if (r->eof && !r->eof_given) {
            r->eof_given = 1;
            pthread_mutex_unlock(&r->lock);
            return 0;
        }
        if (r->ended) {
            pthread_mutex_unlock(&r->lock);
            return -1;
        }
        /* The rest of a chunk goes once its first byte has waited
         * QRV_RING_PART_DELAY_MS, however slowly more trickles in. The
         * reader reads no clock, so the byte's age is counted from when
         * the writer first saw it: within a period of its coming, as the
         * writer looks at least once a period while trace flows and is
         * woken by the first byte after a quiet spell. */
        if (part) {
            now = qrv_clock_after_ms(0);
            if (!r->part_clocked || r->part_at != r->taken) {
                r->part_clocked = 1;
                r->part_at = r->taken;
                r->part_until = qrv_clock_add_ms(now, QRV_RING_PART_DELAY_MS);
            } else if (!qrv_clock_before(&now, &r->part_until)) {
                n = (int)held;
                break;
            }
        }
        /* While trace flows, the wait is timed and the reader wakes the
         * writer only for a batch: one wake-up per period. Once a period
         * brought nothing, the writer waits for a whole chunk, or the time
         * the rest of one goes, or, with nothing held, the first byte. */
        if (held >= QRV_CHUNK_SIZE || r->put != r->idle_put) {
            struct timespec until;
            uint64_t put = r->put;

            if (!part)
                now = qrv_clock_after_ms(0);
            until = qrv_clock_add_ms(now, QRV_RING_BATCH_DELAY_MS);
            if (part && qrv_clock_before(&r->part_until, &until))
                until = r->part_until;
            r->writer_waits = WAITS_FOR_A_BATCH;
            while (r->put - r->taken < QRV_RING_BATCH && !r->ended && !(r->eof && !r->eof_given) &&
                   !r->rotate && qrv_cond_wait_until(&r->data, &r->lock, &until) == 0)
                ;
            batch_due = 1;
            if (r->put == put)
                r->idle_put = put;
        } else if (part) {
            r->writer_waits = WAITS_FOR_A_CHUNK;
            qrv_cond_wait_until(&r->data, &r->lock, &r->part_until);
        } else {
            r->writer_waits = WAITS_FOR_A_BYTE;
            pthread_cond_wait(&r->data, &r->lock);
        }
        r->writer_waits = WAITS_FOR_NOTHING;
    }
    find(r, span, n);
    pthread_mutex_unlock(&r->lock);
    /* The writer's own, as is every clock of the ring: read unlocked. */
    r->taken_at = qrv_clock_after_ms(0);
    return n;
}
