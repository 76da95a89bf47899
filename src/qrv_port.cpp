/*
 * qrv_port.cpp - the modem's trace port: set-up, heartbeat, rule file.
 */
#include "qrv_port.h"

#include "qrv_config.h"
#include "qrv_events.h"
#include "qrv_identity.h"
#include "qrv_output.h"
#include "qrv_signals.h"
#include "qrv_thread.h"
#include "qrv_util.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

int g_fd = -1;

/* The port last opened, one in the process as g_fd is. is_terminal:
 * recorded at the open, as a hung-up terminal no longer answers isatty;
 * node and id: to know the port again at a reopen; returns: times the port
 * came back, read by other threads (atomic). */
static struct {
    int is_terminal;
    struct stat node;
    struct qrv_identity id;
    unsigned returns;
} s_port;

/* Held for every write to the port, so that a heartbeat frame never falls
 * between two pieces of the rule file, whichever threads send them. One in
 * the process, as the port is. */
static pthread_mutex_t s_port_output = PTHREAD_MUTEX_INITIALIZER;

/*
 * Bytes  1-8   frame header
 * Bytes  9-12  20, little-endian: the count of bytes 13-32
 * Bytes 13-32  heartbeat body
 * Bytes 33-34  CRC-16/X-25 (HDLC FCS) of bytes 1-32, low byte first: 0x0944
 * Byte  35     end flag 0x7E; no earlier byte is 0x7E or 0x7D, so no escaping
 */
const unsigned char g_heartbeat_frame[QRV_HEARTBEAT_LEN] = {
    0x01, 0xAA, 0xAA, 0xAA, 0x01, 0x55, 0x73, 0x01,
    0x14, 0x00, 0x00, 0x00,
    0x06, 0x67, 0xBB, 0xBB, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
    0x44, 0x09,
    0x7E,
};

void qrv_line_settings(struct termios *t, speed_t speed)
{
    /* Input: keep only IGNBRK, so a break on the line is no byte of the
     * trace. Cleared, among the rest: INLCR, IGNCR and ICRNL would rewrite
     * or drop CR and NL bytes of the binary trace; IXON/IXOFF would swallow
     * 0x11/0x13 as flow control; ISTRIP would cut bytes to 7 bits; INPCK,
     * PARMRK and BRKINT would insert or act on parity and break marks. */
    t->c_iflag = IGNBRK;

    /* Output: no processing, so heartbeat and rule bytes go out as they are.
     * OPOST turns all of it off; OLCUC, ONLRET, ONOCR and OCRNL would case-
     * fold or rewrite CR/NL even under a driver that ignores OPOST. */
    t->c_oflag &= ~(tcflag_t)(OPOST | OLCUC | ONLRET | ONOCR | OCRNL);

    /* Control: 8 data bits, no parity, one stop bit, receiver on, modem lines
     * dropped on close, modem status lines ignored. CRTSCTS stays off: the
     * module must never be held back. */
    t->c_cflag = CS8 | CREAD | HUPCL | CLOCAL;

    /* Local: ICANON off so reads return bytes, not lines; ECHO and ECHOE off
     * so the trace is not sent back to the modem; ISIG off so trace bytes
     * equal to INTR/QUIT/SUSP raise no signal. */
    t->c_lflag &= ~(tcflag_t)(ICANON | ECHO | ECHOE | ISIG);

    cfsetispeed(t, speed);
    cfsetospeed(t, speed);
}

void QRV_SetAdvancedOptions(int fd, speed_t speed)
{
    struct termios t;
    struct termios hangup;

    fcntl(fd, F_SETFL, 0);
    memset(&t, 0, sizeof t);
    tcgetattr(fd, &t);
    qrv_line_settings(&t, speed);
    tcsetattr(fd, TCSANOW, &t);

    /* Speed 0 makes the driver drop DTR: a hang-up pulse that resets the
     * module's side of the line. */
    hangup = t;
    cfsetispeed(&hangup, B0);
    cfsetospeed(&hangup, B0);
    tcsetattr(fd, TCSANOW, &hangup);
    qrv_pause(QRV_HANGUP_PULSE_S);

    tcsetattr(fd, TCSANOW, &t);
}

/* O_NOCTTY: the port must never become the tool's controlling terminal, or
 * a hang-up of the module would kill the tool with SIGHUP. O_NONBLOCK: the
 * open never waits for the line's carrier; the set-up makes the descriptor
 * blocking. */
static int open_port(const char *path)
{
    return open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
}

/* Whether a file of this kind is no port at all: the start-up traffic
 * would go into a regular file or onto a disk, a FIFO would hand the
 * tool's own frames back to it as trace, and a socket cannot be opened. */
