// Whole-buffer transfers and command output.
#include "qrv_util.h"

#include "qrv_config.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

using WriteFn = int (*)(int, const void *, int);

struct WriteName {
    const char *name;
    WriteFn fn;
};

const WriteName kWriteNames[] = {
    {"QRV_WriteToTracePort", QRV_WriteToTracePort},
    {"QRV_FirstHeartBeat", QRV_FirstHeartBeat},
    {"QRV_WriteTracelogFile", QRV_WriteTracelogFile},
};

int closed_fd()
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    return fds[0];
}

// Makes fd non-blocking and fills the pipe it writes to; returns the bytes
// written, which the reader must take before a write has room again.
size_t fill_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, O_NONBLOCK);
    char fill[4096] = {};
    size_t filled = 0;
    ssize_t n;
    while ((n = write(fd, fill, sizeof fill)) > 0)
        filled += (size_t)n;
    return filled;
}

TEST(Transfer, EveryWriteNameMovesTheWholeBufferAndReportsErrorsAlike)
{
    for (const auto &w : kWriteNames) {
        SCOPED_TRACE(w.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const std::string data(3000, 'x');
        EXPECT_EQ(w.fn(fds[1], data.data(), (int)data.size()), 3000);
        std::string got(4000, '\0');
        EXPECT_EQ(read(fds[0], &got[0], got.size()), 3000);
        close(fds[0]);
        close(fds[1]);

        testing::internal::CaptureStderr();
        EXPECT_EQ(w.fn(closed_fd(), "abc", 3), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "write trace file: Bad file descriptor\n");
    }
}

TEST(Transfer, LengthZeroCallsNothing)
{
    // On a closed descriptor any call would fail and print: nothing may.
    int fd = closed_fd();
    char buf[8];
    testing::internal::CaptureStderr();
    EXPECT_EQ(QRV_WriteTracelogFile(fd, "x", 0), 0);
    EXPECT_EQ(QRV_ReadTracelogDevice(fd, buf, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Transfer, ReadOfAClosedDescriptorReportsUnderRead)
{
    char buf[16];
    testing::internal::CaptureStderr();
    EXPECT_EQ(QRV_ReadTracelogDevice(closed_fd(), buf, sizeof buf), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read: Bad file descriptor\n");
}

TEST(Transfer, ReadFullGathersSmallPiecesAndStopsAtEndOfFile)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        for (int i = 0; i < 10; i++) {
            char piece[10];
            memset(piece, '0' + i, sizeof piece);
            ASSERT_EQ(write(fds[1], piece, sizeof piece), 10);
            usleep(2000);
        }
        close(fds[1]);
    });
    char buf[2048];
    testing::internal::CaptureStderr();
    EXPECT_EQ(QRV_ReadTracelogDevice(fds[0], buf, sizeof buf), 100);
    writer.join();
    EXPECT_EQ(buf[0], '0');
    EXPECT_EQ(buf[99], '9');
    EXPECT_EQ(QRV_ReadTracelogDevice(fds[0], buf, sizeof buf), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    close(fds[0]);
}

TEST(Transfer, AWriteToAFullNonBlockingDescriptorWaitsForRoom)
{
    // The heartbeat thread writes to the port the capture reads non-blocking.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const size_t filled = fill_nonblocking(fds[1]);
    const std::string data(10000, 'w');
    std::string sink;
    std::thread drain([&] {
        usleep(100000);
        char buf[4096];
        while (sink.size() < filled + data.size()) {
            ssize_t r = read(fds[0], buf, sizeof buf);
            if (r <= 0)
                break;
            sink.append(buf, (size_t)r);
        }
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(QRV_WriteToTracePort(fds[1], data.data(), (int)data.size()), 10000);
    close(fds[1]);  // ends the drain should the write have fallen short
    drain.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sink.substr(filled), data);
    close(fds[0]);
}

// A full disk that the handler finds nothing of its own to delete on: room
// another process made meanwhile (its deletion racing ours) is taken, with
// one more write; a disk that stays full ends the write, reported once.
const char *g_filler = nullptr;  // the file the other process deletes, or null
int g_make_room_calls = 0;
int nothing_of_ours_to_delete()
{
    g_make_room_calls++;
    if (g_filler != nullptr)
        unlink(g_filler);
    return -1;
}

TEST(Transfer, AFullDiskWithNothingToDeleteIsTriedOnceMore)
{
    for (const bool other_made_room : {true, false}) {
        SCOPED_TRACE(other_made_room ? "room made meanwhile" : "the disk stays full");
        harness::TempDir dir;
        harness::SmallDisk disk;
        if (!disk.mount(dir.path(), "256k"))
            GTEST_SKIP() << "no tmpfs can be mounted here (" << strerror(errno) << ")";
        const std::string filler = dir.file("filler"), log = dir.file("log");
        int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        harness::write_file(filler, std::string(256 * 1024, 'f'));  // cut short at full
        g_filler = other_made_room ? filler.c_str() : nullptr;
        g_make_room_calls = 0;
        const std::string data(64 * 1024, 'd');
        testing::internal::CaptureStderr();
        const int n = qrv_write_all_room(fd, data.data(), (int)data.size(), "write trace file",
                                         nothing_of_ours_to_delete);
        const std::string err = testing::internal::GetCapturedStderr();
        close(fd);
        if (other_made_room) {
            EXPECT_EQ(n, (int)data.size());
            EXPECT_EQ(err, "");
            EXPECT_EQ(harness::read_file(log), data);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(g_make_room_calls, 2);
            EXPECT_EQ(err, "write trace file: " + harness::libc_error_text("ENOSPC") + "\n");
        }
    }
}

// EINTR: a signal with no SA_RESTART interrupts a blocked call before any
// byte moved; the routine must call again, silently.
volatile sig_atomic_t g_alarms = 0;
void on_alarm(int) { g_alarms = g_alarms + 1; }

class Interrupted : public testing::Test {
protected:
    void SetUp() override
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_alarm;
        sigaction(SIGALRM, &sa, &old_);
        g_alarms = 0;
        struct itimerval it = {{0, 0}, {0, 50000}};
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    void TearDown() override { sigaction(SIGALRM, &old_, nullptr); }
    struct sigaction old_;
};

TEST_F(Interrupted, ReadIsRepeated)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread late([&] {
        usleep(300000);
        ASSERT_EQ(write(fds[1], "0123456789", 10), 10);
    });
    char buf[10];
    testing::internal::CaptureStderr();
    EXPECT_EQ(QRV_ReadTracelogDevice(fds[0], buf, sizeof buf), 10);
    late.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_alarms, 1);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Interrupted, WriteIsRepeated)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Fill the pipe so the next write blocks.
    const size_t filled = fill_nonblocking(fds[1]);
    fcntl(fds[1], F_SETFL, 0);
    std::thread drain([&] {
        usleep(300000);
        std::string sink(filled + 100, '\0');
        size_t got = 0;
        while (got < filled + 100) {
            ssize_t r = read(fds[0], &sink[got], sink.size() - got);
            ASSERT_GT(r, 0);
            got += (size_t)r;
        }
    });
    const std::string data(100, 'w');
    testing::internal::CaptureStderr();
    EXPECT_EQ(QRV_WriteTracelogFile(fds[1], data.data(), 100), 100);
    drain.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_alarms, 1);
    close(fds[0]);
    close(fds[1]);
}

