// The board's kinds of log storage on the emulated board: a power cut (QEMU
// killed) with the logs on an SD card's vfat or on ext4, a card's log left
// with only its short name, and flash (UBIFS, JFFS2 on the guest's simulated
// NAND), roomy or small and mostly full. Every log is read back on the host
// and compared with the module's stream.
#include "board.h"
#include "frames.h"
#include "harness.h"
#include "qemu_guest.h"
#include "vm_module.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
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

int64_t now_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// The log files of a folder, concatenated in name order.
std::string read_logs(const std::string &dir)
{
    std::string all;
    for (const std::string &f : harness::log_files(dir))
        all += harness::read_file(dir + "/" + f);
    return all;
}

// A log stream after a power cut against the module's stream.
struct CutLog {
    uint64_t size = 0;        // bytes in the log files
    uint64_t exact = 0;       // the first bytes, equal to the module's stream
    uint64_t frames = 0;      // whole frames among them
    uint64_t zero_tail = 0;   // bytes after them, to the end, zeros or as the disk
                              // held them before the file
    uint64_t other = 0;       // bytes after them that are neither
};

// What the disk's free blocks hold at boot, from its use before.
constexpr char kOldByte = '\xEE';

CutLog compare_with_stream(const std::string &log, uint64_t stream_bytes)
{
    CutLog c;
    c.size = log.size();
    c.exact = qrv_vm::stream_prefix(log, stream_bytes, &c.frames);
    // Old bytes where the stream had the same count as exact; the tail is
    // where the log stops matching.
    size_t last_nonzero = log.find_last_not_of(std::string("\0", 1) + kOldByte);
    uint64_t nonzero_end = last_nonzero == std::string::npos ? 0 : last_nonzero + 1;
    if (nonzero_end <= c.exact) {
        c.zero_tail = c.size - c.exact;
    } else {
        c.zero_tail = c.size - nonzero_end;
        c.other = nonzero_end - c.exact;
    }
    return c;
}

// The records beside the logs of dir after a power cut, exact bytes of the
// logs (in name order) being the stream's: each log's record is there, its
// lines whole but the last, which the cut may have torn, and no whole line
// tells of an offset past what its log kept. Returns the whole lines past
// offset 0.
int check_records(const std::string &dir, uint64_t exact)
{
    uint64_t start = 0;
    int past_0 = 0;
    for (const std::string &f : harness::log_files(dir)) {
        const uint64_t size = harness::read_file(dir + "/" + f).size();
        const uint64_t kept = exact > start ? std::min(size, exact - start) : 0;
        start += size;
        const std::string path = dir + "/" + harness::events_of(f);
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            ADD_FAILURE() << f << " has no record beside it";
            continue;
        }
        harness::Record r = harness::parse_record(harness::read_file(path));
        for (const auto &b : r.bad)
            ADD_FAILURE() << harness::events_of(f) << ": a torn line before its last: " << b;
        EXPECT_FALSE(r.lines.empty()) << harness::events_of(f) << " holds no whole line";
        for (const auto &l : r.lines) {
            EXPECT_LE(l.offset, kept) << harness::events_of(f) << ": " << l.event << ", " << f
                                      << " keeps " << kept << " of its " << size << " bytes";
            past_0 += l.offset > 0;
        }
    }
    return past_0;
}

