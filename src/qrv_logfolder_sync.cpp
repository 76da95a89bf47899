/*
 * qrv_logfolder_sync.cpp - the log folder's storage thread: the paced
 * deletions and the flushes.
 */
#include "qrv_logfolder.h"

#include "qrv_events.h"
#include "qrv_logfolder_sync.h"
#include "qrv_output.h"
#include "qrv_signals.h"
#include "qrv_thread.h"
#include "qrv_util.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static struct timespec after(unsigned seconds)
{
    return qrv_clock_after_ms((long)seconds * 1000L);
}

static const struct timespec *earlier(const struct timespec *a, const struct timespec *b)
{
    return qrv_clock_before(b, a) ? b : a;
}

/* With lock held: marks fd as in use outside lock, or no longer. */
static void use(struct qrv_logfolder *f, int fd)
{
    f->in_use = fd;
    if (fd < 0)
        pthread_cond_broadcast(&f->idle);
}

/* The deletion the renewal count asks for. */
static void delete_first(void)
{
    qrv_puts("Delete Fisrt LOG FILE\r");
    QRVDeleteLogFile(1);
}

/* With lock held: where it is recorded that a failed flush of the log h is
 * a copy of was said: its entry while the thread still holds one, else h. */
static int *flush_told(struct qrv_logfolder *f, struct qrv_logfolder_held *h)
{
    int i;

    if (f->follow.fd >= 0 && f->follow.gen == h->gen)
        return &f->follow.flush_told;
    for (i = 0; i < f->nretired; i++) {
        if (f->retired[i].gen == h->gen)
            return &f->retired[i].flush_told;
    }
    return &h->flush_told;
}

/* With lock held: the entry of the log that gen (or, with log_no, the
 * log numbered log among the run's) names, or NULL when the thread holds
 * none. */
static struct qrv_logfolder_held *held(struct qrv_logfolder *f, unsigned long gen, int by_log,
                                       unsigned log)
{
    int i;

    if (f->followed && (by_log ? f->follow.events_log == log : f->follow.gen == gen))
        return &f->follow;
    for (i = 0; i < f->nretired; i++) {
        struct qrv_logfolder_held *h = &f->retired[i];
        if (by_log ? h->events_log == log : h->gen == gen)
            return h;
    }
    return NULL;
}

/* Opens the record beside the log name, for appending; -1 when it cannot
 * be. A block is taken for it at once, where the file system can, so that
 * its first lines find room on a disk the trace keeps full. */
static int open_record(const char *name)
{
    char events[QRV_LOG_NAME_SIZE + sizeof QRV_EVENTS_SUFFIX];
    int fd;

    if (qrv_events_name(name, events, sizeof events) < 0)
        return -1;
    fd = open(events, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096) != 0) {
        /* no block kept: the lines take their chance */
    }
    return fd;
}

/* Writes len bytes at buf to fd. Returns 0, or -1. */
static int write_record(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        buf += n;
        len -= (size_t)n;
    }
    return 0;
}

/* With lock held, let go while it writes: the queued event lines into the
 * records of their logs, in order, up to the first line of a log not handed
 * over yet. Lines of a log the thread no longer holds (deleted, or let go
 * unflushed) go nowhere; lines that could not be written are counted as
 * lost. A record is written with its log marked in use, so a deletion of
 * the log waits for the write and then closes and removes both. */
static void write_events(struct qrv_logfolder *f)
{
    char buf[QRV_EVENTS_QUEUE_SIZE];

    for (;;) {
        struct qrv_logfolder_held *e, h;
        unsigned log = 0;
        size_t len;
        int lines = qrv_events_peek(&log, buf, sizeof buf, &len), ok;

        if (lines == 0)
            return;
        e = held(f, 0, 1, log);
        if (e == NULL && (!f->followed || (int)(log - f->follow.events_log) > 0))
            return;
        if (e == NULL || e->fd < 0) {
            qrv_events_drop(lines);
            continue;
        }
        h = *e;
        use(f, h.fd);
        pthread_mutex_unlock(&f->worker.lock);
        if (h.events < 0)
            h.events = open_record(h.name);
        ok = h.events >= 0 && write_record(h.events, buf, len) == 0;
        pthread_mutex_lock(&f->worker.lock);
        use(f, -1);
        e = held(f, h.gen, 0, 0);
        if (e != NULL) {
            e->events = h.events;
            e->events_dirty |= ok;
        } else if (h.events >= 0) {
            close(h.events);
        }
        if (!ok)
            qrv_events_lost(lines);
        qrv_events_drop(lines);
    }
}

