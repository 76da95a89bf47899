/*
 * qrv_storage.cpp - the log-storage thread: paced deletions and flushes.
 */
#include "qrv_storage.h"

#include "qrv_config.h"
#include "qrv_output.h"
#include "qrv_signals.h"
#include "qrv_thread.h"
#include "qrv_util.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Files followed before the current one, waiting for their last flush. At
 * the real size limit a renewal comes every half minute or more; should the
 * thread fall this far behind, a file is let go unflushed rather than the
 * capture made to wait. */
#define QRV_RETIRED_MAX 8

/* Thread state, guarded by s_lock. */
static pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t s_wake;
static pthread_once_t s_once = PTHREAD_ONCE_INIT;
static pthread_t s_thread;
static int s_running = 0;   /* the thread exists; main thread only */
static int s_pending = 0;   /* deletions asked for and not yet begun */
static int s_finishing = 0; /* the run ends: no more pauses */
static unsigned s_pause_s = QRV_DELETE_PAUSE_S;
static int s_follow = -1;          /* the thread's descriptor of the current log */
static char s_follow_name[QRV_LOG_NAME_SIZE]; /* and its name */
static unsigned long s_follow_gen; /* changes with every qrv_storage_follow */
static int s_retired[QRV_RETIRED_MAX];
static int s_nretired = 0;
static unsigned long s_flushes = 0;
/* The descriptor the thread is flushing outside s_lock, or -1; s_idle is
 * signalled when it is done with it, for qrv_storage_let_go to wait on. */
static int s_in_use = -1;
static pthread_cond_t s_idle = PTHREAD_COND_INITIALIZER;

static void init_wake(void)
{
    qrv_cond_init(&s_wake);
}

static struct timespec after(unsigned seconds)
{
    return qrv_clock_after_ms((long)seconds * 1000L);
}

static const struct timespec *earlier(const struct timespec *a, const struct timespec *b)
{
    return qrv_clock_before(b, a) ? b : a;
}

/* With s_lock held: marks fd as in use outside s_lock, or no longer. */
static void use(int fd)
{
    s_in_use = fd;
    if (fd < 0)
        pthread_cond_broadcast(&s_idle);
}

static void delete_oldest(void)
{
    qrv_puts("Delete Fisrt LOG FILE\r");
    QRVDeleteLogFile(1);
}

/* Flushes fd's data to the device; called without s_lock held. */
static void flush(int fd)
{
    if (fdatasync(fd) == 0) {
        pthread_mutex_lock(&s_lock);
        s_flushes++;
        pthread_mutex_unlock(&s_lock);
    }
}

/* What the thread knows of the file it follows: which one (by generation)
 * and how long it was at its last flush. */
struct followed {
    unsigned long gen;
    off_t synced;
    unsigned long told; /* the generation found deleted, and said so */
};

/* Flushes fd, the current log of generation gen, if it grew since the last
 * flush; called without s_lock held. */
static void flush_if_grown(int fd, unsigned long gen, struct followed *f)
{
    struct stat st;

    if (fd < 0)
        return;
    if (f->gen != gen) {
        f->gen = gen;
        f->synced = 0;
    }
    if (fstat(fd, &st) != 0 || st.st_size == f->synced)
        return;
    flush(fd);
    f->synced = st.st_size;
}

/* A current log deleted under the tool (no name left) would take the trace
 * into a file nobody can read, and its space with it: says so, once per
 * file, and asks for a new file for everything not yet written. With the
 * folder gone too no new file can be made, and the line says that instead.
 * fd is the current log of generation gen; called without s_lock held. */
static void check_deleted(int fd, unsigned long gen, struct followed *f)
{
    struct stat st, dir;
    char name[QRV_LOG_NAME_SIZE];
    int current;

    if (fd < 0 || f->told == gen || fstat(fd, &st) != 0 || st.st_nlink != 0)
        return;
    f->told = gen;
    pthread_mutex_lock(&s_lock);
    current = gen == s_follow_gen; /* not renewed meanwhile */
    strcpy(name, s_follow_name);
    pthread_mutex_unlock(&s_lock);
    if (!current)
        return;
    if (stat(".", &dir) != 0 || dir.st_nlink == 0)
        qrv_printf("log folder was deleted with log file %s: no new log file can be made\r\n",
                   name);
    else
        qrv_printf("log file %s was deleted: going on in a new one\r\n", name);
    qrv_request(QRV_REQUEST_ROTATE_NOW);
}