static int is_no_port(mode_t mode)
{
    return S_ISREG(mode) || S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISBLK(mode);
}

/* Takes the port for this process alone, before anything touches the line:
 * a second tool on the same port would split the trace with this one, drop
 * DTR under its capture and send frames of its own. A lock, not TIOCEXCL,
 * which does not stop root. Returns 0, or -1 when another open of the port
 * holds it; a port that takes no lock at all is used unlocked. */
static int lock_port(int fd)
{
    int rc;

    do
        rc = flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    return rc != 0 && errno == EWOULDBLOCK ? -1 : 0;
}

/* The line settings with the hang-up pulse, then DTR raised. */
static void set_up(int fd)
{
    int bits = 0;

    QRV_SetAdvancedOptions(fd, B115200);

    /* The bits are only written back when they could be read, so a failed
     * read never drops RTS or another line. */
    if (ioctl(fd, TIOCMGET, &bits) == 0) {
        bits |= TIOCM_DTR;
        bits &= ~TIOCM_CTS;
        ioctl(fd, TIOCMSET, &bits);
    }
}

/* Notes the event, followed by id as key=value words. */
static void note_identity(const char *event, const struct qrv_identity *id)
{
    char text[QRV_IDENTITY_TEXT_SIZE];

    qrv_events_note("%s %s", event, qrv_identity_text(id, '=', text, sizeof text));
}

int QRV_TracePortInit(const char *path)
{
    struct stat st;
    int fd = -1;

    /* Looked at before the open, so a FIFO or socket is not even opened
     * (which would wake a FIFO's reader), and again after it, on what was
     * opened. */
    if (stat(path, &st) == 0 && is_no_port(st.st_mode)) {
        fprintf(stderr, "%s: not a device\n", path);
    } else {
        fd = open_port(path);
        if (fd < 0) {
            fprintf(stderr, "%s: %s\n", path, strerror(errno));
        } else if (fstat(fd, &st) == 0 && !S_ISCHR(st.st_mode)) {
            fprintf(stderr, "%s: not a device\n", path);
            close(fd);
            fd = -1;
        }
    }
    if (fd >= 0 && lock_port(fd) < 0) {
        fprintf(stderr, "%s: in use by another process\n", path);
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        qrv_puts("Opening AT interface failed, please retry...\r");
        return -1;
    }
    s_port.is_terminal = isatty(fd);
    s_port.node = st;
    /* An identity not yet whole at the start is taken as none: the port
     * is then known again as it is without one. */
    if (qrv_identity_read(QRV_SYSFS_ROOT, major(st.st_rdev), minor(st.st_rdev), &s_port.id) < 0)
        s_port.id.kind = QRV_IDENTITY_NONE;
    note_identity("identity", &s_port.id);
    set_up(fd);
    return fd;
}

int qrv_port_is_terminal(void)
{
    return s_port.is_terminal;
}

/* Puts on port's number the read end of a pipe whose write end is closed:
 * every write there fails with EBADF (no SIGPIPE), and the old port is
 * released at once. A USB serial device comes back under its old name only
 * once every descriptor of the old one is closed. */
static void release_port(int port)
{
    int dead[2];

    if (pipe(dead) != 0) {
        /* The hung-up port stays; its writes fail as well. */
        perror("pipe");
        return;
    }
    close(dead[1]);
    dup2(dead[0], port);
    fcntl(port, F_SETFD, FD_CLOEXEC);
    close(dead[0]);
}

/* Whether fd, just opened by path, is the port that went away rather than
 * another one that took its name. A pseudo-terminal's slave named as it is
 * (not through a link, as a bridge's is) stays the same only while its
 * node does: once its master has closed, the next pty to get the number
 * belongs to some other program. Any other device, or a link, is taken as
 * the port, as a device comes back under its name. */
static int is_port_again(int fd, const char *path, struct stat *now)
{
    struct stat name;
    unsigned major_no = major(s_port.node.st_rdev);

    if (fstat(fd, now) != 0)
        return 0;
    if (major_no < QRV_PTY_SLAVE_MAJOR_FIRST || major_no > QRV_PTY_SLAVE_MAJOR_LAST)
        return 1;
    if (lstat(path, &name) == 0 && S_ISLNK(name.st_mode))
        return 1;
    return now->st_rdev == s_port.node.st_rdev &&
           now->st_ctim.tv_sec == s_port.node.st_ctim.tv_sec &&
           now->st_ctim.tv_nsec == s_port.node.st_ctim.tv_nsec;
}

/* Whether path names the port's device now, known by its identity and
 * before it is opened, so that another device is sent nothing and not
 * even opened. Sets *rdev to the device number looked at, which the open
 * must find again. Another device is printed and noted once, as *told
 * (what was told last) says; one whose identity is not whole yet, or a
 * path that names nothing, is waited past. A port without an identity is
 * always taken. */