/* Flushes the data of the log h holds (a copy of the thread's entry, its
 * descriptor marked in use) to the device, then its record. When the data
 * is on storage up to size, more than since (where the last flush of it
 * left it), the record's line that says so is written first, to go out in
 * the same flush. Called without lock held. A failure is said once per
 * file. */
static void flush(struct qrv_logfolder *f, struct qrv_logfolder_held *h, off_t size, off_t since)
{
    int (*sync)(int) = f->flush != NULL ? f->flush : fdatasync;
    int rc = sync(h->fd);
    int dirty = h->events_dirty;
    int err;

    if (rc == 0 && size > since) {
        struct qrv_logfolder_held *e;

        qrv_events_durable(h->events_log, (uint64_t)size);
        pthread_mutex_lock(&f->worker.lock);
        write_events(f);
        e = held(f, h->gen, 0, 0);
        if (e != NULL && e->fd < 0)
            e = NULL;
        if (e != NULL) {
            use(f, h->fd);
            h->events = e->events;
            dirty = e->events_dirty;
        }
        pthread_mutex_unlock(&f->worker.lock);
        if (e == NULL)
            return; /* let go meanwhile, for a deletion */
    }
    /* The record with the log it tells of. */
    if (rc == 0 && h->events >= 0 && dirty)
        rc = sync(h->events);
    err = errno;
    int tell = 0;
    int *told;

    pthread_mutex_lock(&f->worker.lock);
    if (rc == 0) {
        f->flushes++;
    } else {
        told = flush_told(f, h);
        tell = !*told;
        *told = 1;
    }
    pthread_mutex_unlock(&f->worker.lock);
    if (tell)
        qrv_printf("log file %s cannot be flushed: %s\r\n", h->name, strerror(err));
}

/* Closes the descriptors of h. */
static void close_held(struct qrv_logfolder_held *h)
{
    close(h->fd);
    if (h->events >= 0)
        close(h->events);
}

/* What the thread knows of the file it follows: which one (by generation)
 * and how long it was at its last flush. */
struct followed {
    unsigned long gen;
    off_t synced;
    unsigned long told; /* the generation found deleted, and said so */
};

/* Flushes h, the current log, if it grew since the last flush; called
 * without lock held. */
static void flush_if_grown(struct qrv_logfolder *f, struct qrv_logfolder_held *h,
                           struct followed *fl)
{
    struct stat st;

    if (h->fd < 0)
        return;
    if (fl->gen != h->gen) {
        fl->gen = h->gen;
        fl->synced = 0;
    }
    if (fstat(h->fd, &st) != 0 || (st.st_size == fl->synced && !h->events_dirty))
        return;
    flush(f, h, st.st_size, fl->synced);
    fl->synced = st.st_size;
    pthread_mutex_lock(&f->worker.lock);
    if ((h = held(f, h->gen, 0, 0)) != NULL)
        h->events_dirty = 0;
    pthread_mutex_unlock(&f->worker.lock);
}

/* The last flush of a log renewed away, h a copy of its entry; called
 * without lock held. */
static void last_flush(struct qrv_logfolder *f, struct qrv_logfolder_held *h,
                       const struct followed *fl)
{
    struct stat st;

    flush(f, h, fstat(h->fd, &st) == 0 ? st.st_size : 0, fl->gen == h->gen ? fl->synced : 0);
}

/* With lock held: closes and forgets the log renewed away of generation
 * gen, unless a deletion let it go meanwhile. */
static void forget_retired(struct qrv_logfolder *f, unsigned long gen)
{
    int i, kept = 0;

    for (i = 0; i < f->nretired; i++) {
        if (f->retired[i].gen == gen)
            close_held(&f->retired[i]);
        else
            f->retired[kept++] = f->retired[i];
    }
    f->nretired = kept;
}

/* A current log deleted under the tool (no name left) would take the trace
 * into a file nobody can read, and its space with it: says so, once per
 * file, and asks for a new file for everything not yet written. With the
 * folder gone too no new file can be made, and the line says that instead.
 * h is a copy of the current log's entry; called without lock held. */
static void check_deleted(struct qrv_logfolder *f, const struct qrv_logfolder_held *h,
                          struct followed *fl)
{
    struct stat st, dir;
    int current;

