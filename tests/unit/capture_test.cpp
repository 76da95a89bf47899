// The capture in-process: its stops, the trace port's release and return,
// how the capture ends, and the capture with small log limits: renewals,
// deletions, a full disk, boards without a clock, the flushes.
#include "frames.h"
#include "harness.h"
#include "capture_loop.h"
#include "qrv_config.h"
#include "qrv_logfolder.h"
#include "qrv_port.h"
#include "qrv_run.h"
#include "qrv_signals.h"
#include "qrv_util.h"
#include "work_folder.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

using harness::lines;
using harness::log_files;
using harness::read_file;
using harness::write_file;

const std::string kBeat(reinterpret_cast<const char *>(modem_sim::kHeartbeatFrame), 35);

using harness::now_s;

using harness::in_child;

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
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "read tracelog device failed\n"
              "captured 0 bytes in 1 log files, 0 bytes dropped at the port, waited 0 ms for "
              "storage\r\n");
    EXPECT_EQ(fcntl(port, F_GETFD), -1);  // both closed
    EXPECT_EQ(fcntl(log, F_GETFD), -1);
}

// The capture loop on a socket pair standing in for the port, with small
// limits. Chunk i of the stream is filled with the byte i.
class SmallCapture : public harness::WorkFolder {
protected:
    struct Run {
        std::vector<std::string> out;
        double seconds = 0;
    };
    // gap_us: the module's pause after each chunk.
    Run capture(int chunks, int extra, const qrv_limits &limits, int gap_us = 0)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::thread module([&] {
            for (int i = 0; i < chunks; i++) {
                std::string c(QRV_CHUNK_SIZE, (char)i);
                EXPECT_EQ(write(sv[1], c.data(), c.size()), (ssize_t)c.size());
                if (gap_us > 0)
                    usleep((useconds_t)gap_us);
            }
            std::string tail(extra, (char)chunks);
            EXPECT_EQ(write(sv[1], tail.data(), tail.size()), (ssize_t)tail.size());
            close(sv[1]);
        });
        char name[QRV_LOG_NAME_SIZE];
        int log = qrv_logfolder_create(name);
        EXPECT_GE(log, 0);
        first_ = name;
        testing::internal::CaptureStdout();
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        EXPECT_EQ(QRV_CaptureLoop(sv[0], log, &limits), -1);
        clock_gettime(CLOCK_MONOTONIC, &b);
        fflush(stdout);
        module.join();
        Run r;
        r.out = lines(testing::internal::GetCapturedStdout());
        r.seconds = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
        return r;
    }
    std::string first_;
};

TEST_F(SmallCapture, FilesHoldExactlyTheLimitAndTheChunkInHandOpensTheNext)
{
    const qrv_limits limits = {4 * QRV_CHUNK_SIZE, 100, 5};
    Run r = capture(10, 100, limits);  // 2 full files, 2 chunks and 100 bytes
    auto logs = log_files(dir_.path());
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0], first_);
    for (int f = 0; f < 3; f++) {
        std::string got = read_file(path(logs[f]));
        std::string want;
        for (int i = 4 * f; i < std::min(4 * f + 4, 10); i++)
            want += std::string(QRV_CHUNK_SIZE, (char)i);
        if (f == 2)
            want += std::string(100, (char)10);
        EXPECT_EQ(got, want) << logs[f];
    }

    // The renewal's lines sit between the fifth chunk's read and its write.
    std::vector<std::string> expected;
    for (int i = 0; i < 10; i++) {
        expected.push_back("read trace [2048]\r");
        if (i == 4 || i == 8) {
            expected.push_back("Need to renew tracelog file\r");
            expected.push_back("QRV_RenewTracelogFile: entered\r");
            expected.push_back("QRV_RenewTracelogFile: close ret [0]\r");
            expected.push_back("QRV_RenewTracelogFile: filename[" + logs[i / 4] + "]\r");
        }
    }
    expected.push_back("read trace [100]\r");
    expected.push_back("read trace [0]\r");
    expected.push_back("trace port closed\r");
    expected.push_back("captured 20580 bytes in 3 log files, 0 bytes dropped at the port, "
                       "waited 0 ms for storage\r");
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(g_count_file_number, 2);

    // Each log's record: the renewal's two lines at the cut, on either side
    // of it; the end of file where the last log ends; the summary; and last
    // the line that says the whole log is on storage (a flush within the
    // run may have told of a part before).
    const std::vector<std::vector<std::string>> records = {
        {"0 start version=" QRV_VERSION " port=-", "0 loss-counting none",
         "8192 next name=" + logs[1]},
        {"0 continued from=" + logs[0], "8192 next name=" + logs[2]},
        {"0 continued from=" + logs[1], "4196 port-lost reason=eof",
         "4196 end reason=port-closed bytes=20580 files=3 dropped=0 waited-ms=0"}};
    for (int f = 0; f < 3; f++) {
        std::vector<std::string> got;
        std::string durable;
        for (const auto &l : harness::lines(read_file(path(harness::events_of(logs[f]))))) {
            EXPECT_TRUE(harness::events_stamped(l)) << l;
            if (l.find(" durable offset=") != std::string::npos)
                durable = l.substr(24);
            else
                got.push_back(l.substr(24));
        }
        EXPECT_EQ(got, records[f]) << logs[f];
        const std::string size = f < 2 ? "8192" : "4196";
        EXPECT_EQ(durable, size + " durable offset=" + size) << logs[f];
    }
}

