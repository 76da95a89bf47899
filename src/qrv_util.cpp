/*
 * qrv_util.cpp - whole-buffer transfers and command output.
 */
#include "qrv_util.h"

#include "qrv_config.h"
#include "qrv_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

volatile sig_atomic_t g_stop_requested = 0;

/* The stop signals are caught and blocked outside the waits; s_wait_mask is
 * the mask the waits run under: the catching thread's own with the stop
 * signals let through, taken once so no wait asks for it again. */
static int s_catching_stops = 0;
static sigset_t s_wait_mask;

static void on_stop(int sig)
{
    (void)sig;
    g_stop_requested = 1;
}

/* SIGHUP: the terminal or ssh session the tool was started from went away. */
static const int s_stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
#define QRV_STOP_SIGNAL_COUNT (sizeof s_stop_signals / sizeof s_stop_signals[0])

void qrv_catch_stop_signals(void)
{
    struct sigaction sa, was;
    sigset_t stops;
    size_t i;

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; /* no SA_RESTART: a wait under way returns EINTR */
    sigemptyset(&stops);
    for (i = 0; i < QRV_STOP_SIGNAL_COUNT; i++) {
        int sig = s_stop_signals[i];
        /* Started with the hang-up ignored (nohup), the tool keeps it so. */
        if (sig == SIGHUP && sigaction(sig, NULL, &was) == 0 && was.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, NULL);
        sigaddset(&stops, sig);
    }

    pthread_sigmask(SIG_BLOCK, &stops, &s_wait_mask);
    for (i = 0; i < QRV_STOP_SIGNAL_COUNT; i++)
        sigdelset(&s_wait_mask, s_stop_signals[i]);
    s_catching_stops = 1;
}

/* The mask a wait runs under; NULL (the mask as it is) when stops are not
 * caught. Waits run on the thread that caught the stops. */
static const sigset_t *wait_mask(void)
{
    return s_catching_stops ? &s_wait_mask : NULL;
}

int qrv_pause(unsigned seconds)
{
    const sigset_t *during = wait_mask();
    struct timespec end = qrv_clock_after_ms((long)seconds * 1000L), left;

    while (!g_stop_requested) {
        if (qrv_clock_reached(&end))
            return 0;
        left = qrv_clock_left(&end);
        /* A stop, pending or new, interrupts this at once (EINTR). */
        ppoll(NULL, 0, &left, during);
    }
    return -1;
}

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

int qrv_write_all_room(int fd, const void *buf, int len, const char *label,
                       int (*make_room)(void))
{
    const char *p = (const char *)buf;
    int remaining = len;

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
            if ((err == ENOSPC || err == EDQUOT) && make_room != NULL &&
                make_room() == 0)
                continue;
            errno = err; /* making room may have set it */
            perror(label);
            return -1;
        }
        p += n;
        remaining -= (int)n;
    }
    return len - remaining;
}

int qrv_write_all(int fd, const void *buf, int len, const char *label)
{
    return qrv_write_all_room(fd, buf, len, label, NULL);
}

/* Set once, on the main thread, before the capture; read by the same. */
static int (*s_make_room)(void) = NULL;

void qrv_set_disk_full_handler(int (*make_room)(void))
{
    s_make_room = make_room;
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
    return qrv_write_all_room(fd, buf, len, QRV_WRITE_LABEL, s_make_room);
}

/* A read error met after part of a chunk was gathered, held back so that the
 * gathered bytes reach the log before the error ends the capture. */
static int s_pending_fd = -1;
static int s_pending_errno = 0;

/* The descriptor read-full reads first and waits on only when it has
 * nothing: one made non-blocking by qrv_read_nonblocking. */
static int s_nowait_fd = -1;

static void forget_nowait(int fd)
{
    if (fd == s_nowait_fd)
        s_nowait_fd = -1;
}

int qrv_read_nonblocking(int fd)
{
    int flags;

    s_nowait_fd = -1;
    if (fd < 0)
        return -1;
    flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    s_nowait_fd = fd;
    return 0;
}