    if (h->fd < 0 || fl->told == h->gen || fstat(h->fd, &st) != 0 || st.st_nlink != 0)
        return;
    fl->told = h->gen;
    pthread_mutex_lock(&f->worker.lock);
    current = h->gen == f->follow.gen; /* not renewed meanwhile */
    pthread_mutex_unlock(&f->worker.lock);
    if (!current)
        return;
    if (stat(".", &dir) != 0 || dir.st_nlink == 0)
        qrv_printf("log folder was deleted with log file %s: no new log file can be made\r\n",
                   h->name);
    else
        qrv_printf("log file %s was deleted: going on in a new one\r\n", h->name);
    qrv_request(QRV_REQUEST_ROTATE_NOW);
}

void qrv_logfolder_sync_dir(struct qrv_logfolder *f, const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    if (fd < 0)
        return;
    /* A failure is left to the log's next flush, which tells of a failing
     * device. */
    (void)(f->dir_sync != NULL ? f->dir_sync : fsync)(fd);
    close(fd);
}

void qrv_logfolder_changed(struct qrv_logfolder *f)
{
    pthread_mutex_lock(&f->worker.lock);
    f->dir_dirty = 1;
    pthread_cond_signal(&f->worker.wake);
    pthread_mutex_unlock(&f->worker.lock);
}

/* With lock held: syncs the folder, let go meanwhile, when its entries
 * changed. Returns 1 when it did. */
static int sync_dir_if_changed(struct qrv_logfolder *f)
{
    if (!f->dir_dirty)
        return 0;
    f->dir_dirty = 0;
    pthread_mutex_unlock(&f->worker.lock);
    qrv_logfolder_sync_dir(f, ".");
    pthread_mutex_lock(&f->worker.lock);
    return 1;
}

static void *storage_thread(void *arg)
{
    struct qrv_logfolder *f = (struct qrv_logfolder *)arg;
    struct followed fl = {0, 0, 0};
    struct timespec next_flush = after(QRV_FLUSH_PERIOD_S);
    struct timespec next_mark = after(QRV_EVENTS_MARK_S);
    struct timespec pause_until = {0, 0};
    struct qrv_logfolder_held h;
    int pausing = 0;

    /* A folder the start-up script made in this boot has its own name in
     * its parent, which is as volatile as the logs' names in it. */
    qrv_logfolder_sync_dir(f, "..");
    pthread_mutex_lock(&f->worker.lock);
    f->dir_dirty = 1;
    for (;;) {
        if (sync_dir_if_changed(f)) {
            continue;
        } else if (f->nretired > 0) {
            /* A renewed file gets its last lines and its last flush, then
             * is let go. */
            write_events(f);
            if (f->nretired == 0)
                continue; /* deleted meanwhile */
            /* Kept among the retired until it is done, so that its
             * record's last lines still find it. */
            h = f->retired[f->nretired - 1];
            use(f, h.fd);
            pthread_mutex_unlock(&f->worker.lock);
            last_flush(f, &h, &fl);
            pthread_mutex_lock(&f->worker.lock);
            forget_retired(f, h.gen);
            use(f, -1);
        } else if (pausing && (f->worker.stopping || f->draining || qrv_clock_reached(&pause_until))) {
            pausing = 0;
            pthread_mutex_unlock(&f->worker.lock);
            qrv_puts("Sleep After Timeout\r");
            pthread_mutex_lock(&f->worker.lock);
            f->deleting = 0;
            pthread_cond_broadcast(&f->idle);
        } else if (f->pending > 0 && !pausing) {
            f->pending--;
            f->deleting = 1;
            pthread_mutex_unlock(&f->worker.lock);
            delete_first();
            pthread_mutex_lock(&f->worker.lock);
            pausing = 1;
            pause_until = after(f->pause_s);
        } else if (qrv_clock_reached(&next_flush)) {
            if (qrv_clock_reached(&next_mark)) {
                next_mark = after(QRV_EVENTS_MARK_S);
                qrv_events_note("mark");
            }
            write_events(f);
            h = f->follow;
            use(f, h.fd);
            pthread_mutex_unlock(&f->worker.lock);
            /* The period counts from this flush's start: a slow device
             * gets the next one at once. */
            next_flush = after(QRV_FLUSH_PERIOD_S);
            check_deleted(f, &h, &fl);
            flush_if_grown(f, &h, &fl);
            pthread_mutex_lock(&f->worker.lock);
            use(f, -1);
        } else if (f->worker.stopping && f->pending == 0) {
            break;
        } else {
            qrv_cond_wait_until(&f->worker.wake, &f->worker.lock,
                                pausing ? earlier(&next_flush, &pause_until) : &next_flush);
        }
    }
    write_events(f);
    h = f->follow;
    use(f, h.fd);
    pthread_mutex_unlock(&f->worker.lock);
    if (h.fd >= 0)
        flush_if_grown(f, &h, &fl);
    pthread_mutex_lock(&f->worker.lock);
    if (f->follow.fd >= 0 && f->follow.gen == h.gen) {
        close_held(&f->follow);
        f->follow.fd = -1;
        f->follow.events = -1;
    }
    use(f, -1);
    sync_dir_if_changed(f);
    pthread_mutex_unlock(&f->worker.lock);
    return NULL;
}