static void *storage_thread(void *arg)
{
    struct followed f = {0, 0, 0};
    struct timespec next_flush = after(QRV_FLUSH_PERIOD_S);
    struct timespec pause_until = {0, 0};
    int pausing = 0;

    (void)arg;
    pthread_mutex_lock(&s_lock);
    for (;;) {
        if (s_nretired > 0) {
            /* A renewed file gets its last flush, then is let go. */
            int fd = s_retired[--s_nretired];
            use(fd);
            pthread_mutex_unlock(&s_lock);
            flush(fd);
            close(fd);
            pthread_mutex_lock(&s_lock);
            use(-1);
        } else if (pausing && (s_finishing || qrv_clock_reached(&pause_until))) {
            pausing = 0;
            pthread_mutex_unlock(&s_lock);
            qrv_puts("Sleep After Timeout\r");
            pthread_mutex_lock(&s_lock);
        } else if (s_pending > 0 && !pausing) {
            s_pending--;
            pthread_mutex_unlock(&s_lock);
            delete_oldest();
            pthread_mutex_lock(&s_lock);
            pausing = 1;
            pause_until = after(s_pause_s);
        } else if (qrv_clock_reached(&next_flush)) {
            int fd = s_follow;
            unsigned long gen = s_follow_gen;
            use(fd);
            pthread_mutex_unlock(&s_lock);
            /* The period counts from this flush's start: a slow device
             * gets the next one at once. */
            next_flush = after(QRV_FLUSH_PERIOD_S);
            check_deleted(fd, gen, &f);
            flush_if_grown(fd, gen, &f);
            pthread_mutex_lock(&s_lock);
            use(-1);
        } else if (s_finishing && s_pending == 0) {
            break;
        } else {
            qrv_cond_wait_until(&s_wake, &s_lock,
                                pausing ? earlier(&next_flush, &pause_until) : &next_flush);
        }
    }
    {
        int fd = s_follow;
        unsigned long gen = s_follow_gen;
        s_follow = -1;
        use(fd);
        pthread_mutex_unlock(&s_lock);
        if (fd >= 0) {
            flush_if_grown(fd, gen, &f);
            close(fd);
        }
        pthread_mutex_lock(&s_lock);
        use(-1);
        pthread_mutex_unlock(&s_lock);
    }
    return NULL;
}

int qrv_storage_start(const struct qrv_limits *limits)
{
    pthread_once(&s_once, init_wake);
    s_pause_s = limits->delete_pause_s;
    s_pending = 0;
    s_finishing = 0;
    s_running = qrv_thread_start(&s_thread, storage_thread, NULL) == 0;
    return s_running ? 0 : -1;
}

void qrv_storage_renewed(int renewals, int threshold)
{
    if (renewals < threshold)
        return;
    if (!s_running) {
        delete_oldest();
        return;
    }
    pthread_mutex_lock(&s_lock);
    s_pending++;
    pthread_cond_signal(&s_wake);
    pthread_mutex_unlock(&s_lock);
}

void qrv_storage_follow(int log)
{
    char name[QRV_LOG_NAME_SIZE];
    int fd;

    if (!s_running)
        return;
    qrv_current_log_name(name);
    /* A descriptor of the thread's own: the capture's number may be closed
     * and taken by the next file before the thread gets to flush. */
    fd = log >= 0 ? fcntl(log, F_DUPFD_CLOEXEC, 0) : -1;
    pthread_mutex_lock(&s_lock);
    if (s_follow >= 0) {
        if (s_nretired < QRV_RETIRED_MAX)
            s_retired[s_nretired++] = s_follow;
        else
            close(s_follow);
    }
    s_follow = fd;
    strcpy(s_follow_name, name);
    s_follow_gen++;
    pthread_cond_signal(&s_wake);
    pthread_mutex_unlock(&s_lock);
}

void qrv_storage_finish(void)
{
    if (!s_running)
        return;
    pthread_mutex_lock(&s_lock);
    s_finishing = 1;
    pthread_cond_broadcast(&s_wake);
    pthread_mutex_unlock(&s_lock);
    qrv_thread_join(s_thread);
    s_running = 0;
}

/* Whether fd is open on the file st describes. */
static int same_file(int fd, const struct stat *st)
{
    struct stat fst;

    return fd >= 0 && fstat(fd, &fst) == 0 && fst.st_dev == st->st_dev &&
           fst.st_ino == st->st_ino;
}

void qrv_storage_let_go(const struct stat *st)
{
    int i, kept = 0;

    pthread_mutex_lock(&s_lock);
    /* Only a flush of this very file is waited for: the capture, making
     * room, never waits for one of another file. */
    while (same_file(s_in_use, st))
        pthread_cond_wait(&s_idle, &s_lock);
    /* The followed file too: in a renewal it is the file just closed until
     * the capture hands the next one over. */
    if (same_file(s_follow, st)) {
        close(s_follow);
        s_follow = -1;
    }
    for (i = 0; i < s_nretired; i++) {
        if (same_file(s_retired[i], st))
            close(s_retired[i]);
        else
            s_retired[kept++] = s_retired[i];
    }
    s_nretired = kept;
    pthread_mutex_unlock(&s_lock);
}

unsigned long qrv_storage_flushes(void)
{
    unsigned long n;

    pthread_mutex_lock(&s_lock);
    n = s_flushes;
    pthread_mutex_unlock(&s_lock);
    return n;
}
