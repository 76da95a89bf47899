// The line watch on a pty, against the simulated module: a module that
// falls silent after its rule file is sent it again, and again no sooner
// than the repeat; a pty cannot count what it loses and says nothing per
// poll.
#include "capture_loop.h"
#include "frames.h"
#include "harness.h"
#include "qrv_config.h"
#include "qrv_logfolder.h"
#include "qrv_port.h"
#include "qrv_watch.h"
#include "work_folder.h"

#include <gtest/gtest.h>

#include <linux/serial.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using harness::read_file;

const std::string kBeat(reinterpret_cast<const char *>(modem_sim::kHeartbeatFrame), 35);

class Watch : public harness::WorkFolder {};

// Offsets in text where what begins.
std::vector<size_t> offsets(const std::string &text, const std::string &what)
{
    std::vector<size_t> at;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        at.push_back(p);
    return at;
}

// The counters' answer as the tool declares it is the kernel's.
TEST(WatchCounters, TheAnswerIsLaidOutAsTheKernelsSerialCounters)
{
    EXPECT_EQ(sizeof(qrv_icount), sizeof(serial_icounter_struct));
    EXPECT_EQ(offsetof(qrv_icount, frame), offsetof(serial_icounter_struct, frame));
    EXPECT_EQ(offsetof(qrv_icount, overrun), offsetof(serial_icounter_struct, overrun));
    EXPECT_EQ(offsetof(qrv_icount, parity), offsetof(serial_icounter_struct, parity));
    EXPECT_EQ(offsetof(qrv_icount, brk), offsetof(serial_icounter_struct, brk));
    EXPECT_EQ(offsetof(qrv_icount, buf_overrun), offsetof(serial_icounter_struct, buf_overrun));
}

TEST_F(Watch, AModuleSilentAfterItsRuleFileGetsItAgainAfterTheSilenceThenNotBeforeTheRepeat)
{
    harness::TempDir aux;
    // Three writes of the download, between which the heartbeat thread runs.
    std::string rule;
    for (int i = 0; i < 5000; i++)
        rule += (char)('a' + i % 26);
    harness::write_file("modemrule.rule", rule);
    harness::write_file(aux.file("rule"), rule);
    // The trace, then 5.5 s of silence before the module closes its end.
    std::string slave;
    FILE *sim = harness::sim_start({"--bytes", "200K", "--start-after-rule", aux.file("rule"),
                                    "--end-delay", "5.5", "--end", "close", "--timeout", "60",
                                    "--record", aux.file("record"), "--heartbeats", aux.file("beats"),
                                    "--report", aux.file("report")},
                                   slave);
    ASSERT_NE(sim, nullptr);

    harness::Capture capture(STDOUT_FILENO);
    int port = QRV_TracePortInit(slave.c_str());
    ASSERT_GE(port, 0);
    g_fd = port;
    char chunk[QRV_CHUNK_SIZE];
    qrv_send_heartbeat(port);
    ASSERT_EQ(QRV_DownloadRuleFile(port, chunk, "start"), 0);
    QRV_CreateHeartBeatSendThread(port);
    char name[QRV_LOG_NAME_SIZE];
    int log = qrv_logfolder_create(name);
    ASSERT_GE(log, 0);
    qrv_limits limits = {QRV_LOG_SIZE_LIMIT, QRV_DELETE_THRESHOLD, 0};
    limits.watch_poll_ms = 50;
    limits.silence_ms = 1000;
    limits.silence_again_ms = 3000;
    EXPECT_EQ(QRV_CaptureLoop(port, log, &limits), -1);
    qrv_heartbeat_stop();
    std::vector<std::string> out = harness::lines(capture.take());
    EXPECT_EQ(harness::sim_rest(sim), "");

    // Each rule file whole, right after a heartbeat frame: at the start and
    // twice in the silence.
    std::string record = read_file(aux.file("record"));
    std::vector<size_t> rules = offsets(record, kBeat + rule);
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(offsets(record, rule).size(), 3u) << "a rule file with a frame inside";
    std::map<size_t, double> beat_at;  // heartbeat frames by offset in the record
    for (const std::string &l : harness::lines(read_file(aux.file("beats")))) {
        unsigned long long us = 0, off = 0;
        if (sscanf(l.c_str(), "%llu %llu", &us, &off) == 2)
            beat_at[off] = us / 1e6;
    }
    ASSERT_EQ(beat_at.count(rules[1]), 1u);
    ASSERT_EQ(beat_at.count(rules[2]), 1u);
    std::string report = read_file(aux.file("report"));
    double last_trace = std::stoull(harness::report_value(report, "last_sent_us")) / 1e6;
    double first = beat_at[rules[1]] - last_trace;
    double again = beat_at[rules[2]] - beat_at[rules[1]];
    EXPECT_GE(first, 0.95);
    EXPECT_LT(first, 2.0);
    EXPECT_GE(again, 2.95);
    EXPECT_LT(again, 4.0);

    int told = 0;
    for (const std::string &l : out) {
        told += l == "module reset seen on the line (silence): sending the rule file again\r";
        // A pty counts nothing: no line of the counters, at no poll.
        EXPECT_EQ(l.find("the port dropped"), std::string::npos) << l;
        EXPECT_EQ(l.find("the line had"), std::string::npos) << l;
        EXPECT_EQ(l.find("a break on the line"), std::string::npos) << l;
    }
    EXPECT_EQ(told, 2);
    // The reader's reads stayed blocking through the downloads: the
    // capture ended at the module's close, with every byte.
    EXPECT_NE(std::find(out.begin(), out.end(), "trace port closed\r"), out.end());
    modem_sim::VerifyOptions opt;
    opt.expect_bytes = std::stoull(harness::report_value(report, "sent_bytes"));
    opt.expect_frames = std::stoull(harness::report_value(report, "sent_frames"));
    auto v = modem_sim::verify_dir(dir_.path(), opt);
    EXPECT_TRUE(v.ok()) << v.summary();
    printf("[ figures ] silence: rule file again %.2f s after the last trace byte, then %.2f s later\n",
           first, again);
}

}  // namespace