int qrv_logfolder_sync_start(const struct qrv_limits *limits)
{
    struct qrv_logfolder *f = qrv_logfolder_self();

    f->pause_s = limits->delete_pause_s;
    f->pending = 0;
    f->deleting = 0;
    f->draining = 0;
    f->followed = 0;
    return qrv_worker_start(&f->worker, storage_thread, f) == 0 ? 0 : -1;
}

void qrv_logfolder_renewed(int renewals, int threshold)
{
    struct qrv_logfolder *f = qrv_logfolder_self();

    if (renewals < threshold)
        return;
    if (!f->worker.running) {
        delete_first();
        return;
    }
    pthread_mutex_lock(&f->worker.lock);
    f->pending++;
    pthread_cond_signal(&f->worker.wake);
    pthread_mutex_unlock(&f->worker.lock);
}

void qrv_logfolder_follow(int log)
{
    struct qrv_logfolder *f = qrv_logfolder_self();
    char name[QRV_LOG_NAME_SIZE];
    int fd;

    if (!f->worker.running)
        return;
    qrv_logfolder_current(name);
    /* A descriptor of the thread's own: the capture's number may be closed
     * and taken by the next file before the thread gets to flush. */
    fd = log >= 0 ? fcntl(log, F_DUPFD_CLOEXEC, 0) : -1;
    pthread_mutex_lock(&f->worker.lock);
    if (f->follow.fd >= 0) {
        if (f->nretired < QRV_RETIRED_MAX)
            f->retired[f->nretired++] = f->follow;
        else
            close_held(&f->follow);
    }
    f->follow.fd = fd;
    f->follow.gen++;
    strcpy(f->follow.name, name);
    f->follow.flush_told = 0;
    f->follow.events_log = qrv_events_log();
    f->follow.events = -1;
    f->follow.events_dirty = 0;
    f->followed = 1;
    pthread_cond_signal(&f->worker.wake);
    pthread_mutex_unlock(&f->worker.lock);
}

void qrv_logfolder_sync_drain(void)
{
    struct qrv_logfolder *f = qrv_logfolder_self();

    pthread_mutex_lock(&f->worker.lock);
    f->draining = 1;
    pthread_cond_signal(&f->worker.wake);
    while (f->pending > 0 || f->deleting)
        pthread_cond_wait(&f->idle, &f->worker.lock);
    pthread_mutex_unlock(&f->worker.lock);
}

void qrv_logfolder_sync_finish(void)
{
    struct qrv_logfolder *f = qrv_logfolder_self();

    qrv_worker_stop(&f->worker);
}

/* Whether fd is open on the file st describes. */
static int same_file(int fd, const struct stat *st)
{
    struct stat fst;

    return fd >= 0 && fstat(fd, &fst) == 0 && fst.st_dev == st->st_dev &&
           fst.st_ino == st->st_ino;
}

void qrv_logfolder_let_go(struct qrv_logfolder *f, const struct stat *st)
{
    int i, kept = 0;

    pthread_mutex_lock(&f->worker.lock);
    /* Only a flush of this very file is waited for: the capture, making
     * room, never waits for one of another file. */
    while (same_file(f->in_use, st))
        pthread_cond_wait(&f->idle, &f->worker.lock);
    /* The followed file too: in a renewal it is the file just closed until
     * the capture hands the next one over. */
    if (same_file(f->follow.fd, st)) {
        close_held(&f->follow);
        f->follow.fd = -1;
        f->follow.events = -1;
    }
    for (i = 0; i < f->nretired; i++) {
        if (same_file(f->retired[i].fd, st))
            close_held(&f->retired[i]);
        else
            f->retired[kept++] = f->retired[i];
    }
    f->nretired = kept;
    pthread_mutex_unlock(&f->worker.lock);
}

unsigned long qrv_logfolder_flushes(void)
{
    struct qrv_logfolder *f = qrv_logfolder_self();
    unsigned long n;

    pthread_mutex_lock(&f->worker.lock);
    n = f->flushes;
    pthread_mutex_unlock(&f->worker.lock);
    return n;
}