TEST_F(SmallCapture, FromTheThresholdOnEachRenewalDeletesTheOldestOffThePath)
{
    // Files of one chunk; renewals 1 and 2 delete nothing, 3 to 6 one each.
    write_file(path("0000_older_run.log"), "an earlier run's file");
    const qrv_limits limits = {QRV_CHUNK_SIZE, 3, 5};
    Run r = capture(7, 0, limits, 100000);  // the last chunks come in the first pause
    EXPECT_EQ(g_count_file_number, 6);

    std::vector<std::string> created = {first_}, deleted;
    int deletes = 0, sleeps = 0, reads_during_pause = 0;
    for (const auto &l : r.out) {
        const std::string tag = "QRV_RenewTracelogFile: filename[";
        if (l.compare(0, tag.size(), tag) == 0)
            created.push_back(l.substr(tag.size(), l.size() - tag.size() - 2));
        if (l.compare(0, 15, "###############") == 0)
            deleted.push_back(l.substr(15, l.size() - 35));
        deletes += l == "Delete Fisrt LOG FILE\r";
        sleeps += l == "Sleep After Timeout\r";
        // The capture reads on while the first deletion pauses.
        if (deletes == 1 && sleeps == 0 && l == "read trace [2048]\r")
            reads_during_pause++;
    }
    EXPECT_EQ(deletes, 4);
    EXPECT_EQ(sleeps, 4);
    EXPECT_GT(reads_during_pause, 0);
    // Oldest first: the earlier run's file, then this run's in order.
    EXPECT_EQ(deleted, (std::vector<std::string>{"0000_older_run.log", created[0], created[1],
                                                 created[2]}));
    EXPECT_EQ(log_files(dir_.path()),
              (std::vector<std::string>{created[3], created[4], created[5], created[6]}));
    // Deletions still asked for at the end were carried out without their
    // pauses: four pauses of 5 s would take 20 s.
    EXPECT_LT(r.seconds, 10.0);
    // And told before the run's end: the summary is the last line, and the
    // last log's record ends in its end, but for the lines that say how far
    // the log is on storage.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back().compare(0, 9, "captured "), 0) << r.out.back();
    std::vector<std::string> record;
    for (const auto &l : harness::lines(read_file(path(harness::events_of(created[6])))))
        if (l.find(" durable offset=") == std::string::npos)
            record.push_back(l.substr(24));
    ASSERT_FALSE(record.empty());
    EXPECT_NE(record.back().find(" end reason=port-closed "), std::string::npos) << record.back();
}

