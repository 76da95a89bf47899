/*
 * qrv_logfolder.cpp - the log folder: the list of logs, creation, renewal,
 * oldest-file deletion and room on a full disk.
 */
#include "qrv_logfolder.h"

#include "qrv_events.h"
#include "qrv_logfolder_sync.h"
#include "qrv_lognames.h"
#include "qrv_output.h"
#include "qrv_thread.h"
#include "qrv_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

/* Log files and folders of any size on a 32-bit board: 64-bit offsets (and
 * inode numbers) throughout, not the C library's narrow variants. */
static_assert(sizeof(off_t) == 8, "64-bit file offsets (_FILE_OFFSET_BITS=64)");

int g_count_file_number = 0;

/* The process's log folder (one, as the process has one working directory:
 * see the header), made ready on first use by whichever thread comes first. */
static struct qrv_logfolder s_folder;
static pthread_once_t s_folder_once = PTHREAD_ONCE_INIT;

static void folder_init(void)
{
    struct qrv_logfolder *f = &s_folder;

    pthread_mutex_init(&f->delete_lock, NULL);
    qrv_worker_init(&f->worker);
    pthread_cond_init(&f->idle, NULL);
    f->pause_s = QRV_DELETE_PAUSE_S;
    f->follow.fd = -1;
    f->follow.events = -1;
    f->in_use = -1;
}

struct qrv_logfolder *qrv_logfolder_self(void)
{
    pthread_once(&s_folder_once, folder_init);
    return &s_folder;
}

void qrv_logfolder_set_clock(const char *(*timestamp)(void))
{
    qrv_logfolder_self()->clock = timestamp;
}

void qrv_logfolder_set_flush(int (*flush)(int fd))
{
    qrv_logfolder_self()->flush = flush;
}

void qrv_logfolder_set_dir_sync(int (*sync)(int fd))
{
    qrv_logfolder_self()->dir_sync = sync;
}

void qrv_logfolder_start_run(void)
{
    qrv_logfolder_self()->told_behind = 0;
}

/* ---- The folder's entries ---- */

/* Calls visit(ctx, name) for every entry of the working directory: the one
 * place the folder is read. */
static void scan(void (*visit)(void *ctx, const char *name), void *ctx)
{
    DIR *dir = opendir(".");
    struct dirent *ent;

    if (dir == NULL)
        return;
    while ((ent = readdir(dir)) != NULL)
        visit(ctx, ent->d_name);
    closedir(dir);
}

/* Whether the entry name is a log file (st: its status): a log name on a regular file.
 * lstat: a folder, link or device so named is no log, never removed, never
 * followed. */
static int log_file_stat(const char *name, struct stat *st)
{
    return qrv_lognames_is_log(name) && lstat(name, st) == 0 && S_ISREG(st->st_mode);
}

static int is_log_file(const char *name)
{
    struct stat st;

    return log_file_stat(name, &st);
}

/* newest (QRV_LOG_NAME_SIZE bytes) becomes name when it is a newer log
 * name, on a log file: the file is looked at only then. */
static void visit_newest(void *newest, const char *name)
{
    char newer[QRV_LOG_NAME_SIZE];

    strcpy(newer, (const char *)newest);
    qrv_lognames_keep_newest(newer, name);
    if (strcmp(newer, (const char *)newest) != 0 && is_log_file(name))
        strcpy((char *)newest, newer);
}

/* Every entry's name counts, whatever it is: a name taken cannot be made. */
struct suffix_scan {
    const char *base;
    unsigned next;
};

static void visit_suffix(void *ctx, const char *name)
{
    struct suffix_scan *s = (struct suffix_scan *)ctx;
    char log[QRV_LOG_NAME_SIZE];
    size_t len = strlen(name), es = sizeof QRV_EVENTS_SUFFIX - 1;
    unsigned n;

    /* A record takes its log's name too, one left by a log deleted under
     * the tool included: a new log of that name would append to it. */
    if (len > es && len - es + sizeof QRV_LOG_SUFFIX <= sizeof log &&
        strcmp(name + len - es, QRV_EVENTS_SUFFIX) == 0) {
        memcpy(log, name, len - es);
        memcpy(log + len - es, QRV_LOG_SUFFIX, sizeof QRV_LOG_SUFFIX);
        name = log;
    }
    n = qrv_lognames_suffix_after(s->base, name);
    if (n > s->next)
        s->next = n;
}

static unsigned next_suffix(const char *base, void *unused)
{
    struct suffix_scan s = {base, 0};

    (void)unused;
    scan(visit_suffix, &s);
    return s.next;
}

/* The clock's text: the seam's, or the date command's first line. */
static const char *clock_text(struct qrv_logfolder *f)
{
    return f->clock != NULL ? f->clock() : get_form_shell(QRV_DATE_COMMAND);
}

