// Stops and resets, in-process: the stop signals and the read-full routine,
// the trace port's release and return, and the capture loop's end.
#include "frames.h"
#include "harness.h"
#include "qrv_capture.h"
#include "qrv_config.h"
#include "qrv_port.h"
#include "qrv_util.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

const std::string kBeat(reinterpret_cast<const char *>(modem_sim::kHeartbeatFrame), 35);

double now_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// Runs fn in a child process, whose signal state the test may change; an
// alarm ends a child that hangs. Returns fn's result, or 100 + the signal
// that ended the child.
int in_child(int (*fn)())
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Read-full reads a blocking descriptor after a wait, and one made
// non-blocking first, waiting only once it has nothing: both take stops
// alike. The mode is set before in_child forks.
bool g_read_nonblocking = false;

// A pipe with n bytes queued, read the way the test runs.
bool pipe_with(int fds[2], int n)
{
    if (pipe(fds) != 0 || write(fds[1], std::string((size_t)n, 'x').data(), (size_t)n) != n)
        return false;
    return !g_read_nonblocking || qrv_read_nonblocking(fds[0]) == 0;
}

std::string read_mode(const testing::TestParamInfo<bool> &i)
{
    return i.param ? "NonBlocking" : "Blocking";
}

class Stop : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { g_read_nonblocking = GetParam(); }
};

TEST_P(Stop, ReadFullTakesAStopThatCameJustBeforeItAndKeepsTheBytes)
{
    // The stop is pending before the call: a read that blocked without
    // letting it through would wait for bytes that never come.
    EXPECT_EQ(in_child([] {
                  qrv_catch_stop_signals();
                  int fds[2];
                  if (!pipe_with(fds, 100))
                      return 1;
                  kill(getpid(), SIGTERM);
                  if (g_stop_requested)
                      return 2;  // taken at once: the signal was not held back
                  char buf[QRV_CHUNK_SIZE];
                  if (QRV_ReadTracelogDevice(fds[0], buf, sizeof buf) != 100)
                      return 3;
                  return g_stop_requested ? 0 : 4;
              }),
              0);
}

TEST_P(Stop, ReadFullWaitsForAStopAgainOnceTheBytesQueuedAreRead)
{
    // 3000 bytes queued: the first chunk and the 952 after it need no wait;
    // the read after those must wait, letting the pending stop through.
    EXPECT_EQ(in_child([] {
                  qrv_catch_stop_signals();
                  int fds[2];
                  if (!pipe_with(fds, 3000))
                      return 1;
                  char buf[QRV_CHUNK_SIZE];
                  if (QRV_ReadTracelogDevice(fds[0], buf, sizeof buf) != QRV_CHUNK_SIZE)
                      return 2;
                  kill(getpid(), SIGTERM);
                  if (QRV_ReadTracelogDevice(fds[0], buf, sizeof buf) != 952)
                      return 3;
                  return g_stop_requested ? 0 : 4;
              }),
              0);
}

TEST_P(Stop, AfterAnEndOfFileANewOpenFileOnTheNumberIsWaitedForFirst)
{
    // A port that hung up and came back under the same number is a new,
    // blocking open file: a read straight away would block with the stop
    // held back.
    EXPECT_EQ(in_child([] {
                  qrv_catch_stop_signals();
                  int fds[2];
                  if (!pipe_with(fds, 100))
                      return 1;
                  close(fds[1]);
                  char buf[QRV_CHUNK_SIZE];
                  if (QRV_ReadTracelogDevice(fds[0], buf, sizeof buf) != 100)
                      return 2;
                  int next[2];
                  if (pipe(next) != 0 || dup2(next[0], fds[0]) != fds[0])
                      return 3;
                  kill(getpid(), SIGTERM);
                  if (QRV_ReadTracelogDevice(fds[0], buf, sizeof buf) != 0)
                      return 4;
                  return g_stop_requested ? 0 : 5;
              }),
              0);
}

INSTANTIATE_TEST_SUITE_P(Reads, Stop, testing::Values(false, true),
                         read_mode);

TEST(StopSignals, AHangUpIsAStopUnlessTheToolWasStartedWithItIgnored)
{
    EXPECT_EQ(in_child([] {
                  qrv_catch_stop_signals();
                  kill(getpid(), SIGHUP);
                  return qrv_pause(1) == -1 && g_stop_requested ? 0 : 1;
              }),
              0);
    // nohup starts a program so, to outlive the terminal it came from.
    EXPECT_EQ(in_child([] {
                  signal(SIGHUP, SIG_IGN);
                  qrv_catch_stop_signals();
                  kill(getpid(), SIGHUP);
                  return qrv_pause(1) == 0 && !g_stop_requested ? 0 : 1;
              }),
              0);
}