// Whether name is vfat's 8.3 short form of a log name ("2026_1~4.LOG",
// "2026_~12.LOG"), as a card shows a log whose long name a cut took.
bool short_log_name(const std::string &name)
{
    if (name.size() != 12 || strcasecmp(name.c_str() + 8, ".LOG") != 0)
        return false;
    size_t tilde = name.find('~');
    if (tilde == std::string::npos || tilde < 4 || tilde > 6)
        return false;
    for (size_t i = tilde + 1; i < 8; i++)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

// When the guest had taken `bytes` of the trace (microseconds, from the
// samples of (time, bytes taken)); -1 if never.
int64_t when_taken(const std::vector<std::pair<int64_t, uint64_t>> &taken, uint64_t bytes)
{
    for (const auto &s : taken)
        if (s.second >= bytes)
            return s.first;
    return -1;
}

// The capture under way at a steady 250 kB/s, QEMU is killed `trace_s`
// seconds into the trace; after fsck on the host the logs must hold the
// stream byte for byte up to no earlier than 2 s before the cut (the tool
// flushes every second), then nothing but zeros or the disk's old bytes. A
// new log is asked for part-way (SIGUSR1): each log's record must be whole
// up to its last line and tell of no offset its log did not keep.
void power_cut(const std::string &fs, double trace_s, double rotate_every_s)
{
    // The module writes on after QEMU is gone: an error, not a signal.
    signal(SIGPIPE, SIG_IGN);
    GuestConfig config;
    config.disk_fs = fs;
    config.cmdline = "qrv.disk=" + fs;
    // A disk in use before: old bytes in its free blocks.
    config.disk_fill = static_cast<uint8_t>(kOldByte);
    // QRV_VM_CARD=fat32: a larger card as sold, FAT32 with 32 KiB clusters
    // (the least size mkfs.vfat makes so without a warning: 65,525
    // clusters), for the longer series; otherwise mkfs.vfat's choice for 64
    // MiB, FAT16 with 2 KiB clusters.
    const char *card = getenv("QRV_VM_CARD");
    if (fs == "vfat" && card && std::string(card) == "fat32") {
        config.disk_mb = 2100;
        config.vfat_options = "-F 32 -s 64";
    }
    Board board(config, {});
    QemuGuest &g = board.guest();
    std::string why;
    ASSERT_TRUE(g.start(&why)) << why;
    ModuleConfig mc;
    mc.socket = g.usb_socket();
    mc.bytes = 1ull << 30;  // never all sent
    mc.rate = 250000;
    mc.rule = harness::read_file(QRV_VM_RULE_FILE);
    mc.socket_buffer = 16384;
    VmModule module(mc);
    ASSERT_TRUE(module.connect());
    ASSERT_TRUE(module.wait([](const ModuleStats &s) { return s.rule_arrived; }, kBootTimeout))
        << board.console_tail();

    // What the guest has taken (the socket's unread bytes not counted),
    // every 20 ms up to the cut.
    std::vector<std::pair<int64_t, uint64_t>> taken;
    int64_t start = now_us();
    int64_t cut = start + static_cast<int64_t>(trace_s * 1e6);
    // A new log on demand part-way: the records then tell of offsets past
    // 0, the first one's last line at its end. With rotate_every_s, one
    // every so often from then on: more folder entries, some across a
    // sector's end.
    int64_t rotate = start + static_cast<int64_t>(trace_s * 0.4e6);
    while (now_us() < cut) {
        if (now_us() >= rotate) {
            rotate = rotate_every_s > 0 ? rotate + static_cast<int64_t>(rotate_every_s * 1e6) : INT64_MAX;
            EXPECT_EQ(g.sh("kill -USR1 $(pidof QRV_R5K8_TRACETOOL)"), 0);
        }
        ModuleStats s = module.stats();
        uint64_t unread = module.unread();
        taken.emplace_back(now_us(), s.sent_bytes - std::min<uint64_t>(unread, s.sent_bytes));
        usleep(20000);
    }
    g.kill_now();
    int64_t cut_at = now_us();
    ModuleStats s = module.stats();
    uint64_t taken_at_cut = taken.back().second;
    ASSERT_EQ(s.dropped_frames, 0u) << "the guest fell behind the module's pace";

    // The next boot's check of the card or disk, here on the host.
    std::string fsck = fs == "vfat" ? "fsck.vfat -a '" + g.disk_image() + "'"
                                    : "e2fsck -fy '" + g.disk_image() + "'";
    harness::Result fr = harness::run({"sh", "-c", fsck + " 2>&1"});
    EXPECT_LT(fr.status, 4) << fr.out;  // 1: errors corrected
    // Clusters the card's FAT holds that no entry on the card names:
    // fsck.vfat gives them back as FSCKnnnn.REC in the root. A figure, not
    // a fault: a file made just before the cut has its entry on the card
    // (the folder is synced) but not yet its first cluster, which another
    // file's flush wrote to the FAT; what those clusters held was never
    // flushed.
    int reclaimed = 0;
    if (fs == "vfat")
        for (const std::string &l : harness::lines(harness::run({"mdir", "-b", "-i", g.disk_image(), "::/"}).out))
            reclaimed += l.find("FSCK") != std::string::npos && l.find(".REC") != std::string::npos;
    std::string logs = board.file("logs");
    if (!g.fetch("/modemtrace", logs, &why)) {
        printf("[ figures ] power cut on %s after %.1f s of trace: the log folder lost, %d FSCK*.REC\n",
               fs.c_str(), trace_s, reclaimed);
        FAIL() << why << "\n" << reclaimed << " FSCK*.REC in the root\n" << fr.out
               << harness::read_file(board.file("disk.log"));
    }
    std::string log = read_logs(logs + "/modemtrace");
    CutLog c = compare_with_stream(log, mc.bytes);

    std::string listing;
    int short_names = 0;
    for (const std::string &f : harness::list_dir(logs + "/modemtrace")) {
        struct stat st {};
        stat((logs + "/modemtrace/" + f).c_str(), &st);
        listing += " " + f + " " + std::to_string(st.st_size);
        short_names += short_log_name(f);
    }
    SCOPED_TRACE("logs:" + listing + "\nfsck: " + fr.out);
    EXPECT_EQ(short_names, 0) << "a log kept only its short name";
    EXPECT_EQ(c.other, 0u) << "bytes past the stream's copy that the disk did not hold before";
    EXPECT_GT(check_records(logs + "/modemtrace", c.exact), 0) << "no record tells of the new log";
    int64_t kept_at = when_taken(taken, c.exact);
    double behind_s = kept_at < 0 ? (cut_at - start) / 1e6 : (cut_at - kept_at) / 1e6;
    // A second's flush period, the flush itself on a slow emulated disk, and
    // what the guest's tty and the tool held.
    EXPECT_LE(behind_s, 2.0) << c.exact << " of " << taken_at_cut << " bytes kept";
    printf("[ figures ] power cut on %s after %.1f s of trace: %llu bytes taken by the guest, "
           "%llu on the disk byte-exact (%.1f%%, %llu whole frames, the trace up to %.2f s "
           "before the cut), tail %llu bytes (%llu of them old bytes), fsck status %d, "
           "short-name logs %d, FSCK*.REC %d\n",
           fs.c_str(), trace_s, (unsigned long long)taken_at_cut, (unsigned long long)c.exact,
           taken_at_cut ? 100.0 * c.exact / taken_at_cut : 0.0, (unsigned long long)c.frames,
           behind_s, (unsigned long long)c.zero_tail,
           (unsigned long long)std::count(log.end() - c.zero_tail, log.end(), kOldByte), fr.status,
           short_names, reclaimed);
}

// The number of cuts per file system: QRV_VM_CUTS, for a measure of how
// often a tail of zeros comes (1 in the workflow); QRV_VM_CUT_FROM, the
// first cut's index, to share a series among runs side by side.
int cut_count()
{
    const char *n = getenv("QRV_VM_CUTS");
    return n && atoi(n) > 0 ? atoi(n) : 1;
}

int cut_from()
{
    const char *n = getenv("QRV_VM_CUT_FROM");
    return n && atoi(n) > 0 ? atoi(n) : 0;
}

// QRV_VM_CUT_S, the first cut's time into the trace (6 s),
// QRV_VM_CUT_STEP_S, the time between cuts (0.37 s, the 9th cut again at
// the first's time), and QRV_VM_ROTATE_S, a new log that often after the
// first (0: only one).
double env_seconds(const char *name, double otherwise)
{
    const char *n = getenv(name);
    return n && atof(n) > 0 ? atof(n) : otherwise;
}

// Cut times spread over the flush period, or over a longer stretch with
// a step of one's own.
double cut_time(int i)
{
    const double step = env_seconds("QRV_VM_CUT_STEP_S", 0);
    return env_seconds("QRV_VM_CUT_S", 6.0) + (step > 0 ? step * i : 0.37 * (i % 8));
}

TEST(BoardVmPowerCut, VfatCardKeepsTheTraceUpToTheLastFlush)
{
    for (int i = cut_from(); i < cut_from() + cut_count(); i++) {
        SCOPED_TRACE("cut " + std::to_string(i));
        power_cut("vfat", cut_time(i), env_seconds("QRV_VM_ROTATE_S", 0));
    }
}

TEST(BoardVmPowerCut, Ext4KeepsTheTraceUpToTheLastFlush)
{
    for (int i = cut_from(); i < cut_from() + cut_count(); i++) {
        SCOPED_TRACE("cut " + std::to_string(i));
        power_cut("ext4", cut_time(i), env_seconds("QRV_VM_ROTATE_S", 0));
    }
}

// A card whose log lost its long name in a power cut: 2026_1~4.LOG, only
// the short entry, holding trace, written in December 2026 (mtools, before
// boot). At start the tool names it back to a log name that keeps the
// folder's order, and says so; the new run's logs follow it, and it holds
// its bytes as they were.
TEST(BoardVmPowerCut, VfatLogWithOnlyItsShortNameIsTakenUpAtStart)
{
    signal(SIGPIPE, SIG_IGN);
    GuestConfig config;
    config.disk_fs = "vfat";
    config.cmdline = "qrv.disk=vfat";
    Board board(config, {{"guest.sh",
                          "mkdir -p /mnt/data/out\n"
                          "sed -i 's,^#*STDOUT=.*,STDOUT=/mnt/data/out/tool.out,' /etc/qrv-tracetool.conf\n"}});
    const std::string folder = board.file("disk/modemtrace");
    mkdir(folder.c_str(), 0755);
    modem_sim::FrameGen old_gen(300000);
    std::string planted(300000, '\0');
    old_gen.read(reinterpret_cast<uint8_t *>(&planted[0]), planted.size());
    const std::string short_name = "2026_1~4.LOG";
    harness::write_file(folder + "/" + short_name, planted);
    harness::write_file(folder + "/modemrule.rule", harness::read_file(QRV_VM_RULE_FILE));
    // 2026-12-31 10:00:00 UTC.
    timeval times[2] = {{1798711200, 0}, {1798711200, 0}};
    ASSERT_EQ(utimes((folder + "/" + short_name).c_str(), times), 0);

    QemuGuest &g = board.guest();
    std::string why;
    ASSERT_TRUE(g.start(&why)) << why;
    ModuleConfig mc;
    mc.socket = g.usb_socket();
    mc.bytes = 500000;
    mc.rate = 250000;
    mc.rule = harness::read_file(QRV_VM_RULE_FILE);
    VmModule module(mc);
    ASSERT_TRUE(module.connect());
    ASSERT_TRUE(module.wait([](const ModuleStats &s) { return s.rule_arrived; }, kBootTimeout))
        << board.console_tail();
    ASSERT_TRUE(module.wait_all_taken(kTraceTimeout)) << "unread " << module.unread();
    std::string out;
    EXPECT_EQ(g.sh("/etc/init.d/S90qrv-tracetool stop", &out), 0) << out;
    ModuleStats s = module.stats();
    ASSERT_TRUE(g.power_off()) << board.console_tail();

    const std::string got = board.file("got");
    ASSERT_TRUE(g.fetch("/modemtrace", got, &why)) << why;
    ASSERT_TRUE(g.fetch("/out", got, &why)) << why;
    std::string listing;
    for (const std::string &f : harness::list_dir(got + "/modemtrace")) {
        listing += " " + f;
        EXPECT_FALSE(short_log_name(f)) << f << " is still there";
    }
    SCOPED_TRACE("the folder:" + listing);
    std::vector<std::string> logs = harness::log_files(got + "/modemtrace");
    ASSERT_GE(logs.size(), 2u);
    // The named-back log sorts first (December 2026, before this boot's
    // logs) and keeps what the short name showed of its own.
    EXPECT_EQ(logs[0].compare(0, 6, "2026_1"), 0) << logs[0];
    EXPECT_EQ(harness::read_file(got + "/modemtrace/" + logs[0]) == planted, true)
        << logs[0] << " does not hold the planted log's bytes";
    std::string rest;
    for (size_t i = 1; i < logs.size(); i++)
        rest += harness::read_file(got + "/modemtrace/" + logs[i]);
    EXPECT_EQ(qrv_vm::stream_prefix(rest, s.sent_bytes), s.sent_bytes) << "the new run's logs";
    EXPECT_EQ(rest.size(), s.sent_bytes);
    // The tool's line names both.
    const std::string tool_out = harness::read_file(got + "/out/tool.out");
    bool said = false;
    for (const std::string &l : harness::lines(tool_out))
        said = said || (l.find(short_name) != std::string::npos && l.find(logs[0]) != std::string::npos);
    EXPECT_TRUE(said) << "no line names " << short_name << " and " << logs[0] << ":\n"
                      << tool_out.substr(0, 2000);
}

// The guest's set-up of a log folder on flash: nandsim, a NAND chip of
// 128 or 64 MiB (2 KiB pages, 128 KiB erase blocks), with or without its
// timings, and UBIFS or JFFS2 on it; the start-up script's LOG_DIR points
// there.
std::string flash_setup(const std::string &fs, bool delays, int mib = 128)
{
    std::string s =
        "modprobe nandsim first_id_byte=0xec second_id_byte=" + std::string(mib == 64 ? "0xf2" : "0xf1") +
        " third_id_byte=0x00 fourth_id_byte=0x15" + std::string(delays ? " do_delays=1" : "") + "\n"
        "mkdir -p /mnt/flash\n";
    if (fs == "ubifs")
        s += "modprobe -a zstd deflate ubi && ubiattach -m 0 && ubimkvol /dev/ubi0 -N logs -m && "
             "modprobe ubifs && mount -t ubifs ubi0:logs /mnt/flash\n";
    else
        s += "flash_erase -j -q /dev/mtd0 0 0 && modprobe jffs2 && mount -t jffs2 mtd0 /mnt/flash\n";
    s += "grep -q ' /mnt/flash ' /proc/mounts && echo \"qrv-guest: flash mounted ($(grep /mnt/flash /proc/mounts))\"\n"
         "mkdir -p /mnt/flash/modemtrace\n"
         "cp /etc/qrv/modemrule.rule /mnt/flash/modemtrace/\n"
         "sed -i 's,^LOG_DIR=.*,LOG_DIR=/mnt/flash/modemtrace,' /etc/qrv-tracetool.conf\n";
    return s;
}

// The capture onto flash at the module's pace: byte-exact, no frame dropped;
// the longest time the module's port went unread is the figure.
void capture_on_flash(const std::string &fs, bool delays)
{
    GuestConfig config;
    config.cmdline = "qrv.disk=ext4";
    Board board(config, {{"guest.sh", flash_setup(fs, delays)}});
    QemuGuest &g = board.guest();
    std::string why;
    ASSERT_TRUE(g.start(&why)) << why;
    ModuleConfig mc;
    mc.socket = g.usb_socket();
    mc.bytes = 6 << 20;
    mc.rate = 250000;
    mc.rule = harness::read_file(QRV_VM_RULE_FILE);
    // Little held in the socket: a guest that stops reading shows within
    // a few milliseconds.
    mc.socket_buffer = 16384;
    VmModule module(mc);
    ASSERT_TRUE(module.connect());
    ASSERT_NE(g.wait_console("qrv-guest: up", kBootTimeout), std::string::npos) << board.console_tail();
    ASSERT_NE(g.console().find("qrv-guest: flash mounted"), std::string::npos) << board.console_tail();
    ASSERT_TRUE(module.wait([](const ModuleStats &s) { return s.rule_arrived; }, kBootTimeout))
        << board.console_tail();
    int64_t t0 = now_us();
    ASSERT_TRUE(module.wait_all_taken(kTraceTimeout)) << "unread " << module.unread();
    double traced = (now_us() - t0) / 1e6;

    std::string out;
    // stop: the tool writes what it holds and ends; the logs then go to the
    // virtio disk, not through the console.
    EXPECT_EQ(g.sh("/etc/init.d/S90qrv-tracetool stop", &out), 0) << out;
    // df's line of the flash (the console may echo the command line too).
    std::string df_out, df;
    g.sh("df -k /mnt/flash", &df_out);
    for (const std::string &line : harness::lines(df_out))
        if (line.find(" /mnt/flash") != std::string::npos && line.find("df -k") == std::string::npos)
            df = line + "\n";
    EXPECT_EQ(g.sh("cp -r /mnt/flash/modemtrace /mnt/data/flashlogs && sync", &out, 300), 0) << out;
    ModuleStats s = module.stats();
    ASSERT_TRUE(g.power_off()) << board.console_tail();

    std::string logs = board.file("logs");
    ASSERT_TRUE(g.fetch("/flashlogs", logs, &why)) << why;
    modem_sim::VerifyOptions vo;
    vo.expect_bytes = s.sent_bytes;
    vo.expect_frames = s.generated_frames;
    modem_sim::VerifyResult r = modem_sim::verify_dir(logs + "/flashlogs", vo);
    EXPECT_TRUE(r.ok()) << r.summary();
    EXPECT_EQ(s.sent_bytes, mc.bytes);
    EXPECT_EQ(s.dropped_frames, 0u);
    printf("[ figures ] %s%s: %llu bytes %llu frames in %.1f s at %llu B/s, %llu dropped, "
           "longest unread %.0f ms; df: %s",
           fs.c_str(), delays ? " (nandsim do_delays=1)" : "", (unsigned long long)s.sent_bytes,
           (unsigned long long)s.generated_frames, traced, (unsigned long long)mc.rate,
           (unsigned long long)s.dropped_frames, s.max_gap_us / 1000.0, df.c_str());
}

// A small chip mostly taken: four older logs of 256 KiB (one of them with
// only the short form of its name, as a vfat card may leave it: a log all
// the same, deleted in its turn) and other files
// (random bytes, which neither file system compresses) until df shows
// kFlashUse% in use, the tool's output kept on the virtio disk. JFFS2 is
// filled with its compression off (its compressors, tried on every
// block, take a minute for this on the emulated board), then mounted as
// the board mounts it.
constexpr int kFlashUse = 89;
std::string small_flash_fill(const std::string &fs)
{
    std::string s;
    if (fs == "jffs2")
        s += "umount /mnt/flash && mount -t jffs2 -o compr=none mtd0 /mnt/flash\n";
    s += "cd /mnt/flash\n"
         "for f in 2026_0101_000000.log 2026_0102_000000.log 2026_0103_000000.log 2026_0~1.LOG; do\n"
         "  dd if=/dev/urandom of=modemtrace/$f bs=65536 count=4 2>/dev/null\n"
         "done\n"
         "n=0\n"
         "while :; do\n"
         "  sync; set -- $(df -k /mnt/flash | tail -1)\n"
         "  need=$(( ($3 + $4) * " + std::to_string(kFlashUse) + " / 100 - $3 ))\n"
         "  [ $need -ge 256 ] || break\n"
         "  kib=$(( need > 8192 ? 8192 : need * 9 / 10 ))\n"
         "  dd if=/dev/urandom of=other$n.bin bs=4096 count=$(( kib / 4 )) 2>/dev/null\n"
         "  n=$(( n + 1 ))\n"
         "done\n"
         "cd /\n";
    if (fs == "jffs2")
        s += "umount /mnt/flash && mount -t jffs2 mtd0 /mnt/flash\n";
    s += "echo \"qrv-guest: flash filled ($(df -k /mnt/flash | tail -1))\"\n"
         "mkdir -p /mnt/data/out\n"
         "sed -i 's,^#*STDOUT=.*,STDOUT=/mnt/data/out/tool.out,; s,^#*STDERR=.*,STDERR=/mnt/data/out/tool.err,' "
         "/etc/qrv-tracetool.conf\n";
    return s;
}

// The words of df's line after "qrv-guest: flash filled (".
std::vector<std::string> df_words(const std::string &console)
{
    const std::string mark = "qrv-guest: flash filled (";
    size_t at = console.rfind(mark);
    std::vector<std::string> w;
    if (at == std::string::npos)
        return w;
    std::string line = console.substr(at + mark.size(), console.find(')', at) - at - mark.size());
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos)
            j = line.size();
        if (j > i)
            w.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    return w;
}

