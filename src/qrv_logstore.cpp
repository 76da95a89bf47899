/*
 * qrv_logstore.cpp - log file naming, renewal and oldest-file deletion.
 */
#include "qrv_logstore.h"

#include "qrv_config.h"
#include "qrv_output.h"
#include "qrv_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

/* Log files and folders of any size on a 32-bit board: 64-bit offsets (and
 * inode numbers) throughout, not the C library's narrow variants. */
static_assert(sizeof(off_t) == 8, "64-bit file offsets (_FILE_OFFSET_BITS=64)");
#ifdef QRV_REQUIRE_TIME64
/* Log names from the tool's own clock keep working after January 2038. */
static_assert(sizeof(time_t) == 8, "a 64-bit time_t");
#endif

const struct qrv_limits qrv_default_limits = {
    QRV_LOG_SIZE_LIMIT,
    QRV_DELETE_THRESHOLD,
    QRV_DELETE_PAUSE_S,
};

int g_count_file_number = 0;

/* The name of the log being written, which no deletion may take, and the
 * choosing and removing of the oldest file: both under s_delete_lock, as the
 * capture and the log-storage thread delete alike. */
static pthread_mutex_t s_delete_lock = PTHREAD_MUTEX_INITIALIZER;
static char s_current[QRV_LOG_NAME_SIZE] = "";

static void set_current(const char *name)
{
    pthread_mutex_lock(&s_delete_lock);
    strcpy(s_current, name);
    pthread_mutex_unlock(&s_delete_lock);
}

static int disk_full(int err)
{
    return err == ENOSPC || err == EDQUOT;
}

/* A timestamp must be a plain name in the working directory that leaves room
 * for the suffix inside the name buffer. */
static int plain_timestamp(const char *ts)
{
    size_t len;

    if (ts == NULL)
        return 0;
    len = strlen(ts);
    if (len == 0 || len + strlen(QRV_LOG_SUFFIX) >= QRV_LOG_NAME_SIZE)
        return 0;
    if (strcmp(ts, ".") == 0 || strcmp(ts, "..") == 0)
        return 0;
    return strchr(ts, '/') == NULL;
}

/* The in-process timestamp: the local time, field by field in the layout of
 * QRV_TIMESTAMP_FORMAT (strftime would add some 8 KiB of the board's static
 * C library for this one layout). */