// The simulated module, paced with its finite send buffer, feeds a real pty
// across renewals and a deletion with its pause. The rate leaves the reader a
// wide margin, so that only a capture held up for about a second (by a
// renewal or the deletion's pause) drops frames, even in the sanitizer builds
// on a loaded machine; whether the tool keeps up with a real module's rate is
// measured in bench/.
TEST_F(SmallCapture, NoFrameDroppedAtAModulesRateAcrossRenewalsAndADeletion)
{
    harness::TempDir aux;
    write_file(path("0000_older_run.log"), "goes at the second renewal");
    // No command: the simulator prints the slave's path and runs the session.
    std::string slave;
    FILE *sim = harness::sim_start({"--bytes", "2560K", "--rate", "1M", "--buffer", "1M",
                                    "--start-delay", "1.5", "--end", "close", "--timeout", "60",
                                    "--report", aux.file("report")},
                                   slave);
    ASSERT_NE(sim, nullptr);

    harness::Capture capture(STDOUT_FILENO);
    int port = QRV_TracePortInit(slave.c_str());
    ASSERT_GE(port, 0);
    char name[QRV_LOG_NAME_SIZE];
    int log = qrv_logfolder_create(name);
    const qrv_limits limits = {1024 * 1024, 2, 5};
    EXPECT_EQ(QRV_CaptureLoop(port, log, &limits), -1);
    std::string out = capture.take();
    EXPECT_EQ(harness::sim_rest(sim), "");  // the simulator had nothing to complain about

    std::string report = read_file(aux.file("report"));
    EXPECT_EQ(harness::report_value(report, "dropped_frames"), "0");
    EXPECT_EQ(g_count_file_number, 2);
    EXPECT_NE(out.find("###############0000_older_run.log####################\n"),
              std::string::npos);
    modem_sim::VerifyOptions opt;
    opt.expect_bytes = std::stoull(harness::report_value(report, "sent_bytes"));
    opt.expect_frames = std::stoull(harness::report_value(report, "sent_frames"));
    auto v = modem_sim::verify_dir(dir_.path(), opt);
    EXPECT_TRUE(v.ok()) << v.summary();
    EXPECT_EQ(v.files, 3u);
}