/* Waits until fd has bytes, an end of file or an error for read to report,
 * with the stop signals let through (during; NULL keeps the mask as it is).
 * Returns ppoll's result; a failure other than EINTR is left to the read
 * that follows.
 * A blocking read waits here first, or a stop that lands between the test of
 * g_stop_requested and the read would go unseen until the port delivers more.
 * That costs a wait before every read: polling a terminal first waits for its
 * input to be flushed through the line discipline, which at full speed cost a
 * tenth of the capture's throughput. A non-blocking read needs no such guard
 * and waits here only once it found nothing (EAGAIN), which at full speed is
 * rare. */
static int wait_readable(int fd, const sigset_t *during)
{
    return wait_for(fd, POLLIN, during);
}

/* Bytes that a read brought past the end of the chunk it completed, kept for
 * the next call on s_held_fd. Every read of the port asks for up to
 * QRV_READ_AHEAD_SIZE, as a reader of large records would: at full speed a
 * read then takes all the terminal's input has, where reads of a chunk or of
 * just the bytes missing drained it in pieces, each a system call and a
 * wake-up more, which cost a quarter of the capture's throughput. Less than
 * QRV_READ_AHEAD_SIZE is ever held, so the log trails the port by under two
 * chunks, and what is held is handed over before the end of the file or an
 * error behind it. */
static char s_held[QRV_READ_AHEAD_SIZE];
static int s_held_fd = -1;
static int s_held_off = 0;
static int s_held_len = 0;

/* Moves up to size held bytes of fd to p; returns how many. */
static int take_held(int fd, char *p, int size)
{
    int n = s_held_len < size ? s_held_len : size;

    if (s_held_fd != fd || n <= 0)
        return 0;
    memcpy(p, s_held + s_held_off, (size_t)n);
    s_held_off += n;
    s_held_len -= n;
    return n;
}

/* Moves the first bytes of a read of n bytes into s_held to p, up to want,
 * and keeps the rest for fd; returns how many were moved. */
static int keep_rest(int fd, char *p, int want, int n)
{
    int moved = n < want ? n : want;

    memcpy(p, s_held, (size_t)moved);
    s_held_fd = fd;
    s_held_off = moved;
    s_held_len = n - moved;
    return moved;
}

int QRV_ReadTracelogDevice(int fd, void *buf, int size)
{
    char *p = (char *)buf;
    int got;
    const sigset_t *during = wait_mask();

    if (s_pending_fd == fd && s_pending_errno != 0) {
        errno = s_pending_errno;
        s_pending_fd = -1;
        s_pending_errno = 0;
        perror(QRV_READ_LABEL);
        return -1;
    }

    got = take_held(fd, p, size);
    while (got < size && !g_stop_requested) {
        /* Reads go through s_held, which is empty here for fd, unless it
         * still holds another descriptor's bytes: then only the missing
         * bytes are asked for, straight into the chunk. */
        int direct = s_held_len > 0 && s_held_fd != fd;
        ssize_t n;

        if (fd != s_nowait_fd && during != NULL && wait_readable(fd, during) < 0 &&
            errno == EINTR)
            continue;
        if (direct)
            n = read(fd, p + got, (size_t)(size - got));
        else
            n = read(fd, s_held, sizeof s_held);
        if (n == 0) {
            forget_nowait(fd); /* the descriptor is done with */
            break;
        }
        if (n < 0) {
            if (errno == EAGAIN) {
                wait_readable(fd, during);
                continue;
            }
            if (errno == EINTR)
                continue;
            forget_nowait(fd);
            if (got > 0) {
                s_pending_fd = fd;
                s_pending_errno = errno;
                break;
            }
            perror(QRV_READ_LABEL);
            return -1;
        }
        if (direct)
            got += (int)n;
        else
            got += keep_rest(fd, p + got, size - got, (int)n);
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
