// Log names: the clock's timestamp, and a name after the newest log when the
// clock is behind it, with the calendar's carries.
#include "qrv_config.h"
#include "qrv_lognames.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using harness::write_file;

std::string g_clock_text;
const char *fixed_clock() { return g_clock_text.c_str(); }

// Each test in a fresh working folder, with the clock seam set.
class LogNames : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        ASSERT_EQ(chdir(dir_->path().c_str()), 0);
        qrv_log_set_clock(fixed_clock);
        qrv_lognames_start_run();
    }
    void TearDown() override
    {
        qrv_log_set_clock(nullptr);
        ASSERT_EQ(chdir(old_cwd_), 0);
    }
    // Empties the working folder: a fresh one.
    void fresh()
    {
        ASSERT_EQ(chdir(old_cwd_), 0);
        dir_.reset(new harness::TempDir);
        ASSERT_EQ(chdir(dir_->path().c_str()), 0);
    }
    // The next name with the clock at clock, and what was printed.
    std::string next(const std::string &clock, std::string *out = nullptr)
    {
        char name[QRV_LOG_NAME_SIZE];
        g_clock_text = clock;
        testing::internal::CaptureStdout();
        qrv_lognames_next(name);
        fflush(stdout);
        std::string printed = testing::internal::GetCapturedStdout();
        if (out)
            *out = printed;
        return name;
    }
    std::unique_ptr<harness::TempDir> dir_{new harness::TempDir};
    char old_cwd_[4096];
};

TEST_F(LogNames, ABehindClockNamesTheFileASecondAfterTheNewest)
{
    struct Case {
        std::vector<std::string> logs;  // in the folder
        const char *clock;
        const char *expected;
    } cases[] = {
        {{}, "1970_0101_000000", "1970_0101_000000.log"},
        {{"2030_0101_000000.log"}, "2031_0101_000000", "2031_0101_000000.log"},
        {{"2030_0101_000000.log", "2030_0101_000000_002.log"}, "2030_0101_000000",
         "2030_0101_000000_003.log"},
        // Behind: the second after the newest, whatever its suffix.
        {{"2026_1216_230000.log", "2026_1101_000000.log"}, "1970_0101_000000",
         "2026_1216_230001.log"},
        {{"2030_0101_000000_005.log", "2030_0101_000000.log"}, "2029_1231_235959",
         "2030_0101_000001.log"},
        {{"2030_0101_000059.log"}, "1970_0101_000000", "2030_0101_000100.log"},
        {{"2030_0101_005959.log"}, "1970_0101_000000", "2030_0101_010000.log"},
        {{"2030_0131_235959.log"}, "1970_0101_000000", "2030_0201_000000.log"},
        {{"2030_0430_235959.log"}, "1970_0101_000000", "2030_0501_000000.log"},
        {{"2030_0228_235959.log"}, "1970_0101_000000", "2030_0301_000000.log"},
        {{"2028_0228_235959.log"}, "1970_0101_000000", "2028_0229_000000.log"},
        {{"2028_0229_235959.log"}, "1970_0101_000000", "2028_0301_000000.log"},
        {{"2100_0228_235959.log"}, "1970_0101_000000", "2100_0301_000000.log"},
        {{"2000_0228_235959.log"}, "1970_0101_000000", "2000_0229_000000.log"},
        {{"2030_1231_235959.log"}, "1970_0101_000000", "2031_0101_000000.log"},
        {{"2030_0630_235960.log"}, "1970_0101_000000", "2030_0701_000000.log"},  // leap second
        {{"9999_1231_235959.log"}, "1970_0101_000000", "9999_1231_235959_001.log"},
        // "_1000" would sort before "_999": the next second.
        {{"1970_0101_000000_999.log"}, "1970_0101_000000", "1970_0101_000001.log"},
        // A clock text that is no timestamp and sorts first follows too.
        {{"2030_0101_000000.log"}, "1969", "2030_0101_000001.log"},
        // Only log names count: regular files "<timestamp>[_<n>].log".
        {{"2030_0101_000000.txt", "2030_1301_000000.log", "2030_0100_000000.log",
          "2030_0101_000000x.log", "2030_0101_240000.log", "2030-0101_000000.log"},
         "1970_0101_000000", "1970_0101_000000.log"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.logs) + " clock " + c.clock);
        fresh();
        for (const auto &l : c.logs)
            write_file(l, "trace");
        EXPECT_EQ(next(c.clock), c.expected);
    }
    // Nor do a folder, a link or a hidden file named so.
    fresh();
    ASSERT_EQ(mkdir("2030_0101_000000.log", 0755), 0);
    write_file("target", "x");
    ASSERT_EQ(symlink("target", "2030_0101_000001.log"), 0);
    write_file(".2030_0101_000002.log", "x");
    EXPECT_EQ(next("1970_0101_000000"), "1970_0101_000000.log");
}

TEST_F(LogNames, TheLineSaysOnceARunThatTheClockIsBehind)
{
    const std::string line =
        "clock is behind the newest log file 2030_0101_000000_001.log: naming log files after it\r\n";
    write_file("2030_0101_000000_001.log", "trace");
    std::string out;
    EXPECT_EQ(next("2030_0101_000001", &out), "2030_0101_000001.log");
    EXPECT_EQ(out, "");  // not behind
    unlink("2030_0101_000001.log");
    EXPECT_EQ(next("1970_0101_000000", &out), "2030_0101_000001.log");
    EXPECT_EQ(out, line);
    write_file("2030_0101_000001.log", "trace");
    EXPECT_EQ(next("1970_0101_000000", &out), "2030_0101_000002.log");
    EXPECT_EQ(out, "");  // once a run
    qrv_lognames_start_run();
    unlink("2030_0101_000001.log");
    EXPECT_EQ(next("1970_0101_000000", &out), "2030_0101_000001.log");
    EXPECT_EQ(out, line);
}

}  // namespace
