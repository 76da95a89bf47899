// The tool's cost on the emulated board: the CPU time it takes per MiB of
// trace, against BusyBox's cat and dd reading the same port at the same
// rate, as the guest's kernel accounts it (utime + stime of /proc/PID/stat);
// the context switches of its threads (a count that the host's load does
// not blur, as it blurs the ticks); the tool's peak resident memory (VmHWM)
// and the time from power-on to the
// capture. Each reader gets a guest of its own; the tool under test is
// taken from the host (--tool), so a rewritten capture is measured the same
// way.
//
//   board_vm_cpu --tool FILE [--readers tool,cat,dd] [--bytes N] [--rate N]
//                [--uart] [--runs N] [--period-ms N]
//
// --period-ms: how often the paced module sends the trace it made
// meanwhile (default 5); the guest gets each period's trace as a burst,
// where a real module's comes packet by packet.
#include "frames.h"
#include "harness.h"
#include "qemu_guest.h"
#include "vm_module.h"

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qrv_vm::GuestConfig;
using qrv_vm::ModuleConfig;
using qrv_vm::ModuleStats;
using qrv_vm::QemuGuest;
using qrv_vm::VmModule;

struct Options {
    std::string tool;
    std::string rule;
    std::vector<std::string> readers = {"tool", "cat", "dd"};
    uint64_t bytes = 8 << 20;
    uint64_t rate = 720000;
    bool uart = false;
    int runs = 1;
    int period_ms = 5;  // the module sends what it made every this often
};

struct Figures {
    bool ok = false;
    std::string why;
    uint64_t bytes = 0;         // trace the port took
    uint64_t dropped = 0;       // frames the module could not buffer
    double trace_s = 0;         // from the first trace byte to the last taken
    long ticks = 0;             // utime + stime of the reader
    long hz = 100;              // the ticks' rate: USER_HZ, 100 on MIPS
    long hwm_kb = -1;           // the reader's VmHWM
    long switches = -1;         // context switches of all its threads
    double up_s = 0;            // QEMU started to "qrv-guest: up"
    double capture_s = -1;      // QEMU started to the rule file (the tool only)
};

double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The guest's set-up for one reader, run by rcS before the start-up
// scripts: the tool under test in place of the guest's, its logs on the
// initramfs; for cat and dd no tool at all.
std::string setup(const std::string &reader, const std::string &port)
{
    std::string s = "sed -i 's,^PORT=.*,PORT=" + port + ",' /etc/qrv-tracetool.conf\n";
    if (reader == "tool")
        s += "cp /mnt/data/tool /usr/bin/QRV_R5K8_TRACETOOL\n"
             "mkdir -p /var/logs && cp /etc/qrv/modemrule.rule /var/logs/\n"
             "sed -i 's,^LOG_DIR=.*,LOG_DIR=/var/logs,' /etc/qrv-tracetool.conf\n";
    else
        s += "rm -f /etc/init.d/S90qrv-tracetool\n";
    return s;
}

long field(const std::string &text, int n)
{
    // /proc/PID/stat: the name in parentheses may hold spaces; count after it.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream in(text.substr(close + 2));
    std::string word;
    for (int i = 3; i <= n && in >> word; i++)
        if (i == n)
            return atol(word.c_str());
    return -1;
}