static void local_timestamp(char *ts, size_t size)
{
    time_t now = time(NULL);
    struct tm tm;

    localtime_r(&now, &tm);
    snprintf(ts, size, QRV_TIMESTAMP_FIELDS, tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

/* Writes "<base><_nnn if n>.log" into name; returns 0, or -1 when it does
 * not fit the name buffer. Three digits keep the byte order of the names the
 * order of n, which a second's renewals never run past. */
static int compose_name(char *name, const char *base, unsigned n)
{
    char tail[16 + sizeof QRV_LOG_SUFFIX];
    size_t base_len = strlen(base);
    size_t tail_len;

    if (n == 0)
        strcpy(tail, QRV_LOG_SUFFIX);
    else
        sprintf(tail, "_%03u" QRV_LOG_SUFFIX, n);
    tail_len = strlen(tail);
    if (base_len + tail_len >= QRV_LOG_NAME_SIZE)
        return -1;
    memmove(name, base, base_len);
    memcpy(name + base_len, tail, tail_len + 1);
    return 0;
}

void qrv_log_name(char *name)
{
    char fallback[QRV_LOG_NAME_SIZE];
    const char *ts = get_form_shell(QRV_DATE_COMMAND);

    if (!plain_timestamp(ts)) {
        local_timestamp(fallback, sizeof fallback);
        ts = fallback;
    }
    compose_name(name, ts, 0); /* fits: checked above */
}

/* The suffix a new log of timestamp base takes: 0 (none) when no log of that
 * second is there, else one past the highest, so that the names of a
 * second's files sort in the order they were made even once some are
 * deleted. */
static unsigned next_suffix(const char *base)
{
    size_t blen = strlen(base);
    unsigned next = 0;
    DIR *dir = opendir(".");
    struct dirent *ent;

    if (dir == NULL)
        return 0;
    while ((ent = readdir(dir)) != NULL) {
        const char *rest = ent->d_name + blen;
        unsigned long n = 0;

        if (strncmp(ent->d_name, base, blen) != 0)
            continue;
        /* "_<digits>", read by hand: strtoul would bring in a number
         * parser the board's file has no other use for. */
        if (rest[0] == '_' && rest[1] >= '0' && rest[1] <= '9') {
            for (rest++; *rest >= '0' && *rest <= '9' && n < 1000000; rest++)
                n = n * 10 + (unsigned long)(*rest - '0');
        }
        if (strcmp(rest, QRV_LOG_SUFFIX) == 0 && n + 1 > next)
            next = (unsigned)(n + 1);
    }
    closedir(dir);
    return next;
}

int qrv_create_log(char *name)
{
    char base[QRV_LOG_NAME_SIZE];
    size_t base_len;
    unsigned n = 0;

    qrv_log_name(name);
    base_len = strlen(name) - strlen(QRV_LOG_SUFFIX);
    memcpy(base, name, base_len);
    base[base_len] = '\0';
    n = next_suffix(base);
    if (n > 0 && compose_name(name, base, n) < 0) {
        /* A long timestamp leaves no room for a suffix: go on from the
         * short in-process one. */
        local_timestamp(base, sizeof base);
        n = next_suffix(base);
        compose_name(name, base, n);
    }

    /* Exclusive: an existing file (a renewal or a new run within the same
     * second) is never truncated; "_NNN" is taken instead, which sorts
     * after the plain name and before the next second's. */
    for (;;) {
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        int err = errno;
        if (fd >= 0) {
            set_current(name);
            return fd;
        }
        /* No room for one more file: older logs make room, as for a write,
         * and the same name is tried again. */
        if (disk_full(err) && qrv_make_room() == 0)
            continue;
        if (err != EEXIST) {
            errno = err;
            return -1;
        }
        n++;
        if (compose_name(name, base, n) < 0) {
            /* A long timestamp leaves no room for a suffix: go on from the
             * short in-process one. */
            local_timestamp(base, sizeof base);
            compose_name(name, base, n);
        }
    }
}

int QRV_OpenFirstTracelogFile(void)
{
    char name[QRV_LOG_NAME_SIZE];
    int fd = qrv_create_log(name);

    qrv_printf("trace file name: %s\n", name);
    return fd;
}

int QRV_RenewTracelogFile(int old, int port)
{
    char name[QRV_LOG_NAME_SIZE];
    int fd;

    (void)port;
    qrv_printf("%s: entered\r\n", __func__);
    qrv_printf("%s: close ret [%d]\r\n", __func__, close(old));
    /* The closed file is an old one now: should the next one find no room,
     * it may go too, oldest first. */
    set_current("");
    fd = qrv_create_log(name);
    qrv_printf("%s: filename[%s]\r\n", __func__, name);
    if (fd < 0)
        qrv_puts("open tracelog failed");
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

/* Removes the oldest log file but the current one, leaving its name in
 * oldest (256 bytes). Returns 0, or -1 when there is none or it cannot be
 * removed. */
static int delete_oldest(char *oldest)
{
    DIR *dir;
    struct dirent *ent;
    int rc = -1;

    oldest[0] = '\0';
    pthread_mutex_lock(&s_delete_lock);
    dir = opendir(".");
    if (dir != NULL) {
        while ((ent = readdir(dir)) != NULL) {
            if (strlen(ent->d_name) >= 256 || strcmp(ent->d_name, s_current) == 0 ||
                !is_candidate(ent->d_name))
                continue;
            if (oldest[0] == '\0' || strcmp(ent->d_name, oldest) < 0)
                strcpy(oldest, ent->d_name);
        }
        closedir(dir);
        if (oldest[0] != '\0')
            rc = unlink(oldest);
    }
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
