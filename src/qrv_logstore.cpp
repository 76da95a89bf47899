/*
 * qrv_logstore.cpp - log file creation, renewal and oldest-file deletion.
 */
#include "qrv_logstore.h"

#include "qrv_config.h"
#include "qrv_output.h"
#include "qrv_storage.h"
#include "qrv_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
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

/* The name of the log being written, which no deletion may take, and the
 * choosing and removing of the oldest file: both under s_delete_lock, as the
 * capture and the log-storage thread delete alike. */
static pthread_mutex_t s_delete_lock = PTHREAD_MUTEX_INITIALIZER;
static char s_current[QRV_LOG_NAME_SIZE] = "";

/* A log of another process that a deletion passed over and told of. */
struct told_log {
    dev_t dev;
    ino_t ino;
    char name[256];
    int seen; /* passed over again in the scan under way */
};

/* The logs of other processes told of, so that each is told once while it
 * stays locked; under s_delete_lock. */
struct told_logs {
    struct told_log log[QRV_LOCKED_TOLD_MAX];
    int n;
};

static struct told_logs s_told;

static void set_current(const char *name)
{
    pthread_mutex_lock(&s_delete_lock);
    strcpy(s_current, name);
    pthread_mutex_unlock(&s_delete_lock);
}

void qrv_current_log_name(char *name)
{
    pthread_mutex_lock(&s_delete_lock);
    strcpy(name, s_current);
    pthread_mutex_unlock(&s_delete_lock);
}

static int disk_full(int err)
{
    return err == ENOSPC || err == EDQUOT;
}

/* Locks the new log at fd, named name, against the deletions of other
 * processes: for as long as a descriptor of this open file is open (the
 * log-storage thread's duplicate shares the lock). Returns 0, or -1 when
 * the name no longer names the file: another process's deletion probed it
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

int qrv_create_log(char *name)
{
    qrv_lognames_next(name);
    /* Exclusive: an existing file (a renewal or a new run within the same
     * second) is never truncated; the name is chosen again, which then
     * takes the next suffix. */
    for (;;) {
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        int err = errno;
        if (fd >= 0 && hold(fd, name) == 0) {
            set_current(name);
            return fd;
        }
        if (fd >= 0) {
            close(fd);
            qrv_lognames_next(name);
            continue;
        }
        /* No room for one more file: older logs make room, as for a write,
         * and the same name is tried again. */
        if (disk_full(err) && qrv_make_room() == 0)
            continue;
        if (err != EEXIST) {
            errno = err;
            return -1;
        }
        qrv_lognames_next(name);
    }
}

/* Says on standard error why the log name could not be made. */
static void tell_not_made(const char *name, int err)
{
    fprintf(stderr, "%s: %s\n", name, strerror(err));
}

int QRV_OpenFirstTracelogFile(void)
{
    char name[QRV_LOG_NAME_SIZE];
    int fd;

    qrv_lognames_start_run();
    fd = qrv_create_log(name);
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
    set_current("");
    fd = qrv_create_log(name);
    err = errno;
    qrv_printf("%s: filename[%s]\r\n", __func__, name);
    if (fd < 0) {
        tell_not_made(name, err);
        qrv_puts("open tracelog failed");
    }
    return fd;
}

static int is_candidate(const char *name)
{
    size_t len = strlen(name);
    size_t slen = strlen(QRV_LOG_SUFFIX);
    struct stat st;

    if (name[0] == '.' || len <= slen ||
        strcmp(name + len - slen, QRV_LOG_SUFFIX) != 0)
        return 0;
    /* lstat: a folder, link or device is never removed, never followed. */
    return lstat(name, &st) == 0 && S_ISREG(st.st_mode);
}

/* Leaves in oldest (256 bytes) the name of the candidate that sorts first
 * after the name after ("" for none), but for the current log; "" when
 * there is none. With s_delete_lock held. */
static void next_oldest(const char *after, char *oldest)
{
    DIR *dir = opendir(".");
    struct dirent *ent;

    oldest[0] = '\0';
    if (dir == NULL)
        return;
    while ((ent = readdir(dir)) != NULL) {
        if (strlen(ent->d_name) >= 256 || strcmp(ent->d_name, s_current) == 0 ||
            strcmp(ent->d_name, after) <= 0 || !is_candidate(ent->d_name))
            continue;
        if (oldest[0] == '\0' || strcmp(ent->d_name, oldest) < 0)
            strcpy(oldest, ent->d_name);
    }
    closedir(dir);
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
    if (unlink(name) == 0)
        r = REMOVED;
    if (fd >= 0)
        close(fd);
    return r;
}