// The capture on a small tmpfs of its own: the log storage makes room for
// the trace by deleting the oldest log files, never the current one, and
// leaves whatever is no log file alone.
class SmallDisk : public SmallCapture {
protected:
    // Mounts a tmpfs with the given options on the working folder.
    bool mount_disk(const std::string &options)
    {
        if (mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0)
            return false;
        mounted_ = true;
        return chdir(dir_.path().c_str()) == 0;  // into the new file system
    }
    void TearDown() override
    {
        SmallCapture::TearDown();
        if (mounted_)
            umount2(dir_.path().c_str(), MNT_DETACH);
    }
    // Puts earlier logs and foreign entries in the folder.
    void earlier_and_foreign(const std::vector<std::string> &earlier, size_t size)
    {
        for (const auto &e : earlier)
            write_file(path(e), std::string(size, 'e'));
        write_file(path("notes.txt"), "a file of the user's");
        ASSERT_EQ(mkdir(path("0000_folder.log").c_str(), 0755), 0);
        ASSERT_EQ(symlink(earlier[0].c_str(), path("0000_link.log").c_str()), 0);
    }
    void expect_foreign_kept()
    {
        EXPECT_EQ(read_file(path("notes.txt")), "a file of the user's");
        struct stat st;
        EXPECT_EQ(lstat(path("0000_folder.log").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(lstat(path("0000_link.log").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    // The names in the deletion lines of out, in order.
    static std::vector<std::string> deleted(const std::vector<std::string> &out)
    {
        std::vector<std::string> names;
        for (const auto &l : out)
            for (const std::string tag : {"Disk full, deleted the oldest log file: ",
                                          "Disk space low, deleted the oldest log file: "})
                if (l.compare(0, tag.size(), tag) == 0)
                    names.push_back(l.substr(tag.size(), l.size() - tag.size() - 1));
        return names;
    }
    // What the run's log files left hold, joined in name order.
    std::string run_logs() const
    {
        std::string all;
        for (const auto &n : log_files(dir_.path()))
            if (n.compare(0, 4, "1999") != 0 && n.compare(0, 4, "0000") != 0)
                all += read_file(path(n));
        return all;
    }
    // Three earlier logs of 512 KiB and 2 MiB of trace on a disk that fills:
    // the earlier logs make room, oldest first, and the trace goes on whole.
    void disk_full_goes_on(const qrv_limits &limits)
    {
        const std::vector<std::string> earlier = {"1999_0101_000000.log", "1999_0101_000001.log",
                                                  "1999_0101_000002.log"};
        earlier_and_foreign(earlier, 512 * 1024);
        const int chunks = 2 * 1024 * 1024 / QRV_CHUNK_SIZE;
        Run r = capture(chunks, 100, limits);
        auto gone = deleted(r.out);
        ASSERT_GE(gone.size(), 2u);
        EXPECT_EQ(gone[0], earlier[0]);
        EXPECT_EQ(gone[1], earlier[1]);
        EXPECT_TRUE(std::is_sorted(gone.begin(), gone.end())) << testing::PrintToString(gone);
        for (const auto &l : r.out)
            EXPECT_NE(l, "write tracelog file failed");
        const std::string all = stream(chunks, 100), left = run_logs();
        ASSERT_GE(all.size(), left.size());
        EXPECT_TRUE(left == all.substr(all.size() - left.size())) << "the logs left differ";
        EXPECT_GT(left.size(), 512u * 1024);
        expect_foreign_kept();
    }
    // The stream capture() sends: chunk i filled with the byte i.
    static std::string stream(int chunks, int extra)
    {
        std::string s;
        for (int i = 0; i < chunks; i++)
            s += std::string(QRV_CHUNK_SIZE, (char)i);
        return s + std::string((size_t)extra, (char)chunks);
    }
    bool mounted_ = false;
};

TEST_F(SmallDisk, BeforeEachRenewalOldLogsGoUntilTheNextFileFits)
{
    if (!mount_disk("size=4m"))
        GTEST_SKIP() << "no tmpfs can be mounted here (" << strerror(errno) << ")";
    const std::vector<std::string> earlier = {"1999_0101_000000.log", "1999_0101_000001.log",
                                              "1999_0101_000002.log"};
    earlier_and_foreign(earlier, 1024 * 1024);
    // About 1 MiB free: room for two files of 512 KiB, and never for a third
    // beside the two before it.
    const qrv_limits limits = {512 * 1024, 100, 0};
    const int chunks = 3 * 1024 * 1024 / QRV_CHUNK_SIZE;
    Run r = capture(chunks, 100, limits);
    EXPECT_EQ(g_count_file_number, 6);

    auto gone = deleted(r.out);
    ASSERT_GE(gone.size(), 3u);
    // Oldest first: the earlier logs, then this run's, by name; the file in
    // hand at each renewal is never among them.
    EXPECT_EQ(std::vector<std::string>(gone.begin(), gone.begin() + 3), earlier);
    EXPECT_TRUE(std::is_sorted(gone.begin(), gone.end()));
    EXPECT_EQ(std::count(gone.begin(), gone.end(), first_), gone.size() > 3 ? 1 : 0);
    for (const auto &l : r.out)
        EXPECT_NE(l, "write tracelog file failed");
    // What is left is the end of the stream, byte for byte, in whole files.
    const std::string all = stream(chunks, 100), left = run_logs();
    ASSERT_GE(all.size(), left.size());
    EXPECT_EQ(left.size() % (512 * 1024), 100u);
    EXPECT_TRUE(left == all.substr(all.size() - left.size())) << "the logs left differ";
    expect_foreign_kept();
}

// A capture of 2 MiB on a disk with three earlier logs of 512 KiB that
// meets a full disk: the earlier logs make room, oldest first, and the
// trace goes on whole.
TEST_F(SmallDisk, AWriteThatFindsTheDiskFullDeletesTheOldestAndGoesOn)
{
    // One file larger than the disk: its writes meet ENOSPC.
    if (!mount_disk("size=3m"))
        GTEST_SKIP() << "no tmpfs can be mounted here (" << strerror(errno) << ")";
    disk_full_goes_on({64 * 1024 * 1024, 100, 0});
}

TEST_F(SmallDisk, ACreationThatFindsTheDiskFullDeletesTheOldestAndGoesOn)
{
    // Room for bytes but few inodes: a renewal's new file meets ENOSPC.
    if (!mount_disk("size=8m,nr_inodes=9"))
        GTEST_SKIP() << "no tmpfs can be mounted here (" << strerror(errno) << ")";
    disk_full_goes_on({256 * 1024, 100, 0});
}

// The log-write seam: after so many writes another program takes every
// block the disk has left, once.
static int fill_in = -1;
static void fill_disk_once(int)
{
    if (fill_in < 0 || --fill_in > 0)
        return;
    fill_in = -1;
    int fd = open("filler.bin", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    std::string block(4096, 'f');
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
}

// A write that finds the disk full with no log but the current one left to
// delete: that log is finished and the next takes the rest of the batch,
// and the room the finished one makes later is the tool's own. The run
// goes on, and what is left is the newest trace, byte for byte.
TEST_F(SmallDisk, AFullDiskWithOnlyTheCurrentLogGoesOnInANewOne)
{
    if (!mount_disk("size=4m"))
        GTEST_SKIP() << "no tmpfs can be mounted here (" << strerror(errno) << ")";
    fill_in = 8;
    g_log_write_hook = fill_disk_once;
    const int chunks = 3 * 1024 * 1024 / QRV_CHUNK_SIZE;
    Run r = capture(chunks, 100, {64 * 1024 * 1024, 100, 0}, 20);
    g_log_write_hook = nullptr;
    ASSERT_EQ(fill_in, -1);

    EXPECT_GE(std::count(r.out.begin(), r.out.end(),
                         "Disk full with no other log file to delete: going on in a new one\r"),
              1);
    for (const auto &l : r.out)
        EXPECT_NE(l, "write tracelog file failed");
    auto gone = deleted(r.out);
    ASSERT_FALSE(gone.empty());
    EXPECT_EQ(gone[0], first_);
    const std::string all = stream(chunks, 100), left = run_logs();
    ASSERT_GE(all.size(), left.size());
    EXPECT_GT(left.size(), 64u * 1024);
    EXPECT_TRUE(left == all.substr(all.size() - left.size())) << "the logs left differ";
    EXPECT_GT(read_file(path("filler.bin")).size(), 2u * 1024 * 1024);
}

// A creation that meets a full disk deletes one log when one is enough: the
// file just closed goes (it sorts first here, before a log of another
// name), and the log-storage thread's descriptor of it goes with it, so its
// inode is free at once and the earlier file stays.
TEST_F(SmallDisk, ACreationThatFindsNoInodeDeletesOneLogWhenOneIsEnough)
{
    // Inodes for the root, the other log and the run's file: none more.
    if (!mount_disk("size=8m,nr_inodes=3"))
        GTEST_SKIP() << "no tmpfs can be mounted here (" << strerror(errno) << ")";
    write_file(path("zz_kept.log"), "sorts after the run's logs");
    Run r = capture(2, 0, {QRV_CHUNK_SIZE, 100, 0});  // one renewal
    EXPECT_EQ(g_count_file_number, 1);
    EXPECT_EQ(deleted(r.out), (std::vector<std::string>{first_}));
    for (const auto &l : r.out)
        EXPECT_NE(l, "open tracelog failed");
    EXPECT_EQ(read_file(path("zz_kept.log")), "sorts after the run's logs");
    auto logs = log_files(dir_.path());
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(read_file(path(logs[0])), std::string(QRV_CHUNK_SIZE, (char)1));
}

// Boards without a clock: the clock seam names the files, the module sends
// frames of exactly one chunk, so that every log holds whole frames and the
// logs left, joined by name, are one stream from the first frame kept.
class NoClock : public SmallCapture {
protected:
    void SetUp() override
    {
        SmallCapture::SetUp();
        clock_ = this;
        qrv_logfolder_set_clock(&NoClock::timestamp);
    }
    void TearDown() override
    {
        qrv_logfolder_set_clock(nullptr);
        clock_ = nullptr;
        SmallCapture::TearDown();
    }
    // The clock's text at now_, which then moves on by step_ seconds.
    static const char *timestamp()
    {
        static char ts[32];
        struct tm tm;
        time_t t = clock_->now_;
        gmtime_r(&t, &tm);
        strftime(ts, sizeof ts, "%Y_%m%d_%H%M%S", &tm);
        clock_->now_ += clock_->step_;
        if (clock_->set_back_ && clock_->now_ != t) {
            clock_->now_ = clock_->set_back_;  // once, after the first name
            clock_->set_back_ = 0;
        }
        return ts;
    }
    // One run: frames first..first+count-1 of one chunk each, with the
    // renewal count of a new run. Returns its lines.
    std::vector<std::string> run(uint32_t first, uint32_t count, const qrv_limits &limits)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::thread module([&] {
            std::vector<uint8_t> f(QRV_CHUNK_SIZE);
            for (uint32_t seq = first; seq < first + count; seq++) {
                modem_sim::encode_frame(seq, QRV_CHUNK_SIZE - modem_sim::kFrameOverhead, f.data());
                EXPECT_EQ(write(sv[1], f.data(), f.size()), (ssize_t)f.size());
            }
            close(sv[1]);
        });
        testing::internal::CaptureStdout();
        qrv_logfolder_start_run();
        char name[QRV_LOG_NAME_SIZE];
        int log = qrv_logfolder_create(name);
        EXPECT_GE(log, 0);
        created_.push_back(name);
        EXPECT_EQ(QRV_CaptureLoop(sv[0], log, &limits), -1);
        fflush(stdout);
        module.join();
        auto out = lines(testing::internal::GetCapturedStdout());
        const std::string tag = "QRV_RenewTracelogFile: filename[";
        for (const auto &l : out)
            if (l.compare(0, tag.size(), tag) == 0)
                created_.push_back(l.substr(tag.size(), l.size() - tag.size() - 2));
        return out;
    }
    static std::vector<std::string> deleted(const std::vector<std::string> &out)
    {
        std::vector<std::string> names;
        for (const auto &l : out)
            if (l.compare(0, 15, "###############") == 0)
                names.push_back(l.substr(15, l.size() - 35));
        return names;
    }
    // The lines that say the clock is behind.
    static std::vector<std::string> behind(const std::vector<std::string> &out)
    {
        std::vector<std::string> found;
        for (const auto &l : out)
            if (l.compare(0, 15, "clock is behind") == 0)
                found.push_back(l);
        return found;
    }
    static std::vector<std::string> behind_line(const std::string &newest)
    {
        return {"clock is behind the newest log file " + newest + ": naming log files after it\r"};
    }
    // The logs left are frames first_kept..frames-1, whole and in order.
    void expect_one_stream(uint32_t first_kept, uint32_t frames)
    {
        modem_sim::VerifyOptions opt;
        opt.first_seq = first_kept;
        opt.expect_frames = frames;
        opt.expect_bytes = (uint64_t)(frames - first_kept) * QRV_CHUNK_SIZE;
        auto v = modem_sim::verify_dir(dir_.path(), opt);
        EXPECT_TRUE(v.ok()) << v.summary() << " in " << testing::PrintToString(log_files(dir_.path()));
    }
    static NoClock *clock_;
    time_t now_ = 0, set_back_ = 0;
    int step_ = 0;
    std::vector<std::string> created_;  // this test's logs, in the order made
};
NoClock *NoClock::clock_ = nullptr;

// Files of four frames; from the second renewal on each renewal deletes.
const qrv_limits kFourFrames = {4 * QRV_CHUNK_SIZE, 2, 0};

TEST_F(NoClock, BehindTheNewestLogTheEarlierBootsLogGoesFirst)
{
    write_file(path("2026_1216_230000.log"), "an earlier boot's trace");
    now_ = 0;  // 1970-01-01 00:00:00, standing still
    auto out = run(0, 14, kFourFrames);  // 4 files, 3 renewals, 2 deletions
    EXPECT_EQ(created_, (std::vector<std::string>{"2026_1216_230001.log", "2026_1216_230002.log",
                                                  "2026_1216_230003.log", "2026_1216_230004.log"}));
    EXPECT_EQ(behind(out), behind_line("2026_1216_230000.log"));
    EXPECT_EQ(deleted(out), (std::vector<std::string>{"2026_1216_230000.log", created_[0]}));
    expect_one_stream(4, 14);
}

TEST_F(NoClock, AClockSetBackDuringARunKeepsTheOrderTheFilesWereMadeIn)
{
    const time_t right = 1906977600;  // 2030-06-06 12:00:00
    write_file(path("2030_0605_120000.log"), "the day before");
    now_ = right + 30 * 86400;  // 30 days ahead for the first file
    set_back_ = right;
    step_ = 1;
    auto out = run(0, 14, kFourFrames);
    EXPECT_EQ(created_, (std::vector<std::string>{"2030_0706_120000.log", "2030_0706_120001.log",
                                                  "2030_0706_120002.log", "2030_0706_120003.log"}));
    EXPECT_EQ(behind(out), behind_line("2030_0706_120000.log"));
    EXPECT_EQ(deleted(out), (std::vector<std::string>{"2030_0605_120000.log", created_[0]}));
    expect_one_stream(4, 14);
}

TEST_F(NoClock, TwoBootsFromNineteenSeventyFollowOneAnother)
{
    step_ = 10;  // ten seconds go by between two files
    auto first_boot = run(0, 10, {4 * QRV_CHUNK_SIZE, 100, 0});  // 3 files, no deletion
    EXPECT_EQ(behind(first_boot), std::vector<std::string>{});
    EXPECT_EQ(deleted(first_boot), std::vector<std::string>{});
    now_ = 0;  // the second boot starts at 1970 again
    auto second_boot = run(10, 12, {4 * QRV_CHUNK_SIZE, 1, 0});  // 3 files, 2 deletions
    EXPECT_EQ(created_,
              (std::vector<std::string>{"1970_0101_000000.log", "1970_0101_000010.log",
                                        "1970_0101_000020.log", "1970_0101_000021.log",
                                        "1970_0101_000022.log", "1970_0101_000023.log"}));
    EXPECT_EQ(behind(second_boot), behind_line("1970_0101_000020.log"));
    EXPECT_EQ(deleted(second_boot), (std::vector<std::string>{created_[0], created_[1]}));
    expect_one_stream(8, 22);
}

// While trace flows the current log is flushed to the device about once a
// second, off the capture path, and a renewed file once more when it is
// let go; an idle log is not flushed again.
TEST_F(SmallCapture, TheLogIsFlushedWhileTraceFlowsAndARenewedFileWhenItGoes)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const qrv_limits limits = {64 * QRV_CHUNK_SIZE, 100, 0};
    unsigned long at_start = qrv_logfolder_flushes(), while_flowing = 0, at_idle = 0;
    std::thread module([&] {
        // 3.5 s of trace: a chunk every 10 ms, a renewal about every 0.6 s.
        std::string c(QRV_CHUNK_SIZE, 't');
        for (int i = 0; i < 350; i++) {
            EXPECT_EQ(write(sv[1], c.data(), c.size()), (ssize_t)c.size());
            usleep(10000);
        }
        while_flowing = qrv_logfolder_flushes() - at_start;
        usleep(2500000);  // idle: nothing to flush
        at_idle = qrv_logfolder_flushes() - at_start;
        close(sv[1]);
    });
    char name[QRV_LOG_NAME_SIZE];
    int log = qrv_logfolder_create(name);
    ASSERT_GE(log, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(QRV_CaptureLoop(sv[0], log, &limits), -1);
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    module.join();
    // About one a second while it flows, plus the five renewed files.
    EXPECT_GE(while_flowing, 3u + 5u);
    EXPECT_LE(at_idle - while_flowing, 1u);  // the last bytes, once
    EXPECT_EQ(g_count_file_number, 5);
}

// A flush the device refuses is said once per log file, and the capture goes
// on: every byte is in the logs all the same.
TEST_F(SmallCapture, AFlushThatFailsIsSaidOncePerFileAndTheCaptureGoesOn)
{
    static std::atomic<int> failed;
    failed = 0;
    qrv_logfolder_set_flush([](int) {
        failed++;
        errno = EIO;
        return -1;
    });
    // 2.5 s of trace: a chunk every 10 ms, two files of 128 chunks at most,
    // flushed each second while current and once more when let go.
    const qrv_limits limits = {128 * QRV_CHUNK_SIZE, 100, 0};
    Run r = capture(250, 0, limits, 10000);
    qrv_logfolder_set_flush(nullptr);
    EXPECT_GT(failed.load(), 2);

    auto logs = log_files(dir_.path());
    ASSERT_EQ(logs.size(), 2u);
    std::string got, want;
    for (const auto &l : logs)
        got += read_file(path(l));
    for (int i = 0; i < 250; i++)
        want += std::string(QRV_CHUNK_SIZE, (char)i);
    EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();

    std::vector<std::string> told;
    for (const auto &l : r.out)
        if (l.find("cannot be flushed") != std::string::npos)
            told.push_back(l);
    EXPECT_EQ(told, (std::vector<std::string>{
                        "log file " + logs[0] + " cannot be flushed: " + strerror(EIO) + "\r",
                        "log file " + logs[1] + " cannot be flushed: " + strerror(EIO) + "\r"}));
}

}  // namespace
