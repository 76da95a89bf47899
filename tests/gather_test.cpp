// The reader's pacing (how long slow trace is left to gather in the driver)
// and the line each chunk prints.
#include "qrv_capture.h"
#include "qrv_config.h"
#include "qrv_gather.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

namespace {

uint64_t g_now;
int g_looks;
uint64_t fake_now()
{
    g_looks++;
    return g_now;
}

TEST(Gather, TheWaitIsWhatAGatherTakesAtTheRateTheReadsSawAtMostTwiceTheLastOne)
{
    struct Case {
        const char *what;
        long last_us; // the wait before
        long n, room;
        uint64_t elapsed_us;
        long wait_us;
    };
    const Case cases[] = {
        {"720 kB/s through a USB adapter", 4000, 720, 65536, 1000, 1000 * QRV_GATHER_BYTES / 720},
        {"a packet after an idle spell", QRV_GATHER_MAX_US, 62, 65536, 5000000, QRV_GATHER_MAX_US},
        {"a UART at 11,520 B/s", QRV_GATHER_MAX_US, 115, 65536, 10000, QRV_GATHER_MAX_US},
        {"the first short read of slow trace", 0, 115, 65536, 10000, 2 * QRV_GATHER_MIN_US},
        {"slow trace, the waits growing", 3000, 115, 65536, 10000, 6000},
        {"5 MiB/s after 105 ms the reader did not run", 600, 500, 65536, 105000, 1200},
        {"fast trace: too short a wait to sleep", 600, 2000, 65536, 50, 0},
        {"the shortest wait taken", 0, 1536, 65536, QRV_GATHER_MIN_US / 2, QRV_GATHER_MIN_US},
        {"a read that filled its room", 4000, 100, 100, 100000, 0},
        {"a read that brought a gather's worth", 4000, QRV_GATHER_BYTES, 65536, 100000, 0},
        {"the clock did not move", 4000, 100, 65536, 0, 0},
    };
    for (const Case &c : cases) {
        qrv_gather g;
        qrv_gather_init(&g, 1000000);
        g.last_us = c.last_us;
        g_now = 1000000 + c.elapsed_us;
        EXPECT_EQ(qrv_gather_next(&g, c.n, c.room, fake_now), c.wait_us) << c.what;
    }
}

TEST(Gather, AReadThatBroughtMuchCountsTowardsTheRateWithoutALookAtTheClock)
{
    qrv_gather g;
    g_looks = 0;
    qrv_gather_init(&g, 0);
    g.last_us = QRV_GATHER_MAX_US;
    g_now = 1000;
    EXPECT_EQ(qrv_gather_next(&g, 4096, 65536, fake_now), 0);
    EXPECT_EQ(qrv_gather_next(&g, 500, 500, fake_now), 0);
    EXPECT_EQ(g_looks, 0);
    // 4096 + 500 + 524 bytes in 2 ms: the next gather's worth in 1.2 ms.
    g_now = 2000;
    EXPECT_EQ(qrv_gather_next(&g, 524, 65536, fake_now), 2000L * QRV_GATHER_BYTES / 5120);
    EXPECT_EQ(g_looks, 1);
    // The rate starts again from that look: 300 bytes in the next 1 ms
    // would take 10 ms, but the wait only doubles.
    g_now = 3000;
    EXPECT_EQ(qrv_gather_next(&g, 300, 65536, fake_now), 2 * 2000L * QRV_GATHER_BYTES / 5120);
}

TEST(ChunkLine, IsTheLinePrintfWouldMakeForEveryChunkSize)
{
    char line[QRV_CHUNK_LINE_MAX];
    char want[64];
    for (int len = 0; len <= 100000; len += len < 2100 ? 1 : 997) {
        snprintf(want, sizeof want, "read trace [%d]\r\n", len);
        size_t n = qrv_capture_chunk_line(line, len);
        ASSERT_EQ(std::string(line, n), want) << len;
    }
}

}  // namespace
