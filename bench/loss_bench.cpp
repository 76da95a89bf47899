// loss_bench: the tool's own run (qrv_run), in-process, with
// small log-storage limits, against the simulated module paced at a real
// module's rate. Reports what the module dropped and what reached the logs.
//
//   loss_bench --sim MODEM_SIM --dir DIR [--bytes 40M] [--rate 5M] [--buffer 1M]
//              [--limit 4M] [--threshold 2] [--pause 5] [--stall-ms 0] [--stall-every 8M]
//
// --stall-ms makes the log write that passes each --stall-every bytes block
// that long, as a slow or busy flash device would.
//
// DIR is made fresh: the tool's log files and lines go to DIR/logs and
// DIR/tool.out, the module's report to DIR/report. The results go to
// standard output as key=value lines. Exit status 0 when nothing was
// dropped, at least two renewals and one deletion happened and the logs
// left hold the end of the trace, intact.
#include "frames.h"
#include "storage_stall.h"
#include "qrv_config.h"
#include "qrv_logfolder.h"
#include "qrv_run.h"
#include "qrv_signals.h"
#include "qrv_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "loss_bench: %s: %s\n", what.c_str(), strerror(errno));
    exit(2);
}

uint64_t size_arg(const char *s)
{
    char *end = nullptr;
    uint64_t v = strtoull(s, &end, 10);
    switch (*end) {
    case 'K': v <<= 10; ++end; break;
    case 'M': v <<= 20; ++end; break;
    case 'G': v <<= 30; ++end; break;
    default: break;
    }
    if (end == s || *end != '\0') {
        fprintf(stderr, "loss_bench: bad size: %s\n", s);
        exit(2);
    }
    return v;
}

struct Options {
    std::string sim, dir;
    std::string bytes = "40M", rate = "5M", buffer = "1M";
    uint64_t limit = 4 << 20;
    int threshold = 2;
    unsigned pause_s = 5;
    unsigned stall_ms = 0;
    uint64_t stall_every = 8 << 20;
};

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char *v = argv[i + 1];
        if (k == "--sim") o.sim = v;
        else if (k == "--dir") o.dir = v;
        else if (k == "--bytes") o.bytes = v;
        else if (k == "--rate") o.rate = v;
        else if (k == "--buffer") o.buffer = v;
        else if (k == "--limit") o.limit = size_arg(v);
        else if (k == "--threshold") o.threshold = atoi(v);
        else if (k == "--pause") o.pause_s = (unsigned)atoi(v);
        else if (k == "--stall-ms") o.stall_ms = (unsigned)atoi(v);
        else if (k == "--stall-every") o.stall_every = size_arg(v);
        else {
            fprintf(stderr, "loss_bench: unknown option %s\n", k.c_str());
            exit(2);
        }
    }
    if (o.sim.empty() || o.dir.empty() || argc % 2 == 0 || o.limit == 0 || o.stall_every == 0 ||
        o.limit > UINT32_MAX) {
        fprintf(stderr, "usage: loss_bench --sim MODEM_SIM --dir DIR [--bytes N] [--rate BPS]"
                        " [--buffer N] [--limit N] [--threshold N] [--pause S] [--stall-ms MS]"
                        " [--stall-every N]\n");
        exit(2);
    }
    size_arg(o.bytes.c_str());
    size_arg(o.rate.c_str());
    size_arg(o.buffer.c_str());
    return o;
}

// Starts the module without a command; returns its pid and the slave path
// it prints.
pid_t start_module(const Options &o, std::string &slave)
{
    // The trace starts once the capture reads: after the run's second
    // heartbeat frame (the heartbeat thread's first) and its one-second wait.
    std::vector<std::string> args = {
        o.sim, "--bytes", o.bytes, "--rate", o.rate, "--buffer", o.buffer,
        "--start-after-beats", "2", "--start-delay", "1.5", "--end", "close",
        "--timeout", "60", "--report", o.dir + "/report"};
    int out[2];
    if (pipe(out) != 0)
        die("pipe");
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    FILE *f = fdopen(out[0], "r");
    char line[256];
    if (f == nullptr || fgets(line, sizeof line, f) == nullptr) {
        fprintf(stderr, "loss_bench: the module printed no slave path\n");
        exit(2);
    }
    fclose(f);
    line[strcspn(line, "\n")] = '\0';
    slave = line;
    return pid;
}

