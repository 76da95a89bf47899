// The record's queue: the line's form, its log and offset, a full queue.
#include "qrv_config.h"
#include "qrv_events.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The queued lines of the oldest log, without their stamps; drops them.
std::vector<std::string> take(unsigned *log)
{
    static char buf[QRV_EVENTS_QUEUE_SIZE];
    size_t len = 0;
    int n = qrv_events_peek(log, buf, sizeof buf, &len);
    std::vector<std::string> out;
    for (const auto &l : harness::lines(std::string(buf, len))) {
        EXPECT_TRUE(harness::events_stamped(l)) << l;
        // The stamp fills the first 24 characters, so what is kept starts with the offset; substr
        // throws on a shorter line.
        out.push_back(l.substr(24));
    }
    EXPECT_EQ(out.size(), (size_t)n);
    // Drops exactly the lines peeked, so the next call starts at the ones behind them.
    qrv_events_drop(n);
    return out;
}

TEST(Events, ALineIsStampedWithTheOffsetAndQueuedForItsLog)
{
    // A number no log here has, so the 0 expected below must come from the peek.
    unsigned log = 99;
    qrv_events_start_run();
    qrv_events_note("start version=%s port=%s", "V", "/dev/ttyUSB0");
    qrv_events_offset(4096);
    qrv_events_note("port-lost reason=%s", "eof");
    // Lines from here on belong to log 1, and their offset starts at 0 again until the next one is
    // set.
    qrv_events_next_log();
    qrv_events_note("continued from=%s", "a.log");
    qrv_events_offset(10);
    // The newline inside the text becomes a blank, which keeps one event on one line.
    qrv_events_note("two\nlines");
    qrv_events_note("%s", std::string(2 * QRV_EVENTS_LINE_MAX, 'x').c_str());

    EXPECT_EQ(take(&log), (std::vector<std::string>{"0 start version=V port=/dev/ttyUSB0",
                                                    "4096 port-lost reason=eof"}));
    EXPECT_EQ(log, 0u);
    auto next = take(&log);
    EXPECT_EQ(log, 1u);
    ASSERT_EQ(next.size(), 3u);
    EXPECT_EQ(next[0], "0 continued from=a.log");
    EXPECT_EQ(next[1], "10 two lines");
    // Cut to the longest line, its end included.
    EXPECT_EQ(next[2], "10 " + std::string(QRV_EVENTS_LINE_MAX - 1 - 24 - 3, 'x'));
    EXPECT_TRUE(take(&log).empty());
}

TEST(Events, LinesThatFindNoRoomAreCountedAndToldInTheNextThatDoes)
{
    unsigned log = 0;
    qrv_events_start_run();
    int noted = 0;
    // Each line comes out at 35 bytes or more (24 of stamp, "0 mark n=0", a newline), so this many
    // come to over twice the queue's size.
    for (; noted < QRV_EVENTS_QUEUE_SIZE / 16; noted++)
        qrv_events_note("mark n=%d", noted);
    auto queued = take(&log);
    ASSERT_LT(queued.size(), (size_t)noted);
    // The lines kept are the first ones without a gap; those noted later are the ones lost.
    EXPECT_EQ(queued.back(), "0 mark n=" + std::to_string(queued.size() - 1));
    qrv_events_lost(2);  // written nowhere
    qrv_events_note("port-back");
    // The loss is told ahead of the line that found room: with 100 noted and 60 queued it would
    // say 42.
    EXPECT_EQ(take(&log), (std::vector<std::string>{
                              "0 events-lost lines=" + std::to_string(noted - queued.size() + 2),
                              "0 port-back"}));
}

TEST(Events, TheRecordOfALogIsItsNameWithEventsForLog)
{
    char name[QRV_LOG_NAME_SIZE + 8];
    struct Case {
        const char *log, *events;
    } cases[] = {{"2026_1218_081757.log", "2026_1218_081757.events"},
                 {"2026_1218_081757_001.log", "2026_1218_081757_001.events"},
                 {"x.log", "x.events"}, {".log", nullptr}, {"a.txt", nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        EXPECT_EQ(qrv_events_name(c.log, name, sizeof name), c.events ? 0 : -1);
        if (c.events) {
            EXPECT_STREQ(name, c.events);
        }
    }
    // The name has 23 characters, so with its NUL it needs 24.
    EXPECT_EQ(qrv_events_name("2026_1218_081757.log", name, 23), -1);  // no room for it
}

}  // namespace
