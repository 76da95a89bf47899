// The capture in-process: its stops, the ring between its reader and its
// writer, the trace port's release and return, and how the capture ends.
#include "frames.h"
#include "harness.h"
#include "qrv_capture.h"
#include "qrv_config.h"
#include "qrv_port.h"
#include "qrv_ring.h"
#include "qrv_run.h"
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

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kBeat(reinterpret_cast<const char *>(modem_sim::kHeartbeatFrame), 35);

using harness::now_s;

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

// The capture's stops, in a child whose stop signals are caught as the
// tool's are: the folder of the child's log files is set before the fork.
std::string g_log_dir;
const qrv_limits kBigLimits = {QRV_LOG_SIZE_LIMIT, QRV_DELETE_THRESHOLD, 0};

int open_log(const std::string &name)
{
    return open((g_log_dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// Lines go nowhere: a child's capture would fill the test's log with them.
void quiet()
{
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
}

int queued(int fd)
{
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

class Stop : public testing::Test {
protected:
    void SetUp() override { g_log_dir = dir_.path(); }
    harness::TempDir dir_;
};

TEST_F(Stop, AStopReachesAReaderBlockedInReadAndTheBytesReadAreInTheLog)
{
    EXPECT_EQ(in_child([] {
                  qrv_catch_stop_signals();
                  quiet();
                  int fds[2];
                  if (pipe(fds) != 0 || write(fds[1], std::string(100, 'x').data(), 100) != 100)
                      return 1;
                  int log = open_log("a.log");
                  std::thread stopper([] {
                      usleep(300000);  // the reader has read the 100 bytes and blocks
                      kill(getpid(), SIGTERM);
                  });
                  double start = now_s();
                  QRV_CaptureLoop(fds[0], log, &kBigLimits, NULL);
                  double took = now_s() - start;
                  stopper.join();
                  if (took < 0.25 || took > 1.0)
                      return 2;
                  return harness::read_file(g_log_dir + "/a.log") == std::string(100, 'x') ? 0 : 3;
              }),
              0);
}

TEST_F(Stop, AStopThatCameBeforeTheCaptureEndsItAtOnceWithNothingRead)
{
    EXPECT_EQ(in_child([] {
                  qrv_catch_stop_signals();
                  int fds[2];
                  if (pipe(fds) != 0 || write(fds[1], std::string(100, 'x').data(), 100) != 100)
                      return 1;
                  kill(getpid(), SIGTERM);
                  if (g_stop_requested)
                      return 2;  // taken at once: the signal was not held back
                  int log = open_log("a.log");
                  double start = now_s();
                  QRV_CaptureLoop(dup(fds[0]), log, &kBigLimits, NULL);
                  if (now_s() - start > 0.5 || !g_stop_requested)
                      return 3;
                  return queued(fds[0]) == 100 && harness::read_file(g_log_dir + "/a.log").empty() ? 0 : 4;
              }),
              0);
}

TEST_F(Stop, NoStopIsLostWhateverMomentItComesAndEveryByteReadIsLogged)
{
    // Trace flows in small pieces; the stop lands anywhere in the reader's
    // loop. Each run must end (the alarm ends a child that hangs), and the
    // log and what is left in the pipe are what was sent, in order.
    EXPECT_EQ(in_child([] {
                  qrv_catch_stop_signals();
                  quiet();
                  unsigned seed = 20;
                  for (int run = 0; run < 25; run++) {
                      int fds[2];
                      if (pipe(fds) != 0)
                          return 1;
                      std::atomic<bool> sending{true};
                      std::string sent;
                      std::thread module([&] {
                          for (int i = 0; sending; i++) {
                              std::string piece(37, (char)('a' + i % 26));
                              if (queued(fds[0]) < 32768 &&
                                  write(fds[1], piece.data(), piece.size()) == 37)
                                  sent += piece;
                              usleep(200);
                          }
                      });
                      const int delay_us = (int)(rand_r(&seed) % 30000);
                      std::thread stopper([delay_us] {
                          usleep((useconds_t)delay_us);
                          kill(getpid(), SIGTERM);
                      });
                      const std::string name = "run" + std::to_string(run) + ".log";
                      QRV_CaptureLoop(dup(fds[0]), open_log(name), &kBigLimits, NULL);
                      stopper.join();
                      sending = false;
                      module.join();
                      if (!g_stop_requested)
                          return 2;
                      g_stop_requested = 0;
                      close(fds[1]);
                      std::string rest;
                      char buf[4096];
                      ssize_t n;
                      while ((n = read(fds[0], buf, sizeof buf)) > 0)
                          rest.append(buf, (size_t)n);
                      close(fds[0]);
                      if (harness::read_file(g_log_dir + "/" + name) + rest != sent)
                          return 10 + run;
                  }
                  return 0;
              }),
              0);
}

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

// The ring between the reader and the writer, on its own.
class Ring : public testing::Test {
protected:
    void SetUp() override { qrv_ring_init(&ring_); }
    void TearDown() override { qrv_ring_destroy(&ring_); }
    // Puts n bytes of data from at on, in as many reads as the room needs.
    void put(const std::string &data, size_t at, size_t n)
    {
        while (n > 0) {
            int room = 0;
            char *p = qrv_ring_space(&ring_, &room);
            ASSERT_NE(p, nullptr);
            size_t part = std::min(n, (size_t)room);
            memcpy(p, data.data() + at, part);
            qrv_ring_commit(&ring_, (int)part);
            at += part;
            n -= part;
        }
    }
    // Takes up to size bytes, as the writer does, and gives them back.
    std::string take(int size = QRV_CHUNK_SIZE)
    {
        struct qrv_ring_span span;
        int n = qrv_ring_take(&ring_, &span, size);
        if (n == 0) {
            qrv_ring_eof_handed_over(&ring_);
            return "";
        }
        if (n < 0)
            return "end";
        EXPECT_EQ(span.len[0] + span.len[1], n);
        std::string got(span.part[0], (size_t)span.len[0]);
        if (span.len[1] > 0)
            got.append(span.part[1], (size_t)span.len[1]);
        qrv_ring_release(&ring_, n);
        return got;
    }
    static std::string pattern(size_t n)
    {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i++)
            s[i] = (char)((i * 131 + i / 4093) % 251);
        return s;
    }
    struct qrv_ring ring_;
};

TEST_F(Ring, WholeChunksInOrderAndTheRestOfAChunkBeforeAnEndOfFileAndAtTheEnd)
{
    // Reads of every size, more than the ring holds in all, with two ends
    // of file between them: after each, the chunks start afresh.
    const std::string data = pattern(3 * QRV_RING_SIZE + 1234);
    const size_t eofs[] = {QRV_RING_SIZE + 100, 2 * QRV_RING_SIZE + 100 + 2 * QRV_CHUNK_SIZE};
    std::thread reader([&] {
        unsigned seed = 7;
        size_t at = 0;
        for (size_t e : {eofs[0], eofs[1], data.size()}) {
            while (at < e) {
                size_t n = std::min<size_t>(e - at, 1 + rand_r(&seed) % 6000);
                put(data, at, n);
                at += n;
                if (rand_r(&seed) % 64 == 0)
                    usleep(1000);  // the writer catches up now and then
            }
            if (e != data.size()) {
                EXPECT_EQ(qrv_ring_end_of_file(&ring_), 0);
            }
        }
        qrv_ring_end(&ring_);
    });
    std::string got;
    std::vector<size_t> shorter;  // where a take was no whole chunk
    unsigned seed = 11;
    // Takes of one chunk up to a batch: a take lies across two segments
    // once the chunks no longer start on a segment's start.
    for (std::string c; (c = take(QRV_CHUNK_SIZE * (1 + (int)(rand_r(&seed) % 16)))) != "end";) {
        if (c.empty() || c.size() % QRV_CHUNK_SIZE != 0)
            shorter.push_back(got.size() + c.size() + (c.empty() ? 1 : 0));
        got += c;
    }
    reader.join();
    EXPECT_TRUE(got == data) << "the bytes taken differ from the bytes put";
    // The rest of a chunk, then the end of file itself (0 bytes, marked +1
    // here); the second end of file on a whole chunk of its stretch; the
    // rest at the end.
    EXPECT_EQ(shorter, (std::vector<size_t>{eofs[0], eofs[0] + 1, eofs[1] + 1, data.size()}));
}

// Trace put in pieces of piece bytes every gap_ms, then nothing more.
struct Flow {
    const char *what;
    size_t piece;
    int gap_ms;
    int pieces;
    bool parts;  // whether the rest of a chunk goes on its own
};

TEST_F(Ring, TheRestOfAChunkGoesOnceItsFirstByteWaitedASecondWholeChunksAsBefore)
{
    const Flow flows[] = {
        {"stops short of a chunk", 3 * QRV_CHUNK_SIZE + 576, 0, 1, true},
        {"trickles at 500 B/s", 50, 100, 25, true},
        // Multiples of a chunk in all, with the rest of one between pieces.
        {"flows at 75 KB/s", QRV_CHUNK_SIZE * 3 / 4, 20, 100, false},
        {"flows at 10 KB/s", QRV_CHUNK_SIZE / 4, 50, 40, false},
    };
    for (const Flow &f : flows) {
        SCOPED_TRACE(f.what);
        qrv_ring_destroy(&ring_);
        qrv_ring_init(&ring_);
        const std::string data = pattern(f.piece * (size_t)f.pieces);
        std::vector<double> came;  // when each piece was in the ring
        std::thread reader([&] {
            for (int i = 0; i < f.pieces; i++) {
                if (i > 0)
                    usleep((useconds_t)f.gap_ms * 1000);
                put(data, (size_t)i * f.piece, f.piece);
                came.push_back(now_s());
            }
        });
        // A writer that waits for ever for a whole chunk is ended after a
        // while: its last take is then late.
        std::atomic<bool> taken_all{false};
        std::thread guard([&] {
            for (int i = 0; i < 600 && !taken_all; i++)
                usleep(10000);
            qrv_ring_end(&ring_);
        });
        std::string got;
        std::vector<std::pair<size_t, double>> takes;  // (where it starts, when)
        while (got.size() < data.size()) {
            std::string c = take(QRV_WRITE_BATCH_SIZE);
            if (c == "end")
                break;
            takes.emplace_back(got.size(), now_s());
            got += c;
        }
        taken_all = true;
        guard.join();
        reader.join();
        EXPECT_TRUE(got == data) << "the bytes taken differ from the bytes put";
        for (size_t i = 0; i < takes.size(); i++) {
            const size_t at = takes[i].first;
            const size_t len = (i + 1 < takes.size() ? takes[i + 1].first : got.size()) - at;
            const double waited = takes[i].second - came[at / f.piece];
            SCOPED_TRACE("take of " + std::to_string(len) + " bytes at " + std::to_string(at));
            EXPECT_LT(waited, 2.5) << "its first byte waited too long";
            if (len % QRV_CHUNK_SIZE != 0) {
                EXPECT_TRUE(f.parts) << "whole chunks were cut";
                EXPECT_GT(waited, 0.9) << "the rest of a chunk went at once";
            }
        }
    }
}

TEST_F(Ring, WhenFullTheReaderWaitsAndSaysSoOncePerStretch)
{
    const std::string data = pattern(QRV_RING_SIZE);
    put(data, 0, data.size());
    std::atomic<int> more{0};
    testing::internal::CaptureStdout();
    std::thread reader([&] {
        for (int i = 0; i < 2; i++) {
            put(data, 0, QRV_RING_SEGMENT_SIZE);  // waits for room
            more++;
        }
    });
    usleep(200000);
    EXPECT_EQ(more, 0) << "the reader put bytes into a full ring";
    // A segment's worth taken makes room for one; the stretch goes on.
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < QRV_RING_SEGMENT_SIZE / QRV_CHUNK_SIZE; i++)
            EXPECT_EQ(take(), data.substr((size_t)(round * QRV_RING_SEGMENT_SIZE + i * QRV_CHUNK_SIZE),
                                          QRV_CHUNK_SIZE));
    reader.join();
    EXPECT_EQ(more, 2);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "log storage too slow: the capture waits\r\n");
    EXPECT_EQ(ring_.full_waits, 1u);
}

// A rotation comes after everything put before it, the rest of a chunk
// too; one for a deleted log comes before anything not yet taken. The
// bytes after it start afresh in whole chunks.
TEST_F(Ring, ARotationComesAtItsPointInTheStream)
{
    const std::string data = pattern(4 * QRV_CHUNK_SIZE + 100);
    struct qrv_ring_span span;
    put(data, 0, 3 * QRV_CHUNK_SIZE + 100);
    qrv_ring_rotate(&ring_, 0);
    put(data, 3 * QRV_CHUNK_SIZE + 100, QRV_CHUNK_SIZE);  // after the request
    EXPECT_EQ(take(QRV_WRITE_BATCH_SIZE), data.substr(0, 3 * QRV_CHUNK_SIZE));
    EXPECT_EQ(take(QRV_WRITE_BATCH_SIZE), data.substr(3 * QRV_CHUNK_SIZE, 100));
    EXPECT_EQ(qrv_ring_take(&ring_, &span, QRV_WRITE_BATCH_SIZE), QRV_RING_ROTATE);
    EXPECT_EQ(take(QRV_WRITE_BATCH_SIZE), data.substr(3 * QRV_CHUNK_SIZE + 100, QRV_CHUNK_SIZE));

    // At once: a second request before the writer got to the first is the
    // same rotation, at the earlier point.
    put(data, 0, 2 * QRV_CHUNK_SIZE + 100);
    qrv_ring_rotate(&ring_, 1);
    qrv_ring_rotate(&ring_, 0);
    EXPECT_EQ(qrv_ring_take(&ring_, &span, QRV_WRITE_BATCH_SIZE), QRV_RING_ROTATE);
    EXPECT_EQ(take(QRV_WRITE_BATCH_SIZE), data.substr(0, 2 * QRV_CHUNK_SIZE));

    // A writer that waits for a chunk is woken for one.
    std::thread writer([&] {
        EXPECT_EQ(take(QRV_WRITE_BATCH_SIZE), data.substr(2 * QRV_CHUNK_SIZE, 100));
        EXPECT_EQ(qrv_ring_take(&ring_, &span, QRV_WRITE_BATCH_SIZE), QRV_RING_ROTATE);
    });
    usleep(300 * 1000);  // past the period that finds nothing new
    qrv_ring_rotate(&ring_, 0);
    writer.join();
}

TEST_F(Ring, MemoryIsTakenAsTheRingFillsAndGivenBackAsItEmpties)
{
    // A writer that keeps up: a batch at a time through three times the ring.
    const std::string data = pattern(QRV_RING_BATCH);
    for (int i = 0; i < 3 * QRV_RING_SIZE / QRV_RING_BATCH; i++) {
        put(data, 0, data.size());
        for (int c = 0; c < QRV_RING_BATCH / QRV_CHUNK_SIZE; c++)
            ASSERT_EQ(take().size(), (size_t)QRV_CHUNK_SIZE);
    }
    EXPECT_LE(ring_.peak_segments, 3u);
    // Filled and emptied again: all but the spare segments go back.
    const std::string full = pattern(QRV_RING_SIZE);
    put(full, 0, full.size());
    EXPECT_EQ(ring_.peak_segments, (unsigned)QRV_RING_SEGMENTS);
    while (ring_.put > ring_.taken)
        ASSERT_EQ(take().size(), (size_t)QRV_CHUNK_SIZE);
    unsigned mapped = ring_.nspare;
    for (unsigned i = 0; i < QRV_RING_SEGMENTS; i++)
        mapped += ring_.seg[i].mem != nullptr;
    EXPECT_LE(mapped, (unsigned)QRV_RING_SPARE + 1);
}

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
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(QRV_CaptureLoop(port, log, &limits, "/nonexistent/ttyUSB0"), -1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read: Is a directory\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "read tracelog device failed\n");
    EXPECT_EQ(fcntl(port, F_GETFD), -1);  // both closed
    EXPECT_EQ(fcntl(log, F_GETFD), -1);
}

// Runs follow one another in one process where the tool is run in-process:
// one that ends before its capture (no port) renewed nothing, whatever the
// run before it did.
TEST(Run, ARunThatEndsBeforeItsCaptureCountsNoRenewal)
{
    g_count_file_number = 7;  // as a run before it left it
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(qrv_run("/nonexistent/ttyUSB0", &qrv_default_limits), -1);
    fflush(stdout);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Opening AT interface failed, please retry...\r\nTracePortInit failed\r\n");
    EXPECT_EQ(g_count_file_number, 0);
}

}  // namespace
