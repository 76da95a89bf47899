// The log folder: names, exclusive creation, renewal, oldest-file deletion,
// logs another process holds, in-process.
#include "qrv_config.h"
#include "qrv_events.h"
#include "qrv_logfolder.h"
#include "qrv_util.h"
#include "harness.h"
#include "work_folder.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using harness::lines;
using harness::list_dir;
using harness::log_files;
using harness::read_file;
using harness::write_file;

class LogStore : public harness::WorkFolder {};

bool is_timestamp_name(const std::string &n)
{
    if (n.size() != 20 || n.compare(16, 4, ".log") != 0)
        return false;
    for (size_t i = 0; i < 16; i++)
        if (i == 4 || i == 9 ? n[i] != '_' : !isdigit((unsigned char)n[i]))
            return false;
    return true;
}

// The name a log made now in the empty working folder takes: the clock's.
void clock_name(char *name)
{
    int fd = qrv_logfolder_create(name);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(name);
}

TEST_F(LogStore, NameIsTheDateCommandsLineOrTheLocalTimeWhenThatIsUnfit)
{
    char name[QRV_LOG_NAME_SIZE];
    clock_name(name);
    EXPECT_TRUE(is_timestamp_name(name)) << name;

    struct Case {
        const char *date_prints;
        const char *expected;  // nullptr: the in-process timestamp
    } cases[] = {
        {"2030_0101_000000\\n", "2030_0101_000000.log"},
        {"2030_0101_000000\\textra\\n", "2030_0101_000000.log"},
        {"", nullptr},
        {"\\n", nullptr},
        {".", nullptr},
        {"..", nullptr},
        {"../escape", nullptr},
        {"sub/dir", nullptr},
        {"/abs", nullptr},
        {"%60s", nullptr},  // 60 characters and ".log" leave no room for the NUL
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.date_prints);
        std::string fmt = c.date_prints;
        if (fmt == "%60s")
            fmt = std::string(60, 'x');
        fake_date(fmt);
        clock_name(name);
        if (c.expected)
            EXPECT_STREQ(name, c.expected);
        else
            EXPECT_TRUE(is_timestamp_name(name)) << name;
    }
    fake_date(std::string(59, 'y'));  // the longest that fits
    clock_name(name);
    EXPECT_EQ(std::string(name), std::string(59, 'y') + ".log");
}

// Names in the folder, with the clock seam at a text of the test's.
class FolderNames : public LogStore {
protected:
    void SetUp() override
    {
        LogStore::SetUp();
        qrv_logfolder_set_clock([] { return clock_.c_str(); });
        qrv_logfolder_start_run();
    }
    void TearDown() override
    {
        qrv_logfolder_set_clock(nullptr);
        LogStore::TearDown();
    }
    // The name a log made with the clock at clock takes, and what was
    // printed; the file made goes again.
    std::string next(const std::string &clock, std::string *out = nullptr)
    {
        char name[QRV_LOG_NAME_SIZE];
        clock_ = clock;
        testing::internal::CaptureStdout();
        int fd = qrv_logfolder_create(name);
        fflush(stdout);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            close(fd);
            unlink(name);
        }
        if (out)
            *out = printed;
        return name;
    }
    static std::string clock_;
};
std::string FolderNames::clock_;

// Only log files count: regular files of a log name.
TEST_F(FolderNames, AFolderALinkOrAHiddenFileNamedAsALogIsNoLog)
{
    write_file(path("2030_0101_000000.log"), "trace");
    EXPECT_EQ(next("1970_0101_000000"), "2030_0101_000001.log");
    unlink(path("2030_0101_000000.log").c_str());
    ASSERT_EQ(mkdir(path("2030_0101_000000.log").c_str(), 0755), 0);
    write_file(path("target"), "x");
    ASSERT_EQ(symlink("target", path("2030_0101_000001.log").c_str()), 0);
    write_file(path(".2030_0101_000002.log"), "x");
    EXPECT_EQ(next("1970_0101_000000"), "1970_0101_000000.log");
}

