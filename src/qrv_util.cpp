/*
 * qrv_util.cpp - whole-buffer transfers and command output.
 */
#include "qrv_util.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

volatile sig_atomic_t g_stop_requested = 0;

#define QRV_WRITE_LABEL "write trace file"
#define QRV_READ_LABEL "read"
#define QRV_SHELL_BUF_SIZE 1024

int qrv_write_all(int fd, const void *buf, int len, const char *label)
{
    const char *p = (const char *)buf;
    int remaining = len;

    while (remaining != 0) {
        ssize_t n = write(fd, p, (size_t)remaining);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            perror(label);
            return -1;
        }
        p += n;
        remaining -= (int)n;
    }
    return len - remaining;
}

int QRV_WriteToTracePort(int fd, const void *buf, int len)
{
    return qrv_write_all(fd, buf, len, QRV_WRITE_LABEL);
}

int QRV_FirstHeartBeat(int fd, const void *buf, int len)
{
    return qrv_write_all(fd, buf, len, QRV_WRITE_LABEL);
}

int QRV_WriteTracelogFile(int fd, const void *buf, int len)
{
    return qrv_write_all(fd, buf, len, QRV_WRITE_LABEL);
}

/* A read error met after part of a chunk was gathered, held back so that the
 * gathered bytes reach the log before the error ends the capture. */
static int s_pending_fd = -1;
static int s_pending_errno = 0;

int QRV_ReadTracelogDevice(int fd, void *buf, int size)
{
    char *p = (char *)buf;
    int got = 0;

    if (s_pending_fd == fd && s_pending_errno != 0) {
        errno = s_pending_errno;
        s_pending_fd = -1;
        s_pending_errno = 0;
        perror(QRV_READ_LABEL);
        return -1;
    }

    while (got < size && !g_stop_requested) {
        ssize_t n = read(fd, p + got, (size_t)(size - got));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (got > 0) {
                s_pending_fd = fd;
                s_pending_errno = errno;
                break;
            }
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
        fprintf(stderr, "execute command failed: %s", strerror(errno));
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