Figures measure(const Options &o, const std::string &reader)
{
    Figures f;
    harness::TempDir dir;
    std::string port = o.uart ? "/dev/ttyS1" : "/dev/ttyUSB0";
    GuestConfig config;
    config.work = dir.path();
    config.disk_dir = dir.file("disk");
    config.cmdline = "qrv.disk=ext4";
    if (o.uart)
        config.cmdline += " qrv.usb=0";
    config.usb_module = !o.uart;
    config.uart_module = o.uart;
    mkdir(config.disk_dir.c_str(), 0755);
    harness::write_file(config.disk_dir + "/guest.sh", setup(reader, port));
    if (reader == "tool")
        harness::write_file(config.disk_dir + "/tool", harness::read_file(o.tool));
    // What starts the module's trace for cat and dd, which send nothing.
    harness::write_file(config.disk_dir + "/start.bin",
                        std::string(reinterpret_cast<const char *>(modem_sim::kHeartbeatFrame),
                                    sizeof modem_sim::kHeartbeatFrame) + o.rule);
    QemuGuest g(config);

    auto t0 = std::chrono::steady_clock::now();
    if (!g.start(&f.why))
        return f;
    ModuleConfig mc;
    mc.socket = o.uart ? g.uart_socket() : g.usb_socket();
    mc.bytes = o.bytes;
    mc.rate = o.rate;
    mc.buffer = 16 << 20;  // at most the rate, and nothing dropped if the guest lags
    mc.rule = o.rule;
    mc.period_ms = o.period_ms;
    VmModule module(mc);
    if (!module.connect()) {
        f.why = "the module's socket did not answer";
        return f;
    }
    if (g.wait_console("qrv-guest: up", 300) == std::string::npos) {
        f.why = "the guest did not come up";
        return f;
    }
    f.up_s = since(t0);
    std::string out;
    if (reader != "tool") {
        std::string cmd = reader == "cat" ? "cat " + port + " >/tmp/out"
                                          : "dd if=" + port + " of=/tmp/out bs=2048 2>/dev/null";
        // USB enumeration may come after the boot's end.
        g.sh("while [ ! -e " + port + " ]; do sleep 0.2; done; stty -F " + port + " raw -echo && (" + cmd + " & echo $! >/tmp/reader.pid) && sleep 1 && cat "
             "/mnt/data/start.bin >" + port, &out);
    }
    if (!module.wait([](const ModuleStats &s) { return s.rule_arrived; }, 300)) {
        f.why = "the module heard no rule file";
        return f;
    }
    if (reader == "tool")
        f.capture_s = since(t0);
    auto traced = std::chrono::steady_clock::now();
    if (!module.wait_all_taken(600)) {
        f.why = "the guest did not take the trace";
        return f;
    }
    f.trace_s = since(traced);
    // What the reader holds reaches its file; then its accounting is read
    // while it still runs.
    std::string size_cmd = reader == "tool" ? "cat /var/logs/*.log | wc -c" : "wc -c </tmp/out";
    for (int i = 0; i < 60; i++) {
        g.sh(size_cmd, &out);
        if (strtoull(out.c_str(), nullptr, 10) + 2 * 2048 >= o.bytes)
            break;
        sleep(1);
    }
    std::string pid_cmd = reader == "tool" ? "pidof QRV_R5K8_TRACETOOL" : "cat /tmp/reader.pid";
    // STAT""X: the echoed command line does not hold the marker.
    g.sh("p=$(" + pid_cmd + "); echo STAT\"\"X $(cat /proc/$p/stat); grep VmHWM /proc/$p/status; "
         "cat /proc/$p/task/*/status | awk '/ctxt_switches/ {n += $2} END {print \"SWITCHES\", n}'",
         &out);
    size_t at = out.find("STATX ");
    if (at == std::string::npos) {
        f.why = "no /proc/PID/stat: " + out;
        return f;
    }
    std::string stat = out.substr(at + 6, out.find('\n', at) - at - 6);
    f.ticks = field(stat, 14) + field(stat, 15);
    size_t hwm = out.find("VmHWM:");
    if (hwm != std::string::npos)
        f.hwm_kb = atol(out.c_str() + hwm + 6);
    size_t sw = out.find("SWITCHES ");
    if (sw != std::string::npos)
        f.switches = atol(out.c_str() + sw + 9);
    ModuleStats s = module.stats();
    f.bytes = s.sent_bytes;
    f.dropped = s.dropped_frames;
    f.ok = f.ticks >= 0;
    g.kill_now();
    return f;
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    Options o;
    static const option longs[] = {{"tool", required_argument, nullptr, 't'},
                                   {"readers", required_argument, nullptr, 'r'},
                                   {"bytes", required_argument, nullptr, 'b'},
                                   {"rate", required_argument, nullptr, 'R'},
                                   {"uart", no_argument, nullptr, 'u'},
                                   {"runs", required_argument, nullptr, 'n'},
                                   {"rule", required_argument, nullptr, 'f'},
                                   {"period-ms", required_argument, nullptr, 'p'},
                                   {nullptr, 0, nullptr, 0}};
    std::string rule_file;
    for (int c; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
        switch (c) {
        case 't': o.tool = optarg; break;
        case 'r': {
            o.readers.clear();
            std::stringstream in(optarg);
            for (std::string r; std::getline(in, r, ',');)
                o.readers.push_back(r);
            break;
        }
        case 'b': o.bytes = strtoull(optarg, nullptr, 10); break;
        case 'R': o.rate = strtoull(optarg, nullptr, 10); break;
        case 'u': o.uart = true; break;
        case 'n': o.runs = atoi(optarg); break;
        case 'f': rule_file = optarg; break;
        case 'p': o.period_ms = atoi(optarg); break;
        default: return 2;
        }
    }
    if (o.tool.empty() || rule_file.empty()) {
        fprintf(stderr, "usage: board_vm_cpu --tool FILE --rule FILE [--readers tool,cat,dd] "
                        "[--bytes N] [--rate N] [--uart] [--runs N] [--period-ms N]\n");
        return 2;
    }
    o.rule = harness::read_file(rule_file);
    printf("%s, %llu bytes at %llu B/s; tool %s\n", o.uart ? "UART ttyS1" : "USB adapter ttyUSB0",
           (unsigned long long)o.bytes, (unsigned long long)o.rate, o.tool.c_str());
    printf("%-5s %4s %10s %8s %9s %7s %11s %9s %9s %8s %9s\n", "reader", "run", "bytes", "dropped",
           "trace_s", "ticks", "cpu_s/MiB", "switches", "VmHWM_kB", "up_s", "capture_s");
    int failed = 0;
    for (int run = 1; run <= o.runs; run++) {
        for (const std::string &r : o.readers) {
            Figures f = measure(o, r);
            if (!f.ok) {
                printf("%-6s %4d failed: %s\n", r.c_str(), run, f.why.c_str());
                failed++;
                continue;
            }
            double mib = f.bytes / 1048576.0;
            printf("%-6s %4d %10llu %8llu %9.1f %7ld %11.3f %9ld %9ld %8.1f %9.1f\n", r.c_str(), run,
                   (unsigned long long)f.bytes, (unsigned long long)f.dropped, f.trace_s, f.ticks,
                   f.ticks / (double)f.hz / mib, f.switches, f.hwm_kb, f.up_s, f.capture_s);
            fflush(stdout);
        }
    }
    return failed ? 1 : 0;
}
