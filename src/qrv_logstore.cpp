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
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

/* Log files and folders of any size on a 32-bit board: 64-bit offsets (and
 * inode numbers) throughout, not the C library's narrow variants. */
static_assert(sizeof(off_t) == 8, "64-bit file offsets (_FILE_OFFSET_BITS=64)");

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

int qrv_create_log(char *name)
{
    qrv_lognames_next(name);
    /* Exclusive: an existing file (a renewal or a new run within the same
     * second) is never truncated; the name is chosen again, which then
     * takes the next suffix. */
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
        qrv_lognames_next(name);
    }
}

int QRV_OpenFirstTracelogFile(void)
{
    char name[QRV_LOG_NAME_SIZE];
    int fd;

    qrv_lognames_start_run();
    fd = qrv_create_log(name);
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
    struct stat st;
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
        /* A descriptor the log-storage thread still holds would keep the
         * space taken after the unlink: it goes first, so room-making
         * sees the room at once and deletes no more than it needs. */
        if (oldest[0] != '\0' && lstat(oldest, &st) == 0)
            qrv_storage_let_go(&st);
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
