/*
 * qrv_logstore.cpp - log file naming, renewal and oldest-file deletion.
 */
#include "qrv_logstore.h"

#include "qrv_config.h"
#include "qrv_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

int g_count_file_number = 0;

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

static void local_timestamp(char *ts, size_t size)
{
    time_t now = time(NULL);
    struct tm tm;

    localtime_r(&now, &tm);
    strftime(ts, size, QRV_TIMESTAMP_FORMAT, &tm);
}

/* Writes "<base><_n if n>.log" into name; returns 0, or -1 when it does not
 * fit the name buffer. */
static int compose_name(char *name, const char *base, unsigned n)
{
    char tail[16 + sizeof QRV_LOG_SUFFIX];
    size_t base_len = strlen(base);
    size_t tail_len;

    if (n == 0)
        strcpy(tail, QRV_LOG_SUFFIX);
    else
        sprintf(tail, "_%u" QRV_LOG_SUFFIX, n);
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

/* The number of the name of base's that comes after every name of base's in
 * the working directory: 0 ("<base>.log") when there is none, else one past
 * the largest of "<base>.log" (0) and "<base>_<n>.log". */
static unsigned next_number(const char *base)
{
    size_t base_len = strlen(base);
    unsigned next = 0;
    DIR *dir = opendir(".");
    struct dirent *ent;

    if (dir == NULL)
        return 0;
    while ((ent = readdir(dir)) != NULL) {
        const char *rest;
        unsigned long n = 0;
        char *end;

        if (strncmp(ent->d_name, base, base_len) != 0)
            continue;
        rest = ent->d_name + base_len;
        if (rest[0] == '_' && rest[1] >= '1' && rest[1] <= '9') {
            n = strtoul(rest + 1, &end, 10);
            rest = end;
        }
        /* A number too large to be one of the tool's is left alone. */
        if (strcmp(rest, QRV_LOG_SUFFIX) != 0 || n >= 1000000)
            continue;
        if (n + 1 > next)
            next = (unsigned)n + 1;
    }
    closedir(dir);
    return next;
}

int qrv_create_log(char *name)
{
    char base[QRV_LOG_NAME_SIZE];
    size_t base_len;
    unsigned n;

    qrv_log_name(name);
    base_len = strlen(name) - strlen(QRV_LOG_SUFFIX);
    memcpy(base, name, base_len);
    base[base_len] = '\0';

    /* Exclusive: an existing file (a renewal or a new run within the same
     * second) is never truncated. The name taken comes after every name of
     * the same second, "_N" after the plain one and before the next second's,
     * so that names keep the order files are made in, which the deletion of
     * the oldest goes by: a deleted name of this second is not made again. */
    for (n = next_number(base);; n++) {
        int fd;

        if (compose_name(name, base, n) < 0) {
            /* A long timestamp leaves no room for a suffix: go on from the
             * short in-process one. */
            local_timestamp(base, sizeof base);
            compose_name(name, base, n);
        }
        fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
}

int QRV_OpenFirstTracelogFile(void)
{
    char name[QRV_LOG_NAME_SIZE];
    int fd = qrv_create_log(name);

    printf("trace file name: %s\n", name);
    return fd;
}

int QRV_RenewTracelogFile(int old, int port)
{
    char name[QRV_LOG_NAME_SIZE];
    int fd;

    (void)port;
    printf("%s: entered\r\n", __func__);
    printf("%s: close ret [%d]\r\n", __func__, close(old));
    fd = qrv_create_log(name);
    printf("%s: filename[%s]\r\n", __func__, name);
    if (fd < 0)
        puts("open tracelog failed");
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

int QRVDeleteLogFile(int unused)
{
    char oldest[256] = "";
    DIR *dir;
    struct dirent *ent;

    (void)unused;
    dir = opendir(".");
    if (dir == NULL)
        return 0;
    while ((ent = readdir(dir)) != NULL) {
        if (strlen(ent->d_name) >= sizeof oldest || !is_candidate(ent->d_name))
            continue;
        if (oldest[0] == '\0' || strcmp(ent->d_name, oldest) < 0)
            strcpy(oldest, ent->d_name);
    }
    closedir(dir);

    if (oldest[0] != '\0') {
        printf("###############%s####################\n", oldest);
        unlink(oldest);
    }
    return 0;
}

/* Log-storage thread state, guarded by s_lock. */
static pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t s_wake = PTHREAD_COND_INITIALIZER;
static pthread_t s_thread;
static int s_running = 0;   /* the thread exists */
static int s_pending = 0;   /* deletions asked for and not yet begun */
static int s_finishing = 0; /* the run ends: no more pauses */
static unsigned s_pause_s = QRV_DELETE_PAUSE_S;

static void delete_oldest(void)
{
    puts("Delete Fisrt LOG FILE\r");
    QRVDeleteLogFile(1);
}

/* Waits out the pause after a deletion, unless the run ends meanwhile. */
static void pause_after_delete(void)
{
    struct timespec until;

    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += s_pause_s;
    pthread_mutex_lock(&s_lock);
    while (!s_finishing &&
           pthread_cond_timedwait(&s_wake, &s_lock, &until) != ETIMEDOUT)
        ;
    pthread_mutex_unlock(&s_lock);
    puts("Sleep After Timeout\r");
}

static void *storage_thread(void *arg)
{
    (void)arg;
    for (;;) {
        pthread_mutex_lock(&s_lock);
        while (s_pending == 0 && !s_finishing)
            pthread_cond_wait(&s_wake, &s_lock);
        if (s_pending == 0) {
            pthread_mutex_unlock(&s_lock);
            return NULL;
        }
        s_pending--;
        pthread_mutex_unlock(&s_lock);

        delete_oldest();
        pause_after_delete();
    }
}

int qrv_storage_start(unsigned pause_s)
{
    s_pause_s = pause_s;
    s_pending = 0;
    s_finishing = 0;
    s_running = pthread_create(&s_thread, NULL, storage_thread, NULL) == 0;
    return s_running ? 0 : -1;
}

void qrv_storage_renewed(int threshold)
{
    g_count_file_number++;
    if (g_count_file_number < threshold)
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

void qrv_storage_finish(void)
{
    if (!s_running)
        return;
    pthread_mutex_lock(&s_lock);
    s_finishing = 1;
    pthread_cond_broadcast(&s_wake);
    pthread_mutex_unlock(&s_lock);
    pthread_join(s_thread, NULL);
    s_running = 0;
}
