/*
 * qrv_signals.cpp - stops, requests, their waits, and the reader's kick.
 */
#include "qrv_signals.h"

#include "qrv_config.h"
#include "qrv_thread.h"

#include <errno.h>
#include <poll.h>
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
    /* Atomic: the handler runs on whichever thread waits with the stops let
     * through, and the other threads read the flag. Lock-free, so safe in a
     * handler. The flag is the signal, for the record of the run's end. */
    __atomic_store_n(&g_stop_requested, sig, __ATOMIC_SEQ_CST);
}

/* SIGHUP: the terminal or ssh session the tool was started from went away. */
static const int s_stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
static const char *const s_stop_names[] = {"SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"};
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

/* Runs handler on sig, without SA_RESTART: a wait or a read under way when
 * it comes returns EINTR. */
static void catch_signal(int sig, void (*handler)(int))
{
    struct sigaction sa;

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(sig, &sa, NULL);
}

void qrv_catch_stop_signals(void)
{
    struct sigaction was;
    sigset_t stops;
    size_t i;

    sigemptyset(&stops);
    for (i = 0; i < QRV_STOP_SIGNAL_COUNT; i++) {
        int sig = s_stop_signals[i];
        /* Started with the hang-up ignored (nohup), the tool keeps it so. */
        if (sig == SIGHUP && sigaction(sig, NULL, &was) == 0 && was.sa_handler == SIG_IGN)
            continue;
        catch_signal(sig, on_stop);
        sigaddset(&stops, sig);
    }
    for (i = 0; i < QRV_REQUEST_SIGNAL_COUNT; i++) {
        catch_signal(s_request_signals[i].sig, on_request);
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

static void on_kick(int sig)
{
    (void)sig;
}

/* The kick alone, as a set. */
static void kick_set(sigset_t *kick)
{
    sigemptyset(kick);
    sigaddset(kick, QRV_KICK_SIGNAL);
}

void qrv_signals_prepare_kick(void)
{
    sigset_t kick;

    catch_signal(QRV_KICK_SIGNAL, on_kick);
    kick_set(&kick);
    pthread_sigmask(SIG_BLOCK, &kick, NULL);
}

void qrv_signals_take_kicks(void)
{
    sigset_t kick;

    kick_set(&kick);
    pthread_sigmask(SIG_UNBLOCK, &kick, NULL);
}

void qrv_signals_kick(pthread_t thread)
{
    pthread_kill(thread, QRV_KICK_SIGNAL);
}

const char *qrv_stop_signal_name(void)
{
    int sig = qrv_stop_requested();
    unsigned i;

    for (i = 0; i < QRV_STOP_SIGNAL_COUNT; i++)
        if (s_stop_signals[i] == sig)
            return s_stop_names[i];
    return NULL;
}