static int is_module_at(const char *path, struct qrv_identity *told, dev_t *rdev)
{
    struct qrv_identity now;
    char text[QRV_IDENTITY_TEXT_SIZE];
    struct stat st;

    *rdev = 0;
    if (s_port.id.kind == QRV_IDENTITY_NONE)
        return 1;
    if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode))
        return 0;
    if (qrv_identity_read(QRV_SYSFS_ROOT, major(st.st_rdev), minor(st.st_rdev), &now) < 0 ||
        now.kind == QRV_IDENTITY_NONE)
        return 0;
    if (qrv_identity_same(&now, &s_port.id)) {
        *rdev = st.st_rdev;
        return 1;
    }
    if (!qrv_identity_same(&now, told)) {
        qrv_printf("%s is another device now (%s): waiting for the module\r\n", path,
                   qrv_identity_text(&now, ' ', text, sizeof text));
        note_identity("other-device", &now);
        *told = now;
    }
    return 0;
}

/* Whether an open failed for want of descriptors or memory, not because
 * the port is not back yet. */
static int is_out_of_resources(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOMEM;
}

int QRV_TracePortReturn(int port, const char *path, char *buf)
{
    struct qrv_identity told;
    struct stat node;
    dev_t rdev;
    int fd;

    memset(&told, 0, sizeof told);
    told.kind = QRV_IDENTITY_NONE;
    release_port(port);
    qrv_puts("AT interface lost, waiting for it to return...\r");
    for (;;) {
        if (qrv_pause(QRV_REOPEN_PERIOD_S) < 0)
            return -1;
        if (!is_module_at(path, &told, &rdev))
            continue;
        fd = open_port(path);
        if (fd < 0 && is_out_of_resources(errno)) {
            /* No later attempt would fare better: say so and end. */
            fprintf(stderr, "%s: %s\n", path, strerror(errno));
            qrv_puts("AT interface cannot be opened again: the run ends\r");
            return -1;
        }
        if (fd < 0)
            continue;
        /* Known again before it is locked, so another program's pty is
         * left alone. */
        if (isatty(fd) && is_port_again(fd, path, &node) &&
            (rdev == 0 || node.st_rdev == rdev) && lock_port(fd) == 0)
            break;
        close(fd); /* not the port that went away, or not free yet */
    }

    set_up(fd);
    if (qrv_stop_requested()) {
        close(fd);
        return -1;
    }
    /* Both on the new descriptor while the heartbeat thread's writes still
     * fail: no frame of the thread falls between two pieces of the rule
     * file. A rule file gone meanwhile is printed; the capture goes on. */
    qrv_send_heartbeat(fd);
    if (QRV_DownloadRuleFile(fd, buf, "reconnect") < 0 && qrv_stop_requested()) {
        close(fd);
        return -1;
    }
    dup2(fd, port);
    fcntl(port, F_SETFD, FD_CLOEXEC);
    close(fd);
    s_port.node = node;
    note_identity("identity", &s_port.id);
    __atomic_add_fetch(&s_port.returns, 1u, __ATOMIC_RELEASE);
    qrv_puts("AT interface back\r");
    return 0;
}

unsigned qrv_port_returns(void)
{
    return __atomic_load_n(&s_port.returns, __ATOMIC_ACQUIRE);
}

/* The heartbeat frame once on fd and its count; the port's output lock
 * held. */
static void send_heartbeat(int fd)
{
    unsigned char frame[QRV_HEARTBEAT_LEN];
    int n;

    memcpy(frame, g_heartbeat_frame, sizeof frame);
    n = QRV_FirstHeartBeat(fd, frame, QRV_HEARTBEAT_LEN);
    qrv_printf("read[%lu]\r\n", (unsigned long)(uint32_t)n);
}

void qrv_send_heartbeat(int fd)
{
    pthread_mutex_lock(&s_port_output);
    send_heartbeat(fd);
    pthread_mutex_unlock(&s_port_output);
}

/* The rule file that cannot be opened: the line the run ends with, and why
 * on standard error. Returns -1. */
static int rule_open_failed(int err)
{
    qrv_puts("mdoule.rules file open failed\r");
    fprintf(stderr, "%s: %s\n", QRV_RULE_FILE, strerror(err));
    return -1;
}

/* Whether the rule file's kind is refused: only a regular file is read (a
 * folder is read too, and its read error said). A FIFO would block the
 * start-up until something wrote to it, a device would be read without
 * end. */
static int is_refused_rule(mode_t mode)
{
    return !S_ISREG(mode) && !S_ISDIR(mode);
}