/* Fills name (QRV_LOG_NAME_SIZE bytes) with the next log's name, after the
 * newest log name there; tells once a run that the clock is behind it. */
static void next_name(struct qrv_logfolder *f, char *name)
{
    char newest[QRV_LOG_NAME_SIZE] = "";

    scan(visit_newest, newest);
    if (qrv_lognames_next(name, clock_text(f), newest, next_suffix, NULL) && !f->told_behind) {
        f->told_behind = 1;
        qrv_printf("clock is behind the newest log file %s: naming log files after it\r\n",
                   newest);
    }
}

/* ---- Creation and renewal ---- */

static void set_current(struct qrv_logfolder *f, const char *name)
{
    pthread_mutex_lock(&f->delete_lock);
    strcpy(f->current, name);
    pthread_mutex_unlock(&f->delete_lock);
}

void qrv_logfolder_current(char *name)
{
    struct qrv_logfolder *f = qrv_logfolder_self();

    pthread_mutex_lock(&f->delete_lock);
    strcpy(name, f->current);
    pthread_mutex_unlock(&f->delete_lock);
}

static int disk_full(int err)
{
    return err == ENOSPC || err == EDQUOT;
}

/* Locks the new log at fd, named name, against the deletions of other
 * processes: for as long as a descriptor of this open file is open (the
 * storage thread's duplicate shares the lock). Returns 0, or -1 when the
 * name no longer names the file: another process's deletion probed it
 * before the lock and removed it. */
static int hold(int fd, const char *name)
{
    struct stat fst, st;

    /* Only a deletion's probe can hold a lock on a file this new, and only
     * for the moment its unlink takes. */
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return 0; /* a file system without locks: unguarded, as ever */
    }
    if (fstat(fd, &fst) != 0 || lstat(name, &st) != 0)
        return -1;
    return fst.st_dev == st.st_dev && fst.st_ino == st.st_ino ? 0 : -1;
}

int qrv_logfolder_create(char *name)
{
    struct qrv_logfolder *f = qrv_logfolder_self();
    int tried_again = 0; /* for room another process made */

    next_name(f, name);
    /* Exclusive: an existing file (a renewal or a new run within the same
     * second) is never truncated; the name is chosen again, which then
     * takes the next suffix. */
    for (;;) {
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        int err = errno;
        if (fd >= 0 && hold(fd, name) == 0) {
            set_current(f, name);
            qrv_logfolder_changed(f);
            return fd;
        }
        if (fd >= 0) {
            close(fd);
            next_name(f, name);
            continue;
        }
        /* No room for one more file: older logs make room, as for a write,
         * and the same name is tried again; with none of ours left, once
         * more, for room another process may have just made. */
        if (disk_full(err)) {
            if (qrv_logfolder_make_room() == 0)
                continue;
            if (!tried_again) {
                tried_again = 1;
                continue;
            }
        }
        if (err != EEXIST) {
            errno = err;
            return -1;
        }
        next_name(f, name);
    }
}

/* Says on standard error why the log name could not be made. */
static void tell_not_made(const char *name, int err)
{
    fprintf(stderr, "%s: %s\n", name, strerror(err));
}

/* Whether no entry of the folder is named name. */
static int name_free(const char *name)
{
    struct stat st;

    return lstat(name, &st) != 0 && errno == ENOENT;
}

/* Fills name with the log name a log whose last change was at t takes: of
 * t's second when free, else the highest free suffix of the second before,
 * which still sorts after that second's logs and before every one made at
 * t, when the log's successor was. Returns 0, or -1 when none is free. */
static int name_back(time_t t, char *name)
{
    unsigned n;

    qrv_lognames_from_time(t, 0, name);
    for (n = QRV_LOG_SUFFIX_MAX; !name_free(name); n--) {
        if (n == 0)
            return -1;
        qrv_lognames_from_time(t - 1, n, name);
    }
    return 0;
}

static void visit_short(void *count, const char *name)
{
    char back[QRV_LOG_NAME_SIZE];
    struct stat st;

    if (qrv_lognames_short_prefix(name) == 0 || lstat(name, &st) != 0 || !S_ISREG(st.st_mode) ||
        name_back(st.st_mtime, back) < 0 || rename(name, back) != 0)
        return;
    qrv_printf("log file %s had lost its long name: named %s\r\n", name, back);
    qrv_events_note("renamed from=%s name=%s", name, back);
    qrv_logfolder_changed(qrv_logfolder_self());
    (*(int *)count)++;
}

int qrv_logfolder_take_up_short(void)
{
    int count = 0;

    scan(visit_short, &count);
    return count;
}

