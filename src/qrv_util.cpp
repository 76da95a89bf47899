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
    /* Atomic: the handler runs on whichever thread waits with the stops let
     * through, and the other threads read the flag. Lock-free, so safe in a
     * handler. */
    __atomic_store_n(&g_stop_requested, 1, __ATOMIC_SEQ_CST);
}

/* SIGHUP: the terminal or ssh session the tool was started from went away. */
static const int s_stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
#define QRV_STOP_SIGNAL_COUNT (sizeof s_stop_signals / sizeof s_stop_signals[0])

/* The signals that ask the run for something, and what each asks: SIGALRM
 * rotates a log as svlogd and s6-log do, SIGUSR1 too. */
static const struct {
    int sig;
    int what;
} s_request_signals[] = {
    {SIGALRM, QRV_REQUEST_ROTATE},
    {SIGUSR1, QRV_REQUEST_ROTATE},
    {SIGUSR2, QRV_REQUEST_STATUS},
};
#define QRV_REQUEST_SIGNAL_COUNT (sizeof s_request_signals / sizeof s_request_signals[0])

/* The requests not yet taken, and where a request wakes the run: both read
 * and written atomically, as a handler on any thread sets them. */
static int s_requests = 0;
static int s_request_wake = -1;

void qrv_requests_wake(int fd)
{
    __atomic_store_n(&s_request_wake, fd, __ATOMIC_SEQ_CST);
}

void qrv_request(int what)
{
    int saved = errno; /* a handler leaves errno as it found it */
    int fd;
    char b = 1;

    __atomic_or_fetch(&s_requests, what, __ATOMIC_SEQ_CST);
    fd = __atomic_load_n(&s_request_wake, __ATOMIC_SEQ_CST);
    if (fd >= 0 && write(fd, &b, 1) < 0) {
        /* the pipe holds a byte already: the owner is woken */
    }
    errno = saved;
}

int qrv_take_requests(void)
{
    return __atomic_exchange_n(&s_requests, 0, __ATOMIC_SEQ_CST);
}

static void on_request(int sig)
{
    size_t i;

    for (i = 0; i < QRV_REQUEST_SIGNAL_COUNT; i++)
        if (s_request_signals[i].sig == sig)
            qrv_request(s_request_signals[i].what);
}

int qrv_stop_requested(void)
{
    return __atomic_load_n(&g_stop_requested, __ATOMIC_SEQ_CST);
}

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
    sa.sa_handler = on_request;
    for (i = 0; i < QRV_REQUEST_SIGNAL_COUNT; i++) {
        sigaction(s_request_signals[i].sig, &sa, NULL);
        sigaddset(&stops, s_request_signals[i].sig);
    }
    /* A log at the file size limit (ulimit -f) fails its write with EFBIG,
     * and the capture goes on in a new file. */
    signal(SIGXFSZ, SIG_IGN);

    pthread_sigmask(SIG_BLOCK, &stops, &s_wait_mask);
    for (i = 0; i < QRV_STOP_SIGNAL_COUNT; i++)
        sigdelset(&s_wait_mask, s_stop_signals[i]);
    for (i = 0; i < QRV_REQUEST_SIGNAL_COUNT; i++)
        sigdelset(&s_wait_mask, s_request_signals[i].sig);
    s_catching_stops = 1;
}

const sigset_t *qrv_stop_wait_mask(void)
{
    return s_catching_stops ? &s_wait_mask : NULL;
}

int qrv_pause(unsigned seconds)
{
    const sigset_t *during = qrv_stop_wait_mask();
    struct timespec end = qrv_clock_after_ms((long)seconds * 1000L), left;

    while (!qrv_stop_requested()) {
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

/* qrv_write_all_room, with the bytes written left in *done, on failure too,
 * and EFBIG reported only when report_efbig. */
static int write_all(int fd, const void *buf, int len, const char *label,
                     int (*make_room)(void), int *done, int report_efbig)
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
            if (err != EFBIG || report_efbig) {
                errno = err; /* making room may have set it */
                perror(label);
            }
            *done = len - remaining;
            errno = err;
            return -1;
        }
        p += n;
        remaining -= (int)n;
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