// A record left without its log (the log deleted under the tool, its record
// still written) keeps its name from a new log, which would append to it.
TEST_F(FolderNames, ARecordLeftWithoutItsLogKeepsItsName)
{
    write_file(path("2030_0101_000000.events"), "a deleted log's lines\n");
    EXPECT_EQ(next("2030_0101_000000"), "2030_0101_000000_001.log");
    write_file(path("2030_0101_000000_001.events"), "another's\n");
    EXPECT_EQ(next("2030_0101_000000"), "2030_0101_000000_002.log");
    EXPECT_EQ(next("2030_0101_000001"), "2030_0101_000001.log");
}

TEST_F(FolderNames, TheLineSaysOnceARunThatTheClockIsBehind)
{
    const std::string line =
        "clock is behind the newest log file 2030_0101_000000_001.log: naming log files after it\r\n";
    write_file(path("2030_0101_000000_001.log"), "trace");
    std::string out;
    EXPECT_EQ(next("2030_0101_000001", &out), "2030_0101_000001.log");
    EXPECT_EQ(out, "");  // not behind
    EXPECT_EQ(next("1970_0101_000000", &out), "2030_0101_000001.log");
    EXPECT_EQ(out, line);
    write_file(path("2030_0101_000001.log"), "trace");
    EXPECT_EQ(next("1970_0101_000000", &out), "2030_0101_000002.log");
    EXPECT_EQ(out, "");  // once a run
    qrv_logfolder_start_run();
    unlink(path("2030_0101_000001.log").c_str());
    EXPECT_EQ(next("1970_0101_000000", &out), "2030_0101_000001.log");
    EXPECT_EQ(out, line);
}

