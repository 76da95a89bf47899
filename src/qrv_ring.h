/*
 * qrv_ring.h - the RAM ring between the port's reader and the log's writer.
 *
 * One thread (the reader) appends what the port delivers; another (the
 * writer) takes it out in chunks for the log. The ring holds up to
 * QRV_RING_SIZE bytes in segments that are mapped as the ring fills and
 * given back as it empties, so memory is taken only while trace waits in
 * it. Besides the bytes, it carries what the reader met: an end of file
 * (the writer hands the rest of a chunk over and answers), and the end of
 * the reading (the writer hands over the rest and ends). The rest of a
 * chunk also goes once it has waited about a second, so trace that stops
 * short of a chunk is not held in RAM. All timing is the writer's: the
 * reader reads no clock.
 */
#ifndef QRV_RING_H
#define QRV_RING_H

#include "qrv_config.h"

#include <pthread.h>
#include <stdint.h>
#include <time.h>

struct qrv_ring_segment {
    char *mem; /* QRV_RING_SEGMENT_SIZE bytes, or NULL while unmapped */
    int len;   /* bytes the reader has put in */
    int off;   /* bytes the writer has taken out */
};

/* Guarded by lock; a segment's bytes from off to len are the writer's to
 * read, from len on the reader's to fill. */
struct qrv_ring {
    pthread_mutex_t lock;
    pthread_cond_t data; /* for the writer: bytes, an end of file, the end */
    pthread_cond_t room; /* for the reader: room, the end of file handed over, a stop */
    struct qrv_ring_segment seg[QRV_RING_SEGMENTS];
    unsigned head;  /* the oldest segment in use */
    unsigned count; /* segments in use, from head on */
    char *spare[QRV_RING_SPARE];
    unsigned nspare;
    uint64_t put;   /* bytes put in since the start */
    uint64_t taken; /* bytes taken out */
    int writer_waits; /* what the writer waits for: 0, a byte, a chunk, a batch */
    int draining;     /* the writer takes whole chunks without waiting */
    uint64_t idle_put; /* put as it stood after a period that brought nothing */
    int part_clocked;  /* part_at and part_until are set */
    uint64_t part_at;  /* where the rest of a chunk the writer saw starts */
    struct timespec part_until; /* when that rest goes to the log */
    int eof;          /* an end of file after the bytes put in so far */
    int eof_given;    /* the writer was given the end of file */
    int eof_taken;    /* the writer has handed the end of file over */
    int ended;        /* the reader is done: no more bytes come */
    int stopping;     /* the run ends: the reader reads no more */
    int writer_gone;  /* the writer ended, the ring is read no more */
    int rotate;       /* a new log file is asked for ... */
    uint64_t rotate_at; /* ... once the bytes put before this are taken */
    int full;         /* the reader waits for room, in this stretch */
    int full_clocked; /* the writer has seen this stretch: full_since is set */
    struct timespec taken_at;   /* when the writer's last take returned bytes */
    struct timespec full_since; /* the start of the writer's take in which it filled */
    unsigned long full_waits; /* stretches the reader waited for room */
    unsigned peak_segments;   /* the most segments mapped at once */
};

/* Makes r an empty ring, with no memory taken. */
void qrv_ring_init(struct qrv_ring *r);

/* Gives back all the ring's memory; neither thread uses it any more. */
void qrv_ring_destroy(struct qrv_ring *r);

/* Reader: room for the next read, at *room bytes from the pointer returned.
 * When the ring is full, prints once per stretch that the capture waits
 * and waits for room. Returns NULL once the run stops or the writer is
 * gone. */
char *qrv_ring_space(struct qrv_ring *r, int *room);

/* Reader: n bytes were read into the room last given. */
void qrv_ring_commit(struct qrv_ring *r, int n);

/* Reader: the port reported end of file. Waits until the writer has handed
 * everything before it over, and the end of file itself, to the log.
 * Returns 0, or -1 when the writer is gone or the run stops first. */
int qrv_ring_end_of_file(struct qrv_ring *r);

/* Reader: no more bytes come; the writer hands over what is left and ends. */
void qrv_ring_end(struct qrv_ring *r);

/* Owner: the run ends; a reader waiting for room or for the writer goes on
 * at once, and reads no more. */
void qrv_ring_stop(struct qrv_ring *r);

/* Whether the run stops (qrv_ring_stop) or the writer is gone. */
int qrv_ring_stopping(struct qrv_ring *r);

/* Owner: the writer is to go on in a new log file (qrv_ring_take gives
 * QRV_RING_ROTATE) once it has taken everything put in so far, the rest of a
 * chunk too; with now, before anything it has not taken yet. Two requests
 * before the writer got to the first are one, at the earlier point. */
void qrv_ring_rotate(struct qrv_ring *r, int now);

/* Bytes put in since the start, and whether the reader waits for room. */
void qrv_ring_status(struct qrv_ring *r, uint64_t *put, int *full);

/* What qrv_ring_take gives for a rotation (qrv_ring_rotate). */
#define QRV_RING_ROTATE (-2)

/* Where the bytes a take gave lie in the ring: in one segment, or across
 * two. */
struct qrv_ring_span {
    const char *part[2];
    int len[2];
};

/* Writer: the next whole chunks, as many as wait and fit in size (a
 * multiple of QRV_CHUNK_SIZE, at most QRV_RING_SEGMENT_SIZE), waiting for
 * one. They are not copied: span says where they lie, and they stay there,
 * for the writer to read, until it gives them back with qrv_ring_release.
 * Returns their length; the rest of a chunk (fewer than QRV_CHUNK_SIZE)
 * once no whole chunk is left before an end of file or at the end, or once
 * its first byte has waited QRV_RING_PART_DELAY_MS with no whole chunk; 0 for
 * the end of file itself (answered with qrv_ring_eof_handed_over);
 * QRV_RING_ROTATE at a rotation's point; -1 at the end once everything was
 * taken. */
int qrv_ring_take(struct qrv_ring *r, struct qrv_ring_span *span, int size);

/* Writer: the n bytes the last take gave are done with; their room goes
 * back to the reader. Returns -1, or, when this ends a stretch in which the
 * ring was full, its milliseconds: timed by the writer, from the take whose
 * bytes it was writing when the reader found no room. */
long qrv_ring_release(struct qrv_ring *r, int n);

/* Writer: the end of file qrv_ring_take gave is handed over (its line
 * printed); the reader goes on. */
void qrv_ring_eof_handed_over(struct qrv_ring *r);

/* Writer: it ends; the reader is no longer waited for. */
void qrv_ring_writer_gone(struct qrv_ring *r);

#endif
