// The capture against log storage that stalls: the simulated module, paced
// into its send buffer, feeds a real pty, and the log writes block now and
// then (the write hook). The ring between the reader and the writer holds
// what comes meanwhile; what it cannot hold waits in the module, which
// drops it there, counted.
#include "capture_loop.h"
#include "frames.h"
#include "harness.h"
#include "qrv_config.h"
#include "qrv_logfolder.h"
#include "qrv_port.h"
#include "qrv_util.h"
#include "storage_stall.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The pace leaves the capture a wide margin on a loaded machine, so that
// only what the stalls do shows; instrumented, neither the module nor the
// capture holds much on two shared cores. What the ring holds at a real
// module's full rate is measured in bench/.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const uint64_t kRate = 1000000;
#else
const uint64_t kRate = 3000000;
#endif
const uint64_t kModuleBuffer = 1 << 20;

class Stall : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        modem_sim::storage_stall_set(0, 0);
    }
    void TearDown() override
    {
        g_log_write_hook = nullptr;
        ASSERT_EQ(chdir(old_cwd_), 0);
    }
    // Captures bytes of trace paced at kRate, the log writes stalling
    // stall_ms every `every` writes, stalls times. Leaves the module's report in report_
    // and the capture's lines in out_.
    void capture(uint64_t bytes, unsigned every, unsigned stall_ms, unsigned stalls)
    {
        std::string slave;
        FILE *sim = harness::sim_start(
            {"--bytes", std::to_string(bytes), "--rate", std::to_string(kRate), "--buffer",
             std::to_string(kModuleBuffer), "--start-delay", "1.5", "--end", "close", "--timeout",
             "120", "--report", aux_.file("report")},
            slave);
        ASSERT_NE(sim, nullptr);

        modem_sim::storage_stall_set(every, stall_ms, stalls);
        g_log_write_hook = modem_sim::storage_stall_hook;
        testing::internal::CaptureStdout();
        int port = QRV_TracePortInit(slave.c_str());
        char name[QRV_LOG_NAME_SIZE];
        int log = qrv_logfolder_create(name);
        const qrv_limits limits = {QRV_LOG_SIZE_LIMIT, QRV_DELETE_THRESHOLD, 0};
        if (port >= 0 && log >= 0)
            QRV_CaptureLoop(port, log, &limits);
        fflush(stdout);
        out_ = harness::lines(testing::internal::GetCapturedStdout());
        g_log_write_hook = nullptr;
        std::string rest = harness::sim_rest(sim);
        ASSERT_GE(port, 0);
        ASSERT_GE(log, 0);
        EXPECT_EQ(rest, "");  // the simulator had nothing to complain about
        report_ = harness::read_file(aux_.file("report"));
    }
    uint64_t reported(const std::string &key) const
    {
        return std::stoull(harness::report_value(report_, key));
    }
    int slow_lines() const
    {
        return (int)std::count(out_.begin(), out_.end(), "log storage too slow: the capture waits\r");
    }
    // The lines of the log's record that tell of a wait for storage.
    std::vector<harness::RecordLine> storage_waits() const
    {
        std::vector<harness::RecordLine> waits;
        auto logs = harness::log_files(dir_.path());
        EXPECT_EQ(logs.size(), 1u);
        if (logs.empty())
            return waits;
        harness::Record r =
            harness::parse_record(harness::read_file(dir_.file(harness::events_of(logs[0]))));
        EXPECT_TRUE(r.bad.empty() && r.torn.empty()) << r.bad.size() << " bad, torn: " << r.torn;
        for (const auto &l : r.lines)
            if (l.is("storage-wait"))
                waits.push_back(l);
        return waits;
    }
    modem_sim::VerifyResult verify() const
    {
        modem_sim::VerifyOptions opt;
        opt.expect_frames = reported("generated_frames");
        return modem_sim::verify_dir(dir_.path(), opt);
    }

    harness::TempDir dir_, aux_;
    char old_cwd_[4096];
    std::string report_;
    std::vector<std::string> out_;
};

TEST_F(Stall, LogWritesThatBlockForSecondsEveryFewSecondsLoseNothing)
{
    // Each stall brings 3 MB of trace, three times what the module's buffer
    // holds (1 s at the default pace), within what the ring holds besides.
    const uint64_t bytes = 5 * kRate;
    const unsigned stall_ms = (unsigned)(3e9 / (double)kRate);
    capture(bytes, 2 * kRate, stall_ms, 1000);  // two stalls
    EXPECT_EQ(reported("dropped_frames"), 0u);
    EXPECT_EQ(reported("sent_bytes"), bytes);
    auto v = verify();
    v.expect_bytes = bytes;
    EXPECT_TRUE(v.ok()) << v.summary();
    // Should the ring have filled after all, the record tells it as the
    // line does.
    EXPECT_EQ(storage_waits().size(), (size_t)slow_lines());
}

TEST_F(Stall, StorageSlowerForLongerThanTheRingHoldsMakesTheCaptureWaitAndOnlyTheModuleDrops)
{
    // One stall of half again what the ring and the module's buffer hold at
    // the pace: the capture waits, says so once, and the module drops what
    // it cannot hold; the log holds every frame it sent, whole, in order.
    const double hold_s = (double)(QRV_RING_SIZE + kModuleBuffer) / (double)kRate;
    const unsigned stall_ms = (unsigned)(hold_s * 1500);
    const uint64_t bytes = (uint64_t)((double)kRate * (hold_s * 1.5 + 2));  // trace all through
    const uint64_t stall_at = kRate / 2;  // after half a second of trace
    capture(bytes, stall_at, stall_ms, 1);
    EXPECT_EQ(slow_lines(), 1);
    // The record has the wait once, timed from the write that stalled, at
    // about the log's length then: what the ring held meanwhile is still
    // to be written when the wait ends.
    auto waits = storage_waits();
    ASSERT_EQ(waits.size(), 1u);
    const long ms = std::stol(waits[0].value("ms"));
    EXPECT_GE(ms, (long)stall_ms / 2) << waits[0].event;
    EXPECT_LE(ms, (long)stall_ms + 2000) << waits[0].event;
    EXPECT_GE(waits[0].offset + QRV_RING_SIZE, stall_at) << waits[0].event;
    EXPECT_LE(waits[0].offset, stall_at + QRV_RING_SIZE) << waits[0].event;
    const uint64_t dropped = reported("dropped_frames");
    EXPECT_GT(dropped, 0u);
    auto v = verify();
    EXPECT_EQ(v.lost, dropped) << v.summary();
    EXPECT_EQ(v.duplicated, 0u);
    EXPECT_EQ(v.reordered, 0u);
    EXPECT_EQ(v.corrupt_bytes, 0u);
    EXPECT_EQ(v.truncated_bytes, 0u);
    EXPECT_EQ(v.total_bytes, reported("sent_bytes"));
}

}  // namespace