int QRV_OpenFirstTracelogFile(void)
{
    char name[QRV_LOG_NAME_SIZE];
    int fd;

    qrv_logfolder_start_run();
    qrv_logfolder_take_up_short();
    fd = qrv_logfolder_create(name);
    if (fd >= 0)
        qrv_printf("trace file name: %s\n", name);
    else
        tell_not_made(name, errno);
    return fd;
}

int QRV_RenewTracelogFile(int old, int port)
{
    char name[QRV_LOG_NAME_SIZE];
    int fd, err;

    (void)port;
    qrv_printf("%s: entered\r\n", __func__);
    qrv_printf("%s: close ret [%d]\r\n", __func__, close(old));
    /* The closed file is an old one now: should the next one find no room,
     * it may go too, oldest first. */
    set_current(qrv_logfolder_self(), "");
    fd = qrv_logfolder_create(name);
    err = errno;
    qrv_printf("%s: filename[%s]\r\n", __func__, name);
    if (fd < 0) {
        tell_not_made(name, err);
        qrv_puts("open tracelog failed");
    }
    return fd;
}

/* ---- Deletion ---- */

/* A search for the log file that sorts first after after, but for the
 * current log. */
struct oldest_scan {
    const char *current;
    const char *after;
    char *oldest; /* 256 bytes; "" while none is found */
};

static void visit_oldest(void *ctx, const char *name)
{
    struct oldest_scan *s = (struct oldest_scan *)ctx;

    if (strlen(name) >= 256 || strcmp(name, s->current) == 0 || strcmp(name, s->after) <= 0 ||
        !is_log_file(name))
        return;
    if (s->oldest[0] == '\0' || strcmp(name, s->oldest) < 0)
        strcpy(s->oldest, name);
}

/* Leaves in oldest (256 bytes) the name of the log file that sorts first
 * after the name after ("" for none), but for the current log; "" when
 * there is none. With delete_lock held. */
static void next_oldest(struct qrv_logfolder *f, const char *after, char *oldest)
{
    struct oldest_scan s = {f->current, after, oldest};

    oldest[0] = '\0';
    scan(visit_oldest, &s);
}
/* Removes the record beside the log name, when there is one (a log of an
 * earlier version has none). */
static void remove_record(const char *name)
{
    char events[256 + sizeof QRV_EVENTS_SUFFIX];

    if (qrv_events_name(name, events, sizeof events) == 0)
        unlink(events);
}

/* What came of an attempt to remove a log file. */
enum removal { REMOVED, IN_USE, CHANGED, NOT_REMOVED };

/* Removes the log file name, which st describes, unless another process
 * holds it locked (is writing it). The probe is a lock of its own on a
 * fresh open that neither blocks, nor follows a link, nor changes the file
 * (no access time); it is held over the unlink, so that no other deletion
 * sees the file free meanwhile. The tool's own descriptors of the file must
 * be closed first: a lock of this process's other open file would look
 * like another process's. */
static enum removal remove_unless_in_use(const char *name, const struct stat *st)
{
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    struct stat fst;
    int fd = -1;
    enum removal r = NOT_REMOVED;

#ifdef O_NOATIME
    fd = open(name, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) /* O_NOATIME is for the file's owner */
#endif
        fd = open(name, flags);
    if (fd < 0 && errno == ENOENT)
        return CHANGED;
    if (fd >= 0) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            close(fd);
            return IN_USE;
        }
        /* Still the file chosen: the name was not given to another. */
        if (fstat(fd, &fst) != 0 || fst.st_dev != st->st_dev || fst.st_ino != st->st_ino) {
            close(fd);
            return CHANGED;
        }
    }
    /* A file that cannot be probed (not readable) goes unprobed. */
    if (unlink(name) == 0) {
        r = REMOVED;
        remove_record(name);
        qrv_logfolder_changed(qrv_logfolder_self());
    }
    if (fd >= 0)
        close(fd);
    return r;
}

/* A deletion passed over name, which st describes, as in use by another
 * process: says so, unless it was said before and the file has stayed
 * locked since. With delete_lock held. */
static void tell_in_use(struct qrv_logfolder *f, const char *name, const struct stat *st)
{
    int i;

    for (i = 0; i < f->ntold; i++) {
        struct qrv_logfolder_told *t = &f->told[i];
        if (t->dev == st->st_dev && t->ino == st->st_ino && strcmp(t->name, name) == 0) {
            t->seen = 1;
            return;
        }
    }
    qrv_printf("%s is in use by another process: left, the next oldest goes\r\n", name);
    if (f->ntold < QRV_LOCKED_TOLD_MAX) {
        struct qrv_logfolder_told *t = &f->told[f->ntold++];
        t->dev = st->st_dev;
        t->ino = st->st_ino;
        strcpy(t->name, name);
        t->seen = 1;
    }
}

/* A scan of the log files ends at stopped (NULL: it went through them all).
 * Forgets the logs told of that it reached and did not pass over again:
 * they are gone, or free and so removed. With delete_lock held. */
