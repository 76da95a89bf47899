// The board's file on the emulated board: a MIPS Linux kernel with its
// 16550 UART and USB serial drivers, BusyBox init and the start-up script,
// against the simulated module through QEMU's chardevs. Every capture is
// read back from the guest's log disk and verified frame by frame.
#include "frames.h"
#include "harness.h"
#include "qemu_guest.h"
#include "vm_module.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using qrv_vm::GuestConfig;
using qrv_vm::ModuleConfig;
using qrv_vm::ModuleStats;
using qrv_vm::QemuGuest;
using qrv_vm::VmModule;

// Generous: two cores shared with other builds, every guest instruction
// emulated.
constexpr int kBootTimeout = 300;
constexpr int kTraceTimeout = 600;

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

// A guest of its own for one test, its sockets, disk image and logs in a
// fresh folder.
class Board {
public:
    // disk: the files the log disk holds at boot, by name (guest.sh is run
    // by the guest's rcS before the start-up scripts).
    explicit Board(GuestConfig config, const std::map<std::string, std::string> &disk = {})
    {
        config.work = dir_.path();
        config.disk_dir = dir_.file("disk");
        mkdir(config.disk_dir.c_str(), 0755);
        for (const auto &f : disk)
            harness::write_file(config.disk_dir + "/" + f.first, f.second);
        guest_ = std::make_unique<QemuGuest>(std::move(config));
    }
    QemuGuest &guest() { return *guest_; }
    std::string file(const std::string &name) const { return dir_.file(name); }

    // The console's last lines, for a failure's message.
    std::string console_tail() const
    {
        std::string c = guest_->console();
        return c.size() > 6000 ? c.substr(c.size() - 6000) : c;
    }

private:
    harness::TempDir dir_;
    std::unique_ptr<QemuGuest> guest_;
};

// Sum of the sizes of the log files in the guest's log folder.
long long guest_log_bytes(QemuGuest &g)
{
    std::string out;
    if (g.sh(std::string("cat ") + kLogDir + "/*.log 2>/dev/null | wc -c", &out, 60) != 0)
        return -1;
    return atoll(out.c_str());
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

// Boots, captures `bytes` at `rate` through the module on the chardev
// socket, stops the tool with the start-up script, powers off, and checks
// the log disk byte by byte. port: the guest's device.
void capture_at_boot(bool usb, uint64_t bytes, uint64_t rate)
{
    GuestConfig config;
    config.usb_module = usb;
    config.uart_module = !usb;
    std::map<std::string, std::string> disk;
    if (!usb) {
        config.cmdline = "qrv.usb=0";
        disk["guest.sh"] = "sed -i 's,^PORT=.*,PORT=/dev/ttyS1,' /etc/qrv-tracetool.conf\n";
    }
    Board board(config, disk);
    QemuGuest &g = board.guest();

    auto t0 = std::chrono::steady_clock::now();
    std::string why;
    ASSERT_TRUE(g.start(&why)) << why;
    ModuleConfig mc;
    mc.socket = usb ? g.usb_socket() : g.uart_socket();
    mc.bytes = bytes;
    mc.rate = rate;
    mc.rule = rule_text();
    VmModule module(mc);
    ASSERT_TRUE(module.connect());

    ASSERT_NE(g.wait_console("qrv-guest: up", kBootTimeout), std::string::npos) << board.console_tail();
    double booted = seconds_since(t0);
    // rcS ran the start-up script, which started the supervisor.
    std::string boot_log = g.console();
    EXPECT_LT(boot_log.find("QRV_R5K8_TRACETOOL started (pid "), boot_log.find("qrv-guest: up")) << boot_log;
    // The tool was started by the script at boot: the module hears its
    // heartbeat frame and then the rule file, and starts tracing.
    ASSERT_TRUE(module.wait([](const ModuleStats &s) { return s.rule_arrived; }, kBootTimeout))
        << board.console_tail();
    double capturing = seconds_since(t0);
    ASSERT_TRUE(module.wait_all_taken(kTraceTimeout)) << "unread " << module.unread();
    double traced = seconds_since(t0) - capturing;
    // The tool holds less than a read's worth (two chunks) of what came.
    long long on_disk = -1;
    for (int i = 0; i < 300; i++) {
        on_disk = guest_log_bytes(g);
        if (on_disk >= (long long)(bytes - 2 * 2048))
            break;
        sleep(1);
    }
    EXPECT_GE(on_disk, (long long)(bytes - 2 * 2048));
    // A few heartbeat periods to measure.
    EXPECT_TRUE(module.wait([](const ModuleStats &m) { return m.heartbeats >= 6; }, 60));
    std::string out;
    // stop: the tool writes the part of a chunk it holds, then ends.
    EXPECT_EQ(g.sh("/etc/init.d/S90qrv-tracetool stop", &out), 0) << out;
    EXPECT_NE(out.find("QRV_R5K8_TRACETOOL stopped"), std::string::npos) << out;
    ModuleStats s = module.stats();
    ASSERT_TRUE(g.power_off()) << board.console_tail();
    ASSERT_NE(g.console().find("qrv-guest: down"), std::string::npos) << board.console_tail();

    std::string logs = board.file("logs");
    ASSERT_TRUE(g.fetch(kLogDirOnDisk, logs, &why)) << why;
    modem_sim::VerifyOptions vo;
    vo.expect_bytes = s.sent_bytes;
    vo.expect_frames = s.generated_frames;
    modem_sim::VerifyResult r = modem_sim::verify_dir(logs + "/modemtrace", vo);
    EXPECT_TRUE(r.ok()) << r.summary();
    EXPECT_EQ(s.sent_bytes, bytes);
    EXPECT_EQ(s.dropped_frames, 0u);

    // Start-up traffic: the first heartbeat frame, the rule file right after
    // it, and from then on nothing but heartbeat frames, one every 2 s.
    EXPECT_TRUE(s.rule_arrived);
    EXPECT_EQ(s.rx_bytes, s.heartbeats * sizeof modem_sim::kHeartbeatFrame + mc.rule.size());
    std::vector<double> gaps = heartbeat_gaps(s);
    ASSERT_GE(gaps.size(), 2u) << "heartbeats " << s.heartbeats;
    double sum = 0;
    for (double gap : gaps) {
        sum += gap;
        EXPECT_GT(gap, 1.0);
        EXPECT_LT(gap, 4.0);
    }
    EXPECT_NEAR(sum / gaps.size(), 2.0, 0.3);

    printf("[ figures ] %s: boot %.1f s, capture from %.1f s, %llu bytes %llu frames in %.1f s "
           "(%.0f B/s), %zu log files, %llu heartbeat frames\n",
           usb ? "USB adapter ttyUSB0" : "UART ttyS1", booted, capturing,
           (unsigned long long)s.sent_bytes, (unsigned long long)s.generated_frames, traced,
           s.sent_bytes / traced, (size_t)r.files, (unsigned long long)s.heartbeats);
}

TEST(BoardVmBoot, StartedByInitOnTheUsbAdapterCapturesByteExact)
{
    capture_at_boot(true, 2 << 20, 0);
}

TEST(BoardVmBoot, StartedByInitOnTheUartCapturesByteExact)
{
    // 115200 baud: 11,520 bytes a second. QEMU's 16550 does not pace, and
    // above some 42 KB/s the emulated guest falls behind and drops bytes.
    capture_at_boot(false, 11520 * 20, 11520);
}

}  // namespace
