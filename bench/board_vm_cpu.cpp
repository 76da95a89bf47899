// The tool's cost on the emulated board: the CPU time it takes per MiB of
// trace, against BusyBox's cat and dd reading the same port at the same
// rate, as the guest's kernel accounts it (utime + stime of /proc/PID/stat,
// and the scheduler's run time of all its threads from
// /proc/PID/task/*/schedstat, in nanoseconds where the ticks come 100 a
// second and so count a round's 80 or so of them only to 10%);
// the context switches of its threads (a count that the host's load does
// not blur, as it blurs the ticks); the tool's peak resident memory (VmHWM)
// and the time from power-on to the
// capture. Each reader gets a guest of its own; the tool under test is
// taken from the host (--tool), so a rewritten capture is measured the same
// way.
//
//   board_vm_cpu --tool FILE [--readers tool,cat,dd] [--bytes N] [--rate N]
//                [--uart] [--runs N] [--period-ms N] [--spare]
//
// --period-ms: how often the paced module sends the trace it made
// meanwhile (default 5); the guest gets each period's trace as a burst,
// where a real module's comes packet by packet. --spare: a loop at the
// lowest priority takes the guest's spare time, and board_s is the rest:
// the guest's whole load while the reader ran, beyond its own accounting.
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
#include <cstring>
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
    bool spare = false; // measure the board's load with a loop on its spare time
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
    double run_s = -1;          // the scheduler's run time of all its threads
    double trace_run_s = -1;    // the same, from the rule file's arrival on
    double board_s = -1;        // with --spare: the whole guest's busy time then
    struct Thread {
        double run_ms;     // the scheduler's run time
        long slices;       // the times it ran
        long utime, stime; // its ticks
    };
    std::map<long, Thread> threads;  // by thread id, which grows in the order of start
    double up_s = 0;            // QEMU started to "qrv-guest: up"
    double capture_s = -1;      // QEMU started to the rule file (the tool only)
};

double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The reader's accounting, for its process id: the guest's uptime and the
// spare loop's run time (--spare); /proc/PID/stat; its peak
// memory; its threads' context switches, scheduler run time (in ns, all
// and each thread's, with its utime and stime). A script on the guest's
// disk: the console's line editor would cut a command line this long.
const char kAccount[] =
    "p=$1\n"
    "echo UPTIME $(cat /proc/uptime)\n"
    "[ -f /tmp/spare.pid ] && echo SPARENS $(cut -d' ' -f1 /proc/$(cat /tmp/spare.pid)/schedstat)\n"
    "echo STATX $(cat /proc/$p/stat)\n"
    "grep VmHWM /proc/$p/status\n"
    "cat /proc/$p/task/*/status | awk '/ctxt_switches/ {n += $2} END {print \"SWITCHES\", n}'\n"
    "cat /proc/$p/task/*/schedstat | awk '{n += $1} END {print \"RUNNS\", sprintf(\"%.0f\", n)}'\n"
    "for t in /proc/$p/task/*; do\n"
    "  echo TASK ${t##*/} $(cut -d' ' -f1,3 $t/schedstat) $(awk '{print $14, $15}' $t/stat)\n"
    "done\n";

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

// The number after "KEY " in account.sh's answer, or -1 without one.
double value_of(const std::string &out, const char *key)
{
    size_t at = out.find(std::string(key) + " ");
    return at == std::string::npos ? -1 : strtod(out.c_str() + at + strlen(key) + 1, nullptr);
}