std::map<std::string, std::string> read_report(const std::string &path)
{
    std::map<std::string, std::string> kv;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) {
        size_t eq = l.find('=');
        if (eq != std::string::npos)
            kv[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return kv;
}

int count_lines(const std::string &path, const std::string &line)
{
    std::ifstream in(path);
    int n = 0;
    for (std::string l; std::getline(in, l);)
        n += l == line;
    return n;
}

// The log files left in dir, joined in name order, against the last bytes
// of the trace the module sent.
bool tail_matches(const std::string &dir, uint64_t sent, uint64_t &kept, int &files)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, QRV_LOG_SUFFIX) == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    files = (int)names.size();
    std::string joined;
    for (const auto &n : names) {
        std::ifstream in(dir + "/" + n, std::ios::binary);
        std::ostringstream b;
        b << in.rdbuf();
        joined += b.str();
    }
    kept = joined.size();
    if (kept == 0 || kept > sent)
        return false;
    modem_sim::FrameGen gen(sent);
    std::vector<uint8_t> buf(1 << 16);
    for (uint64_t skip = sent - kept; skip > 0;)
        skip -= gen.read(buf.data(), (size_t)std::min<uint64_t>(skip, buf.size()));
    std::string expect(kept, '\0');
    return gen.read(reinterpret_cast<uint8_t *>(&expect[0]), kept) == kept && expect == joined;
}

} // namespace

int main(int argc, char **argv)
{
    Options o = parse(argc, argv);
    std::string logs = o.dir + "/logs";
    if (system(("rm -rf '" + o.dir + "'").c_str()) != 0 || mkdir(o.dir.c_str(), 0755) != 0 ||
        mkdir(logs.c_str(), 0755) != 0)
        die(o.dir);
    std::ofstream(logs + "/" QRV_RULE_FILE) << "bench rule\n";

    // Stops reach the run as they reach the tool's: before any thread.
    qrv_catch_stop_signals();
    std::string slave;
    pid_t module = start_module(o, slave);

    // The results keep the bench's standard output; the tool's lines go to a
    // file, as a user would redirect them.
    FILE *results = fdopen(dup(1), "w");
    if (results == nullptr || freopen((o.dir + "/tool.out").c_str(), "w", stdout) == nullptr)
        die("tool.out");
    if (chdir(logs.c_str()) != 0)
        die(logs);

    // The tool's run, as its main makes it, with the bench's limits.
    struct qrv_limits limits = {(uint32_t)o.limit, o.threshold, o.pause_s};
    modem_sim::storage_stall_set(o.stall_every, o.stall_ms);
    g_log_write_hook = modem_sim::storage_stall_hook;
    // The module closes the port once it has sent everything: a port whose
    // far side closes is waited for, as after a reset, so the run is
    // stopped as a user stops the tool once the module has ended.
    int st = 0;
    std::thread stopper([&] {
        while (waitpid(module, &st, 0) < 0 && errno == EINTR) {
        }
        kill(getpid(), SIGTERM);
    });
    qrv_run(slave.c_str(), &limits);
    fflush(stdout);
    stopper.join();
    auto rep = read_report(o.dir + "/report");
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || rep.empty()) {
        fprintf(stderr, "loss_bench: the module failed (status %d)\n", st);
        return 2;
    }

    // The logs left are the newest: byte for byte the end of the trace.
    uint64_t sent = strtoull(rep["sent_bytes"].c_str(), nullptr, 10);
    uint64_t kept = 0;
    int files = 0;
    bool intact = tail_matches(logs, sent, kept, files);

    int renewals = g_count_file_number;
    int deletions = count_lines(o.dir + "/tool.out", "Delete Fisrt LOG FILE\r");
    uint64_t dropped = strtoull(rep["dropped_frames"].c_str(), nullptr, 10);
    double secs = (strtod(rep["last_sent_us"].c_str(), nullptr) -
                   strtod(rep["start_us"].c_str(), nullptr)) / 1e6;

    fprintf(results, "sent_bytes=%s\n", rep["sent_bytes"].c_str());
    fprintf(results, "seconds=%.2f\n", secs);
    fprintf(results, "size_limit=%" PRIu64 "\n", o.limit);
    fprintf(results, "renewals=%d\n", renewals);
    fprintf(results, "deletions=%d\n", deletions);
    fprintf(results, "dropped_frames=%" PRIu64 "\n", dropped);
    fprintf(results, "dropped_bytes=%s\n", rep["dropped_bytes"].c_str());
    fprintf(results, "max_write_gap_ms=%s\n", rep["max_write_gap_ms"].c_str());
    fprintf(results, "write_stalls=%lu\n", modem_sim::g_storage_stall.stalls);
    fprintf(results, "capture_waits=%d\n",
            count_lines(o.dir + "/tool.out", "log storage too slow: the capture waits\r"));
    fprintf(results, "log_files_left=%d\n", files);
    fprintf(results, "bytes_in_logs=%" PRIu64 "\n", kept);
    fprintf(results, "logs_intact=%d\n", intact ? 1 : 0);
    fclose(results);
    return dropped == 0 && renewals >= 2 && deletions >= 1 && intact ? 0 : 1;
}
