// The reader's pacing (how long slow trace is left to gather in the driver)
// and the line each chunk prints.
#include "qrv_capture.h"
#include "qrv_config.h"
#include "qrv_gather.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <string>

namespace {

TEST(Gather, TheWaitIsWhatAGatherTakesAtTheRateTheWaitsSawAtMostTwiceTheLastOne)
{
    struct Case {
        const char *what;
        long waited_us, last_us;  // the wait before this read; the last one
        int caught_up;
        long n, room;
        long wait_us, last_after_us;
    };
    const long adapter = 4000L * QRV_GATHER_BYTES / 2880;
    const Case cases[] = {
        {"720 kB/s through a USB adapter: 2,880 bytes in 4 ms, none now, a gather's wait next", 4000,
         4000, 0, 2880, 65536, 0, adapter},
        {"a blocking read that brought enough: none, the last wait kept", 0, adapter, 0,
         QRV_GATHER_ENOUGH, 65536, 0, adapter},
        {"a blocking read just short of enough: the last wait", 0, adapter, 0, QRV_GATHER_ENOUGH - 1,
         65536, adapter, adapter},
        {"a packet after an idle spell: the last wait again", 0, adapter, 0, 62, 65536, adapter, adapter},
        {"a UART at 11,520 B/s", QRV_GATHER_MAX_US, QRV_GATHER_MAX_US, 0, 115, 65536, QRV_GATHER_MAX_US,
         QRV_GATHER_MAX_US},
        {"slow trace, the waits growing", 3000, 3000, 0, 115, 65536, 6000, 6000},
        {"a burst's last 620 bytes through the adapter: no wait, the last one kept", 0, adapter, 0,
         620, 65536, 0, adapter},
        {"fast trace after a full read: no wait", 0, 0, 0, 200, 65536, 0, 0},
        {"two short reads in a row: the shortest wait", 0, 0, 1, 200, 65536, QRV_GATHER_MIN_US,
         QRV_GATHER_MIN_US},
        {"a gather's worth after a wait: none now, less next", 4000, 4000, 0, 4096, 65536, 0, 3000},
        {"a read that filled its room: none now, no more next", 4000, 4000, 0, 100, 100, 0, 4000},
        {"fast trace filled the wait: too short a wait to take", 200, 200, 0, 4096, 65536, 0, 0},
        {"a full read with no wait before leaves the last wait", 0, adapter, 0, 4096, 65536, 0, adapter},
    };
    for (const Case &c : cases) {
        qrv_gather g;
        qrv_gather_init(&g);
        g.waited_us = c.waited_us;
        g.last_us = c.last_us;
        g.caught_up = c.caught_up;
        EXPECT_EQ(qrv_gather_next(&g, c.n, c.room), c.wait_us) << c.what;
        EXPECT_EQ(g.last_us, c.last_after_us) << c.what;
    }
    qrv_gather g;
    qrv_gather_init(&g);
    EXPECT_EQ(qrv_gather_next(&g, 62, 65536), QRV_GATHER_MIN_US) << "the first short read";
}

// The reader against a model of the driver: trace comes in pieces (USB
// packets, or what an adapter's driver hands over at once) at a steady rate
// into the tty layer's read buffer of 4 KiB; a blocking read returns at the
// first piece; a read takes what is there.
struct Line {
    double rate;         // bytes per microsecond
    double packet = 62;  // bytes the driver hands over at once
    double held = 0;     // bytes waiting in the driver
    double most = 0;     // the most that waited at once
    long reads = 0;
    double waited = 0;   // microseconds the reader waited in all
    long last_wait = 0;
    long longest_wait = 0;

    void run(qrv_gather *g, double until_us)
    {
        for (double now = 0; now < until_us;) {
            if (held < 1) {  // blocks until a piece comes
                now += packet / rate;
                held = packet;
            }
            most = std::max(most, held);
            long n = (long)std::min(held, 4096.0);
            held -= (double)n;
            reads++;
            last_wait = qrv_gather_next(g, n, 65536);
            longest_wait = std::max(longest_wait, last_wait);
            now += (double)last_wait;
            waited += (double)last_wait;
            held += rate * (double)last_wait;
        }
    }
};

TEST(Gather, AgainstTheDriverReadsGatherWithoutFillingItsBufferAndFollowTheRate)
{
    struct Case {
        const char *what;
        double rate;       // bytes per microsecond
        double packet;     // bytes handed over at once
        long most_reads;   // per MiB
        double most_held;  // bytes at once in the driver
        long longest_wait; // at most, microseconds
    };
    const Case cases[] = {
        {"720 kB/s through a USB adapter", 0.72, 62, 1048576 / 1500, 4096, QRV_GATHER_MAX_US},
        {"5 MB/s", 5.0, 62, 1048576 / 1500, 4096, QRV_GATHER_MAX_US},
        {"a UART at 11,520 B/s: a read per longest wait", 0.01152, 16, 1048576 / 115 * 11 / 10, 4096,
         QRV_GATHER_MAX_US},
        {"an adapter's driver handing over 1,450 bytes at a time: blocking reads, no wait", 0.72, 1450,
         1048576 / 1450 + 1, 1450, 0},
        {"ten USB packets at a time: blocking reads, no wait", 0.72, 620, 1048576 / 620 + 1, 620, 0},
    };
    for (const Case &c : cases) {
        qrv_gather g;
        qrv_gather_init(&g);
        Line line{c.rate, c.packet};
        double us = 1048576 / c.rate;
        line.run(&g, us);
        EXPECT_LE(line.reads, c.most_reads) << c.what;
        EXPECT_LE(line.most, c.most_held) << c.what << ": the driver's buffer filled";
        EXPECT_LE(line.longest_wait, c.longest_wait) << c.what;
    }
    // A jump from the UART's rate to 5 MB/s: the first wait fills the
    // driver, the next ones follow the rate within a few reads.
    qrv_gather g;
    qrv_gather_init(&g);
    Line slow{0.01152};
    slow.run(&g, 1e6);
    EXPECT_EQ(slow.last_wait, QRV_GATHER_MAX_US);
    Line fast{5.0};
    fast.held = 0;
    long reads_before = 0;
    for (; reads_before < 20; reads_before++) {
        fast.run(&g, 1);  // one read at a time
        if (fast.last_wait > 0 && fast.last_wait < 1000)
            break;
    }
    EXPECT_LT(reads_before, 20) << "the waits did not follow the rate up";
    fast.most = 0;
    fast.run(&g, 1e6);
    EXPECT_LE(fast.most, 4096) << "the driver's buffer filled at 5 MB/s once the waits followed";
    // And back down: the waits grow to the longest, step by step.
    Line back{0.01152};
    back.run(&g, 1e6);
    EXPECT_EQ(back.last_wait, QRV_GATHER_MAX_US);
    // 100 MB/s, a pty: once the reader has caught up it waits the
    // shortest wait, never longer, and what gathers meanwhile (20 kB) is
    // far within a pty's buffers.
    qrv_gather fast_g;
    qrv_gather_init(&fast_g);
    Line full{100.0};
    full.run(&fast_g, 1e5);
    EXPECT_EQ(full.longest_wait, QRV_GATHER_MIN_US);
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