// With --spare, a loop at the lowest priority takes whatever time the guest
// (one processor) has left; the guest's uptime less that loop's run time is
// the time it was busy: the reader, and what its reads cost the driver,
// the interrupts and the scheduler outside its own accounting. -1 without.
double board_busy(const std::string &out)
{
    double up = value_of(out, "UPTIME"), spare_ns = value_of(out, "SPARENS");
    return up < 0 || spare_ns < 0 ? -1 : up - spare_ns / 1e9;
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
    harness::write_file(config.disk_dir + "/account.sh", kAccount);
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
    // The run time so far, so as to count the trace's own: the tool's
    // start-up (the port's set-up, the rule file) is once per run, not per
    // MiB, and cat and dd are set up by other processes.
    const std::string account =
        "sh /mnt/data/account.sh $(" +
        std::string(reader == "tool" ? "pidof QRV_R5K8_TRACETOOL" : "cat /tmp/reader.pid") + ")";
    if (o.spare)
        g.sh("sh -c 'while :; do :; done' </dev/null >/dev/null 2>&1 & s=$!; renice -n 19 -p $s >/dev/null; "
             "echo $s >/tmp/spare.pid");
    g.sh(account, &out);
    double board_before = board_busy(out);
    double before_ns = value_of(out, "RUNNS");
    if (!module.wait_all_taken(600)) {
        f.why = "the guest did not take the trace";
        return f;
    }
    f.trace_s = since(traced);
    // What the reader holds reaches its file; then its accounting is read
    // while it still runs.
    // Sizes from the directory, not by reading the files: that would count.
    std::string size_cmd = std::string("ls -l ") + (reader == "tool" ? "/var/logs/*.log" : "/tmp/out") +
                           " | awk '{n += $5} END {print n + 0}'";
    for (int i = 0; i < 60; i++) {
        g.sh(size_cmd, &out);
        if (strtoull(out.c_str(), nullptr, 10) + 2 * 2048 >= o.bytes)
            break;
        sleep(1);
    }
    // The console now and then loses an answer's start: ask again.
    size_t at = std::string::npos;
    for (int i = 0; i < 3 && at == std::string::npos; i++) {
        g.sh(account, &out);
        at = out.find("STATX ");
    }
    if (at == std::string::npos) {
        f.why = "no /proc/PID/stat: " + out;
        return f;
    }
    std::string stat = out.substr(at + 6, out.find('\n', at) - at - 6);
    f.ticks = field(stat, 14) + field(stat, 15);
    size_t hwm = out.find("VmHWM:");
    if (hwm != std::string::npos)
        f.hwm_kb = atol(out.c_str() + hwm + 6);
    f.switches = (long)value_of(out, "SWITCHES");
    double run_ns = value_of(out, "RUNNS");
    if (run_ns >= 0) {
        f.run_s = run_ns / 1e9;
        if (before_ns >= 0)
            f.trace_run_s = (run_ns - before_ns) / 1e9;
    }
    double board_after = board_busy(out);
    if (board_before >= 0 && board_after >= 0)
        f.board_s = board_after - board_before;
    for (size_t t = out.find("TASK "); t != std::string::npos; t = out.find("TASK ", t + 5)) {
        char *end;
        long tid = strtol(out.c_str() + t + 5, &end, 10);
        if (tid > 0) {
            Figures::Thread &th = f.threads[tid];
            th.run_ms = strtod(end, &end) / 1e6;
            th.slices = strtol(end, &end, 10);
            th.utime = strtol(end, &end, 10);
            th.stime = strtol(end, nullptr, 10);
        }
    }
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
                                   {"spare", no_argument, nullptr, 's'},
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
        case 's': o.spare = true; break;
        default: return 2;
        }
    }
    if (o.tool.empty() || rule_file.empty()) {
        fprintf(stderr, "usage: board_vm_cpu --tool FILE --rule FILE [--readers tool,cat,dd] "
                        "[--bytes N] [--rate N] [--uart] [--runs N] [--period-ms N] [--spare]\n");
        return 2;
    }
    o.rule = harness::read_file(rule_file);
    printf("%s, %llu bytes at %llu B/s; tool %s\n", o.uart ? "UART ttyS1" : "USB adapter ttyUSB0",
           (unsigned long long)o.bytes, (unsigned long long)o.rate, o.tool.c_str());
    printf("%-5s %4s %10s %8s %9s %7s %11s %11s %9s %8s %9s %9s %8s %9s\n", "reader", "run", "bytes",
           "dropped", "trace_s", "ticks", "cpu_s/MiB", "run_s/MiB", "trace_run", "board_s", "switches",
           "VmHWM_kB", "up_s", "capture_s");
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
            char board[16] = "-";
            if (f.board_s >= 0)
                snprintf(board, sizeof board, "%.4f", f.board_s / mib);
            printf("%-6s %4d %10llu %8llu %9.1f %7ld %11.3f %11.4f %9.4f %8s %9ld %9ld %8.1f %9.1f\n",
                   r.c_str(), run, (unsigned long long)f.bytes, (unsigned long long)f.dropped, f.trace_s,
                   f.ticks, f.ticks / (double)f.hz / mib, f.run_s / mib, f.trace_run_s / mib, board,
                   f.switches, f.hwm_kb, f.up_s, f.capture_s);
            if (!f.threads.empty()) {
                printf("       threads' run ms/times run (user+system ticks), in the order they started:");
                for (const auto &t : f.threads)
                    printf(" %.1f/%ld (%ld+%ld)", t.second.run_ms, t.second.slices, t.second.utime,
                           t.second.stime);
                printf("\n");
            }
            fflush(stdout);
        }
    }
    return failed ? 1 : 0;
}