// The trace at 250 kB/s, several times the room the chip has left, onto
// a 64 MiB chip with nandsim's timings, 89% full: the tool takes room from
// its own oldest trace and never ends (the same process from the start to
// the stop, no "write tracelog file failed", no restart by the start-up
// script), and what the folder holds at the stop is the newest trace: the
// logs in name order are the end of the module's stream, byte for byte up
// to the last byte sent, at least half the room long; the older logs gone
// (the short-named one too), the other files kept.
void small_flash(const std::string &fs, uint64_t bytes)
{
    signal(SIGPIPE, SIG_IGN);
    GuestConfig config;
    config.cmdline = "qrv.disk=ext4";
    Board board(config, {{"guest.sh", flash_setup(fs, true, 64) + small_flash_fill(fs)}});
    QemuGuest &g = board.guest();
    std::string why;
    ASSERT_TRUE(g.start(&why)) << why;
    ModuleConfig mc;
    mc.socket = g.usb_socket();
    mc.bytes = bytes;
    mc.rate = 250000;
    mc.rule = harness::read_file(QRV_VM_RULE_FILE);
    mc.socket_buffer = 16384;
    VmModule module(mc);
    ASSERT_TRUE(module.connect());
    ASSERT_NE(g.wait_console("qrv-guest: up", kBootTimeout), std::string::npos) << board.console_tail();
    ASSERT_NE(g.console().find("qrv-guest: flash mounted"), std::string::npos) << board.console_tail();
    // Filesystem 1K-blocks Used Available Use% Mounted-on
    std::vector<std::string> df = df_words(g.console());
    ASSERT_EQ(df.size(), 6u) << board.console_tail();
    const uint64_t total_kib = std::stoull(df[1]), free_kib = std::stoull(df[3]);
    const int use = std::stoi(df[4]);
    ASSERT_GE(use, 85) << board.console_tail();
    ASSERT_LE(use, 90) << board.console_tail();
    // The room the trace has: the free space and the older logs.
    const uint64_t room = free_kib * 1024 + 4 * 262144;
    ASSERT_GE(bytes, 2 * room) << "trace of less than twice the room: " << room << " bytes";
    ASSERT_TRUE(module.wait([](const ModuleStats &s) { return s.rule_arrived; }, kBootTimeout))
        << board.console_tail();
    // The script's lines so far: the boot's first start, before the
    // adapter's port is there, ends at once and is not counted.
    std::string pid0, pid1, out, err_at_start;
    EXPECT_EQ(g.sh("pidof QRV_R5K8_TRACETOOL", &pid0), 0);
    EXPECT_EQ(g.sh("wc -c < /mnt/data/out/tool.err", &err_at_start), 0);
    int64_t t0 = now_us();
    ASSERT_TRUE(module.wait_all_taken(kTraceTimeout)) << "unread " << module.unread();
    double traced = (now_us() - t0) / 1e6;
    EXPECT_EQ(g.sh("pidof QRV_R5K8_TRACETOOL", &pid1), 0);
    EXPECT_EQ(pid1, pid0) << "the tool ended and was started again";
    EXPECT_EQ(g.sh("/etc/init.d/S90qrv-tracetool stop", &out), 0) << out;
    std::string listing;
    g.sh("ls -l /mnt/flash /mnt/flash/modemtrace; df -k /mnt/flash", &listing);
    EXPECT_EQ(g.sh("ls /mnt/flash/other0.bin", &out), 0) << "the other files went: " << listing;
    EXPECT_NE(g.sh("ls /mnt/flash/modemtrace/2026_0~1.LOG", &out), 0) << "the short-named log was kept";
    EXPECT_EQ(g.sh("cp -r /mnt/flash/modemtrace /mnt/data/flashlogs && sync", &out, 300), 0) << out;
    ModuleStats s = module.stats();
    ASSERT_TRUE(g.power_off()) << board.console_tail();

    std::string got = board.file("got");
    ASSERT_TRUE(g.fetch("/flashlogs", got, &why)) << why;
    ASSERT_TRUE(g.fetch("/out", got, &why)) << why;
    SCOPED_TRACE("at the stop:\n" + listing);
    const std::string tool_out = harness::read_file(got + "/out/tool.out");
    const std::string tool_err = harness::read_file(got + "/out/tool.err");
    EXPECT_EQ(tool_out.find("write tracelog file failed"), std::string::npos);
    int ends = 0;
    const size_t err_from = std::min<size_t>(tool_err.size(), strtoul(err_at_start.c_str(), nullptr, 10));
    for (const std::string &l : harness::lines(tool_err.substr(err_from)))
        ends += l.find("QRV_R5K8_TRACETOOL ended (status") != std::string::npos;
    EXPECT_EQ(ends, 0) << tool_err;
    EXPECT_EQ(s.sent_bytes, mc.bytes);
    EXPECT_EQ(s.dropped_frames, 0u);

    // The stream as sent (the tool's files hold bytes: a file may start
    // inside a frame).
    modem_sim::FrameGen gen(s.sent_bytes);
    std::string stream(s.sent_bytes, '\0');
    stream.resize(gen.read(reinterpret_cast<uint8_t *>(&stream[0]), stream.size()));
    const std::string logs = read_logs(got + "/flashlogs");
    const uint64_t from = stream.size() - std::min(stream.size(), logs.size());
    ASSERT_FALSE(logs.empty()) << "no trace kept";
    EXPECT_LE(logs.size(), stream.size()) << "more in the logs than was sent";
    EXPECT_TRUE(logs.size() <= stream.size() && stream.compare(from, logs.size(), logs) == 0)
        << "the logs are not the end of the stream";
    // Logs renewed at a small share of the room: deleting the oldest
    // leaves most of the room to the newest trace.
    EXPECT_GE(logs.size(), room / 2) << "less than half the room holds trace at the stop";
    printf("[ figures ] %s on 64 MiB (nandsim do_delays=1), %llu KiB, %d%% used, %llu KiB free: "
           "%llu bytes sent in %.1f s at %llu B/s (%.1f times the room), %llu kept at the stop "
           "(%zu logs), the tool ended %d times, %llu dropped, longest unread %.0f ms\n",
           fs.c_str(), (unsigned long long)total_kib, use, (unsigned long long)free_kib,
           (unsigned long long)s.sent_bytes, traced, (unsigned long long)mc.rate,
           static_cast<double>(s.sent_bytes) / room, (unsigned long long)logs.size(),
           harness::log_files(got + "/flashlogs").size(), ends, (unsigned long long)s.dropped_frames,
           s.max_gap_us / 1000.0);
}

// The trace, in MiB: QRV_VM_FLASH_MIB, for a longer measure
// (tests/scripts/board_storage_series.sh); 18 in the workflow, about 2.5 times the
// room, 75 s of trace.
uint64_t small_flash_trace()
{
    const char *n = getenv("QRV_VM_FLASH_MIB");
    return static_cast<uint64_t>(n && atoi(n) > 0 ? atoi(n) : 18) << 20;
}

TEST(BoardVmSmallFlash, Jffs2KeepsTheNewestTrace) { small_flash("jffs2", small_flash_trace()); }
TEST(BoardVmSmallFlash, UbifsKeepsTheNewestTrace) { small_flash("ubifs", small_flash_trace()); }

TEST(BoardVmFlash, UbifsCapturesByteExact) { capture_on_flash("ubifs", false); }
TEST(BoardVmFlash, UbifsWithNandTimingsCapturesByteExact) { capture_on_flash("ubifs", true); }
TEST(BoardVmFlash, Jffs2CapturesByteExact) { capture_on_flash("jffs2", false); }
TEST(BoardVmFlash, Jffs2WithNandTimingsCapturesByteExact) { capture_on_flash("jffs2", true); }

}  // namespace