/* A deletion passed over name, which st describes, as in use by another
 * process: says so, unless it was said before and the file has stayed
 * locked since. With s_delete_lock held. */
static void tell_in_use(struct told_logs *told, const char *name, const struct stat *st)
{
    int i;

    for (i = 0; i < told->n; i++) {
        struct told_log *t = &told->log[i];
        if (t->dev == st->st_dev && t->ino == st->st_ino && strcmp(t->name, name) == 0) {
            t->seen = 1;
            return;
        }
    }
    qrv_printf("%s is in use by another process: left, the next oldest goes\r\n", name);
    if (told->n < QRV_LOCKED_TOLD_MAX) {
        struct told_log *t = &told->log[told->n++];
        t->dev = st->st_dev;
        t->ino = st->st_ino;
        strcpy(t->name, name);
        t->seen = 1;
    }
}

/* A scan of the candidates ends at stopped (NULL: it went through them
 * all). Forgets the logs told of that it reached and did not pass over
 * again: they are gone, or free and so removed. With s_delete_lock held. */
static void forget_told(struct told_logs *told, const char *stopped)
{
    int i, kept = 0;

    for (i = 0; i < told->n; i++) {
        struct told_log *t = &told->log[i];
        if (t->seen || (stopped != NULL && strcmp(t->name, stopped) > 0)) {
            t->seen = 0;
            told->log[kept++] = *t;
        }
    }
    told->n = kept;
}

/* Removes the oldest log file but the current one, passing over the logs
 * other processes are writing, and leaves its name in oldest (256 bytes).
 * Returns 0, or -1 when there is none (oldest "") or it cannot be removed. */
static int delete_oldest(char *oldest)
{
    char after[256] = "";
    struct stat st;
    int rc = -1;

    pthread_mutex_lock(&s_delete_lock);
    for (;;) {
        enum removal r;

        next_oldest(after, oldest);
        if (oldest[0] == '\0')
            break;
        strcpy(after, oldest);
        if (lstat(oldest, &st) != 0)
            continue;
        /* A descriptor the log-storage thread still holds would keep the
         * space taken after the unlink, and the file locked: it goes
         * first, so room-making sees the room at once and deletes no more
         * than it needs. */
        qrv_storage_let_go(&st);
        r = remove_unless_in_use(oldest, &st);
        if (r == IN_USE)
            tell_in_use(&s_told, oldest, &st);
        if (r == REMOVED)
            rc = 0;
        if (r == REMOVED || r == NOT_REMOVED)
            break;
    }
    forget_told(&s_told, oldest[0] != '\0' ? oldest : NULL);
    pthread_mutex_unlock(&s_delete_lock);
    return rc;
}

int QRVDeleteLogFile(int unused)
{
    char oldest[256];

    (void)unused;
    delete_oldest(oldest);
    if (oldest[0] != '\0')
        qrv_printf("###############%s####################\n", oldest);
    return 0;
}

int qrv_make_room(void)
{
    char oldest[256];

    if (delete_oldest(oldest) < 0)
        return -1;
    qrv_printf("Disk full, deleted the oldest log file: %s\r\n", oldest);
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

int qrv_keep_free(uint64_t bytes)
{
    char oldest[256];
    int deleted = 0;
    int64_t left;

    while ((left = free_bytes()) >= 0 && (uint64_t)left < bytes &&
           delete_oldest(oldest) == 0) {
        qrv_printf("Disk space low, deleted the oldest log file: %s\r\n", oldest);
        deleted++;
    }
    return deleted;
}

int qrv_logstore_drop_empty(int log)
{
    struct stat fst, st;
    int dropped = 0;

    pthread_mutex_lock(&s_delete_lock);
    if (s_current[0] != '\0' && fstat(log, &fst) == 0 && fst.st_size == 0 &&
        lstat(s_current, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == fst.st_dev &&
        st.st_ino == fst.st_ino && unlink(s_current) == 0) {
        s_current[0] = '\0';
        dropped = 1;
    }
    pthread_mutex_unlock(&s_delete_lock);
    return dropped;
}
