// The ring between the capture's reader and its writer, on its own: whole
// chunks in order, the rest of a chunk, a full ring, rotations, memory.
#include "harness.h"
#include "qrv_config.h"
#include "qrv_ring.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using harness::now_s;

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

}  // namespace