static void forget_told(struct qrv_logfolder *f, const char *stopped)
{
    int i, kept = 0;

    for (i = 0; i < f->ntold; i++) {
        struct qrv_logfolder_told *t = &f->told[i];
        if (t->seen || (stopped != NULL && strcmp(t->name, stopped) > 0)) {
            t->seen = 0;
            f->told[kept++] = *t;
        }
    }
    f->ntold = kept;
}

/* Removes the oldest log file but the current one, passing over the logs
 * other processes are writing, and leaves its name in oldest (256 bytes).
 * Returns 0, or -1 when there is none (oldest "") or it cannot be removed. */
static int remove_oldest(struct qrv_logfolder *f, char *oldest)
{
    char after[256] = "";
    struct stat st;
    int rc = -1;

    pthread_mutex_lock(&f->delete_lock);
    for (;;) {
        enum removal r;

        next_oldest(f, after, oldest);
        if (oldest[0] == '\0')
            break;
        strcpy(after, oldest);
        if (lstat(oldest, &st) != 0)
            continue;
        /* A descriptor the storage thread still holds would keep the space
         * taken after the unlink, and the file locked: it goes first, so
         * room-making sees the room at once and deletes no more than it
         * needs. */
        qrv_logfolder_let_go(f, &st);
        r = remove_unless_in_use(oldest, &st);
        if (r == IN_USE)
            tell_in_use(f, oldest, &st);
        if (r == REMOVED)
            rc = 0;
        if (r == REMOVED || r == NOT_REMOVED)
            break;
    }
    forget_told(f, oldest[0] != '\0' ? oldest : NULL);
    pthread_mutex_unlock(&f->delete_lock);
    return rc;
}

int QRVDeleteLogFile(int unused)
{
    char oldest[256];
    int removed;

    (void)unused;
    removed = remove_oldest(qrv_logfolder_self(), oldest) == 0;
    if (oldest[0] != '\0')
        qrv_printf("###############%s####################\n", oldest);
    if (removed)
        qrv_events_note("deleted name=%s cause=count", oldest);
    return 0;
}

int qrv_logfolder_make_room(void)
{
    char oldest[256];

    if (remove_oldest(qrv_logfolder_self(), oldest) < 0)
        return -1;
    qrv_printf("Disk full, deleted the oldest log file: %s\r\n", oldest);
    qrv_events_note("deleted name=%s cause=disk-full", oldest);
    return 0;
}

/* Bytes the working directory's file system has free for the tool, or -1
 * when that cannot be told. */
static int64_t free_bytes(void)
{
    struct statvfs fs;

    if (statvfs(".", &fs) != 0)
        return -1;
    return (int64_t)fs.f_bavail * (int64_t)fs.f_frsize;
}

/* Bytes of the log files of the folder, added up into the int64_t at ctx. */
static void visit_log_bytes(void *ctx, const char *name)
{
    struct stat st;

    if (log_file_stat(name, &st))
        *(int64_t *)ctx += (int64_t)st.st_size;
}

uint32_t qrv_logfolder_file_limit(uint32_t limit)
{
    int64_t room = free_bytes(), share;

    if (room < 0)
        return limit;
    scan(visit_log_bytes, &room);
    share = room / QRV_LOG_ROOM_SHARE;
    if (share < (int64_t)QRV_LOG_MIN_BYTES)
        share = QRV_LOG_MIN_BYTES;
    return share < (int64_t)limit ? (uint32_t)share : limit;
}

int qrv_logfolder_keep_free(uint64_t bytes)
{
    struct qrv_logfolder *f = qrv_logfolder_self();
    char oldest[256];
    int deleted = 0;
    int64_t left;

    while ((left = free_bytes()) >= 0 && (uint64_t)left < bytes && remove_oldest(f, oldest) == 0) {
        qrv_printf("Disk space low, deleted the oldest log file: %s\r\n", oldest);
        qrv_events_note("deleted name=%s cause=low-space", oldest);
        deleted++;
    }
    return deleted;
}

int qrv_logfolder_drop_empty(int log)
{
    struct qrv_logfolder *f = qrv_logfolder_self();
    struct stat fst, st;
    int dropped = 0;

    pthread_mutex_lock(&f->delete_lock);
    if (f->current[0] != '\0' && fstat(log, &fst) == 0 && fst.st_size == 0 &&
        lstat(f->current, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == fst.st_dev &&
        st.st_ino == fst.st_ino && unlink(f->current) == 0) {
        remove_record(f->current);
        f->current[0] = '\0';
        dropped = 1;
    }
    pthread_mutex_unlock(&f->delete_lock);
    /* The storage thread has ended by now. */
    if (dropped)
        qrv_logfolder_sync_dir(f, ".");
    return dropped;
}