// Read-full on a pipe that delivers 1000 bytes, then 3000 more once those
// were taken: the first chunk is a short read and a read of a whole chunk,
// which brings 1000 bytes past the chunk.
class HeldBytes : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe(fds_), 0);
        if (GetParam()) {
            ASSERT_EQ(qrv_read_nonblocking(fds_[0]), 0);
        }
        for (int i = 0; i < 4000; i++)
            data_ += (char)(i % 251);
        std::thread writer([this] {
            ASSERT_EQ(write(fds_[1], data_.data(), 1000), 1000);
            while (queued() > 0)
                usleep(1000);
            ASSERT_EQ(write(fds_[1], data_.data() + 1000, 3000), 3000);  // one piece
        });
        char chunk[QRV_CHUNK_SIZE];
        ASSERT_EQ(QRV_ReadTracelogDevice(fds_[0], chunk, sizeof chunk), QRV_CHUNK_SIZE);
        writer.join();
        ASSERT_EQ(std::string(chunk, sizeof chunk), data_.substr(0, QRV_CHUNK_SIZE));
    }
    void TearDown() override
    {
        g_stop_requested = 0;
        qrv_read_nonblocking(-1);
        if (fds_[0] >= 0)
            close(fds_[0]);
        if (fds_[1] >= 0)
            close(fds_[1]);
    }
    int queued()
    {
        int n = -1;
        ioctl(fds_[0], FIONREAD, &n);
        return n;
    }
    std::string read_full()
    {
        char buf[QRV_CHUNK_SIZE];
        int n = QRV_ReadTracelogDevice(fds_[0], buf, sizeof buf);
        return n < 0 ? "error" : std::string(buf, (size_t)n);
    }
    int fds_[2] = {-1, -1};
    std::string data_;
};

TEST_P(HeldBytes, TheRestOfAChunkIsReadAsAWholeChunkAndTheExcessComesFirstNextTime)
{
    EXPECT_EQ(queued(), 4000 - 1000 - QRV_CHUNK_SIZE);
    close(fds_[1]);
    fds_[1] = -1;
    EXPECT_EQ(read_full(), data_.substr(QRV_CHUNK_SIZE));
    EXPECT_EQ(read_full(), "");
}

TEST_P(HeldBytes, AfterAStopOnlyTheHeldBytesAreHandedOver)
{
    g_stop_requested = 1;
    EXPECT_EQ(read_full(), data_.substr(QRV_CHUNK_SIZE, 1000));
    EXPECT_EQ(read_full(), "");
    EXPECT_EQ(queued(), 952);  // nothing more was read
}

TEST_P(HeldBytes, AStopEndsTheCaptureOnlyOnceTheHeldBytesAreInTheLog)
{
    harness::TempDir dir;
    const std::string name = dir.file("a.log");
    int log = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(log, 0);
    const qrv_limits limits = {QRV_LOG_SIZE_LIMIT, QRV_DELETE_THRESHOLD, 0};
    char buf[QRV_CHUNK_SIZE];
    g_stop_requested = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(QRV_CaptureLoop(fds_[0], log, buf, &limits, NULL), -1);
    fds_[0] = -1;  // the loop closed it
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "read trace [1000]\r\n");
    EXPECT_EQ(harness::read_file(name), data_.substr(QRV_CHUNK_SIZE, 1000));
}

INSTANTIATE_TEST_SUITE_P(Reads, HeldBytes, testing::Values(false, true),
                         read_mode);

TEST(PortReturn, ReleasesTheOldPortAtOnceAndLeavesItsNumberWhereWritesFail)
{
    // The old port is the write end of a pipe: its release shows as end of
    // file at the read end. The path never opens; a stop ends the wait.
    EXPECT_EQ(in_child([] {
                  qrv_catch_stop_signals();
                  int fds[2];
                  if (pipe(fds) != 0)
                      return 1;
                  const int port = fds[1];
                  bool released = false;
                  std::thread watch([&] {
                      usleep(500000);  // before the first try to open
                      char c;
                      fcntl(fds[0], F_SETFL, O_NONBLOCK);
                      released = read(fds[0], &c, 1) == 0;
                      usleep(1000000);
                      kill(getpid(), SIGTERM);
                  });
                  char buf[QRV_CHUNK_SIZE];
                  double start = now_s();
                  int rc = QRV_TracePortReturn(port, "/nonexistent/ttyUSB0", buf);
                  double took = now_s() - start;
                  watch.join();
                  if (rc != -1)
                      return 2;
                  if (!released)
                      return 3;
                  if (took < 1.4 || took > 1.9)
                      return 4;  // the stop at 1.5 s ends the wait at once
                  int flags = fcntl(port, F_GETFD);
                  if (flags < 0 || !(flags & FD_CLOEXEC))
                      return 5;  // the number must stay open, close-on-exec
                  errno = 0;
                  if (write(port, "x", 1) != -1 || errno != EBADF)
                      return 6;
                  return 0;
              }),
              0);
}

