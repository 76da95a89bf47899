// Log names: the clock's timestamp, and a name after the newest log when the
// clock is behind it, with the calendar's carries. Names only, no folder.
#include "qrv_config.h"
#include "qrv_lognames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A folder's names, handed to the naming as the log folder hands them.
class LogNames : public testing::Test {
protected:
    static unsigned next_suffix(const char *base, void *folder)
    {
        unsigned next = 0;
        for (const auto &n : static_cast<LogNames *>(folder)->names_)
            next = std::max(next, qrv_lognames_suffix_after(base, n.c_str()));
        return next;
    }
    // The next name with the clock at clock among names_; behind: whether
    // the clock was found behind the newest log name.
    std::string next(const char *clock, int *behind = nullptr)
    {
        char newest[QRV_LOG_NAME_SIZE] = "";
        char name[QRV_LOG_NAME_SIZE];
        for (const auto &n : names_)
            if (qrv_lognames_is_log(n.c_str()))
                qrv_lognames_keep_newest(newest, n.c_str());
        int b = qrv_lognames_next(name, clock, newest, next_suffix, this);
        if (behind)
            *behind = b;
        return name;
    }
    std::vector<std::string> names_;
};

TEST_F(LogNames, ABehindClockNamesTheFileASecondAfterTheNewest)
{
    struct Case {
        std::vector<std::string> logs;  // in the folder
        const char *clock;
        const char *expected;
        bool behind;  // the clock sorts before the newest log name
    } cases[] = {
        {{}, "1970_0101_000000", "1970_0101_000000.log", false},
        {{"2030_0101_000000.log"}, "2031_0101_000000", "2031_0101_000000.log", false},
        {{"2030_0101_000000.log", "2030_0101_000000_002.log"}, "2030_0101_000000",
         "2030_0101_000000_003.log", false},
        // Behind: the second after the newest, whatever its suffix.
        {{"2026_1216_230000.log", "2026_1101_000000.log"}, "1970_0101_000000",
         "2026_1216_230001.log", true},
        {{"2030_0101_000000_005.log", "2030_0101_000000.log"}, "2029_1231_235959",
         "2030_0101_000001.log", true},
        {{"2030_0101_000059.log"}, "1970_0101_000000", "2030_0101_000100.log", true},
        {{"2030_0101_005959.log"}, "1970_0101_000000", "2030_0101_010000.log", true},
        {{"2030_0131_235959.log"}, "1970_0101_000000", "2030_0201_000000.log", true},
        {{"2030_0430_235959.log"}, "1970_0101_000000", "2030_0501_000000.log", true},
        {{"2030_0228_235959.log"}, "1970_0101_000000", "2030_0301_000000.log", true},
        {{"2028_0228_235959.log"}, "1970_0101_000000", "2028_0229_000000.log", true},
        {{"2028_0229_235959.log"}, "1970_0101_000000", "2028_0301_000000.log", true},
        {{"2100_0228_235959.log"}, "1970_0101_000000", "2100_0301_000000.log", true},
        {{"2000_0228_235959.log"}, "1970_0101_000000", "2000_0229_000000.log", true},
        {{"2030_1231_235959.log"}, "1970_0101_000000", "2031_0101_000000.log", true},
        {{"2030_0630_235960.log"}, "1970_0101_000000", "2030_0701_000000.log", true},  // leap second
        {{"9999_1231_235959.log"}, "1970_0101_000000", "9999_1231_235959_001.log", true},
        // "_1000" would sort before "_999": the next second.
        {{"1970_0101_000000_999.log"}, "1970_0101_000000", "1970_0101_000001.log", false},
        // A clock text that is no timestamp and sorts first follows too.
        {{"2030_0101_000000.log"}, "1969", "2030_0101_000001.log", true},
        // Only timestamped log names count: "<timestamp>[_<n>].log".
        {{"2030_0101_000000.txt", "2030_1301_000000.log", "2030_0100_000000.log",
          "2030_0101_000000x.log", "2030_0101_240000.log", "2030-0101_000000.log"},
         "1970_0101_000000", "1970_0101_000000.log", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.logs) + " clock " + c.clock);
        names_ = c.logs;
        int behind = -1;
        EXPECT_EQ(next(c.clock, &behind), c.expected);
        EXPECT_EQ(behind, c.behind ? 1 : 0);
    }
}

// The short names vfat gives a log name ("2026_1231_235959.log") when its
// long name is lost, in either case, and what they show of the timestamp;
// any other name is none.
TEST(ShortNames, TheFormsVfatMakesOfALogNameAndNoOther)
{
    struct Case {
        const char *name;
        int prefix;  // 0: no short form of a log name
    } cases[] = {
        {"2026_1~1.LOG", 6},  {"2026_1~9.LOG", 6},  {"2026_1~4.log", 6},
        {"2026_~10.LOG", 5},  {"2026~123.LOG", 4},  {"20A3F1~2.LOG", 2},
        {"20a3f1~8.log", 2},  {"2026_1~0.LOG", 0},  {"2026_~01.LOG", 0},
        {"2026_1~4.EVE", 0},  {"2026_1~4.TXT", 0},  {"NOTES~1.LOG", 0},
        {"NOTES_~1.LOG", 0},  {"2026X1~4.LOG", 0},  {"~1234567.LOG", 0},
        {"2026_1~A.LOG", 0},  {"2026_1~44.LOG", 0}, {"2026_1~4.LO", 0},
        {"20G3F1~2.LOG", 0},  {"2026_1231_235959.log", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qrv_lognames_short_prefix(c.name), c.prefix) << c.name;
}

}  // namespace