TEST_F(LogStore, NoLogFileIsEverReplaced)
{
    fake_date("2030_0101_000000");
    write_file(path("2030_0101_000000.log"), "earlier trace");
    write_file(path("2030_0101_000000_001.log"), "more earlier trace");
    char name[QRV_LOG_NAME_SIZE];
    int fd = qrv_logfolder_create(name);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_STREQ(name, "2030_0101_000000_002.log");
    EXPECT_EQ(read_file(path("2030_0101_000000.log")), "earlier trace");
    EXPECT_EQ(read_file(path("2030_0101_000000_001.log")), "more earlier trace");
    struct stat st;
    ASSERT_EQ(stat(name, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // In time order: the plain name, its suffixes, then the next second.
    write_file(path("2030_0101_000001.log"), "");
    EXPECT_EQ(log_files(dir_.path()),
              (std::vector<std::string>{"2030_0101_000000.log", "2030_0101_000000_001.log",
                                        "2030_0101_000000_002.log", "2030_0101_000001.log"}));
    // Once the second's first files are deleted, the next still sorts last
    // of that second, and ten of them still sort in order.
    unlink(path("2030_0101_000001.log").c_str());
    unlink(path("2030_0101_000000.log").c_str());
    unlink(path("2030_0101_000000_001.log").c_str());
    for (int i = 3; i <= 10; i++) {
        ASSERT_GE(fd = qrv_logfolder_create(name), 0);
        close(fd);
    }
    EXPECT_STREQ(name, "2030_0101_000000_010.log");
    EXPECT_EQ(log_files(dir_.path()).back(), "2030_0101_000000_010.log");

    // A timestamp too long for a suffix goes on from the in-process time.
    fake_date(std::string(58, 'z'));
    ASSERT_GE(fd = qrv_logfolder_create(name), 0);
    close(fd);
    EXPECT_EQ(std::string(name), std::string(58, 'z') + ".log");
    ASSERT_GE(fd = qrv_logfolder_create(name), 0);
    close(fd);
    EXPECT_TRUE(is_timestamp_name(name)) << name;
}

TEST_F(LogStore, RenewalClosesTheOldFileAndPrintsItsSteps)
{
    fake_date("2030_0101_000000");
    char name[QRV_LOG_NAME_SIZE];
    int old = qrv_logfolder_create(name);
    ASSERT_GE(old, 0);
    testing::internal::CaptureStdout();
    int fd = QRV_RenewTracelogFile(old, -1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QRV_RenewTracelogFile: entered\r\n"
              "QRV_RenewTracelogFile: close ret [0]\r\n"
              "QRV_RenewTracelogFile: filename[2030_0101_000000_001.log]\r\n");
    EXPECT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
}

// The first log and a renewal's in a folder that takes no file: no name
// line for a file never made, and the folder's error beside the failure.
TEST_F(LogStore, ALogThatCannotBeMadeSaysWhyOnStandardError)
{
    // Names from the clock seam: no shell runs in the folder that is gone.
    qrv_logfolder_set_clock([] { return "2030_0101_000000"; });
    char name[QRV_LOG_NAME_SIZE];
    int old = qrv_logfolder_create(name);
    ASSERT_GE(old, 0);
    ASSERT_EQ(unlink(name), 0);
    ASSERT_EQ(rmdir(dir_.path().c_str()), 0);  // the working folder is gone
    const std::string why = std::string(": ") + strerror(ENOENT) + "\n";

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(QRV_RenewTracelogFile(old, -1), -1);
    fflush(stdout);
    EXPECT_EQ(lines(testing::internal::GetCapturedStdout()),
              (std::vector<std::string>{"QRV_RenewTracelogFile: entered\r",
                                        "QRV_RenewTracelogFile: close ret [0]\r",
                                        "QRV_RenewTracelogFile: filename[2030_0101_000000.log]\r",
                                        "open tracelog failed"}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "2030_0101_000000.log" + why);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(QRV_OpenFirstTracelogFile(), -1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no "trace file name"
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "2030_0101_000000.log" + why);
    qrv_logfolder_set_clock(nullptr);
    mkdir(dir_.path().c_str(), 0755);
}

// Whether a lock of another open file description (as another process's
// would) is refused on the file at path.
bool locked_elsewhere(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool refused = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return refused;
}

// Another tool's log: every deletion path passes over it, says so once,
// and deletes the next oldest; once let go, it is deleted like any other.
TEST_F(LogStore, EveryDeletionPassesOverALogAnotherProcessHoldsLocked)
{
    const std::string other = "2030_0101_000000.log", b = "2030_0101_000001.log",
                      c = "2030_0101_000002.log";
    struct Path {
        const char *what;
        std::function<void()> del;
        std::function<std::string(const std::string &)> said;
    } paths[] = {
        {"the renewal count", [] { QRVDeleteLogFile(1); },
         [](const std::string &n) { return "###############" + n + "####################\n"; }},
        {"a full disk", [] { qrv_logfolder_make_room(); },
         [](const std::string &n) { return "Disk full, deleted the oldest log file: " + n + "\r\n"; }},
        // Asked for more room than there is: deletes all it may, in one call.
        {"low space", [] { qrv_logfolder_keep_free(UINT64_MAX); },
         [](const std::string &n) {
             return "Disk space low, deleted the oldest log file: " + n + "\r\n";
         }},
    };
    for (const auto &p : paths) {
        SCOPED_TRACE(p.what);
        for (const auto &n : {other, b, c})
            write_file(path(n), "trace of " + n);
        int held = open(path(other).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

        testing::internal::CaptureStdout();
        for (int i = 0; i < 3; i++)  // the last finds nothing it may take
            p.del();
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  other + " is in use by another process: left, the next oldest goes\r\n" +
                      p.said(b) + p.said(c));
        EXPECT_EQ(log_files(dir_.path()), std::vector<std::string>{other});
        EXPECT_EQ(read_file(path(other)), "trace of " + other);

        close(held);
        testing::internal::CaptureStdout();
        p.del();
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), p.said(other));
        EXPECT_EQ(log_files(dir_.path()), std::vector<std::string>{});
    }
}

// The tool's own logs are locked from their creation; a renewed one stays
// locked while the log-storage thread holds it, and is still the tool's to
// delete, never taken for another process's.
TEST_F(LogStore, TheToolsOwnRenewedLogHeldByTheStorageThreadIsDeletable)
{
    const qrv_limits limits = {QRV_CHUNK_SIZE, 100, 0};
    ASSERT_EQ(qrv_logfolder_sync_start(&limits), 0);
    char name[QRV_LOG_NAME_SIZE];
    int log = qrv_logfolder_create(name);
    ASSERT_GE(log, 0);
    const std::string renewed = name;
    EXPECT_TRUE(locked_elsewhere(path(renewed)));
    qrv_logfolder_follow(log);

    testing::internal::CaptureStdout();
    int next = QRV_RenewTracelogFile(log, -1);
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    ASSERT_GE(next, 0);
    // The capture's descriptor is closed; the thread's shares the lock.
    EXPECT_TRUE(locked_elsewhere(path(renewed)));

    testing::internal::CaptureStdout();
    QRVDeleteLogFile(1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "###############" + renewed + "####################\n");
    auto logs = log_files(dir_.path());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0], renewed);
    EXPECT_TRUE(locked_elsewhere(path(logs[0])));  // the current one
    qrv_logfolder_follow(next);
    qrv_logfolder_sync_finish();
    close(next);
}

