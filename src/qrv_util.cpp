/*
 * qrv_util.cpp - whole-buffer transfers and command output.
 */
#include "qrv_util.h"

#include "qrv_config.h"
#include "qrv_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Waits for events on fd under the signal mask during (NULL: the mask as it
 * is); returns ppoll's result. */
static int wait_for(int fd, short events, const sigset_t *during)
{
    struct pollfd p;

    p.fd = fd;
    p.events = events;
    p.revents = 0;
    return ppoll(&p, 1, NULL, during);
}

#define QRV_WRITE_LABEL "write trace file"
#define QRV_READ_LABEL "read"
#define QRV_SHELL_BUF_SIZE 1024

/* qrv_write_all_room, with the bytes written left in *done, on failure too,
 * and a full file (EFBIG) or disk (ENOSPC, EDQUOT) reported only when
 * report_full: the log's writer may go on in a new file. */
static int write_all(int fd, const void *buf, int len, const char *label,
                     int (*make_room)(void), int *done, int report_full)
{
    const char *p = (const char *)buf;
    int remaining = len;
    int tried_again = 0; /* since the last byte written */

    while (remaining != 0) {
        ssize_t n = write(fd, p, (size_t)remaining);
        if (n == 0)
            break;
        if (n < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            if (err == EAGAIN) {
                /* A non-blocking descriptor that is full: wait as a
                 * blocking write would. */
                wait_for(fd, POLLOUT, NULL);
                continue;
            }
            if ((err == ENOSPC || err == EDQUOT) && make_room != NULL) {
                if (make_room() == 0)
                    continue;
                /* Nothing of ours left to delete; another process that
                 * meets the same full disk may have just made room. */
                if (!tried_again) {
                    tried_again = 1;
                    continue;
                }
            }
            if (report_full || (err != EFBIG && err != ENOSPC && err != EDQUOT)) {
                errno = err; /* making room may have set it */
                perror(label);
            }
            *done = len - remaining;
            errno = err;
            return -1;
        }
        p += n;
        remaining -= (int)n;
        tried_again = 0;
    }
    *done = len - remaining;
    return len - remaining;
}

int qrv_write_all_room(int fd, const void *buf, int len, const char *label,
                       int (*make_room)(void))
{
    int done;

    return write_all(fd, buf, len, label, make_room, &done, 1);
}

int qrv_write_all(int fd, const void *buf, int len, const char *label)
{
    return qrv_write_all_room(fd, buf, len, label, NULL);
}

/* Set once, on the main thread, before the capture; read by the capture's
 * writer, which starts after that. */
static int (*s_make_room)(void) = NULL;

void qrv_set_disk_full_handler(int (*make_room)(void))
{
    s_make_room = make_room;
}

int QRV_WriteToTracePort(int fd, const void *buf, int len)
{
    return qrv_write_all(fd, buf, len, QRV_WRITE_LABEL);
}

int qrv_write_until_stop(int fd, const void *buf, int len)
{
    const char *p = (const char *)buf;
    int done = 0;

    while (done < len && !qrv_stop_requested()) {
        ssize_t n = write(fd, p + done, (size_t)(len - done));
        if (n > 0) {
            done += (int)n;
            continue;
        }
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN) {
            /* A stop that came before this wait is pending and ends it at
             * once. */
            wait_for(fd, POLLOUT, qrv_stop_wait_mask());
            continue;
        }
        perror(QRV_WRITE_LABEL);
        return -1;
    }
    return done;
}

int QRV_FirstHeartBeat(int fd, const void *buf, int len)
{
    return qrv_write_all(fd, buf, len, QRV_WRITE_LABEL);
}

void (*g_log_write_hook)(int len) = NULL;

int QRV_WriteTracelogFile(int fd, const void *buf, int len)
{
    if (g_log_write_hook != NULL)
        g_log_write_hook(len);
    return qrv_write_all_room(fd, buf, len, QRV_WRITE_LABEL, s_make_room);
}

int qrv_write_log(int fd, const void *buf, int len, int *done)
{
    if (g_log_write_hook != NULL)
        g_log_write_hook(len);
    return write_all(fd, buf, len, QRV_WRITE_LABEL, s_make_room, done, 0);
}

void qrv_report_log_write(int err)
{
    errno = err;
    perror(QRV_WRITE_LABEL);
}

int QRV_ReadTracelogDevice(int fd, void *buf, int size)
{
    char *p = (char *)buf;
    int got = 0;

    while (got < size) {
        ssize_t n = read(fd, p + got, (size_t)(size - got));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            perror(QRV_READ_LABEL);
            return -1;
        }
        got += (int)n;
    }
    return got;
}

char *get_form_shell(const char *command)
{
    static char cmd[QRV_SHELL_BUF_SIZE];
    char line[QRV_SHELL_BUF_SIZE];
    FILE *fp;
    size_t i;

    memset(cmd, 0, sizeof cmd);
    memset(line, 0, sizeof line);

    /* "e": the pipe is close-on-exec, so no later child inherits it. */
    fp = popen(command, "re");
    if (fp == NULL) {
        fprintf(stderr, "execute command failed: %s\n", strerror(errno));
        return NULL;
    }
    if (fgets(line, sizeof line, fp) == NULL) {
        pclose(fp);
        return NULL;
    }
    pclose(fp);

    for (i = 0; line[i] != '\0' && line[i] != '\n' && line[i] != '\t'; i++)
        cmd[i] = line[i];
    return cmd;
}