TEST(GetFormShell, FirstLineWithoutItsLineFeedCutAtTheFirstTab)
{
    struct Case {
        const char *command;
        const char *expected;  // nullptr: no text
    } cases[] = {
        {"echo 2026_1215_201500", "2026_1215_201500"},
        {"printf 'before\\tafter\\n'", "before"},
        {"printf 'first\\nsecond\\n'", "first"},
        {"printf 'no line feed'", "no line feed"},
        {"printf '\\n'", ""},
        {"true", nullptr},
        {"exit 3", nullptr},
        {"echo ok; exit 3", "ok"},  // the exit status plays no part
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        const char *got = get_form_shell(c.command);
        if (c.expected == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, c.expected);
    }
}

TEST(GetFormShell, ResultLivesInOneBufferThatTheNextCallOverwrites)
{
    char *first = get_form_shell("echo a-long-first-line");
    char *second = get_form_shell("echo b");
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second, "b");  // no leftover of the longer first line
}

// With no descriptor left for its pipe the command cannot start: the
// reason is said on a line of its own. In a child, which the limit is
// lowered for.
TEST(GetFormShell, ACommandThatCannotStartSaysWhyOnALineOfItsOwn)
{
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(err[1], 2);
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_NOFILE, &none);
        _exit(get_form_shell("echo never") == nullptr ? 0 : 1);
    }
    close(err[1]);
    std::string said;
    char buf[256];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0)
        said.append(buf, (size_t)n);
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(said, std::string("execute command failed: ") + strerror(EMFILE) + "\n");
}

}  // namespace