// At a run's end the current log goes when it holds no byte, and only when
// its name still names it.
TEST_F(LogStore, AnEmptyCurrentLogIsRemovedAtTheEndAndNothingElse)
{
    struct Case {
        const char *what;
        const char *bytes;
        bool replaced;  // the name was given to another file meanwhile
        bool dropped;
    } cases[] = {
        {"empty", "", false, true},
        {"one byte", "x", false, false},
        {"its name another file's", "", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char name[QRV_LOG_NAME_SIZE];
        int log = qrv_logfolder_create(name);
        ASSERT_GE(log, 0);
        ASSERT_EQ(write(log, c.bytes, strlen(c.bytes)), (ssize_t)strlen(c.bytes));
        if (c.replaced) {
            ASSERT_EQ(unlink(name), 0);
            write_file(path(name), "");
        }
        EXPECT_EQ(qrv_logfolder_drop_empty(log), c.dropped ? 1 : 0);
        close(log);
        EXPECT_EQ(access(name, F_OK) == 0, !c.dropped);
        unlink(name);
    }
}

TEST_F(LogStore, DeletionRemovesTheRegularLogFileWhoseNameSortsFirst)
{
    // Entries that are never candidates.
    mkdir(path("0000_folder.log").c_str(), 0755);
    write_file(path("0000_folder.log/inside.log"), "x");
    symlink("2030_0101_000000.log", path("0001_link.log").c_str());
    write_file(path(".0002_hidden.log"), "x");
    write_file(path("log"), "user's own file");
    write_file(path("delete.sh"), "user's own script");
    write_file(path("0003.log.txt"), "x");
    write_file(path(".log"), "x");
    // Candidates, in the order they must go.
    const std::vector<std::string> order = {
        "-R.log",                 // no option to anything: just a name
        "0005 with blank.log",    // one file, not "0005" and "with"
        "0006_*.log",             // no wildcard
        "2030_0101_000000.log",
        "2030_0101_000000_001.log",
        "2030_0101_000001.log",
    };
    for (const auto &n : order)
        write_file(path(n), "trace");
    write_file(path("0005"), "not a candidate");
    write_file(path("with"), "not a candidate");

    const std::vector<std::string> untouched = list_dir(dir_.path());
    for (size_t i = 0; i < order.size(); i++) {
        SCOPED_TRACE(order[i]);
        testing::internal::CaptureStdout();
        EXPECT_EQ(QRVDeleteLogFile(1), 0);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "###############" + order[i] + "####################\n");
        std::vector<std::string> expected;
        for (const auto &n : untouched)
            if (std::find(order.begin(), order.begin() + (long)i + 1, n) == order.begin() + (long)i + 1)
                expected.push_back(n);
        EXPECT_EQ(list_dir(dir_.path()), expected);
    }
    // Nothing left to delete: nothing printed, nothing removed.
    testing::internal::CaptureStdout();
    EXPECT_EQ(QRVDeleteLogFile(1), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(read_file(path("log")), "user's own file");
    EXPECT_EQ(read_file(path("delete.sh")), "user's own script");
    EXPECT_EQ(read_file(path("0000_folder.log/inside.log")), "x");
}

// Every deletion takes a log's record with it and tells of it in the
// current log's record; a record is never a log itself, and a log of an
// earlier version without one goes as ever.
TEST_F(LogStore, EveryDeletionTakesTheLogsRecordWithItAndARecordIsNoLog)
{
    struct Case {
        const char *cause;
        std::function<void()> deletes;  // the oldest log but the current one
    } cases[] = {
        {"count", [] { QRVDeleteLogFile(1); }},
        {"disk-full", [] { qrv_logfolder_make_room(); }},
        {"low-space", [] { qrv_logfolder_keep_free(UINT64_MAX); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cause);
        write_file(path("1999_1231_235958.log"), "trace");
        write_file(path("1999_1231_235958.events"), "record");
        write_file(path("1999_1231_235959.log"), "an earlier version's, without a record");
        write_file(path("1999_0101_000000.events"), "a record whose log is gone");
        qrv_events_start_run();
        testing::internal::CaptureStdout();
        c.deletes();
        c.deletes();
        fflush(stdout);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"1999_0101_000000.events"});

        char buf[QRV_EVENTS_QUEUE_SIZE];
        unsigned log = 0;
        size_t len = 0;
        int n = qrv_events_peek(&log, buf, sizeof buf, &len);
        qrv_events_drop(n);
        std::vector<std::string> told;
        for (const auto &l : lines(std::string(buf, len)))
            told.push_back(l.substr(24));
        const std::string cause = std::string(" cause=") + c.cause;
        EXPECT_EQ(told, (std::vector<std::string>{"0 deleted name=1999_1231_235958.log" + cause,
                                                  "0 deleted name=1999_1231_235959.log" + cause}));
        unlink(path("1999_0101_000000.events").c_str());
    }

    // An empty log dropped at the end goes with its record.
    char name[QRV_LOG_NAME_SIZE];
    int log = qrv_logfolder_create(name);
    ASSERT_GE(log, 0);
    write_file(path(harness::events_of(name)), "record");
    EXPECT_EQ(qrv_logfolder_drop_empty(log), 1);
    close(log);
    EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{});
}