/* Opens the rule file without ever blocking. Returns the descriptor, -1
 * when it cannot be opened (printed), or -2 when its kind is refused
 * (printed; the capture starts without it). */
static int open_rule_file(void)
{
    struct stat st;
    int rule;

    if (stat(QRV_RULE_FILE, &st) != 0)
        return rule_open_failed(errno);
    if (!is_refused_rule(st.st_mode)) {
        rule = open(QRV_RULE_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (rule < 0)
            return rule_open_failed(errno);
        if (fstat(rule, &st) == 0 && !is_refused_rule(st.st_mode))
            return rule;
        close(rule); /* swapped for another kind since the look */
    }
    qrv_printf("%s read failed: not a regular file\r\n", QRV_RULE_FILE);
    return -2;
}

/* Sends the open rule file to port, which is non-blocking meanwhile,
 * adding the bytes sent to *sent_all. Returns 0, or -1 when a stop came
 * first. */
static int send_rule_file(int port, int rule, char *buf, long *sent_all)
{
    for (;;) {
        ssize_t n = read(rule, buf, QRV_CHUNK_SIZE);
        int sent;

        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            /* Said aloud: the modem would otherwise trace nothing that was
             * asked for, and nobody would know. */
            qrv_printf("%s read failed: %s\r\n", QRV_RULE_FILE, strerror(errno));
            return 0;
        }
        if (n == 0)
            return 0;
        sent = qrv_write_until_stop(port, buf, (int)n);
        if (sent > 0)
            *sent_all += sent;
        if (sent == -1) {
            qrv_puts("write trace port failed\r");
            return 0;
        }
        if (sent < (int)n && qrv_stop_requested())
            return -1;
    }
}

/* QRV_DownloadRuleFile with the port's output lock held. */
static int download_rule_file(int port, char *buf, const char *cause)
{
    int rule = open_rule_file();
    long sent = 0;
    int flags, rc = 0;

    if (rule == -1)
        return -1;
    if (rule >= 0) {
        /* Non-blocking for the download only, so that its waits for room
         * take stops, however slowly the module reads. */
        flags = fcntl(port, F_GETFL);
        if (flags >= 0)
            fcntl(port, F_SETFL, flags | O_NONBLOCK);
        rc = send_rule_file(port, rule, buf, &sent);
        if (flags >= 0)
            fcntl(port, F_SETFL, flags);
        close(rule);
    }
    qrv_events_note("rule bytes=%ld cause=%s", sent, cause);
    return rc;
}

int QRV_DownloadRuleFile(int port, char *buf, const char *cause)
{
    int rc;

    pthread_mutex_lock(&s_port_output);
    rc = download_rule_file(port, buf, cause);
    pthread_mutex_unlock(&s_port_output);
    return rc;
}

int qrv_port_send_rule_again(int port, char *buf, const char *cause)
{
    char name[32];
    int fd, rc;

    /* A description of its own: the download's O_NONBLOCK must not reach
     * the reader's blocking read on port, which shares port's. */
    snprintf(name, sizeof name, "/proc/self/fd/%d", port);
    fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (!isatty(fd)) {
        close(fd); /* the port is away: its number holds no terminal */
        return -1;
    }
    pthread_mutex_lock(&s_port_output);
    send_heartbeat(fd);
    rc = download_rule_file(fd, buf, cause);
    pthread_mutex_unlock(&s_port_output);
    close(fd);
    return rc;
}

/* The heartbeat thread. One in the process: it writes through g_fd, the
 * one trace port. set_up: its worker has been made (main thread only). */
static struct {
    struct qrv_worker worker;
    int set_up;
} s_beat;

int QRV_CreateHeartBeatSendThread(int port)
{
    int err;

    if (!s_beat.set_up) {
        qrv_worker_init(&s_beat.worker);
        s_beat.set_up = 1;
    }
    err = qrv_worker_start(&s_beat.worker, QRV_HeartBeatSend, (void *)(intptr_t)port);
    if (err != 0)
        qrv_printf("can't create thread: %s\n", strerror(err));
    /* No wait here: the module starts tracing once it has the rule file, and
     * the capture must be reading by then. */
    return 0;
}

void *QRV_HeartBeatSend(void *arg)
{
    (void)arg; /* the frames go through g_fd, which holds the same port */
    do
        qrv_send_heartbeat(g_fd);
    while (!qrv_worker_wait_ms(&s_beat.worker, QRV_HEARTBEAT_PERIOD_S * 1000L));
    return NULL;
}

void qrv_heartbeat_stop(void)
{
    if (s_beat.set_up)
        qrv_worker_stop(&s_beat.worker);
}
