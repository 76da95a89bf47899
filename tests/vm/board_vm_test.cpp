// The board's file on the emulated board: a MIPS Linux kernel with its
// 16550 UART and USB serial drivers, BusyBox init and the start-up script,
// against the simulated module through QEMU's chardevs. Every capture is
// read back from the guest's log disk and verified frame by frame.
#include "board.h"
#include "frames.h"
#include "harness.h"
#include "qemu_guest.h"
#include "sim_base.h"
#include "vm_module.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using qrv_vm::Board;
using qrv_vm::GuestConfig;
using qrv_vm::kBootTimeout;
using qrv_vm::kTraceTimeout;
using qrv_vm::ModuleConfig;
using qrv_vm::ModuleStats;
using qrv_vm::QemuGuest;
using qrv_vm::VmModule;

// The log folder in the guest, and on the log disk.
const char kLogDir[] = "/mnt/data/modemtrace";
const char kLogDirOnDisk[] = "/modemtrace";

std::string rule_text()
{
    return harness::read_file(QRV_VM_RULE_FILE);
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sum of the sizes of the log files in a folder of the guest.
long long guest_log_bytes(QemuGuest &g, const std::string &dir = kLogDir)
{
    std::string out;
    if (g.sh("cat " + dir + "/*.log 2>/dev/null | wc -c", &out, 60) != 0)
        return -1;
    return atoll(out.c_str());
}

// Waits until the log files in dir hold at least bytes; false on a timeout.
bool wait_log_bytes(QemuGuest &g, long long bytes, int timeout_s, const std::string &dir = kLogDir)
{
    for (int i = 0; i < timeout_s; i++) {
        if (guest_log_bytes(g, dir) >= bytes)
            return true;
        sleep(1);
    }
    return guest_log_bytes(g, dir) >= bytes;
}

// Heartbeat intervals in seconds, from the second frame on (the first two
// frames, the one of the set-up and the thread's first, come close
// together).
std::vector<double> heartbeat_gaps(const ModuleStats &s)
{
    std::vector<double> gaps;
    for (size_t i = 2; i < s.heartbeat_us.size(); i++)
        gaps.push_back((s.heartbeat_us[i] - s.heartbeat_us[i - 1]) / 1e6);
    return gaps;
}



// Waits until the log files in dir have stopped growing (the same size
// three seconds running); returns that size.
long long wait_log_still(QemuGuest &g, int timeout_s, const std::string &dir = kLogDir)
{
    long long last = -1;
    int same = 0;
    for (int i = 0; i < timeout_s && same < 3; i++) {
        long long now = guest_log_bytes(g, dir);
        same = now == last ? same + 1 : 0;
        last = now;
        sleep(1);
    }
    return last;
}

// Lines that guest.sh appends to the start-up script's settings.
std::string conf_lines(const std::string &lines)
{
    return "cat >>/etc/qrv-tracetool.conf <<'END'\n" + lines + "END\n";
}

// The tool's output, and the supervisor's, on the log disk.
const char kToolOutput[] = "STDOUT=/mnt/data/tool.out\nSTDERR=/mnt/data/tool.err\n";

// The flow held: the module stops generating, QEMU takes all that was sent,
// and the tool's logs in dir hold all of it but what the tool has in hand
// (less than one read of two chunks).
void pause_flow(VmModule &m, QemuGuest &g, const std::string &dir = kLogDir)
{
    m.pause();
    ASSERT_TRUE(m.wait_all_taken(kTraceTimeout)) << "unread " << m.unread();
    uint64_t sent = m.stats().sent_bytes;
    ASSERT_TRUE(wait_log_bytes(g, (long long)sent - 4095, 300, dir)) << guest_log_bytes(g, dir);
}

// Seconds from QEMU's start to the guest's "up" and to the rule file.
struct BootTimes {
    double up = 0;
    double capturing = 0;
};

// Starts the guest, connects the module and waits until the tool started
// at boot has sent it the rule file.
void boot_and_trace(Board &board, VmModule &m, BootTimes *times = nullptr)
{
    auto t0 = std::chrono::steady_clock::now();
    std::string why;
    ASSERT_TRUE(board.guest().start(&why)) << why;
    ASSERT_TRUE(m.connect());
    ASSERT_NE(board.guest().wait_console("qrv-guest: up", kBootTimeout), std::string::npos)
        << board.console_tail();
    double up = seconds_since(t0);
    ASSERT_TRUE(m.wait([](const ModuleStats &s) { return s.rule_arrived; }, kBootTimeout))
        << board.console_tail();
    if (times)
        *times = {up, seconds_since(t0)};
}

ModuleConfig module_config(const std::string &socket, uint64_t bytes, uint64_t rate)
{
    ModuleConfig mc;
    mc.socket = socket;
    mc.bytes = bytes;
    mc.rate = rate;
    mc.rule = rule_text();
    return mc;
}

// Powers the guest off and verifies the logs of dir_on_disk against what
// the module sent.
modem_sim::VerifyResult power_off_and_verify(Board &board, const ModuleStats &s,
                                             const std::string &dir_on_disk = kLogDirOnDisk)
{
    modem_sim::VerifyResult r;
    QemuGuest &g = board.guest();
    if (!g.power_off()) {
        r.error = "no power-off: " + board.console_tail();
        return r;
    }
    std::string logs = board.file("logs");
    std::string why;
    if (!g.fetch(dir_on_disk, logs, &why)) {
        r.error = why;
        return r;
    }
    modem_sim::VerifyOptions vo;
    vo.expect_bytes = s.sent_bytes;
    vo.expect_frames = s.generated_frames;
    return modem_sim::verify_dir(logs + dir_on_disk.substr(dir_on_disk.rfind('/')), vo);
}

// What the record of the one log in the folder fetched from the log disk
// tells of the port (port-lost, port-back, identity, other-device), each
// "<offset> <event>"; the log's bytes go to *log. Read after a power-off:
// every line whole.
std::vector<std::string> port_events(Board &board, std::string *log = nullptr)
{
    const std::string dir = board.file("logs") + kLogDirOnDisk;
    std::vector<std::string> events;
    auto logs = harness::log_files(dir);
    EXPECT_EQ(logs.size(), 1u);
    if (logs.empty())
        return events;
    if (log != nullptr)
        *log = harness::read_file(dir + "/" + logs[0]);
    harness::Record r = harness::parse_record(harness::read_file(dir + "/" + harness::events_of(logs[0])));
    EXPECT_TRUE(r.bad.empty() && r.torn.empty()) << r.bad.size() << " bad lines, torn: " << r.torn;
    for (const auto &l : r.lines)
        if (l.is("port-lost") || l.is("port-back") || l.is("identity") || l.is("other-device"))
            events.push_back(std::to_string(l.offset) + " " + l.event);
    return events;
}

// How the record names the module's adapter, at the open and at each return.
const std::string kModuleIdentity = std::string("identity usb=0403:6001 serial=") + qrv_vm::kUsbSerial + " interface=0";

// The record's lines of a cut at offset at, with reason: the port lost,
// other (another device told meanwhile), the module's adapter again, the
// port back.
std::vector<std::string> cut_events(uint64_t at, const std::string &reason,
                                    const std::vector<std::string> &other = {})
{
    const std::string o = std::to_string(at) + " ";
    std::vector<std::string> e = {o + "port-lost reason=" + reason};
    for (const auto &x : other)
        e.push_back(o + x);
    e.push_back(o + kModuleIdentity);
    e.push_back(o + "port-back");
    return e;
}

// The reason the record gives for the first cut (an unplugged adapter's
// tty reads an end of file, or EIO), checked to be one of them.
std::string cut_reason(const std::vector<std::string> &events)
{
    for (const auto &e : events) {
        size_t at = e.find(" port-lost reason=");
        if (at != std::string::npos) {
            std::string r = e.substr(at + 18);
            EXPECT_TRUE(r == "eof" || r == "eio") << e;
            return r;
        }
    }
    return "eof";
}

long guest_tool_pid(QemuGuest &g)
{
    std::string out;
    g.sh("pidof QRV_R5K8_TRACETOOL", &out);
    return atol(out.c_str());
}

// Boots, captures `bytes` at `rate` through the module on the chardev
// socket, stops the tool with the start-up script, powers off, and checks
// the log disk byte by byte; usb: the adapter, else the UART.
void capture_at_boot(bool usb, uint64_t bytes, uint64_t rate)
{
    GuestConfig config;
    config.usb_module = usb;
    config.uart_module = !usb;
    std::map<std::string, std::string> disk;
    if (!usb) {
        config.cmdline = "qrv.usb=0";
        disk["guest.sh"] = conf_lines("PORT=/dev/ttyS1\n");
    }
    Board board(config, disk);
    QemuGuest &g = board.guest();
    VmModule module(module_config(usb ? g.usb_socket() : g.uart_socket(), bytes, rate));
    BootTimes times;
    // The tool started by the script at boot: the module hears its
    // heartbeat frame and then the rule file, and starts tracing.
    ASSERT_NO_FATAL_FAILURE(boot_and_trace(board, module, &times));
    // rcS ran the start-up script, which started the supervisor.
    std::string boot_log = g.console();
    EXPECT_LT(boot_log.find("QRV_R5K8_TRACETOOL started (pid "), boot_log.find("qrv-guest: up")) << boot_log;

    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(module.wait_all_taken(kTraceTimeout)) << "unread " << module.unread();
    double traced = seconds_since(t0);
    // The tool holds less than a read's worth (two chunks) of what came.
    EXPECT_TRUE(wait_log_bytes(g, (long long)bytes - 4095, 300)) << guest_log_bytes(g);
    // A few heartbeat periods to measure.
    EXPECT_TRUE(module.wait([](const ModuleStats &m) { return m.heartbeats >= 6; }, 60));
    std::string out;
    // stop: the tool writes the part of a chunk it holds, then ends.
    EXPECT_EQ(g.sh("/etc/init.d/S90qrv-tracetool stop", &out), 0) << out;
    EXPECT_NE(out.find("QRV_R5K8_TRACETOOL stopped"), std::string::npos) << out;
    EXPECT_EQ(guest_log_bytes(g), (long long)bytes);
    ModuleStats s = module.stats();
    modem_sim::VerifyResult r = power_off_and_verify(board, s);
    EXPECT_TRUE(r.ok()) << r.summary();
    EXPECT_NE(g.console().find("qrv-guest: down"), std::string::npos) << board.console_tail();
    EXPECT_EQ(s.sent_bytes, bytes);
    EXPECT_EQ(s.dropped_frames, 0u);

    // Start-up traffic: the first heartbeat frame, the rule file right after
    // it, and from then on nothing but heartbeat frames, one every 2 s.
    EXPECT_EQ(s.rx_bytes, s.heartbeats * sizeof modem_sim::kHeartbeatFrame + rule_text().size());
    std::vector<double> gaps = heartbeat_gaps(s);
    ASSERT_GE(gaps.size(), 2u) << "heartbeats " << s.heartbeats;
    double sum = 0;
    for (double gap : gaps) {
        sum += gap;
        EXPECT_GT(gap, 1.0);
        EXPECT_LT(gap, 4.0);
    }
    // The guest's clock is right, but an emulated CPU on a loaded machine
    // delivers late at times.
    EXPECT_NEAR(sum / gaps.size(), 2.0, 0.5);

    printf("[ figures ] %s: guest up %.1f s after QEMU started, capture from %.1f s, %llu bytes %llu frames "
           "in %.1f s (%.0f B/s), %llu log files, %llu heartbeat frames\n",
           usb ? "USB adapter ttyUSB0" : "UART ttyS1", times.up, times.capturing,
           (unsigned long long)s.sent_bytes, (unsigned long long)s.generated_frames, traced,
           s.sent_bytes / traced, (unsigned long long)r.files, (unsigned long long)s.heartbeats);
}

TEST(BoardVmBoot, StartedByInitOnTheUsbAdapterCapturesByteExact)
{
    // Not a whole number of chunks: the stop writes the part in hand.
    capture_at_boot(true, (2 << 20) + 1000, 0);
}

TEST(BoardVmBoot, StartedByInitOnTheUartCapturesByteExact)
{
    // 115200 baud: 11,520 bytes a second. QEMU's 16550 does not pace, and
    // above some 42 KB/s the emulated guest falls behind and drops bytes.
    capture_at_boot(false, 11520 * 20 + 1000, 11520);
}

TEST(BoardVmReset, UnplugWithTheFlowPausedLosesNothingUnderAByIdName)
{
    // mdev keeps /dev/serial/by-id/... with the board's rule: the script's
    // PORT names the module across the resets.
    Board board(GuestConfig{},
                {{"guest.sh", "mdev -d\n" + conf_lines("PORT=" + std::string(qrv_vm::kUsbById) + "\n" +
                                                       kToolOutput)}});
    QemuGuest &g = board.guest();
    VmModule m(module_config(g.usb_socket(), 64 << 20, 200000));
    ASSERT_NO_FATAL_FAILURE(boot_and_trace(board, m));

    std::string figures;
    std::vector<uint64_t> cuts;  // the log's length at each: all that was sent
    for (int away : {0, 2, 5}) {
        uint64_t from = m.stats().sent_bytes;
        ASSERT_TRUE(m.wait([&](const ModuleStats &s) { return s.sent_bytes >= from + 300000; }, 120));
        ASSERT_NO_FATAL_FAILURE(pause_flow(m, g));
        uint64_t sent = m.stats().sent_bytes;
        cuts.push_back(sent);
        m.rearm();
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(g.usb_unplug());
        // The port went: the tool wrote what it had in hand.
        EXPECT_TRUE(wait_log_bytes(g, (long long)sent, 60)) << guest_log_bytes(g) << " of " << sent;
        std::string out;
        EXPECT_NE(g.sh(std::string("test -e ") + qrv_vm::kUsbById), 0) << "the name outlived the port";
        sleep(away);
        double unplugged = seconds_since(t0);
        ASSERT_TRUE(g.usb_replug());
        // Back by that name: the heartbeat frame and the rule file again.
        ASSERT_TRUE(m.wait([](const ModuleStats &s) { return s.rule_arrived; }, 120)) << board.console_tail();
        char line[160];
        snprintf(line, sizeof line, "  away %d s: unplugged %.1f s, rule file again %.1f s after the unplug, %llu bytes before\n",
                 away, unplugged, seconds_since(t0), (unsigned long long)sent);
        figures += line;
        m.resume();
    }
    uint64_t from = m.stats().sent_bytes;
    ASSERT_TRUE(m.wait([&](const ModuleStats &s) { return s.sent_bytes >= from + 300000; }, 120));
    ASSERT_NO_FATAL_FAILURE(pause_flow(m, g));
    std::string out;
    EXPECT_EQ(g.sh("grep -c 'AT interface back' /mnt/data/tool.out", &out), 0);
    EXPECT_EQ(atoi(out.c_str()), 3) << out;
    ModuleStats s = m.stats();
    modem_sim::VerifyResult r = power_off_and_verify(board, s);
    EXPECT_TRUE(r.ok()) << r.summary();
    // The record: the adapter at the open, then each cut where the log has
    // it, and the adapter known again there.
    auto events = port_events(board);
    std::vector<std::string> expected = {"0 " + kModuleIdentity};
    const std::string reason = cut_reason(events);
    for (uint64_t at : cuts)
        for (const auto &e : cut_events(at, reason))
            expected.push_back(e);
    EXPECT_EQ(events, expected);
    printf("[ figures ] resets by %s, flow paused: %llu bytes, %llu frames, byte-exact %d\n%s",
           qrv_vm::kUsbById, (unsigned long long)s.sent_bytes, (unsigned long long)s.generated_frames,
           (int)r.ok(), figures.c_str());
}

TEST(BoardVmReset, UnplugWithTraceFlowingLosesOnlyWhatTheGuestHeld)
{
    Board board(GuestConfig{}, {{"guest.sh", conf_lines(kToolOutput)}});
    QemuGuest &g = board.guest();
    VmModule m(module_config(g.usb_socket(), 64 << 20, 100000));
    ASSERT_NO_FATAL_FAILURE(boot_and_trace(board, m));

    ASSERT_TRUE(m.wait([](const ModuleStats &s) { return s.sent_bytes >= 300000; }, 120));
    ModuleStats cut = m.stats();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(g.usb_unplug());
    sleep(2);
    ASSERT_TRUE(g.usb_replug());
    // The tool is back once its heartbeat frames come again.
    ASSERT_TRUE(m.wait([&](const ModuleStats &s) { return s.heartbeats >= cut.heartbeats + 2; }, 120))
        << board.console_tail();
    double back = seconds_since(t0);
    uint64_t from = m.stats().sent_bytes;
    ASSERT_TRUE(m.wait([&](const ModuleStats &s) { return s.sent_bytes >= from + 300000; }, 120));
    m.pause();
    ASSERT_TRUE(m.wait_all_taken(kTraceTimeout)) << "unread " << m.unread();
    // Some of it was lost: the logs hold what they will once they stop growing.
    wait_log_still(g, 120);
    ModuleStats s = m.stats();
    modem_sim::VerifyResult r = power_off_and_verify(board, s);
    ASSERT_TRUE(r.error.empty()) << r.error;
    // The record has the cut where the log's copy of the stream ends (but
    // for a few bytes after the hole that happen to be the stream's too).
    std::string log;
    auto events = port_events(board, &log);
    const uint64_t hole = qrv_vm::stream_prefix(log, s.sent_bytes);
    ASSERT_EQ(events.size(), 4u) << testing::PrintToString(events);
    const uint64_t at = std::stoull(events[1]);
    EXPECT_LE(at, hole);
    EXPECT_LE(hole - at, 16u) << "the log's copy of the stream ends at " << hole;
    std::vector<std::string> expected = {"0 " + kModuleIdentity};
    for (const auto &e : cut_events(at, cut_reason(events)))
        expected.push_back(e);
    EXPECT_EQ(events, expected);

    // One hole at the cut, no more than the guest's buffers hold (the tty
    // layer's 64 KiB, the driver's and QEMU's few hundred bytes), and the
    // trace before and after it whole and in order.
    uint64_t lost_bytes = s.sent_bytes - r.total_bytes;
    EXPECT_LE(lost_bytes, 65536u + 4096u) << r.summary();
    EXPECT_EQ(r.duplicated, 0u) << r.summary();
    EXPECT_EQ(r.reordered, 0u) << r.summary();
    EXPECT_LE(r.corrupt_regions, 2u) << r.summary();
    EXPECT_EQ(r.truncated_bytes, 0u) << r.summary();
    EXPECT_EQ(r.first_seq, 0u) << r.summary();
    EXPECT_EQ(r.last_seq + 1, s.generated_frames) << r.summary();
    EXPECT_EQ(r.frames_ok + r.lost, s.generated_frames) << r.summary();
    EXPECT_EQ(s.dropped_frames, 0u);
    printf("[ figures ] reset with trace flowing at 100 kB/s: %llu bytes, %llu frames sent; cut after %llu bytes, "
           "away 2 s, heartbeats again %.1f s after the unplug; lost %llu bytes (%llu frames, %llu corrupt bytes)\n",
           (unsigned long long)s.sent_bytes, (unsigned long long)s.generated_frames,
           (unsigned long long)cut.sent_bytes, back, (unsigned long long)lost_bytes,
           (unsigned long long)r.lost, (unsigned long long)r.corrupt_bytes);
}

TEST(BoardVmReset, AnotherAdapterInItsPlaceIsSentNothingAndTheModuleIsTakenUpWhenItReturns)
{
    Board board(GuestConfig{}, {{"guest.sh", conf_lines(kToolOutput)}});
    QemuGuest &g = board.guest();
    VmModule m(module_config(g.usb_socket(), 64 << 20, 200000));
    ASSERT_NO_FATAL_FAILURE(boot_and_trace(board, m));
    ASSERT_TRUE(m.wait([](const ModuleStats &s) { return s.sent_bytes >= 300000; }, 120));
    ASSERT_NO_FATAL_FAILURE(pause_flow(m, g));
    uint64_t sent = m.stats().sent_bytes;
    m.rearm();
    ASSERT_TRUE(g.usb_unplug());
    EXPECT_TRUE(wait_log_bytes(g, (long long)sent, 60)) << guest_log_bytes(g) << " of " << sent;

    // In its place an adapter of the same make with another serial number,
    // on a chardev of its own that a second module serves: it takes the
    // name /dev/ttyUSB0.
    std::string other_socket = board.file("usb2.sock");
    ASSERT_TRUE(g.chardev_add_socket("M2", other_socket));
    VmModule other(module_config(other_socket, 0, 0));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(g.usb_plug("mdm2", "M2", "QRVMODEM2"));
    ASSERT_TRUE(other.connect());
    const std::string told = "/dev/ttyUSB0 is another device now (usb 0403:6001 serial QRVMODEM2 interface 0): "
                             "waiting for the module\r";
    const std::string count_told = "grep -c '^" + told.substr(0, told.size() - 1) + "'\"$(printf '\\r')\"'$' /mnt/data/tool.out";
    std::string out;
    for (int i = 0; i < 60 && g.sh(count_told, &out) != 0; i++)
        sleep(1);
    double seen = seconds_since(t0);
    EXPECT_EQ(atoi(out.c_str()), 1) << out << board.console_tail();
    // Some more attempts to open the path: told once, and the other
    // module's side has received nothing, no heartbeat frame, no rule file.
    sleep(5);
    EXPECT_EQ(g.sh(count_told, &out), 0);
    EXPECT_EQ(atoi(out.c_str()), 1) << out;
    EXPECT_EQ(g.sh("test -e /dev/ttyUSB0 && cat /sys/class/tty/ttyUSB0/device/../../serial", &out), 0);
    EXPECT_NE(out.find("QRVMODEM2"), std::string::npos) << out;
    EXPECT_EQ(other.stats().rx_bytes, 0u) << other.stats().heartbeats << " heartbeats";

    // The module's own adapter back in its place: taken up, sent the
    // heartbeat frame and the rule file, and the capture goes on.
    ASSERT_TRUE(g.usb_unplug("mdm2"));
    auto t1 = std::chrono::steady_clock::now();
    ASSERT_TRUE(g.usb_replug());
    ASSERT_TRUE(m.wait([](const ModuleStats &s) { return s.rule_arrived; }, 120)) << board.console_tail();
    double back = seconds_since(t1);
    m.resume();
    uint64_t from = m.stats().sent_bytes;
    ASSERT_TRUE(m.wait([&](const ModuleStats &s) { return s.sent_bytes >= from + 300000; }, 120));
    ASSERT_NO_FATAL_FAILURE(pause_flow(m, g));
    EXPECT_EQ(g.sh("grep -c 'AT interface back' /mnt/data/tool.out", &out), 0);
    EXPECT_EQ(atoi(out.c_str()), 1) << out;
    EXPECT_EQ(other.stats().rx_bytes, 0u);
    ModuleStats s = m.stats();
    modem_sim::VerifyResult r = power_off_and_verify(board, s);
    EXPECT_TRUE(r.ok()) << r.summary();
    // The record: the other adapter told once, at the cut, between the port
    // lost and the module's adapter known again.
    auto events = port_events(board);
    std::vector<std::string> expected = {"0 " + kModuleIdentity};
    for (const auto &e : cut_events(sent, cut_reason(events),
                                    {"other-device usb=0403:6001 serial=QRVMODEM2 interface=0"}))
        expected.push_back(e);
    EXPECT_EQ(events, expected);
    printf("[ figures ] another adapter in the module's place: told %.1f s after its plug, sent 0 bytes; "
           "the module's adapter taken up, rule file %.1f s after its replug; %llu bytes, byte-exact %d\n",
           seen, back, (unsigned long long)s.sent_bytes, (int)r.ok());
}

TEST(BoardVmInit, StartUpScriptStartsAgainRefusesASecondToolAndStopsWithTheChunkInHand)
{
    // No USB drivers at boot: the script's first start finds no port, as
    // when it comes before the module's enumeration.
    GuestConfig config;
    config.cmdline = "qrv.usb=0";
    Board board(config, {{"guest.sh", conf_lines(kToolOutput)}});
    QemuGuest &g = board.guest();
    VmModule m(module_config(g.usb_socket(), 1000000 + 777, 100000));
    std::string why;
    ASSERT_TRUE(g.start(&why)) << why;
    ASSERT_TRUE(m.connect());
    ASSERT_NE(g.wait_console("qrv-guest: up", kBootTimeout), std::string::npos) << board.console_tail();
    std::string out;
    ASSERT_EQ(g.sh("modprobe -a xhci-pci ftdi_sio"), 0);
    ASSERT_TRUE(m.wait([](const ModuleStats &s) { return s.rule_arrived; }, kBootTimeout)) << board.console_tail();
    EXPECT_EQ(g.sh("cat /mnt/data/tool.out /mnt/data/tool.err", &out), 0);
    EXPECT_NE(out.find("Opening AT interface failed, please retry..."), std::string::npos) << out;
    EXPECT_NE(out.find("QRV_R5K8_TRACETOOL ended (status 255), started again in 5 s"), std::string::npos) << out;

    // A second tool on the port is refused, and the first goes on.
    long first = guest_tool_pid(g);
    EXPECT_EQ(g.sh("cd /tmp && timeout 30 QRV_R5K8_TRACETOOL -d /dev/ttyUSB0 2>&1", &out), 255) << out;
    EXPECT_NE(out.find("/dev/ttyUSB0: in use by another process"), std::string::npos) << out;
    EXPECT_NE(out.find("TracePortInit failed"), std::string::npos) << out;
    EXPECT_EQ(guest_tool_pid(g), first);

    // A tool that ends is started again, and configures the module anew.
    ASSERT_TRUE(m.wait([](const ModuleStats &s) { return s.sent_bytes >= 300000; }, 120));
    ASSERT_NO_FATAL_FAILURE(pause_flow(m, g));
    uint64_t sent = m.stats().sent_bytes;
    m.rearm();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(g.sh("kill -TERM $(pidof QRV_R5K8_TRACETOOL)"), 0);
    EXPECT_TRUE(wait_log_bytes(g, (long long)sent, 60)) << guest_log_bytes(g) << " of " << sent;
    ASSERT_TRUE(m.wait([](const ModuleStats &s) { return s.rule_arrived; }, 120)) << board.console_tail();
    double restarted = seconds_since(t0);
    long second = guest_tool_pid(g);
    EXPECT_NE(second, first);
    EXPECT_GT(second, 0);
    m.resume();

    // stop: the tool writes the part of a chunk it holds.
    ASSERT_TRUE(m.wait([](const ModuleStats &s) { return s.sent_bytes == 1000000 + 777; }, 120));
    ASSERT_TRUE(m.wait_all_taken(kTraceTimeout));
    ASSERT_TRUE(wait_log_bytes(g, 1000777 - 4095, 300));
    long long before_stop = guest_log_bytes(g);
    EXPECT_EQ(g.sh("/etc/init.d/S90qrv-tracetool stop", &out), 0) << out;
    EXPECT_EQ(guest_log_bytes(g), 1000777);
    EXPECT_EQ(g.sh("/etc/init.d/S90qrv-tracetool status"), 3);
    ModuleStats s = m.stats();
    modem_sim::VerifyResult r = power_off_and_verify(board, s);
    EXPECT_TRUE(r.ok()) << r.summary();
    printf("[ figures ] start-up script: first start without the port, capture after the drivers came; "
           "a second tool refused; SIGTERM to the tool: started again, rule file %.1f s later; "
           "stop wrote the %lld bytes in hand; %llu bytes, %llu frames, byte-exact %d\n",
           restarted, 1000777 - before_stop, (unsigned long long)s.sent_bytes,
           (unsigned long long)s.generated_frames, (int)r.ok());
}

TEST(BoardVmInit, InittabRespawnRunsTheToolAndStartsItAgain)
{
    // The board's init supervises: a respawn line runs the tool through
    // qrv-tracetool-run, and the start-up script stays out of it.
    Board board(GuestConfig{},
                {{"guest.sh", "chmod -x /etc/init.d/S90qrv-tracetool\n"
                              "echo ::respawn:/usr/bin/qrv-tracetool-run >>/etc/inittab\n"
                              "kill -HUP 1\n" +
                                  conf_lines(kToolOutput)}});
    QemuGuest &g = board.guest();
    VmModule m(module_config(g.usb_socket(), 600000 + 333, 100000));
    ASSERT_NO_FATAL_FAILURE(boot_and_trace(board, m));
    std::string out;
    long first = guest_tool_pid(g);
    ASSERT_GT(first, 0);
    // The tool's parent is the wrapper, whose parent is init.
    EXPECT_EQ(g.sh("grep PPid /proc/$(grep PPid /proc/" + std::to_string(first) + "/status | cut -f2)/status", &out), 0);
    EXPECT_NE(out.find("PPid:\t1"), std::string::npos) << out;

    ASSERT_TRUE(m.wait([](const ModuleStats &s) { return s.sent_bytes >= 200000; }, 120));
    ASSERT_NO_FATAL_FAILURE(pause_flow(m, g));
    uint64_t sent = m.stats().sent_bytes;
    m.rearm();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(g.sh("kill -TERM " + std::to_string(first)), 0);
    EXPECT_TRUE(wait_log_bytes(g, (long long)sent, 60)) << guest_log_bytes(g) << " of " << sent;
    ASSERT_TRUE(m.wait([](const ModuleStats &s) { return s.rule_arrived; }, 120)) << board.console_tail();
    double restarted = seconds_since(t0);
    EXPECT_NE(guest_tool_pid(g), first);
    m.resume();

    ASSERT_TRUE(m.wait([](const ModuleStats &s) { return s.sent_bytes == 600000 + 333; }, 120));
    ASSERT_TRUE(m.wait_all_taken(kTraceTimeout));
    ASSERT_TRUE(wait_log_bytes(g, 600333 - 4095, 300));
    // The power-off: rcK stops the tool, which writes what it holds.
    ModuleStats s = m.stats();
    modem_sim::VerifyResult r = power_off_and_verify(board, s);
    EXPECT_TRUE(r.ok()) << r.summary();
    printf("[ figures ] inittab respawn: SIGTERM to the tool, started again by init, rule file %.1f s later; "
           "%llu bytes, %llu frames, byte-exact %d\n",
           restarted, (unsigned long long)s.sent_bytes, (unsigned long long)s.generated_frames, (int)r.ok());
}

// DTR and RTS as QEMU saw the guest set them, with the time of each change.
struct LineChange {
    double t;
    bool dtr, rts;
};

// From QEMU's trace log: for the UART, the guest's writes to the modem
// control register of the 16550 (bit 0 DTR, bit 1 RTS); for the adapter,
// FTDI's modem-control request 0x4001 (bits 0 and 1, with their masks in
// bits 8 and 9). Only changes from the wall-clock time since on.
std::vector<LineChange> line_changes(const std::string &trace, bool usb, double since = 0)
{
    std::vector<LineChange> changes;
    bool dtr = false, rts = false;
    for (const std::string &l : harness::lines(trace)) {
        size_t at = l.find('@');
        if (at == std::string::npos)
            continue;
        double t = atof(l.c_str() + at + 1);
        if (t < since)
            continue;
        unsigned v = 0;
        if (usb) {
            size_t p = l.find("got control 0x4001, value 0x");
            if (p == std::string::npos)
                continue;
            v = (unsigned)strtoul(l.c_str() + p + 28, nullptr, 16);
            if (v & 0x100)
                dtr = v & 1;
            if (v & 0x200)
                rts = v & 2;
        } else {
            size_t p = l.find("serial_write write addr 0x04 val 0x");
            if (p == std::string::npos)
                continue;
            v = (unsigned)strtoul(l.c_str() + p + 35, nullptr, 16);
            dtr = v & 1;
            rts = v & 2;
        }
        changes.push_back({t, dtr, rts});
    }
    return changes;
}

// How long both lines were down the first time they went down after both
// had been up, and came up again: the hang-up pulse of the set-up; -1 if
// they never did.
double hangup_pulse(const std::vector<LineChange> &changes)
{
    bool was_up = false;
    double down_at = -1;
    for (const LineChange &c : changes) {
        if (c.dtr && c.rts) {
            if (down_at >= 0)
                return c.t - down_at;
            was_up = true;
        } else if (!c.dtr && !c.rts && was_up && down_at < 0) {
            down_at = c.t;
        }
    }
    return -1;
}

// The pid of the tool whose command line names port, 0 if none.
long tool_pid_on(QemuGuest &g, const std::string &port)
{
    std::string out;
    g.sh("for p in $(pidof QRV_R5K8_TRACETOOL); do grep -q " + port + " /proc/$p/cmdline && echo $p; done", &out);
    return atol(out.c_str());
}

TEST(BoardVmLine, ModemControlOnTheUartAndTheAdapterAndAUartResetGetsTheRuleFileAfterTheSilence)
{
    GuestConfig config;
    config.uart_module = true;
    config.trace = {"usb_serial_handle_control", "serial_write"};
    // A second tool, on the UART, in a folder of its own on the log disk.
    Board board(config, {{"guest.sh", "mkdir -p /mnt/data/uart && cp /etc/qrv/modemrule.rule /mnt/data/uart/\n"}});
    QemuGuest &g = board.guest();
    VmModule usb(module_config(g.usb_socket(), 200000, 0));
    ASSERT_NO_FATAL_FAILURE(boot_and_trace(board, usb));
    VmModule uart(module_config(g.uart_socket(), 11520 * 10, 11520));
    ASSERT_TRUE(uart.connect());
    // The kernel's probe of the UARTs at boot writes their modem control
    // registers too: the tool's changes are those after its start.
    timeval tv;
    gettimeofday(&tv, nullptr);
    double uart_start = tv.tv_sec + tv.tv_usec / 1e6;
    ASSERT_EQ(g.sh("cd /mnt/data/uart && (QRV_R5K8_TRACETOOL -d /dev/ttyS1 </dev/null >/mnt/data/uart.out 2>&1 &)"), 0);
    ASSERT_TRUE(uart.wait([](const ModuleStats &s) { return s.rule_arrived; }, kBootTimeout)) << board.console_tail();
    std::string out;
    // The kernel's view of ttyS1 while the tool has it open.
    EXPECT_EQ(g.sh("grep '^1:' /proc/tty/driver/serial", &out), 0);
    EXPECT_NE(out.find("RTS"), std::string::npos) << out;
    EXPECT_NE(out.find("DTR"), std::string::npos) << out;
    long pid = tool_pid_on(g, "ttyS1");
    ASSERT_GT(pid, 0);

    // The module on the UART resets: its end of the line closes and comes
    // back, and it has forgotten its rule file. A UART has no end of file
    // (CLOCAL), so the port stays; the silence that follows is the sign.
    const std::string uart_dir = "/mnt/data/uart";
    ASSERT_TRUE(uart.wait([](const ModuleStats &s) { return s.sent_bytes >= 11520 * 4; }, 120));
    ASSERT_NO_FATAL_FAILURE(pause_flow(uart, g, uart_dir));
    int64_t quiet_us = modem_sim::now_us();
    uart.rearm();
    ASSERT_TRUE(uart.reconnect());
    ASSERT_TRUE(uart.wait([](const ModuleStats &s) { return s.rule_arrived; }, 60)) << board.console_tail();
    double rule_again = (uart.stats().rule_us.back() - quiet_us) / 1e6;
    // Ten seconds after the last byte, less the time the flow took to stop
    // and be logged.
    EXPECT_GT(rule_again, 5.0);
    EXPECT_LT(rule_again, 14.0);
    uart.resume();
    ASSERT_TRUE(uart.wait([](const ModuleStats &s) { return s.sent_bytes == 11520 * 10; }, 120));
    ASSERT_TRUE(uart.wait_all_taken(kTraceTimeout));
    ASSERT_TRUE(wait_log_bytes(g, 11520 * 10 - 4095, 300, uart_dir));
    EXPECT_EQ(tool_pid_on(g, "ttyS1"), pid);
    EXPECT_EQ(g.sh("grep -a -e 'AT interface' -e 'module reset' /mnt/data/uart.out", &out), 0);
    EXPECT_EQ(out.find("AT interface lost"), std::string::npos) << out;
    EXPECT_NE(out.find("module reset seen on the line (silence): sending the rule file again\r"), std::string::npos)
        << out;
    // SIGTERM: it writes what it holds, and ends.
    ASSERT_EQ(g.sh("kill -TERM " + std::to_string(pid)), 0);
    EXPECT_TRUE(wait_log_bytes(g, 11520 * 10, 60, uart_dir));

    ModuleStats s = uart.stats();
    ASSERT_TRUE(usb.wait_all_taken(kTraceTimeout));
    modem_sim::VerifyResult r = power_off_and_verify(board, s, "/uart");
    EXPECT_TRUE(r.ok()) << r.summary();

    std::string trace = harness::read_file(g.trace_log());
    double usb_pulse = hangup_pulse(line_changes(trace, true));
    double uart_pulse = hangup_pulse(line_changes(trace, false, uart_start));
    // Up at open, down for the 1 s hang-up pulse, up again.
    EXPECT_GE(usb_pulse, 0.9);
    EXPECT_LT(usb_pulse, 2.0);
    EXPECT_GE(uart_pulse, 0.9);
    EXPECT_LT(uart_pulse, 2.0);
    printf("[ figures ] DTR and RTS down for %.3f s on ttyUSB0 and %.3f s on ttyS1; UART reset: rule file "
           "again %.1f s after the flow stopped, %llu bytes %llu frames byte-exact %d\n",
           usb_pulse, uart_pulse, rule_again, (unsigned long long)s.sent_bytes,
           (unsigned long long)s.generated_frames, (int)r.ok());
}

// The module on the UART, the tool started at boot with its lines on the
// log disk.
GuestConfig uart_guest()
{
    GuestConfig config;
    config.usb_module = false;
    config.uart_module = true;
    config.cmdline = "qrv.usb=0";
    return config;
}

std::map<std::string, std::string> uart_disk()
{
    return {{"guest.sh", conf_lines(std::string("PORT=/dev/ttyS1\n") + kToolOutput)}};
}

// The tool's lines that hold text, from its output on the log disk.
std::vector<std::string> tool_lines(QemuGuest &g, const std::string &text)
{
    std::string out;
    g.sh("grep -a -F '" + text + "' /mnt/data/tool.out", &out);
    std::vector<std::string> found;
    for (const std::string &l : harness::lines(out))
        if (l.find(text) != std::string::npos)
            found.push_back(l);
    return found;
}

// The bytes the tool's "the port dropped <n> bytes" lines add up to.
uint64_t told_dropped(QemuGuest &g)
{
    uint64_t sum = 0;
    for (const std::string &l : tool_lines(g, "the port dropped "))
        sum += strtoull(l.c_str() + l.find("dropped ") + 8, nullptr, 10);
    return sum;
}

// The tool stopped (SIGSTOP) while the module sends 100 KB/s: the kernel
// drops what its buffers cannot hold, and the tool's lines tell every
// byte of it, as the log is missing it.
TEST(BoardVmWatch, BytesTheKernelDropsWhileTheToolIsStoppedAreToldToTheByte)
{
    Board board(uart_guest(), uart_disk());
    QemuGuest &g = board.guest();
    VmModule m(module_config(g.uart_socket(), 1ull << 30, 100000));
    // Held until the tool is known: at 100 KB/s the emulated guest has
    // little time left for its shell.
    m.pause();
    ASSERT_NO_FATAL_FAILURE(boot_and_trace(board, m));
    long pid = guest_tool_pid(g);
    ASSERT_GT(pid, 0);
    m.resume();

    std::string figures;
    uint64_t told = 0, missing = 0;
    for (int stop_s : {10, 20, 30}) {
        uint64_t from = m.stats().sent_bytes;
        ASSERT_TRUE(m.wait([&](const ModuleStats &s) { return s.sent_bytes >= from + 200000; }, 120));
        std::string cmd = "kill -STOP " + std::to_string(pid) + "; sleep " + std::to_string(stop_s) +
                          "; kill -CONT " + std::to_string(pid);
        auto t0 = std::chrono::steady_clock::now();
        uint64_t before = m.stats().sent_bytes;
        ASSERT_EQ(g.sh(cmd, nullptr, stop_s + 120), 0);
        double stopped = seconds_since(t0);
        from = m.stats().sent_bytes;
        ASSERT_TRUE(m.wait([&](const ModuleStats &s) { return s.sent_bytes >= from + 200000; }, 120));
        // Held, and all that came logged: the log is short of what was
        // sent by exactly what the kernel dropped.
        m.pause();
        ASSERT_TRUE(m.wait_all_taken(kTraceTimeout)) << "unread " << m.unread();
        long long logged = wait_log_still(g, 300);
        uint64_t sent = m.stats().sent_bytes;
        ASSERT_LE(logged, (long long)sent);
        uint64_t gap = sent - (uint64_t)logged - missing;
        uint64_t lines = told_dropped(g) - told;
        EXPECT_EQ(lines, gap) << "stopped " << stop_s << " s";
        char line[240];
        snprintf(line, sizeof line,
                 "  stopped %d s (%.1f s as seen here, %llu bytes sent meanwhile; %.1f s in all): the kernel "
                 "dropped %llu bytes, the tool told %llu\n",
                 stop_s, stopped, (unsigned long long)(from - before), seconds_since(t0), (unsigned long long)gap,
                 (unsigned long long)lines);
        figures += line;
        missing += gap;
        told += lines;
        m.resume();
    }
    EXPECT_GT(missing, 0u) << "no stop was long enough for the kernel to drop";
    m.pause();
    ASSERT_TRUE(m.wait_all_taken(kTraceTimeout));
    wait_log_still(g, 300);
    ModuleStats s = m.stats();
    // The verifier: frames lost where the bytes went, none doubled or out of
    // order, and the logs short by the bytes told.
    modem_sim::VerifyResult r = power_off_and_verify(board, s);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.duplicated, 0u);
    EXPECT_EQ(r.reordered, 0u);
    EXPECT_EQ(s.sent_bytes - r.total_bytes, told) << r.summary();
    EXPECT_EQ(told, missing);
    printf("[ figures ] 100 KB/s on ttyS1, the tool stopped: %llu bytes dropped in all, %llu told; "
           "verifier: %llu frames lost, %llu bytes short\n%s",
           (unsigned long long)missing, (unsigned long long)told, (unsigned long long)r.lost,
           (unsigned long long)(s.sent_bytes - r.total_bytes), figures.c_str());
}