// The local time of a log name's timestamp "YYYY_MMDD_HHMMSS".
time_t local_time_of(const std::string &ts)
{
    struct tm tm = {};
    tm.tm_year = std::stoi(ts.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(ts.substr(5, 2)) - 1;
    tm.tm_mday = std::stoi(ts.substr(7, 2));
    tm.tm_hour = std::stoi(ts.substr(10, 2));
    tm.tm_min = std::stoi(ts.substr(12, 2));
    tm.tm_sec = std::stoi(ts.substr(14, 2));
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Logs whose long names a power cut took, planted beside whole ones: each
// is named back by its last change's time, where its data belongs among the
// others (before a log made in that second, which took over from it), and
// said; from then on the oldest-first deletion counts it. Other names that
// merely look alike stay.
TEST_F(LogStore, ALogLeftWithItsShortNameIsNamedBackInTheFoldersOrder)
{
    const std::vector<std::string> whole = {"2026_1231_235950.log", "2026_1231_235958.log"};
    for (const auto &w : whole)
        write_file(path(w), w);
    struct Planted {
        const char *name;
        const char *changed;  // its modification time
        const char *back;     // nullptr: left as it is
    } planted[] = {
        {"2026_1~4.LOG", "2026_1231_235955", "2026_1231_235955.log"},
        // Its time is the name of the log after it: just before that one.
        {"2026_1~3.log", "2026_1231_235958", "2026_1231_235957_999.log"},
        {"2026_1~5.TXT", "2026_1231_235956", nullptr},
        {"NOTES~1.LOG", "2026_1231_235956", nullptr},
    };
    for (const auto &p : planted) {
        write_file(path(p.name), p.name);
        struct timeval tv[2] = {{local_time_of(p.changed), 0}, {local_time_of(p.changed), 0}};
        ASSERT_EQ(utimes(path(p.name).c_str(), tv), 0);
    }
    ASSERT_EQ(mkdir(path("2026_1~6.LOG").c_str(), 0755), 0);  // no regular file

    testing::internal::CaptureStdout();
    EXPECT_EQ(qrv_logfolder_take_up_short(), 2);
    fflush(stdout);
    auto out = lines(testing::internal::GetCapturedStdout());
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, (std::vector<std::string>{
                       "log file 2026_1~3.log had lost its long name: named "
                       "2026_1231_235957_999.log\r",
                       "log file 2026_1~4.LOG had lost its long name: named "
                       "2026_1231_235955.log\r"}));
    for (const auto &p : planted) {
        const std::string at = p.back != nullptr ? p.back : p.name;
        EXPECT_EQ(read_file(path(at)), p.name) << at;
        if (p.back != nullptr) {
            EXPECT_NE(access(path(p.name).c_str(), F_OK), 0) << p.name;
        }
    }
    EXPECT_EQ(log_files(dir_.path()),
              (std::vector<std::string>{"2026_1231_235950.log", "2026_1231_235955.log",
                                        "2026_1231_235957_999.log", "2026_1231_235958.log"}));
    // The next deletion after the oldest takes the first named back.
    testing::internal::CaptureStdout();
    QRVDeleteLogFile(1);
    QRVDeleteLogFile(1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "###############2026_1231_235950.log####################\n"
              "###############2026_1231_235955.log####################\n");
    EXPECT_EQ(qrv_logfolder_take_up_short(), 0);
}

// What the folder seam saw: at each sync, which folder and what it held.
struct DirSyncs {
    std::mutex lock;
    std::vector<std::pair<ino_t, std::vector<std::string>>> seen;
};
DirSyncs *dir_syncs = nullptr;

int record_dir_sync(int fd)
{
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    std::vector<std::string> names;
    if (DIR *d = fdopendir(dup(fd))) {
        while (struct dirent *e = readdir(d))
            names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::lock_guard<std::mutex> g(dir_syncs->lock);
    dir_syncs->seen.emplace_back(st.st_ino, names);
    return 0;
}

// The folder is synced, by the storage thread, after every log made and
// every deletion, so that a log's name is as durable as its data; at the
// thread's start the folder and its parent are synced once.
TEST_F(LogStore, TheFolderIsSyncedAfterEveryCreationAndDeletion)
{
    DirSyncs syncs;
    dir_syncs = &syncs;
    struct stat here, parent;
    ASSERT_EQ(stat(".", &here), 0);
    ASSERT_EQ(stat("..", &parent), 0);
    write_file(path("0000_earlier.log"), "the oldest");
    // Waits for a sync of the folder after from that satisfies holds;
    // returns the count of syncs seen then.
    auto synced = [&](size_t from, ino_t ino, std::function<bool(const std::vector<std::string> &)> holds) {
        for (int i = 0; i < 300; i++) {
            {
                std::lock_guard<std::mutex> g(syncs.lock);
                for (size_t k = from; k < syncs.seen.size(); k++)
                    if (syncs.seen[k].first == ino && holds(syncs.seen[k].second))
                        return syncs.seen.size();
            }
            usleep(10000);
        }
        ADD_FAILURE() << "no sync of the folder that shows the change";
        return (size_t)0;
    };
    auto has = [](const std::string &n) {
        return [n](const std::vector<std::string> &names) {
            return std::find(names.begin(), names.end(), n) != names.end();
        };
    };
    qrv_logfolder_set_dir_sync(record_dir_sync);
    const qrv_limits limits = {QRV_CHUNK_SIZE, 100, 0};
    ASSERT_EQ(qrv_logfolder_sync_start(&limits), 0);
    synced(0, parent.st_ino, [](const std::vector<std::string> &) { return true; });
    size_t at = synced(0, here.st_ino, has("0000_earlier.log"));

    char name[QRV_LOG_NAME_SIZE];
    int log = qrv_logfolder_create(name);
    ASSERT_GE(log, 0);
    at = synced(at, here.st_ino, has(name));
    qrv_logfolder_follow(log);

    testing::internal::CaptureStdout();
    QRVDeleteLogFile(1);
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    at = synced(at, here.st_ino, [&](const std::vector<std::string> &names) {
        return !has("0000_earlier.log")(names);
    });

    // A deletion to make room, and a renewal's creation, the same.
    write_file(path("0001_earlier.log"), "the next oldest");
    testing::internal::CaptureStdout();
    EXPECT_EQ(qrv_logfolder_make_room(), 0);
    int next = QRV_RenewTracelogFile(log, -1);
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    ASSERT_GE(next, 0);
    char current[QRV_LOG_NAME_SIZE];
    qrv_logfolder_current(current);
    at = synced(at, here.st_ino, [&](const std::vector<std::string> &names) {
        return !has("0001_earlier.log")(names) && has(current)(names);
    });
    qrv_logfolder_follow(next);
    qrv_logfolder_sync_finish();
    close(next);
    qrv_logfolder_set_dir_sync(nullptr);
    dir_syncs = nullptr;
}

}  // namespace
