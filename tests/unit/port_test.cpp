// The trace port: line settings, set-up on a real pty, heartbeat frame and
// thread, rule file download.
#include "qrv_config.h"
#include "qrv_port.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Pty {
    int master = -1;
    std::string slave;
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        // The slave can be opened only once it is granted and unlocked, so both come before its
        // path is handed out. ptsname returns a buffer that its next call may overwrite; the
        // string keeps a copy.
        grantpt(master);
        unlockpt(master);
        slave = ptsname(master);
    }
    ~Pty() { close(master); }
};

TEST(LineSettings, EditsTheRecordIntoRawEightBitCapture)
{
    struct termios t;
    memset(&t, 0xFF, sizeof t);  // every flag set: all that survives is chosen
    const struct termios before = t;
    qrv_line_settings(&t, B115200);

    EXPECT_EQ(t.c_iflag, (tcflag_t)IGNBRK);
    EXPECT_EQ(t.c_oflag & (OPOST | OLCUC | ONLRET | ONOCR | OCRNL), 0u);
    // Setting the five flags again must give back the starting value, which shows that no other
    // output flag was touched. The local flags are checked the same way below.
    EXPECT_EQ(t.c_oflag | OPOST | OLCUC | ONLRET | ONOCR | OCRNL, before.c_oflag);
    // The speed bits lie in c_cflag too, so they are masked out here and checked through
    // cfgetispeed and cfgetospeed. The rest must be equal, not just contain these flags.
    EXPECT_EQ(t.c_cflag & ~(tcflag_t)CBAUD, (tcflag_t)(CS8 | CREAD | HUPCL | CLOCAL));
    EXPECT_EQ(t.c_cflag & (CRTSCTS | PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    EXPECT_EQ(t.c_lflag | ICANON | ECHO | ECHOE | ISIG, before.c_lflag);
    EXPECT_EQ(t.c_line, before.c_line);
    EXPECT_EQ(memcmp(t.c_cc, before.c_cc, sizeof t.c_cc), 0);
    EXPECT_EQ(cfgetispeed(&t), (speed_t)B115200);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B115200);
}

TEST(TracePortInit, SetsUpAPtyAndKeepsVminVtime)
{
    Pty pty;
    // Settings belong to the terminal, not to a descriptor, so what probe sets here is what the
    // port code finds when it opens the same path.
    int probe = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    struct termios before;
    tcgetattr(probe, &before);
    before.c_cc[VMIN] = 3;  // recognisable values that must survive
    before.c_cc[VTIME] = 7;
    tcsetattr(probe, TCSANOW, &before);

    int fd = QRV_TracePortInit(pty.slave.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    struct termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_iflag, (tcflag_t)IGNBRK);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(cfgetispeed(&t), (speed_t)B115200);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_NE(t.c_cflag & HUPCL, 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(t.c_cflag & (CRTSCTS | PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    // These hold only if set-up edits the record read from the line; one filled in afresh would
    // lose the 3 and the 7.
    EXPECT_EQ(t.c_cc[VMIN], 3);
    EXPECT_EQ(t.c_cc[VTIME], 7);
    close(fd);
    close(probe);
}

TEST(TracePortInit, APortLockedElsewhereIsLeftAsItWasAndOnceFreeItIsHeld)
{
    Pty pty;
    // A flock lock belongs to one open of the file, so a second open of the path conflicts with it
    // even inside the same process.
    int holder = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);  // another tool on the port
    struct termios before;
    ASSERT_EQ(tcgetattr(holder, &before), 0);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(QRV_TracePortInit(pty.slave.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), pty.slave + ": in use by another process\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Opening AT interface failed, please retry...\r\n");
    // The refusal must come before any change to the line. The fields are compared one by one
    // because the struct can hold padding bytes.
    struct termios after;
    ASSERT_EQ(tcgetattr(holder, &after), 0);
    EXPECT_TRUE(after.c_iflag == before.c_iflag && after.c_oflag == before.c_oflag &&
                after.c_cflag == before.c_cflag && after.c_lflag == before.c_lflag &&
                memcmp(after.c_cc, before.c_cc, sizeof after.c_cc) == 0 &&
                cfgetospeed(&after) == cfgetospeed(&before))
        << "the line was set up";
    char c;
    // Without O_NONBLOCK the read would wait for ever on an untouched port; with it, no data shows
    // as EAGAIN.
    fcntl(pty.master, F_SETFL, O_NONBLOCK);
    errno = 0;
    EXPECT_EQ(read(pty.master, &c, 1), -1) << "something was written to the port";
    EXPECT_EQ(errno, EAGAIN);

    // Closing the holder's only descriptor drops its lock, so the same call now succeeds. The
    // fresh open called next then finds the port locked, which shows that fd holds it.
    close(holder);
    int fd = QRV_TracePortInit(pty.slave.c_str());
    ASSERT_GE(fd, 0);
    int next = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    errno = 0;
    EXPECT_EQ(flock(next, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(next);
    close(fd);
}

TEST(TracePortInit, PathThatCannotBeOpenedPrintsAndFails)
{
    for (const char *path : {"/nonexistent/ttyUSB9", ""}) {
        SCOPED_TRACE(path);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(QRV_TracePortInit(path), -1);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string(path) + ": " + strerror(ENOENT) + "\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Opening AT interface failed, please retry...\r\n");
    }
}

// CRC-16/X-25, bit by bit, independent of the constant's own bytes.
uint16_t crc16_x25(const unsigned char *p, size_t n)
{
    // Bits go in lowest first, so the polynomial 0x1021 is used reversed, as 0x8408. The first
    // frame byte, 0x01, turns 0xFFFF into 0xFFFE before its eight shifts.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0x8408) : (uint16_t)(crc >> 1);
    }
    // The complement is worked out as an int, so the cast cuts it back to 16 bits.
    return (uint16_t)~crc;
}

TEST(HeartbeatFrame, LayoutLengthCrcAndFlag)
{
    const unsigned char *f = g_heartbeat_frame;
    const unsigned char expected[QRV_HEARTBEAT_LEN] = {
        0x01, 0xAA, 0xAA, 0xAA, 0x01, 0x55, 0x73, 0x01, 0x14, 0x00, 0x00, 0x00,
        0x06, 0x67, 0xBB, 0xBB, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x44, 0x09, 0x7E};
    EXPECT_EQ(memcmp(f, expected, QRV_HEARTBEAT_LEN), 0);
    // The length is little-endian and counts the bytes between the 12-byte header and the CRC:
    // 0x14 is 20, bytes 12 to 31.
    EXPECT_EQ(f[8] | f[9] << 8 | f[10] << 16 | f[11] << 24, 32 - 12);
    // The CRC covers the header and the payload, and is stored low byte first: 0x0944 lies in the
    // frame as 44 09.
    uint16_t crc = crc16_x25(f, 32);
    EXPECT_EQ(crc, 0x0944);
    EXPECT_EQ(f[32], crc & 0xFF);
    EXPECT_EQ(f[33], crc >> 8);
    EXPECT_EQ(f[34], 0x7E);
    // 0x7E ends a frame and 0x7D is the escape byte in HDLC-style framing. With neither before the
    // closing flag, the constant can be sent as it stands, without escaping.
    for (int i = 0; i < 34; i++)
        EXPECT_TRUE(f[i] != 0x7E && f[i] != 0x7D) << "byte " << i + 1;
}

// Runs fn in a child process with stdout and stderr captured; the tool's
// threads never stop, so they are left to die with the child.
harness::Result in_child(void (*fn)())
{
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        fn();
        fflush(stdout);
        // _exit skips the exit handlers and destructors copied from the test process. It does not
        // flush stdio either, hence the fflush before it.
        _exit(0);
    }
    // The parent's write ends must be closed, or the reads below would never see the end of the
    // pipes.
    close(out[1]);
    close(err[1]);
    harness::Result r;
    char buf[4096];
    ssize_t n;
    // Standard output is read to its end first, so what fn writes to stderr must fit in its pipe
    // until then.
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        r.out.append(buf, (size_t)n);
    while ((n = read(err[0], buf, sizeof buf)) > 0)
        r.err.append(buf, (size_t)n);
    int status;
    waitpid(pid, &status, 0);
    r.status = WEXITSTATUS(status);
    close(out[0]);
    close(err[0]);
    return r;
}

TEST(HeartbeatThread, AFailedWriteIsPrintedAndTheThreadGoesOn)
{
    harness::Result r = in_child([] {
        g_fd = 1000;  // no such descriptor: every frame fails
        setvbuf(stdout, nullptr, _IONBF, 0);
        QRV_CreateHeartBeatSendThread(g_fd);
        sleep(4);  // frames at about 0 s, 2 s and 4 s
    });
    // Two lines are enough, because the frame due at 4 s races with the end of the sleep.
    EXPECT_GE(harness::lines(r.out).size(), 2u) << r.out;
    // The number is a failed write's -1 shown as an unsigned 32-bit value.
    for (const auto &l : harness::lines(r.out))
        EXPECT_EQ(l, "read[4294967295]\r");
    for (const auto &l : harness::lines(r.err))
        EXPECT_EQ(l, "write trace file: Bad file descriptor");
    EXPECT_EQ(harness::lines(r.err).size(), harness::lines(r.out).size());
}

// Like pthread_create, this returns the error number and leaves errno alone.
int failing_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
{
    return EAGAIN;
}

TEST(HeartbeatThread, FailedCreationIsPrintedAndTheRunGoesOn)
{
    g_thread_create = failing_create;
    testing::internal::CaptureStdout();
    EXPECT_EQ(QRV_CreateHeartBeatSendThread(-1), 0);
    fflush(stdout);
    // The hook is global, so it must be put back or later thread starts would fail as well.
    g_thread_create = pthread_create;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "can't create thread: Resource temporarily unavailable\n");
    qrv_heartbeat_stop();  // no thread runs: returns at once
}

// Rule file download, in a folder of its own, to a transport that keeps
// write boundaries so each write's size shows.
class RuleDownload : public testing::Test {
protected:
    // The download opens modemrule.rule by its relative name, so the test moves into its own
    // folder. The large buffers let all writes queue up, since received() reads only after the
    // download has returned.
    void SetUp() override
    {
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sock_), 0);
        int big = 1 << 20;
        setsockopt(sock_[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(sock_[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    void TearDown() override
    {
        close(sock_[0]);
        close(sock_[1]);
        // Leaves the folder before dir_ is destroyed along with the fixture.
        ASSERT_EQ(chdir(old_cwd_), 0);
    }
    // The writes the port received, one entry each.
    std::vector<std::string> received()
    {
        std::vector<std::string> writes;
        fcntl(sock_[1], F_SETFL, O_NONBLOCK);
        // Each recv takes one write, and a packet larger than the buffer would be cut short, so
        // the buffer is far larger than a chunk.
        char buf[65536];
        ssize_t n;
        while ((n = recv(sock_[1], buf, sizeof buf, 0)) > 0)
            writes.emplace_back(buf, (size_t)n);
        return writes;
    }
    harness::TempDir dir_;
    char old_cwd_[4096];
    int sock_[2];
    char chunk_[QRV_CHUNK_SIZE];
};

TEST_F(RuleDownload, SendsTheFileUnchangedInChunks)
{
    std::string rule;
    // The i / 256 term keeps the chunks from being alike: byte 0 is 0 but byte 2048 is 8, so
    // swapped or repeated chunks would show. The 5000 bytes make two full chunks and 904 over.
    for (int i = 0; i < 2 * 2048 + 904; i++)
        rule += (char)(i * 7 + i / 256);
    harness::write_file("modemrule.rule", rule);
    testing::internal::CaptureStdout();
    EXPECT_EQ(QRV_DownloadRuleFile(sock_[0], chunk_, "start"), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    auto writes = received();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].size(), 2048u);
    EXPECT_EQ(writes[1].size(), 2048u);
    EXPECT_EQ(writes[2].size(), 904u);
    EXPECT_EQ(writes[0] + writes[1] + writes[2], rule);
}

TEST_F(RuleDownload, EmptyFileSendsNothing)
{
    harness::write_file("modemrule.rule", "");
    EXPECT_EQ(QRV_DownloadRuleFile(sock_[0], chunk_, "start"), 0);
    EXPECT_TRUE(received().empty());
}

TEST_F(RuleDownload, MissingFileEndsTheRun)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A file that cannot be opened gives -1, unlike the read and write failures below, which give
    // 0.
    EXPECT_EQ(QRV_DownloadRuleFile(sock_[0], chunk_, "start"), -1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("modemrule.rule: ") + strerror(ENOENT) + "\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "mdoule.rules file open failed\r\n");
}

TEST_F(RuleDownload, UnreadableFileIsSaidAloudAndTheRunGoesOn)
{
    // A directory can be opened for reading but not read, which reaches the read failure without
    // needing special permissions.
    ASSERT_EQ(mkdir("modemrule.rule", 0755), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(QRV_DownloadRuleFile(sock_[0], chunk_, "start"), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "modemrule.rule read failed: Is a directory\r\n");
    EXPECT_TRUE(received().empty());
}

TEST_F(RuleDownload, FailedPortWriteStopsTheDownloadOnly)
{
    harness::write_file("modemrule.rule", std::string(5000, 'r'));
    close(sock_[1]);
    // Keeps TearDown from closing a descriptor number that may have been given out again.
    sock_[1] = -1;
    // By default SIGPIPE would kill the test process; ignored, it lets the write fail with EPIPE.
    // The 5000 bytes would need three writes, and the single message shows that the first failure
    // ends the loop.
    signal(SIGPIPE, SIG_IGN);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(QRV_DownloadRuleFile(sock_[0], chunk_, "start"), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "write trace file: Broken pipe\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "write trace port failed\r\n");
}

}  // namespace