class PortReturnOnAPty : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        grantpt(master_);
        unlockpt(master_);
        slave_ = ptsname(master_);
    }
    void TearDown() override
    {
        close(master_);
        ASSERT_EQ(chdir(old_cwd_), 0);
    }
    // What the module received, until want bytes or two seconds.
    std::string received(size_t want)
    {
        std::string got;
        char buf[4096];
        fcntl(master_, F_SETFL, O_NONBLOCK);
        for (int i = 0; i < 200 && got.size() < want; i++) {
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0)
                got.append(buf, (size_t)n);
            else
                usleep(10000);
        }
        usleep(50000);
        ssize_t n;
        while ((n = read(master_, buf, sizeof buf)) > 0)
            got.append(buf, (size_t)n);
        return got;
    }
    harness::TempDir dir_;
    char old_cwd_[4096];
    int master_ = -1;
    std::string slave_;
};

TEST_F(PortReturnOnAPty, TheNewPortIsSetUpSentFrameAndRuleAndTakesTheOldNumber)
{
    std::string rule;
    for (int i = 0; i < 3000; i++)
        rule += (char)(i % 249);
    harness::write_file("modemrule.rule", rule);
    int port = open("/dev/null", O_RDONLY | O_CLOEXEC);  // stands for the hung-up port
    ASSERT_GE(port, 0);
    int next_free = dup(0);
    close(next_free);

    char buf[QRV_CHUNK_SIZE];
    testing::internal::CaptureStdout();
    EXPECT_EQ(QRV_TracePortReturn(port, slave_.c_str(), buf), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "AT interface lost, waiting for it to return...\r\nread[35]\r\nAT interface back\r\n");

    EXPECT_EQ(received(35 + rule.size()), kBeat + rule);
    ASSERT_TRUE(isatty(port));
    struct termios t;
    ASSERT_EQ(tcgetattr(port, &t), 0);
    EXPECT_EQ(t.c_iflag, (tcflag_t)IGNBRK);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B115200);
    EXPECT_NE(fcntl(port, F_GETFD) & FD_CLOEXEC, 0);
    // The descriptor it was opened on is closed again.
    int probe = dup(0);
    EXPECT_EQ(probe, next_free);
    close(probe);
    // The same number reads what the module sends.
    ASSERT_EQ(write(master_, "trace", 5), 5);
    char in[5];
    EXPECT_EQ(read(port, in, sizeof in), 5);
    close(port);
}

TEST_F(PortReturnOnAPty, APortThatAnotherProcessHoldsIsNotBackUntilItIsFree)
{
    harness::write_file("modemrule.rule", "rule");
    int port = open("/dev/null", O_RDONLY | O_CLOEXEC);  // stands for the hung-up port
    ASSERT_GE(port, 0);
    int holder = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);  // another tool took it meanwhile
    std::atomic<int> written{-1};
    std::thread free_it([&] {
        usleep(2500000);  // two tries to open it find it held
        int n = -1;
        ioctl(master_, FIONREAD, &n);
        written = n;
        close(holder);
    });

    char buf[QRV_CHUNK_SIZE];
    double start = now_s();
    testing::internal::CaptureStdout();
    EXPECT_EQ(QRV_TracePortReturn(port, slave_.c_str(), buf), 0);
    std::string out = testing::internal::GetCapturedStdout();
    double took = now_s() - start;
    free_it.join();
    EXPECT_EQ(written, 0) << "bytes were sent to the port while another process held it";
    EXPECT_GE(took, 2.5);
    EXPECT_EQ(out, "AT interface lost, waiting for it to return...\r\nread[35]\r\nAT interface back\r\n");
    EXPECT_EQ(received(35 + 4), kBeat + "rule");
    // Now this port is held.
    int next = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    EXPECT_EQ(flock(next, LOCK_EX | LOCK_NB), -1);
    close(next);
    close(port);
}

TEST(CaptureLoop, AReadErrorThatIsNoEndOfFileEndsTheRunEvenWithAPathToWaitFor)
{
    harness::TempDir dir;
    int port = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);  // reads fail: EISDIR
    ASSERT_GE(port, 0);
    int log = open(dir.file("a.log").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(log, 0);
    const qrv_limits limits = {QRV_LOG_SIZE_LIMIT, QRV_DELETE_THRESHOLD, 0};
    char buf[QRV_CHUNK_SIZE];
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(QRV_CaptureLoop(port, log, buf, &limits, "/nonexistent/ttyUSB0"), -1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read: Is a directory\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "read tracelog device failed\n");
    EXPECT_EQ(fcntl(port, F_GETFD), -1);  // both closed
    EXPECT_EQ(fcntl(log, F_GETFD), -1);
}

}  // namespace