// A break on an idle UART, as a module's transmit line gives at its reset:
// the heartbeat frame and the rule file again within a second. The module
// then stays silent: the rule file again after the silence, then not before
// the repeat.
TEST(BoardVmWatch, ABreakOnAnIdleUartSendsTheRuleFileAtOnceAndASilenceAfterTenSecondsThenAMinute)
{
    Board board(uart_guest(), uart_disk());
    QemuGuest &g = board.guest();
    const uint64_t bytes = 300000;
    VmModule m(module_config(g.uart_socket(), bytes, 100000));
    ASSERT_NO_FATAL_FAILURE(boot_and_trace(board, m));
    ASSERT_TRUE(m.wait_all_taken(kTraceTimeout)) << "unread " << m.unread();
    ASSERT_TRUE(wait_log_bytes(g, (long long)bytes, 60)) << guest_log_bytes(g);

    size_t rules = m.stats().rule_us.size();
    int64_t break_us = modem_sim::now_us();
    std::string reply = g.qmp("{\"execute\":\"chardev-send-break\",\"arguments\":{\"id\":\"uart\"}}");
    ASSERT_NE(reply.find("\"return\""), std::string::npos) << reply;
    ASSERT_TRUE(m.wait([&](const ModuleStats &s) { return s.rule_us.size() > rules; }, 30));
    // The silence's rule file ten seconds on, and the next a minute later:
    // 75 s from the break.
    sleep(75);
    ModuleStats s = m.stats();
    std::vector<double> again;
    for (size_t i = rules; i < s.rule_us.size(); i++)
        again.push_back((s.rule_us[i] - break_us) / 1e6);
    ASSERT_EQ(again.size(), 3u) << "rule files after the break: " << again.size();
    EXPECT_LT(again[0], 1.0);
    EXPECT_GT(again[1] - again[0], 9.5);
    EXPECT_LT(again[1] - again[0], 11.5);
    EXPECT_GT(again[2] - again[1], 59.5);
    EXPECT_LT(again[2] - again[1], 62.0);

    EXPECT_EQ(tool_lines(g, "a break on the line").size(), 1u);
    EXPECT_EQ(tool_lines(g, "module reset seen on the line (break): sending the rule file again").size(), 1u);
    EXPECT_EQ(tool_lines(g, "module reset seen on the line (silence): sending the rule file again").size(), 2u);
    EXPECT_EQ(tool_lines(g, "the line had ").size(), 0u);
    modem_sim::VerifyResult r = power_off_and_verify(board, s);
    EXPECT_TRUE(r.ok()) << r.summary();
    printf("[ figures ] break on idle ttyS1: rule file again %.3f s after it; silent module: again %.1f s "
           "after that, then %.1f s later; %llu bytes byte-exact %d\n",
           again[0], again[1] - again[0], again[2] - again[1], (unsigned long long)s.sent_bytes, (int)r.ok());
}

}  // namespace
