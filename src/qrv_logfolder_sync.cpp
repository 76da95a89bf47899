/*
 * qrv_logfolder_sync.cpp - the log folder's storage thread: the paced
 * deletions and the flushes.
 */
#include "qrv_logfolder.h"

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

/* Flushes the data of the log h holds (a copy of the thread's entry) to the
 * device; called without lock held. A failure is said once per file. */
static void flush(struct qrv_logfolder *f, struct qrv_logfolder_held *h)
{
    int (*sync)(int) = f->flush != NULL ? f->flush : fdatasync;
    int rc = sync(h->fd);
    int err = errno;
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
    if (fstat(h->fd, &st) != 0 || st.st_size == fl->synced)
        return;
    flush(f, h);
    fl->synced = st.st_size;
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

static void *storage_thread(void *arg)
{
    struct qrv_logfolder *f = (struct qrv_logfolder *)arg;
    struct followed fl = {0, 0, 0};
    struct timespec next_flush = after(QRV_FLUSH_PERIOD_S);
    struct timespec pause_until = {0, 0};
    struct qrv_logfolder_held h;
    int pausing = 0;

    pthread_mutex_lock(&f->worker.lock);
    for (;;) {
        if (f->nretired > 0) {
            /* A renewed file gets its last flush, then is let go. */
            h = f->retired[--f->nretired];
            use(f, h.fd);
            pthread_mutex_unlock(&f->worker.lock);
            flush(f, &h);
            close(h.fd);
            pthread_mutex_lock(&f->worker.lock);
            use(f, -1);
        } else if (pausing && (f->worker.stopping || qrv_clock_reached(&pause_until))) {
            pausing = 0;
            pthread_mutex_unlock(&f->worker.lock);
            qrv_puts("Sleep After Timeout\r");
            pthread_mutex_lock(&f->worker.lock);
        } else if (f->pending > 0 && !pausing) {
            f->pending--;
            pthread_mutex_unlock(&f->worker.lock);
            delete_first();
            pthread_mutex_lock(&f->worker.lock);
            pausing = 1;
            pause_until = after(f->pause_s);
        } else if (qrv_clock_reached(&next_flush)) {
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
    h = f->follow;
    f->follow.fd = -1;
    use(f, h.fd);
    pthread_mutex_unlock(&f->worker.lock);
    if (h.fd >= 0) {
        flush_if_grown(f, &h, &fl);
        close(h.fd);
    }
    pthread_mutex_lock(&f->worker.lock);
    use(f, -1);
    pthread_mutex_unlock(&f->worker.lock);
    return NULL;
}

int qrv_logfolder_sync_start(const struct qrv_limits *limits)
{
    struct qrv_logfolder *f = qrv_logfolder_self();

    f->pause_s = limits->delete_pause_s;
    f->pending = 0;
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
            close(f->follow.fd);
    }
    f->follow.fd = fd;
    f->follow.gen++;
    strcpy(f->follow.name, name);
    f->follow.flush_told = 0;
    pthread_cond_signal(&f->worker.wake);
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
        close(f->follow.fd);
        f->follow.fd = -1;
    }
    for (i = 0; i < f->nretired; i++) {
        if (same_file(f->retired[i].fd, st))
            close(f->retired[i].fd);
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
