// The real binary: command line, and capture runs against the simulated
// module.
#include "frames.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// The ring between the capture's reader and writer is full.
const std::string kRingFull = "log storage too slow: the capture waits\r";

using harness::lines;
using harness::report_value;
using harness::Result;
using harness::TempDir;

const std::string kVersion = "VERSION:R5K8TRACETOOL_V1.00.00_T02\r\n";
const std::string kOpenFailed =
    "Opening AT interface failed, please retry...\r\nTracePortInit failed\r\n";
const std::string kUsage =
    "vesk [-p<path to save log>]example: vesk -p /tmp/capture log for 4G module and log will "
    "save in /tmp/ diretory  -h = help (show this usage text)\n";
const std::string kBeat(reinterpret_cast<const char *>(modem_sim::kHeartbeatFrame), 35);

Result tool(const std::vector<std::string> &args, const std::string &cwd = ".")
{
    std::vector<std::string> argv = harness::tool_cmd();
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run(argv, cwd, 30);
}

// What the tool's getopt writes on standard error for args: the tool's
// option string, its name as the tests start it. A case that expects a
// diagnostic checks first that the C library gives one naming the option.
std::string getopt_says(const std::vector<std::string> &args, const char *bad_option)
{
    std::string said = harness::getopt_diagnostics("d:f:h", harness::tool_path(), args);
    if (bad_option != nullptr) {
        EXPECT_EQ(said.compare(0, harness::tool_path().size(), harness::tool_path()), 0) << said;
        EXPECT_NE(said.find(bad_option), std::string::npos) << said;
    } else {
        EXPECT_EQ(said, "");
    }
    return said;
}

TEST(CommandLine, HelpPrintsTheUsageAndNothingElse)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        const char *bad;  // the option getopt complains about
    } cases[] = {
        {{"-h"}, nullptr},
        {{"-d", dir.file("ttyUSB0"), "-h"}, nullptr},  // the port is never opened
        {{"-x", "-h", "-d", "ignored"}, "x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Result r = tool(c.args, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, getopt_says(c.args, c.bad));
    }
    EXPECT_TRUE(harness::list_dir(dir.path()).empty());
}

TEST(CommandLine, NoUsableDeviceEndsAfterTheVersionLine)
{
    TempDir dir;
    const std::string longest = "/" + std::string(126, 'n');
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *bad;   // the option getopt complains about
        std::string path;  // the device path the tool tries
    } cases[] = {
        {"no -d", {}, nullptr, ""},
        {"-p as the usage text shows it", {"-p", "/tmp/capture"}, "p", ""},
        {"-d without its argument", {"-d"}, "d", ""},
        {"-f changes nothing", {"-f", std::string(300, 'f')}, nullptr, ""},
        {"127 characters fit", {"-d", longest}, nullptr, longest},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = tool(c.args, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, kVersion + kOpenFailed);
        EXPECT_EQ(r.err, getopt_says(c.args, c.bad) + c.path + ": " +
                             harness::libc_error_text("ENOENT") + "\n");
    }
    EXPECT_TRUE(harness::list_dir(dir.path()).empty());
}

TEST(CommandLine, OverLongDevicePathIsRefusedNotCut)
{
    TempDir dir;
    // Cut to 127 characters this would name an existing device.
    std::string path = "/dev/null" + std::string(119, '/') + "x";
    ASSERT_EQ(path.size(), 129u);
    Result r = tool({"-d", path}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "device path too long\r\n");
    EXPECT_EQ(r.err, "");
}

// A capture session: the tool in `work`, the simulator's files in `aux`.
struct Session {
    TempDir work, aux;
    Result r;
    std::string report;
    std::string device = "{}";      // the tool's -d argument; {} is the slave
    std::vector<std::string> wrap;  // a command that starts the tool, before it
    std::vector<std::string> env;   // for the simulator and so the tool
    harness::ChildHooks hooks;      // on the simulator, inherited by the tool
    std::string folder;             // the tool's folder, when not work's

    void rule(const std::string &bytes) { harness::write_file(work.file("modemrule.rule"), bytes); }

    void run(const std::vector<std::string> &sim_args, const std::vector<std::string> &tool_args = {})
    {
        std::vector<std::string> argv = harness::sim_cmd();
        for (const std::string &a :
             {std::string("--dir"), folder.empty() ? work.path() : folder,
              std::string("--report"), aux.file("report"),
              std::string("--record"), aux.file("rx"), std::string("--heartbeats"),
              aux.file("beats"), std::string("--timeout"), std::string("60")})
            argv.push_back(a);
        argv.insert(argv.end(), sim_args.begin(), sim_args.end());
        argv.push_back("--");
        argv.insert(argv.end(), wrap.begin(), wrap.end());
        for (const auto &a : harness::tool_cmd())
            argv.push_back(a);
        argv.push_back("-d");
        argv.push_back(device);
        argv.insert(argv.end(), tool_args.begin(), tool_args.end());
        r = harness::run(argv, ".", 300, env, hooks);
        report = harness::read_file(aux.file("report"));
    }
    std::string value(const std::string &key) const { return report_value(report, key); }
    uint64_t sent() const { return std::stoull(value("sent_bytes")); }
    modem_sim::VerifyResult verify() const
    {
        modem_sim::VerifyOptions opt;
        opt.expect_bytes = sent();
        opt.expect_frames = std::stoull(value("sent_frames"));
        return modem_sim::verify_dir(work.path(), opt);
    }
    std::string received() const { return harness::read_file(aux.file("rx")); }
    // Heartbeat frames the module recognised: (microseconds, offset).
    std::vector<std::pair<double, uint64_t>> beats() const
    {
        std::vector<std::pair<double, uint64_t>> b;
        for (const auto &l : lines(harness::read_file(aux.file("beats")))) {
            size_t sp = l.find(' ');
            b.emplace_back(std::stod(l.substr(0, sp)), std::stoull(l.substr(sp + 1)));
        }
        return b;
    }
    // The run's lines: stdout without the heartbeat thread's (a beat that
    // fails once the module has closed the port prints its count too), and
    // without the line that says the ring between the capture's reader and
    // writer filled (at full speed on a loaded machine it may, while the
    // module waits for the port: nothing is lost).
    std::vector<std::string> main_lines() const
    {
        std::vector<std::string> out;
        bool first_beat = true;
        for (const auto &l : lines(r.out)) {
            bool beat = l.compare(0, 5, "read[") == 0;
            if ((beat && !first_beat) || l == kRingFull)
                continue;
            if (beat)
                first_beat = false;
            out.push_back(l);
        }
        return out;
    }
    // stdout without any heartbeat count (frames that fail while the port
    // is away print theirs too), nor the ring's line.
    std::vector<std::string> capture_lines() const
    {
        std::vector<std::string> out;
        for (const auto &l : lines(r.out))
            if (l.compare(0, 5, "read[") != 0 && l != kRingFull)
                out.push_back(l);
        return out;
    }
};

// Whether l is the summary line a run that captured ends with; its bytes
// and files are then in bytes and files.
bool end_line(const std::string &l, uint64_t *bytes = nullptr, int *files = nullptr)
{
    const char *form = "captured %llu bytes in %d log files, 0 bytes dropped at the port, "
                       "waited %ld ms for storage\r";
    unsigned long long b = 0;
    int f = 0;
    long ms = 0;
    char again[256];
    // Read the figures, then write them back: only the line itself gives
    // the same text.
    if (sscanf(l.c_str(), form, &b, &f, &ms) != 3 ||
        snprintf(again, sizeof again, form, b, f, ms) <= 0 || l != again)
        return false;
    if (bytes != nullptr)
        *bytes = b;
    if (files != nullptr)
        *files = f;
    return true;
}

// The run's last line is its summary, with files log files and bytes bytes
// (any number, when bytes is negative): checks it and takes it off l.
void take_end_line(std::vector<std::string> &l, int64_t bytes, int files)
{
    uint64_t b = 0;
    int f = 0;
    ASSERT_FALSE(l.empty());
    ASSERT_TRUE(end_line(l.back(), &b, &f)) << l.back();
    if (bytes >= 0) {
        EXPECT_EQ(b, (uint64_t)bytes);
    }
    EXPECT_EQ(f, files);
    l.pop_back();
}

// A rule file of several chunks, every byte value but a few.
std::string long_rule()
{
    std::string rule;
    for (int i = 0; i < 2 * 2048 + 904; i++)
        rule += (char)(i % 251);
    return rule;
}

// What a capture run prints before its chunks.
void expect_opening(const std::vector<std::string> &l, const TempDir &work)
{
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0] + "\n", kVersion);
    EXPECT_EQ(l[1], "read[35]\r");
    auto logs = harness::log_files(work.path());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(l[2], "trace file name: " + logs[0]);
    EXPECT_EQ(logs[0].size(), 20u) << "YYYY_MMDD_HHMMSS.log";
}

// Stopped (SIGTERM, SIGINT) once it has read everything, the tool holds
// part of a chunk: that part reaches the log too.
class Stop : public testing::TestWithParam<const char *> {};

// The session sent total bytes, all of them in the log, and the lines are
// the opening, a line per whole chunk and one for the rest of a chunk, and
// for a tool that ended (not killed) its summary.
void expect_whole_trace_then_its_rest(const Session &s, uint64_t total, bool ended = true)
{
    EXPECT_EQ(s.r.status, 0) << s.r.err;
    EXPECT_EQ(s.sent(), total);
    auto v = s.verify();
    EXPECT_TRUE(v.ok()) << v.summary();

    auto l = s.main_lines();
    if (ended)
        take_end_line(l, (int64_t)total, 1);
    expect_opening(l, s.work);
    const size_t chunks = total / 2048;
    ASSERT_EQ(l.size(), 3 + chunks + 1);
    for (size_t i = 0; i < chunks; i++)
        ASSERT_EQ(l[3 + i], "read trace [2048]\r") << i;
    EXPECT_EQ(l[3 + chunks], "read trace [" + std::to_string(total % 2048) + "]\r");
}

TEST_P(Stop, EveryByteReachesTheLogTheChunkInHandToo)
{
    Session s;
    s.rule("rule");
    const uint64_t total = 5 * 1024 * 1024 + 1000;  // a partial chunk at the end
    s.run({"--bytes", std::to_string(total), "--end", std::string("signal:") + GetParam()});
    EXPECT_EQ(s.value("child_status"), "255");
    expect_whole_trace_then_its_rest(s, total);
    EXPECT_EQ(s.r.err, "");

    auto logs = harness::log_files(s.work.path());
    struct stat st;
    ASSERT_EQ(stat(s.work.file(logs[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// HUP: the terminal or ssh session the tool runs in went away.
// QUIT: a stop too, as a terminal's Ctrl-\ sends it.
INSTANTIATE_TEST_SUITE_P(Signals, Stop, testing::Values("TERM", "INT", "HUP", "QUIT"));

using harness::now_s;

// The child of parent (the tool the simulator started), or -1.
pid_t child_of(pid_t parent)
{
    for (const auto &n : harness::list_dir("/proc")) {
        if (n.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string st = harness::read_file("/proc/" + n + "/stat");
        size_t end = st.rfind(')');
        char state = 0;
        int ppid = 0;
        if (end != std::string::npos && sscanf(st.c_str() + end + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == parent)
            return (pid_t)std::stoi(n);
    }
    return -1;
}

// Runs s with sim_args while trace flows at 1 MB/s; once the first log
// holds at bytes, calls act(tool's pid, that log's name and size) once.
void run_acting(Session &s, const std::vector<std::string> &sim_args, off_t at,
                const std::function<void(pid_t, const std::string &, off_t)> &act)
{
    std::atomic<pid_t> sim{0};
    std::atomic<bool> over{false};
    s.hooks.started = [&](pid_t p) { sim = p; };
    std::thread actor([&] {
        while (!over) {
            auto logs = harness::log_files(s.work.path());
            struct stat st;
            pid_t tool = sim > 0 ? child_of(sim) : -1;
            if (tool > 0 && logs.size() == 1 && stat(s.work.file(logs[0]).c_str(), &st) == 0 &&
                st.st_size >= at) {
                act(tool, logs[0], st.st_size);
                return;
            }
            usleep(5000);
        }
    });
    s.run(sim_args);
    over = true;
    actor.join();
}

// Signals that ask rather than stop, while trace flows: ALRM and USR1
// finish the log and go on in the next, with the renewal's lines; USR2
// prints one status line. Nothing is lost or repeated across them.
TEST(Requests, ANewLogOrTheStatusLineAndEveryByteOnce)
{
    const uint64_t total = 3 * 1024 * 1024 + 1000;
    struct Case {
        const char *name;
        int sig;
        bool rotates;
    } cases[] = {{"ALRM", SIGALRM, true}, {"USR1", SIGUSR1, true}, {"USR2", SIGUSR2, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.rule("rule");
        run_acting(s, {"--bytes", std::to_string(total), "--rate", "1M", "--end", "signal:TERM"},
                   1024 * 1024, [&](pid_t tool, const std::string &, off_t) { kill(tool, c.sig); });
        EXPECT_EQ(s.value("child_status"), "255");
        EXPECT_EQ(s.sent(), total);
        auto v = s.verify();
        EXPECT_TRUE(v.ok()) << v.summary();
        EXPECT_EQ(s.r.err, "");
        auto logs = harness::log_files(s.work.path());
        ASSERT_EQ(logs.size(), c.rotates ? 2u : 1u);

        // The chunks' lines count every byte once; the first file holds
        // those before the renewal.
        auto l = s.main_lines();
        take_end_line(l, (int64_t)total, c.rotates ? 2 : 1);
        uint64_t counted = 0, before = 0;
        std::vector<std::string> others;
        for (const auto &line : l) {
            int n = 0;
            if (sscanf(line.c_str(), "read trace [%d]", &n) == 1)
                counted += (uint64_t)n;
            else
                others.push_back(line);
            if (line == "Need to renew tracelog file\r")
                before = counted;
        }
        EXPECT_EQ(counted, total);
        ASSERT_GE(others.size(), 2u);
        others.erase(others.begin(), others.begin() + 2);  // the version and the first beat
        if (c.rotates) {
            struct stat st;
            ASSERT_EQ(stat(s.work.file(logs[0]).c_str(), &st), 0);
            EXPECT_EQ((uint64_t)st.st_size, before);
            EXPECT_GE(before, 1024u * 1024u);
            EXPECT_EQ(others, (std::vector<std::string>{
                                  "trace file name: " + logs[0],
                                  "Need to renew tracelog file\r",
                                  "QRV_RenewTracelogFile: entered\r",
                                  "QRV_RenewTracelogFile: close ret [0]\r",
                                  "QRV_RenewTracelogFile: filename[" + logs[1] + "]\r",
                              }));
        } else {
            ASSERT_EQ(others.size(), 2u) << testing::PrintToString(others);
            EXPECT_EQ(others[0], "trace file name: " + logs[0]);
            char port[128] = "", log[64] = "";
            unsigned long long size = 0, read = 0, logged = 0;
            int files = 0, end = 0;
            ASSERT_EQ(sscanf(others[1].c_str(),
                             "status: port %127s capturing, log %63s of %llu bytes, %llu bytes "
                             "read, %llu logged, %d log files made\r%n",
                             port, log, &size, &read, &logged, &files, &end),
                      6)
                << others[1];
            EXPECT_EQ((size_t)end, others[1].size()) << others[1];
            EXPECT_EQ(others[1].back(), '\r');
            EXPECT_EQ(std::string(port).compare(0, 9, "/dev/pts/"), 0) << others[1];
            EXPECT_EQ(log, logs[0]);
            EXPECT_EQ(files, 1);
            EXPECT_EQ(size, logged);
            // The log's size was seen while a write of up to one batch
            // (64 KiB) went on; the status counts it once it is done.
            EXPECT_GE(logged, 1024u * 1024u - 64u * 1024u);
            EXPECT_LE(logged, read);
            EXPECT_LT(read, total);
            // The chunks as without the signal: whole ones, then the rest.
            size_t chunks = 0;
            for (const auto &line : l)
                chunks += line == "read trace [2048]\r";
            EXPECT_EQ(chunks, total / 2048);
        }
    }
}

// The current log deleted under the tool while trace flows: within about a
// second a new file takes the trace, with a line that says why; only what
// went into the deleted file in that second is lost.
TEST(DeletedLog, ANewFileTakesTheTraceWithinASecond)
{
    const uint64_t rate = 1024 * 1024, total = 5 * rate;
    Session s;
    s.rule("rule");
    std::string deleted;
    off_t at_deletion = 0;
    double deleted_s = 0, new_file_s = 0;
    run_acting(s, {"--bytes", std::to_string(total), "--rate", "1M", "--end", "signal:TERM"},
               (off_t)rate, [&](pid_t, const std::string &name, off_t) {
                   struct stat st;
                   stat(s.work.file(name).c_str(), &st);
                   at_deletion = st.st_size;
                   unlink(s.work.file(name).c_str());
                   deleted = name;
                   deleted_s = now_s();
                   while (harness::log_files(s.work.path()).empty() && now_s() < deleted_s + 10)
                       usleep(5000);
                   new_file_s = now_s();
               });
    ASSERT_FALSE(deleted.empty());
    EXPECT_LT(new_file_s - deleted_s, 1.5);
    EXPECT_EQ(s.value("child_status"), "255");
    EXPECT_EQ(s.sent(), total);

    auto logs = harness::log_files(s.work.path());
    ASSERT_EQ(logs.size(), 1u);
    auto l = s.capture_lines();
    take_end_line(l, -1, 2);
    auto it = std::find(l.begin(), l.end(), "log file " + deleted + " was deleted: going on in a new one\r");
    ASSERT_NE(it, l.end());
    ASSERT_GE(l.end() - it, 5);
    EXPECT_EQ(std::vector<std::string>(it + 1, it + 5),
              (std::vector<std::string>{"Need to renew tracelog file\r",
                                        "QRV_RenewTracelogFile: entered\r",
                                        "QRV_RenewTracelogFile: close ret [0]\r",
                                        "QRV_RenewTracelogFile: filename[" + logs[0] + "]\r"}));

    // The new file holds the trace from a point on to its end: the frames
    // before it are gone (the one cut there shows as corrupt), nothing after.
    modem_sim::VerifyOptions opt;
    opt.expect_frames = std::stoull(s.value("sent_frames"));
    auto v = modem_sim::verify_dir(s.work.path(), opt);
    EXPECT_EQ(v.lost, v.first_seq) << v.summary();
    EXPECT_EQ(v.duplicated + v.reordered + v.truncated_bytes, 0u) << v.summary();
    EXPECT_LE(v.corrupt_regions, 1u) << v.summary();
    const uint64_t lost = total - (uint64_t)at_deletion - v.total_bytes;
    EXPECT_LE(lost, rate + rate / 4) << "bytes lost after the deletion";
    EXPECT_EQ(s.r.err, "");
}

// The log folder removed: the run says so and ends, as no file can be made.
TEST(DeletedLog, TheFolderRemovedEndsTheRunWithTheReason)
{
    Session s;
    s.rule("rule");
    std::string deleted;
    run_acting(s, {"--bytes", "5M", "--rate", "1M", "--end", "signal:TERM"}, 512 * 1024,
               [&](pid_t, const std::string &name, off_t) {
                   deleted = name;
                   if (system(("rm -rf '" + s.work.path() + "'").c_str()) != 0)
                       deleted.clear();
               });
    ASSERT_FALSE(deleted.empty());
    EXPECT_EQ(s.value("child_status"), "255");
    EXPECT_EQ(s.value("timed_out"), "0");
    EXPECT_LT(s.sent(), 5u * 1024 * 1024) << "the run ended before the trace did";
    auto l = s.capture_lines();
    take_end_line(l, -1, 1);
    auto it = std::find(l.begin(), l.end(),
                        "log folder was deleted with log file " + deleted +
                            ": no new log file can be made\r");
    ASSERT_NE(it, l.end()) << testing::PrintToString(l);
    ASSERT_GE(l.end() - it, 6);
    EXPECT_EQ(it[1], "Need to renew tracelog file\r");
    EXPECT_EQ(it[5], "open tracelog failed");
    EXPECT_EQ(l.back(), "open tracelog failed");
}

// A module that goes quiet short of a chunk, as one does when it crashes,
// then a power cut or a watchdog: the rest of the chunk was written a
// second after it came, its line too, before the tool was killed.
TEST(Capture, TraceThatStopsShortOfAChunkIsInTheLogBeforeTheToolIsKilled)
{
    Session s;
    s.rule("rule");
    const uint64_t total = 1000000;
    s.run({"--bytes", std::to_string(total), "--end-delay", "2", "--end", "signal:KILL"});
    EXPECT_EQ(s.value("child_status"), "signal:9");
    expect_whole_trace_then_its_rest(s, total, false);
}

TEST(Capture, LineSettingsReadBackWhileTheToolRuns)
{
    TempDir work;
    harness::write_file(work.file("modemrule.rule"), "");
    // Close-on-exec: the tool must not hold the master open itself.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    std::string slave = ptsname(master);
    int probe = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    struct termios before;
    tcgetattr(probe, &before);

    std::vector<std::string> argv = harness::tool_cmd();
    argv.insert(argv.end(), {"-d", slave});
    Result r;
    std::atomic<pid_t> pid{0};
    harness::ChildHooks hooks;
    hooks.started = [&](pid_t p) { pid = p; };
    std::thread run([&] { r = harness::run(argv, work.path(), 60, {}, hooks); });

    // Settled once the heartbeat thread has sent its first frame, after the
    // hang-up pulse and the second set-up.
    std::string got;
    char buf[256];
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (int i = 0; i < 1000 && got.size() < 70; i++) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            got.append(buf, (size_t)n);
        usleep(10000);
    }
    EXPECT_EQ(got, kBeat + kBeat);
    struct termios t;
    ASSERT_EQ(tcgetattr(probe, &t), 0);
    close(master);  // the port is gone for good: the tool waits for it
    kill(pid, SIGTERM);
    run.join();
    close(probe);

    EXPECT_EQ(t.c_iflag, (tcflag_t)IGNBRK);
    EXPECT_EQ(t.c_oflag & (OPOST | OLCUC | ONLRET | ONOCR | OCRNL), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
    EXPECT_EQ(t.c_cflag & (CREAD | HUPCL | CLOCAL), (tcflag_t)(CREAD | HUPCL | CLOCAL));
    EXPECT_EQ(t.c_cflag & (CRTSCTS | PARENB | CSTOPB), 0u);
    EXPECT_EQ(cfgetispeed(&t), (speed_t)B115200);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B115200);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    EXPECT_EQ(t.c_lflag | ICANON | ECHO | ECHOE | ISIG, before.c_lflag | ICANON | ECHO | ECHOE | ISIG);
    EXPECT_EQ(t.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(t.c_cc[VTIME], before.c_cc[VTIME]);
    EXPECT_EQ(r.status, 255);
}

TEST(ModemTraffic, FirstFrameThenTheRuleFileThenAFrameEveryTwoSeconds)
{
    Session s;
    const std::string rule = long_rule();  // CR and NL among its bytes
    s.rule(rule);
    s.run({"--bytes", "64K", "--end-delay", "5", "--end", "signal:TERM"});
    EXPECT_EQ(s.value("child_status"), "255");
    EXPECT_TRUE(s.verify().ok()) << s.verify().summary();

    std::string rx = s.received();
    ASSERT_GE(rx.size(), 35 + rule.size() + 3 * 35);
    EXPECT_EQ(rx.substr(0, 35), kBeat);
    EXPECT_EQ(rx.substr(35, rule.size()), rule);
    std::string rest = rx.substr(35 + rule.size());
    EXPECT_EQ(rest.size() % 35, 0u);
    for (size_t i = 0; i < rest.size(); i += 35)
        EXPECT_EQ(rest.substr(i, 35), kBeat) << "frame at " << i;

    auto b = s.beats();
    ASSERT_GE(b.size(), 4u);
    EXPECT_EQ(b[0].second, 0u);
    EXPECT_EQ(b[1].second, 35 + rule.size());
    for (size_t i = 2; i < b.size(); i++) {
        double period = (b[i].first - b[i - 1].first) / 1e6;
        EXPECT_NEAR(period, 2.0, 0.3) << "frame " << i;
    }

    // Every frame, the first one too, prints its count.
    size_t counts = 0;
    for (const auto &l : lines(s.r.out))
        counts += l == "read[35]\r";
    EXPECT_EQ(counts, b.size());
}

TEST(ModemTraffic, AModuleThatTracesOnceItHasTheRuleFileLosesNothingAtStart)
{
    // At a module's rate its 1 MiB buffer lasts about 200 ms: the capture
    // must read from the moment the rule file has gone out. Under a second
    // of trace, so the start is what is tested, not how fast a sanitizer
    // build keeps up on a loaded machine.
    Session s;
    s.rule(long_rule());
    s.run({"--bytes", "4M", "--rate", "5M", "--buffer", "1M", "--start-after-rule",
           s.work.file("modemrule.rule"), "--end", "signal:TERM"});
    EXPECT_EQ(s.value("child_status"), "255");
    EXPECT_EQ(s.value("dropped_frames"), "0");
    EXPECT_EQ(s.sent(), 4u << 20);
    auto v = s.verify();
    EXPECT_TRUE(v.ok()) << v.summary();
    expect_opening(s.main_lines(), s.work);
}

TEST(ModemTraffic, AnEmptyRuleFileSendsNothingAndTheCaptureStarts)
{
    Session s;
    s.rule("");
    s.run({"--bytes", "100K", "--end", "signal:TERM"});
    EXPECT_EQ(s.value("child_status"), "255");
    EXPECT_TRUE(s.verify().ok()) << s.verify().summary();
    std::string rx = s.received();
    ASSERT_GE(rx.size(), 70u);
    EXPECT_EQ(rx.substr(0, 70), kBeat + kBeat);  // the thread's frame follows at once
    expect_opening(s.main_lines(), s.work);
}

const uint64_t kLimit = 209715200;  // a log file's size limit, 200 MiB

// The lines from the read of the chunk that starts a renewal on.
std::vector<std::string> from_renewal(const std::vector<std::string> &l)
{
    auto it = std::find(l.begin(), l.end(), "Need to renew tracelog file\r");
    return std::vector<std::string>(it == l.end() ? l.end() : it - 1, l.end());
}

TEST(Renewal, ARealLogFileHoldsExactly200MiBAndTheNextChunkOpensTheNext)
{
    Session s;
    s.rule("rule");
    s.run({"--bytes", std::to_string(kLimit + 3000), "--end", "signal:TERM"});
    EXPECT_EQ(s.value("child_status"), "255");
    auto v = s.verify();
    EXPECT_TRUE(v.ok()) << v.summary();
    auto logs = harness::log_files(s.work.path());
    ASSERT_EQ(logs.size(), 2u);
    struct stat st;
    ASSERT_EQ(stat(s.work.file(logs[0]).c_str(), &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, kLimit);
    ASSERT_EQ(stat(s.work.file(logs[1]).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3000);

    auto l = s.main_lines();
    take_end_line(l, kLimit + 3000, 2);
    ASSERT_EQ(l.size(), 3 + kLimit / 2048 + 1 + 4 + 1);
    for (size_t i = 3; i < 3 + kLimit / 2048 + 1; i++)
        ASSERT_EQ(l[i], "read trace [2048]\r") << i;
    EXPECT_EQ(from_renewal(l), (std::vector<std::string>{
                                   "read trace [2048]\r",
                                   "Need to renew tracelog file\r",
                                   "QRV_RenewTracelogFile: entered\r",
                                   "QRV_RenewTracelogFile: close ret [0]\r",
                                   "QRV_RenewTracelogFile: filename[" + logs[1] + "]\r",
                                   "read trace [952]\r",
                               }));
}

TEST(Renewal, AFolderThatStopsTakingFilesEndsTheRunAtTheRenewal)
{
    Session s;
    s.rule("rule");
    // Once the first log file exists, the folder takes no new file (an
    // immutable folder stops root too).
    std::thread lock([&] {
        for (int i = 0; i < 3000 && harness::log_files(s.work.path()).empty(); i++)
            usleep(10000);
        if (system(("chattr +i '" + s.work.path() + "' 2>/dev/null").c_str()) != 0)
            harness::write_file(s.aux.file("no-chattr"), "");
    });
    // The port stays open: the run ends by itself, and no heartbeat meets a
    // closed port meanwhile.
    s.run({"--bytes", std::to_string(kLimit + 2048), "--end", "none"});
    lock.join();
    if (system(("chattr -i '" + s.work.path() + "' 2>/dev/null").c_str()) != 0 ||
        access(s.aux.file("no-chattr").c_str(), F_OK) == 0)
        GTEST_SKIP() << "chattr +i is not available on this folder's file system";

    EXPECT_EQ(s.value("child_status"), "255");
    auto logs = harness::log_files(s.work.path());
    ASSERT_EQ(logs.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat(s.work.file(logs[0]).c_str(), &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, kLimit);
    auto l = from_renewal(s.main_lines());
    take_end_line(l, kLimit, 1);
    ASSERT_EQ(l.size(), 7u) << testing::PrintToString(l);
    EXPECT_EQ(l[1], "Need to renew tracelog file\r");
    EXPECT_EQ(l[3], "QRV_RenewTracelogFile: close ret [0]\r");
    EXPECT_EQ(l[5], "open tracelog failed");
    EXPECT_EQ(l[6], "write tracelog file failed");
    const std::string tag = "QRV_RenewTracelogFile: filename[";
    ASSERT_EQ(l[4].compare(0, tag.size(), tag), 0) << l[4];
    EXPECT_EQ(s.r.err, l[4].substr(tag.size(), l[4].size() - tag.size() - 2) + ": " +
                           harness::libc_error_text("EPERM") + "\n" + "write trace file: " +
                           harness::libc_error_text("EBADF") + "\n");
}

// ---- Resets of the module, bad input and faults

const std::string kLost = "AT interface lost, waiting for it to return...\r";
const std::string kBack = "AT interface back\r";


// What the tool sent the module as tokens: B for a heartbeat frame, R for
// the whole rule file, and a final ? at anything else.
std::string traffic(const std::string &rx, const std::string &rule)
{
    std::string t;
    for (size_t i = 0; i < rx.size();) {
        if (rx.compare(i, kBeat.size(), kBeat) == 0) {
            t += 'B';
            i += kBeat.size();
        } else if (!rule.empty() && rx.compare(i, rule.size(), rule) == 0) {
            t += 'R';
            i += rule.size();
        } else {
            return t + '?';
        }
    }
    return t;
}

// Whether t is k rounds of B R B*: the first frame and the whole rule file,
// then the heartbeat thread's frames.
bool rounds(const std::string &t, size_t k)
{
    return t.compare(0, 2, "BR") == 0 && t.find_first_not_of("BR") == std::string::npos &&
           t.find("RR") == std::string::npos &&
           (size_t)std::count(t.begin(), t.end(), 'R') == k;
}

// The lines of n bytes read in chunks.
void add_chunks(std::vector<std::string> &l, uint64_t n)
{
    for (uint64_t i = 0; i < n / 2048; i++)
        l.push_back("read trace [2048]\r");
    if (n % 2048)
        l.push_back("read trace [" + std::to_string(n % 2048) + "]\r");
}

std::vector<std::string> opening(const TempDir &work)
{
    auto logs = harness::log_files(work.path());
    return {kVersion.substr(0, kVersion.size() - 1),
            "trace file name: " + (logs.empty() ? std::string("?") : logs[0])};
}

// A port that goes away while the reader is blocked in read(): hung up
// (the read ends at end of file), or its pty's master closed, as a bridge
// or a network serial server goes (the read fails with EIO), a new pty
// then taking the link's name.
class PortGoes : public testing::TestWithParam<const char *> {};

TEST_P(PortGoes, ThePortComesBackTwiceAndEveryByteIsKept)
{
    const std::string how = GetParam();
    if (how == "hangup" && geteuid() != 0)
        GTEST_SKIP() << "hanging the line up (vhangup) needs root";
    Session s;
    const std::string rule = long_rule();
    s.rule(rule);
    s.device = s.aux.file("by-id");
    const uint64_t phase = 256 * 1024 + 77;  // each reset finds part of a chunk
    s.run({"--bytes", std::to_string(3 * phase), "--hangups", "2", "--reset", how, "--link",
           s.device, "--end", "signal:TERM"});
    EXPECT_EQ(s.value("child_status"), "255");
    EXPECT_EQ(s.value("hangups"), "2");
    const std::string p = std::to_string(phase);
    EXPECT_EQ(s.value("phase_bytes"), p + "," + p + "," + p);
    auto v = s.verify();
    EXPECT_TRUE(v.ok()) << v.summary();
    EXPECT_EQ(harness::log_files(s.work.path()).size(), 1u);

    std::vector<std::string> expected = opening(s.work);
    for (int i = 0; i < 3; i++) {
        if (i > 0)
            expected.insert(expected.end(), {"read trace [0]\r", kLost, kBack});
        add_chunks(expected, phase);
    }
    auto l = s.capture_lines();
    take_end_line(l, 3 * (int64_t)phase, 1);
    EXPECT_EQ(l, expected);

    // After each return the first frame and then the whole rule file, with
    // no frame of the heartbeat thread between its pieces.
    std::string t = traffic(s.received(), rule);
    EXPECT_TRUE(rounds(t, 3)) << t;
    // Frames while the port was gone failed, and said so.
    for (const auto &l : lines(s.r.err))
        EXPECT_TRUE(l == "write trace file: " + harness::libc_error_text("EBADF") ||
                    l == "write trace file: " + harness::libc_error_text("EIO"))
            << l;
}

INSTANTIATE_TEST_SUITE_P(Ways, PortGoes, testing::Values("hangup", "close"));

TEST(Reset, WhileThePortIsAwayTheToolSleepsThenReturnsByTheSameName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "hanging the line up (vhangup) needs root";
    Session s;
    s.rule("rule");
    // A name like /dev/serial/by-id/...: a link that goes with the device
    // and comes back with it.
    s.device = s.aux.file("by-id");
    const uint64_t phase = 64 * 1024 + 5;
    s.run({"--bytes", std::to_string(2 * phase), "--hangups", "1", "--away", "5", "--link",
           s.device, "--end", "signal:INT"});
    EXPECT_EQ(s.value("child_status"), "255");
    auto v = s.verify();
    EXPECT_TRUE(v.ok()) << v.summary();
    std::vector<std::string> expected = opening(s.work);
    add_chunks(expected, phase);
    expected.insert(expected.end(), {"read trace [0]\r", kLost, kBack});
    add_chunks(expected, phase);
    auto l = s.capture_lines();
    take_end_line(l, 2 * (int64_t)phase, 1);
    EXPECT_EQ(l, expected);

    int64_t cpu = std::stoll(s.value("away_cpu_ms"));
    EXPECT_GE(cpu, 0) << "the simulator could not read the tool's CPU time";
    EXPECT_LT(cpu, 200) << "CPU time of the tool over the 5 s the port was away";
}

TEST(CommandLine, PathsThatNameNoPortAreRefusedAndLeftAsTheyWere)
{
    TempDir dir;
    harness::write_file(dir.file("modemrule.rule"), "rule");
    const std::string file = dir.file("ttyUSB0");  // a plain file where the device should be
    const std::string content = "bytes the start-up traffic must not overwrite";
    harness::write_file(file, content);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    // A FIFO with a reader waiting on it, which must see no writer come.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    int fifo_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo_reader, 0);
    // A listening socket, which must see no connection.
    const std::string sock = dir.file("sock");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(bind(listener, (struct sockaddr *)&addr, sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    struct Case {
        const char *what;
        std::string path;
        std::string err;
    } cases[] = {
        {"a path that does not exist", dir.file("ttyUSB9"),
         dir.file("ttyUSB9") + ": " + harness::libc_error_text("ENOENT") + "\n"},
        {"a folder", dir.file("folder"),
         dir.file("folder") + ": " + harness::libc_error_text("EISDIR") + "\n"},
        {"a regular file", file, file + ": not a device\n"},
        {"a FIFO", fifo, fifo + ": not a device\n"},
        {"a socket", sock, sock + ": not a device\n"},
        {"nothing", "", ": " + harness::libc_error_text("ENOENT") + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = tool({"-d", c.path}, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, kVersion + kOpenFailed);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(harness::read_file(file), content);
    EXPECT_TRUE(harness::log_files(dir.path()).empty());

    struct stat st;
    char byte;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(read(fifo_reader, &byte, 1), 0) << "a writer came and went, or left bytes";
    close(fifo_reader);
    ASSERT_EQ(stat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(accept(listener, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN) << "the socket was connected to";
    close(listener);
}

TEST(Capture, APortThatIsNoTerminalEndsAtEndOfFile)
{
    TempDir dir, dev;
    harness::write_file(dir.file("modemrule.rule"), "rule");
    // A null device of its own: the port's lock on /dev/null itself would
    // meet any other process running a tool on it meanwhile.
    std::string port = dev.file("null");
    if (mknod(port.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        port = "/dev/null";
    Result r = tool({"-d", port}, dir.path());
    EXPECT_EQ(r.status, 255);
    std::vector<std::string> l;
    for (const auto &x : lines(r.out))
        if (x != "read[35]\r")
            l.push_back(x);
    take_end_line(l, 0, 1);
    ASSERT_EQ(l.size(), 4u) << r.out;
    EXPECT_EQ(l[0] + "\n", kVersion);
    EXPECT_EQ(l[1].compare(0, 17, "trace file name: "), 0) << l[1];
    EXPECT_EQ(l[2], "read trace [0]\r");
    EXPECT_EQ(l[3], "trace port closed\r");
    // The log made for it held no byte: it is gone with the run.
    EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"modemrule.rule"});
    EXPECT_NE(r.out.find("read[35]\r\n"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

// A rule file that is no regular file is not read (a FIFO would hold the
// start-up until something wrote to it, a device would be read without
// end); the capture starts without it, and says why.
TEST(ModemTraffic, ARuleFileOfAnotherKindOrLargeStillLetsTheCaptureRun)
{
    enum Kind { kFolder, kFifo, kDevice, kLarge };
    const std::string not_regular = "modemrule.rule read failed: not a regular file\r";
    struct Case {
        const char *what;
        Kind kind;
        std::string said;  // the line that says why, if any
    } cases[] = {
        {"a folder", kFolder, "modemrule.rule read failed: " + harness::libc_error_text("EISDIR") + "\r"},
        {"a FIFO", kFifo, not_regular},
        {"a link to a device", kDevice, not_regular},
        {"10 MiB", kLarge, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        const std::string path = s.work.file("modemrule.rule");
        std::string rule;
        switch (c.kind) {
        case kFolder:
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            break;
        case kFifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            break;
        case kDevice:
            ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
            break;
        case kLarge:
            for (int i = 0; i < 10 * 1024 * 1024; i++)
                rule += (char)(i % 253 + i / 4096);
            s.rule(rule);
            break;
        }
        s.run({"--bytes", "100K", "--timeout", "20", "--end", "signal:TERM"});
        EXPECT_EQ(s.value("child_status"), "255");
        auto v = s.verify();
        EXPECT_TRUE(v.ok()) << v.summary();
        std::string t = traffic(s.received(), rule);
        if (c.kind == kLarge)
            EXPECT_TRUE(rounds(t, 1) && t.size() >= 3) << t;
        else
            EXPECT_TRUE(t.size() >= 2 && t.find_first_not_of('B') == std::string::npos) << t;
        std::vector<std::string> said;
        for (const auto &l : s.capture_lines())
            if (l.compare(0, 14, "modemrule.rule") == 0)
                said.push_back(l);
        EXPECT_EQ(said, c.said.empty() ? std::vector<std::string>{}
                                       : std::vector<std::string>{c.said});
        EXPECT_EQ(s.r.err, "");
        struct stat st;
        if (c.kind == kFifo) {
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        }
    }
}

// In a child before exec: drops what lets root write where the permission
// bits say no, for it and everything it starts.
void drop_file_permission_override()
{
    prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
    prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    prctl(PR_CAPBSET_DROP, CAP_FOWNER, 0, 0, 0);
}

// Whether a file mode of 0 binds under hooks (root keeps CAP_DAC_OVERRIDE
// unless the hooks drop it).
bool permissions_bind(const std::string &dir, const harness::ChildHooks &hooks)
{
    const std::string probe = dir + "/permission-probe";
    harness::write_file(probe, "");
    chmod(probe.c_str(), 0);
    Result r = harness::run({"cat", probe}, dir, 10, {}, hooks);
    unlink(probe.c_str());
    return r.status != 0;
}

TEST(ModemTraffic, ARuleFileThatCannotBeOpenedEndsTheRunBeforeTheCaptureAndSaysWhy)
{
    enum Kind { kMissing, kLoop, kNoPermission };
    struct Case {
        const char *what;
        Kind kind;
        const char *error;
    } cases[] = {
        {"none", kMissing, "ENOENT"},
        {"a link to itself", kLoop, "ELOOP"},
        {"one it may not read", kNoPermission, "EACCES"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        const std::string path = s.work.file("modemrule.rule");
        if (c.kind == kLoop) {
            ASSERT_EQ(symlink("modemrule.rule", path.c_str()), 0);
        }
        if (c.kind == kNoPermission) {
            s.rule("rule");
            ASSERT_EQ(chmod(path.c_str(), 0), 0);
            s.hooks.before_exec = drop_file_permission_override;
            if (!permissions_bind(s.aux.path(), s.hooks)) {  // the last case
                GTEST_SKIP() << "file permissions cannot be made to bind here";
            }
        }
        s.run({"--end", "none", "--timeout", "20"});
        EXPECT_EQ(s.value("child_status"), "255");
        EXPECT_EQ(s.r.out, kVersion + "read[35]\r\nmdoule.rules file open failed\r\n");
        EXPECT_EQ(s.r.err, "modemrule.rule: " + harness::libc_error_text(c.error) + "\n");
        EXPECT_EQ(s.received(), kBeat);
        EXPECT_TRUE(harness::log_files(s.work.path()).empty());
    }
}

TEST(Faults, WithoutADateCommandTheLogIsNamedFromTheClock)
{
    Session s;
    s.rule("rule");
    TempDir no_commands;
    s.env = {"PATH=" + no_commands.path()};
    time_t before = time(nullptr);
    s.run({"--bytes", "100K", "--end", "signal:TERM"});
    time_t after = time(nullptr);
    EXPECT_EQ(s.value("child_status"), "255");
    auto v = s.verify();
    EXPECT_TRUE(v.ok()) << v.summary();
    auto logs = harness::log_files(s.work.path());
    ASSERT_EQ(logs.size(), 1u);
    bool of_the_run = false;  // YYYY_MMDD_HHMMSS.log of a second the run lasted
    for (time_t t = before; t <= after; t++) {
        char name[64];
        struct tm tm;
        localtime_r(&t, &tm);
        strftime(name, sizeof name, "%Y_%m%d_%H%M%S.log", &tm);
        of_the_run |= logs[0] == name;
    }
    EXPECT_TRUE(of_the_run) << logs[0];
}

// A folder that takes no file: the run ends before the capture, names no
// file it never made, says why on standard error and leaves nothing.
TEST(Faults, AWorkingFolderTheToolMayNotWriteEndsTheRunBeforeTheCapture)
{
    struct Case {
        const char *what;
        bool read_only_disk;  // else: no write permission
        const char *errno_name;
    } cases[] = {{"a read-only file system", true, "EROFS"},
                 {"no write permission", false, "EACCES"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        harness::SmallDisk disk;
        if (c.read_only_disk) {
            if (!disk.mount(s.work.path(), "1m")) {
                std::printf("not run: no tmpfs can be mounted here (%s)\n", strerror(errno));
                continue;
            }
            s.rule("rule");
            ASSERT_EQ(::mount("tmpfs", s.work.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY,
                              nullptr),
                      0)
                << strerror(errno);
        } else {
            s.rule("rule");
            ASSERT_EQ(chmod(s.work.path().c_str(), 0555), 0);
            s.hooks.before_exec = drop_file_permission_override;
            Result probe = harness::run({"sh", "-c", "touch probe"}, s.work.path(), 10, {}, s.hooks);
            if (probe.status == 0)  // the last case
                GTEST_SKIP() << "file permissions cannot be made to bind here (root keeps "
                                "CAP_DAC_OVERRIDE)";
        }

        s.run({"--end", "signal:TERM"});
        EXPECT_EQ(s.value("child_status"), "255");
        EXPECT_EQ(s.main_lines(),
                  (std::vector<std::string>{kVersion.substr(0, kVersion.size() - 1), "read[35]\r",
                                            "open tracelog failed"}));
        // "<name>: <reason>", the name a log name of the run's second.
        const std::string why = ": " + harness::libc_error_text(c.errno_name) + "\n";
        ASSERT_GT(s.r.err.size(), why.size());
        const std::string name = s.r.err.substr(0, s.r.err.size() - why.size());
        EXPECT_EQ(s.r.err.substr(name.size()), why);
        EXPECT_EQ(name.size(), 20u) << s.r.err;
        EXPECT_EQ(name.compare(name.size() - 4, 4, ".log"), 0) << s.r.err;
        EXPECT_EQ(harness::list_dir(s.work.path()), std::vector<std::string>{"modemrule.rule"});
    }
}

// Stopped before any trace came, the run leaves no empty log behind.
TEST(Capture, AStopBeforeAnyTraceLeavesNoLog)
{
    Session s;
    s.rule("rule");
    s.run({"--bytes", "0", "--end", "signal:TERM"});
    EXPECT_EQ(s.value("child_status"), "255");
    auto l = s.main_lines();
    EXPECT_EQ(std::count_if(l.begin(), l.end(),
                            [](const std::string &x) { return x.compare(0, 17, "trace file name: ") == 0; }),
              1)
        << s.r.out;
    EXPECT_EQ(harness::list_dir(s.work.path()), std::vector<std::string>{"modemrule.rule"});
    EXPECT_EQ(s.r.err, "");
}

// The name a run's "trace file name" line gives, or "".
std::string first_log_of(const Session &s)
{
    const std::string tag = "trace file name: ";
    for (const auto &l : s.capture_lines())
        if (l.compare(0, tag.size(), tag) == 0)
            return l.substr(tag.size());
    return "";
}

// The names of the logs in dir from first (a run's first log) on that
// are not in others.
std::vector<std::string> logs_from(const std::string &dir, const std::string &first,
                                   const std::vector<std::string> &others = {})
{
    std::vector<std::string> out;
    for (const auto &l : harness::log_files(dir))
        if (l >= first && std::find(others.begin(), others.end(), l) == others.end())
            out.push_back(l);
    return out;
}

// Whether the logs in dir, read together in order, are the last bytes s's
// module sent, byte for byte: the newest trace, whole up to the stop.
// *kept: how many bytes that is.
::testing::AssertionResult newest_trace(const Session &s, const std::string &dir,
                                        const std::vector<std::string> &logs,
                                        uint64_t *kept = nullptr)
{
    std::string all;
    for (const auto &l : logs)
        all += harness::read_file(dir + "/" + l);
    const uint64_t sent = s.sent();
    std::string stream(sent, '\0');
    modem_sim::FrameGen gen(sent);
    gen.read(reinterpret_cast<uint8_t *>(&stream[0]), sent);
    if (kept != nullptr)
        *kept = all.size();
    if (all.empty() || all.size() > sent || stream.compare(sent - all.size(), all.size(), all) != 0)
        return ::testing::AssertionFailure()
               << all.size() << " bytes in " << logs.size() << " logs are no tail of the "
               << sent << " sent";
    return ::testing::AssertionSuccess();
}

// The logs the run deleted to make room, whichever way (a write that found
// the disk full, or too little room at a renewal), in order, with the
// lines' "\r".
std::vector<std::string> made_room(const Session &s)
{
    std::vector<std::string> deleted;
    for (const auto &l : s.capture_lines())
        for (const std::string tag : {"Disk full, deleted the oldest log file: ",
                                      "Disk space low, deleted the oldest log file: "})
            if (l.compare(0, tag.size(), tag) == 0)
                deleted.push_back(l.substr(tag.size()));
    return deleted;
}

// Two tools, each with its module, log into one small folder: a slow one,
// started first, and a fast one that fills the disk, in logs of a quarter
// of the folder's room. The tool that makes room passes over the other's
// current log, says so once, and deletes an earlier log instead: the slow
// tool's log holds its whole trace, the fast one's logs its newest.
TEST(FullDisk, TwoToolsInOneFolderNeitherLosesAByteOfItsCurrentLog)
{
    Session slow, fast;
    harness::SmallDisk disk;
    if (!disk.mount(slow.work.path(), "4m"))
        GTEST_SKIP() << "no tmpfs can be mounted here (" << strerror(errno) << ")";
    fast.folder = slow.work.path();
    // Sorts after both tools' names: the next oldest once the other tool's
    // log is passed over.
    const std::string earlier = "zz_earlier.log";
    harness::write_file(slow.work.file(earlier), std::string(1536 * 1024, 'e'));
    slow.rule("rule");
    // 10 s of slow trace; the fast run is over within a few seconds of its start.
    std::thread slow_run([&] { slow.run({"--bytes", "500K", "--rate", "50K", "--end", "signal:TERM"}); });
    for (int i = 0; i < 3000 && harness::log_files(slow.work.path()).size() < 2; i++)
        usleep(10000);
    fast.run({"--bytes", "2560K", "--end", "signal:TERM"});
    slow_run.join();

    const std::string slow_log = first_log_of(slow), fast_log = first_log_of(fast);
    ASSERT_FALSE(slow_log.empty()) << slow.r.out;
    ASSERT_FALSE(fast_log.empty()) << fast.r.out;
    ASSERT_LT(slow_log, fast_log);
    const auto fast_logs = logs_from(slow.work.path(), fast_log, {earlier});
    ASSERT_FALSE(fast_logs.empty());
    EXPECT_EQ(logs_from(slow.work.path(), slow_log, {earlier})[0], slow_log);
    for (const Session *s : {&slow, &fast}) {
        SCOPED_TRACE(s == &slow ? "slow" : "fast");
        EXPECT_EQ(s->value("child_status"), "255");
        EXPECT_EQ(s->value("dropped_frames"), "0");
        EXPECT_EQ(s->r.err, "");
    }
    const std::string log = harness::read_file(slow.work.file(slow_log));
    modem_sim::VerifyOptions opt;
    opt.expect_bytes = slow.sent();
    opt.expect_frames = std::stoull(slow.value("sent_frames"));
    auto v = modem_sim::verify_bytes(reinterpret_cast<const uint8_t *>(log.data()), log.size(), opt);
    EXPECT_TRUE(v.ok()) << v.summary();
    uint64_t kept = 0;
    EXPECT_TRUE(newest_trace(fast, slow.work.path(), fast_logs, &kept));
    EXPECT_GE(kept, 1024u * 1024u);

    // Whichever made room: the slow tool's log never went, and each line of
    // a log passed over names the other tool's, once.
    std::vector<std::string> deleted;
    int passed_over = 0;
    for (const Session *s : {&slow, &fast}) {
        const std::string other = s == &slow ? fast_log : slow_log;
        auto out = s->capture_lines();
        for (const auto &d : made_room(*s))
            deleted.push_back(d);
        // The slow tool may pass over each of the fast one's logs in turn.
        const std::string tail = " is in use by another process: left, the next oldest goes\r";
        int said = 0;
        for (const auto &l : out)
            if (l.find("in use by another process") != std::string::npos) {
                if (s == &fast) {
                    EXPECT_EQ(l, other + tail);
                } else {
                    EXPECT_GE(l, fast_log) << l;
                }
                said++;
            }
        if (s == &fast) {
            EXPECT_LE(said, 1);
        }
        passed_over += said;
    }
    EXPECT_EQ(std::count(deleted.begin(), deleted.end(), slow_log + "\r"), 0);
    EXPECT_GE(passed_over, 1);
}

// The working folder's disk fills up during a capture. Earlier logs make
// room, oldest first; what is no log file stays, and the trace is whole,
// in logs of about a quarter of the room.
TEST(FullDisk, EarlierLogsMakeRoomOldestFirstAndTheTraceIsWhole)
{
    Session s;
    harness::SmallDisk disk;
    if (!disk.mount(s.work.path(), "4m"))
        GTEST_SKIP() << "no tmpfs can be mounted here (" << strerror(errno) << ")";
    const std::vector<std::string> earlier = {"1999_1231_235958.log", "1999_1231_235959.log",
                                              "2000_0101_000000.log"};
    for (const auto &e : earlier)
        harness::write_file(s.work.file(e), std::string(1024 * 1024, 'e'));
    harness::write_file(s.work.file("notes.txt"), "a file of the user's");
    ASSERT_EQ(mkdir(s.work.file("0000_folder.log").c_str(), 0755), 0);
    harness::write_file(s.work.file("0000_folder.log/inside.log"), "kept");
    ASSERT_EQ(symlink("1999_1231_235958.log", s.work.file("0000_link.log").c_str()), 0);
    s.rule("rule");
    // About 1 MiB free at the start: the trace and the room kept free for
    // the next log at each renewal need all three.
    s.run({"--bytes", "2560K", "--end", "signal:TERM"});
    EXPECT_EQ(s.value("child_status"), "255");
    auto logs = harness::log_files(s.work.path());
    ASSERT_GE(logs.size(), 4u);  // the link, the folder, the run's
    const std::vector<std::string> run(logs.begin() + 2, logs.end());
    EXPECT_EQ(run[0], first_log_of(s));
    for (const auto &l : run) {
        struct stat st;
        ASSERT_EQ(stat(s.work.file(l).c_str(), &st), 0);
        EXPECT_LE((uint64_t)st.st_size, 1024u * 1024u + 64 * 1024u) << l;
    }
    uint64_t kept = 0;
    EXPECT_TRUE(newest_trace(s, s.work.path(), run, &kept));
    EXPECT_EQ(kept, s.sent());

    EXPECT_EQ(made_room(s), (std::vector<std::string>{earlier[0] + "\r", earlier[1] + "\r",
                                                      earlier[2] + "\r"}));
    auto names = harness::list_dir(s.work.path());
    for (const char *k : {"notes.txt", "0000_folder.log", "0000_link.log", "modemrule.rule"})
        EXPECT_NE(std::find(names.begin(), names.end(), k), names.end()) << k;
    EXPECT_EQ(harness::read_file(s.work.file("0000_folder.log/inside.log")), "kept");
    EXPECT_EQ(s.r.err, "");
}

// A run with a hang-up, a full disk and a stop: the records beside its logs
// tell them in order, at the offsets where the logs have them: the cut at
// the trace of the first phase, the deletions, the end with the run's
// figures.
TEST(Record, AHangUpAFullDiskAndAStopAreToldInOrderAtTheirOffsets)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "hanging the line up (vhangup) needs root";
    Session s;
    harness::SmallDisk disk;
    if (!disk.mount(s.work.path(), "4m"))
        GTEST_SKIP() << "no tmpfs can be mounted here (" << strerror(errno) << ")";
    const std::vector<std::string> earlier = {"1999_1231_235958.log", "1999_1231_235959.log",
                                              "2000_0101_000000.log"};
    for (const auto &e : earlier)
        harness::write_file(s.work.file(e), std::string(1024 * 1024, 'e'));
    harness::write_file(s.work.file(harness::events_of(earlier[0])), "an earlier run's\n");
    s.rule("rule");
    s.device = s.aux.file("by-id");
    const uint64_t phase = 1280 * 1024 + 77;  // the disk fills before the cut
    s.run({"--bytes", std::to_string(2 * phase), "--hangups", "1", "--reset", "hangup", "--link",
           s.device, "--end", "signal:TERM"});
    EXPECT_EQ(s.value("child_status"), "255");
    EXPECT_EQ(s.value("phase_bytes"), std::to_string(phase) + "," + std::to_string(phase));
    const auto run = logs_from(s.work.path(), first_log_of(s), earlier);
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(run[0], first_log_of(s));
    uint64_t kept = 0;
    EXPECT_TRUE(newest_trace(s, s.work.path(), run, &kept));
    EXPECT_EQ(kept, s.sent());
    // Gone with its log; an earlier log left has none and gets none.
    EXPECT_NE(access(s.work.file(harness::events_of(earlier[0])).c_str(), F_OK), 0);
    for (const auto &e : earlier)
        EXPECT_NE(access(s.work.file(harness::events_of(e)).c_str(), F_OK), 0) << e;

    // The records of the run's logs in order, each offset made the run's by
    // the bytes of the logs before it; the renewals' own lines left out.
    std::vector<std::string> events, deletions;
    std::string records;
    uint64_t base = 0, last = 0;
    for (const auto &log : run) {
        const std::string record = harness::read_file(s.work.file(harness::events_of(log)));
        records += record;
        for (const auto &l : lines(record)) {
            ASSERT_TRUE(harness::events_stamped(l)) << l;
            size_t sp = l.find(' ', 24);
            ASSERT_NE(sp, std::string::npos) << l;
            uint64_t at = base + std::stoull(l.substr(24, sp - 24));
            const std::string e = l.substr(sp + 1);
            // A durable line stands at its flush's offset, which lines noted
            // while the flush ran may pass.
            if (e.compare(0, 7, "durable") != 0) {
                EXPECT_GE(at, last) << l;
                last = at;
            }
            if (e.compare(0, 13, "deleted name=") == 0)
                deletions.push_back(e.substr(13, e.find(' ', 13) - 13));
            else if (e != "mark" && e.compare(0, 10, "next name=") != 0 &&
                     e.compare(0, 15, "continued from=") != 0 && e.compare(0, 7, "durable") != 0)
                events.push_back(std::to_string(at) + " " + e);
        }
        struct stat st;
        ASSERT_EQ(stat(s.work.file(log).c_str(), &st), 0);
        base += (uint64_t)st.st_size;
    }
    // The earlier logs made room, oldest first, and none of the run's.
    ASSERT_GE(deletions.size(), 2u);
    for (size_t i = 0; i < deletions.size(); i++)
        EXPECT_EQ(deletions[i], earlier[i]);
    const std::string p = std::to_string(phase), all = std::to_string(2 * phase);
    const std::string end = all + " end reason=SIGTERM bytes=" + all +
                            " files=" + std::to_string(run.size()) + " dropped=0 waited-ms=";
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().compare(0, end.size(), end), 0) << events.back();
    events.pop_back();
    // A pty has no counters of what its driver drops: said once, not again
    // after the cut.
    const std::vector<std::string> expected = {
        "0 start version=R5K8TRACETOOL_V1.00.00_T02 port=" + s.device,
        "0 identity none",
        "0 rule bytes=4 cause=start",
        "0 loss-counting none",
        p + " port-lost reason=eof",
        p + " rule bytes=4 cause=reconnect",
        p + " identity none",
        p + " port-back"};
    EXPECT_EQ(events, expected) << records;
    // The summary on standard output has the same figures.
    auto l = s.capture_lines();
    take_end_line(l, (int64_t)(2 * phase), (int)run.size());
}

// While trace flows each flush of a log tells in its record how far the
// log is on storage: the offsets grow, and the log renewed away and the one
// a stop ends have their whole length told last, past which no line of
// their records stands.
TEST(Record, EachFlushTellsHowFarTheLogIsOnStorage)
{
    Session s;
    harness::SmallDisk disk;
    if (!disk.mount(s.work.path(), "8m"))
        GTEST_SKIP() << "no tmpfs can be mounted here (" << strerror(errno) << ")";
    s.rule("rule");
    // Logs of about 2 MiB, each written over some seconds.
    s.run({"--bytes", "5M", "--rate", "1M", "--end", "signal:TERM"});
    EXPECT_EQ(s.value("child_status"), "255");
    const auto logs = harness::log_files(s.work.path());
    ASSERT_GE(logs.size(), 2u);
    uint64_t kept = 0;
    EXPECT_TRUE(newest_trace(s, s.work.path(), logs, &kept));
    EXPECT_EQ(kept, s.sent());
    size_t told = 0;
    for (const auto &log : logs) {
        SCOPED_TRACE(log);
        struct stat st;
        ASSERT_EQ(stat(s.work.file(log).c_str(), &st), 0);
        std::vector<uint64_t> durable;
        for (const auto &l : lines(harness::read_file(s.work.file(harness::events_of(log))))) {
            const std::string tag = " durable offset=";
            size_t at = l.find(tag);
            EXPECT_LE(std::stoull(l.substr(24, l.find(' ', 24) - 24)), (uint64_t)st.st_size) << l;
            if (at == std::string::npos)
                continue;
            const uint64_t n = std::stoull(l.substr(at + tag.size()));
            EXPECT_EQ(l.substr(24, at - 24), std::to_string(n)) << l;  // stamped at it
            EXPECT_TRUE(durable.empty() || n > durable.back()) << l;
            durable.push_back(n);
        }
        ASSERT_FALSE(durable.empty());
        EXPECT_EQ(durable.back(), (uint64_t)st.st_size);
        told += durable.size();
    }
    EXPECT_GT(told, logs.size());  // flushes within a log too, not only at its end
}

// A board whose clock is behind the newest log (it booted at 1970), the
// clock of the tool and of its date command set with libfaketime: the run's
// file is named after the newest log, so on a full disk the earlier logs go,
// oldest first, and the newest earlier trace stays beside the run's.
TEST(FullDisk, WithTheClockBehindTheRunsFileFollowsTheNewestLog)
{
    if (std::string(QRV_LIBFAKETIME).empty())
        GTEST_SKIP() << "no libfaketime (Debian's libfaketime) on this machine";
    if (harness::tool_cmd().size() != 1)
        GTEST_SKIP() << "the tool runs under an emulator, which a preload of this machine's "
                        "libfaketime does not reach";
    const std::vector<std::string> fake = {"env", std::string("LD_PRELOAD=") + QRV_LIBFAKETIME,
                                           "FAKETIME=@1970-01-01 00:00:00",
                                           "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    std::vector<std::string> probe = fake;
    probe.push_back(harness::tool_path());
    probe.push_back("-h");
    Result p = harness::run(probe);
    if (p.status != 255 || !p.err.empty())
        GTEST_SKIP() << "the preload does not work with this build of the tool (a sanitizer's "
                        "run time must come first): "
                     << p.err;

    Session s;
    harness::SmallDisk disk;
    if (!disk.mount(s.work.path(), "4m"))
        GTEST_SKIP() << "no tmpfs can be mounted here (" << strerror(errno) << ")";
    const std::vector<std::string> earlier = {"2026_1216_225958.log", "2026_1216_225959.log",
                                              "2026_1216_230000.log"};
    for (const auto &e : earlier)
        harness::write_file(s.work.file(e), std::string(1024 * 1024, 'e'));
    s.rule("rule");
    s.wrap = fake;
    s.run({"--bytes", "2560K", "--end", "signal:TERM"});
    EXPECT_EQ(s.value("child_status"), "255");
    // The earlier logs went oldest first, the run's all stay: the first
    // named after the newest earlier log, whole with those after it.
    const auto run = logs_from(s.work.path(), "2026_1216_230001.log");
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(run[0], "2026_1216_230001.log");
    uint64_t kept = 0;
    EXPECT_TRUE(newest_trace(s, s.work.path(), run, &kept));
    EXPECT_EQ(kept, s.sent());
    auto deleted = made_room(s);
    ASSERT_GE(deleted.size(), 2u);
    for (size_t i = 0; i < deleted.size(); i++)
        EXPECT_EQ(deleted[i], earlier[i] + "\r");
    EXPECT_EQ(harness::log_files(s.work.path()).size(), run.size() + 3 - deleted.size());

    auto out = s.capture_lines();
    EXPECT_EQ(std::count(out.begin(), out.end(),
                         "clock is behind the newest log file 2026_1216_230000.log: naming log "
                         "files after it\r"),
              1);
    EXPECT_EQ(std::count(out.begin(), out.end(), "trace file name: 2026_1216_230001.log"), 1);
}

// A small file system mostly taken by another program's file, trace of
// several times the room left: the run never ends; each log is renewed at a
// quarter of the room, and when a write finds no room and no other log left
// the current one is finished and the next takes the rest. The folder keeps
// only the tool's newest trace, byte for byte up to the stop, and the
// other program's file.
TEST(DiskFull, OnASmallDiskMostlyTakenTheRunKeepsItsNewestTrace)
{
    const uint64_t foreign = 13 * 1024 * 1024, trace = 12 * 1024 * 1024;
    Session s;
    harness::SmallDisk disk;
    if (!disk.mount(s.work.path(), "16m"))
        GTEST_SKIP() << "no tmpfs can be mounted here (" << strerror(errno) << ")";
    harness::write_file(s.work.file("other.bin"), std::string(foreign, 'o'));
    s.rule("rule");
    s.run({"--bytes", std::to_string(trace), "--end", "signal:TERM"});
    EXPECT_EQ(s.value("child_status"), "255");
    EXPECT_EQ(s.sent(), trace);

    const auto logs = harness::log_files(s.work.path());
    ASSERT_GE(logs.size(), 3u);
    uint64_t kept = 0;
    EXPECT_TRUE(newest_trace(s, s.work.path(), logs, &kept));
    // About three quarters of the 3 MiB left, whole logs and the current.
    EXPECT_GE(kept, 3 * 512 * 1024u);
    EXPECT_EQ(harness::read_file(s.work.file("other.bin")).size(), foreign);
    auto l = s.capture_lines();
    const int files =
        1 + (int)std::count(l.begin(), l.end(), std::string("Need to renew tracelog file\r"));
    take_end_line(l, (int64_t)trace, files);
    EXPECT_EQ(std::count(l.begin(), l.end(), "write tracelog file failed"), 0);
    EXPECT_EQ(s.r.err, "");
}

// Where none of what fills the disk is the tool's (its log is empty and
// no other log is there), a write error ends the run, said as ever.
TEST(DiskFull, WithNothingOfTheToolsToDeleteTheWriteErrorEndsTheRun)
{
    Session s;
    harness::SmallDisk disk;
    if (!disk.mount(s.work.path(), "1m"))
        GTEST_SKIP() << "no tmpfs can be mounted here (" << strerror(errno) << ")";
    s.rule("rule");
    {
        // Every block taken.
        int fd = open(s.work.file("other.bin").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'o');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    s.run({"--bytes", "3M", "--end", "signal:TERM"});
    EXPECT_EQ(s.value("child_status"), "255");

    EXPECT_EQ(harness::read_file(s.work.file("modemrule.rule")), "rule");
    // The empty log is not left behind.
    EXPECT_EQ(harness::log_files(s.work.path()), std::vector<std::string>{});
    auto l = s.capture_lines();
    take_end_line(l, 0, 1);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back(), "write tracelog file failed");
    EXPECT_EQ(std::count(l.begin(), l.end(),
                         "Disk full with no other log file to delete: going on in a new one\r"),
              0);
    EXPECT_EQ(s.r.err, "write trace file: " + harness::libc_error_text("ENOSPC") + "\n");
}

// Under a file size limit (ulimit -f) each log fills up to it and the run
// goes on in the next, as at the size limit, every byte kept once; where
// not one byte fits, the run ends. SIGXFSZ is left at its default, which
// ends a process that does not ignore it.
TEST(FileSizeLimit, EachLogFillsToTheLimitAndTheNextTakesTheRest)
{
    const uint64_t limit = 1024 * 1024, total = 3 * limit + 1000;
    const std::string full = "log file at the file size limit: going on in a new one\r";
    {
        Session s;
        s.rule("rule");
        s.hooks.before_exec = [limit] {
            struct rlimit rl = {(rlim_t)limit, (rlim_t)limit};
            setrlimit(RLIMIT_FSIZE, &rl);
            signal(SIGXFSZ, SIG_DFL);
        };
        s.run({"--bytes", std::to_string(total), "--end", "signal:TERM"});
        EXPECT_EQ(s.value("child_status"), "255");
        EXPECT_EQ(s.sent(), total);
        auto v = s.verify();
        EXPECT_TRUE(v.ok()) << v.summary();
        auto logs = harness::log_files(s.work.path());
        ASSERT_EQ(logs.size(), 4u);
        for (size_t i = 0; i < logs.size(); i++) {
            struct stat st;
            ASSERT_EQ(stat(s.work.file(logs[i]).c_str(), &st), 0);
            EXPECT_EQ((uint64_t)st.st_size, i < 3 ? limit : 1000) << logs[i];
        }
        // Each renewal with its reason and the renewal's own lines.
        auto l = s.capture_lines();
        size_t found = 0;
        for (size_t i = 0; i + 4 < l.size(); i++) {
            if (l[i] != full)
                continue;
            ASSERT_LT(found, 3u);
            EXPECT_EQ(std::vector<std::string>(l.begin() + (long)i + 1, l.begin() + (long)i + 5),
                      (std::vector<std::string>{"Need to renew tracelog file\r",
                                                "QRV_RenewTracelogFile: entered\r",
                                                "QRV_RenewTracelogFile: close ret [0]\r",
                                                "QRV_RenewTracelogFile: filename[" +
                                                    logs[found + 1] + "]\r"}));
            found++;
        }
        EXPECT_EQ(found, 3u);
        EXPECT_EQ(s.r.err, "");
    }
#if !defined(__SANITIZE_THREAD__)
    // (ThreadSanitizer's run-time writes a file of its own before the
    // tool's main, which a limit of 0 kills.)
    {
        Session s;
        s.rule("rule");
        // The limit on the tool alone: its lines, both streams, go through
        // a pipe to a cat that writes them where the limit does not bind.
        s.wrap = {"sh", "-c", "(ulimit -f 0 && exec \"$@\" 2>&1) | cat", "sh"};
        s.run({"--bytes", "1M", "--end", "signal:TERM"});
        EXPECT_EQ(s.value("timed_out"), "0");
        // The one log took no byte: the run's end removes it.
        EXPECT_TRUE(harness::log_files(s.work.path()).empty());
        auto l = s.capture_lines();
        EXPECT_EQ(std::count(l.begin(), l.end(), "write tracelog file failed"), 1);
        EXPECT_EQ(std::count(l.begin(), l.end(), "write trace file: " + harness::libc_error_text("EFBIG")), 1);
        EXPECT_EQ(std::count(l.begin(), l.end(), full), 0);
        EXPECT_EQ(std::count(l.begin(), l.end(), "Need to renew tracelog file\r"), 0);
    }
#endif
}

// ---- A slow, stuck or closed standard output, and a second instance

// A serial console at 115200 baud: a pty whose master is read at 11,520
// bytes a second, as the line drains, for the tool's standard output.
class Console {
public:
    Console()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        grantpt(master_);
        unlockpt(master_);
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(slave_, 0);
        struct termios t;
        tcgetattr(slave_, &t);
        cfmakeraw(&t);  // the bytes as the tool writes them: no CR added
        tcsetattr(slave_, TCSANOW, &t);
        fcntl(master_, F_SETFL, O_NONBLOCK);
        reader_ = std::thread([this] { drain(); });
    }
    ~Console()
    {
        if (reader_.joinable())
            finish();
    }
    int slave() const { return slave_; }
    // What the console showed; once the tool has ended, the rest at once.
    std::string finish()
    {
        stop_ = true;
        reader_.join();
        char buf[4096];
        ssize_t n;
        while ((n = read(master_, buf, sizeof buf)) > 0)
            out_.append(buf, (size_t)n);
        close(slave_);
        close(master_);
        return out_;
    }

private:
    void drain()
    {
        const double rate = 11520;
        double credit = 0, last = now_s();
        char buf[4096];
        while (!stop_) {
            double now = now_s();
            credit = std::min(credit + (now - last) * rate, rate / 50);  // nothing saved up
            last = now;
            if (credit >= 1) {
                ssize_t n = read(master_, buf, (size_t)credit);
                if (n > 0) {
                    out_.append(buf, (size_t)n);
                    credit -= (double)n;
                }
            }
            usleep(5000);
        }
    }
    int master_ = -1, slave_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::string out_;
};

TEST(SlowOutput, BehindA115200BaudConsoleLinesAreLeftOutButNoTrace)
{
    Console console;
    Session s;
    s.rule("rule");
    const int out = console.slave();
    s.hooks.before_exec = [out] { dup2(out, 1); };
    // At 2 MiB/s a chunk's line comes 1,024 times a second, 19 KB/s of lines
    // for a console that shows 11.5 KB/s. The trace starts once the tool
    // reads, after its heartbeat thread's first frame and one-second wait.
    const uint64_t total = 24 * 1024 * 1024;
    s.run({"--rate", "2M", "--buffer", "1M", "--bytes", std::to_string(total),
           "--start-after-beats", "2", "--start-delay", "1.5", "--end", "signal:TERM"});
    const std::string shown = console.finish();
    EXPECT_EQ(s.value("child_status"), "255");
    EXPECT_EQ(s.value("dropped_frames"), "0");
    auto v = s.verify();
    EXPECT_TRUE(v.ok()) << v.summary();

    // Whole lines, each one the tool prints, and counts of those left out
    // that make up the rest.
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), '\n');
    const std::string version = kVersion.substr(0, kVersion.size() - 1);
    const std::string head = "output too slow, ", tail = " lines left out\r";
    uint64_t lines_shown = 0, left_out = 0, counts = 0;
    for (const auto &l : lines(shown)) {
        if (l.size() > head.size() + tail.size() && l.compare(0, head.size(), head) == 0 &&
            l.compare(l.size() - tail.size(), tail.size(), tail) == 0) {
            std::string n = l.substr(head.size(), l.size() - head.size() - tail.size());
            EXPECT_EQ(n.find_first_not_of("0123456789"), std::string::npos) << l;
            left_out += std::stoull(n);
            counts++;
            continue;
        }
        lines_shown++;
        EXPECT_TRUE(l == "read trace [2048]\r" || l == "read[35]\r" || l == version ||
                    l.compare(0, 17, "trace file name: ") == 0 || end_line(l))
            << "line " << lines_shown << ": " << l;
    }
    EXPECT_GT(counts, 0u);
    EXPECT_EQ(lines_shown + left_out, 2 + s.beats().size() + total / 2048 + 1);
    // Runs of lines between the counts, not a count after every other line.
    EXPECT_GT(lines_shown, 100 * counts);
}

// Standard output that goes away or stops taking lines: the capture goes
// on, whole, and the tool still ends when it is told to.
TEST(LostOutput, TheCaptureGoesOnAndEveryByteReachesTheLog)
{
    enum How { kReaderCloses, kNobodyReads, kClosed };
    struct Case {
        const char *what;
        How how;
    } cases[] = {
        {"a pipe whose reader closes mid-capture", kReaderCloses},
        {"a pipe nobody reads", kNobodyReads},
        {"closed from the start", kClosed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        s.rule("rule");
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        std::string read_before_closing;
        std::thread reader;
        if (c.how == kClosed) {
            // A port opened on number 1 would receive the lines.
            s.wrap = {"sh", "-c", "exec \"$@\" >&-", "sh"};
        } else {
            const int w = fds[1];
            s.hooks.before_exec = [w] { dup2(w, 1); };
        }
        if (c.how == kReaderCloses) {
            reader = std::thread([&] {
                char buf[4096];
                ssize_t n;
                while (std::count(read_before_closing.begin(), read_before_closing.end(), '\n') < 50 &&
                       (n = read(fds[0], buf, sizeof buf)) > 0)
                    read_before_closing.append(buf, (size_t)n);
                close(fds[0]);
            });
        }
        s.run({"--bytes", "32M", "--end", "signal:TERM"});
        close(fds[1]);
        if (reader.joinable())
            reader.join();
        else
            close(fds[0]);

        EXPECT_EQ(s.value("child_status"), "255");
        EXPECT_EQ(s.value("timed_out"), "0");
        auto v = s.verify();
        EXPECT_TRUE(v.ok()) << v.summary();
        std::string t = traffic(s.received(), "rule");
        EXPECT_TRUE(rounds(t, 1)) << t;  // no line went to the port
        if (c.how == kReaderCloses) {
            EXPECT_EQ(read_before_closing.compare(0, kVersion.size(), kVersion), 0);
        }
    }
}

TEST(SecondInstance, OnTheSamePortIsRefusedAndTouchesNothingOfTheFirst)
{
    Session s;
    s.rule("rule");
    s.device = s.aux.file("ttyUSB0");  // a link to the slave, for both
    TempDir second_dir;
    harness::write_file(second_dir.file("modemrule.rule"), "second rule");
    Result second;
    std::atomic<bool> line_changed{false};
    std::thread other([&] {
        // Once the first one captures: its log file holds trace.
        for (int i = 0; i < 3000; i++) {
            auto logs = harness::log_files(s.work.path());
            struct stat st;
            if (!logs.empty() && stat(s.work.file(logs[0]).c_str(), &st) == 0 && st.st_size > 0)
                break;
            usleep(10000);
        }
        int probe = open(s.device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(probe, 0);
        struct termios before;
        ASSERT_EQ(tcgetattr(probe, &before), 0);
        // A second set-up would show, at the least, its one-second hang-up.
        std::atomic<bool> done{false};
        std::thread watch([&] {
            struct termios t;
            while (!done) {
                if (tcgetattr(probe, &t) == 0 &&
                    (t.c_iflag != before.c_iflag || t.c_oflag != before.c_oflag ||
                     t.c_cflag != before.c_cflag || t.c_lflag != before.c_lflag ||
                     cfgetospeed(&t) != cfgetospeed(&before)))
                    line_changed = true;
                usleep(2000);
            }
        });
        std::vector<std::string> argv = harness::tool_cmd();
        argv.insert(argv.end(), {"-d", s.device});
        second = harness::run(argv, second_dir.path(), 30);
        usleep(200000);
        done = true;
        watch.join();
        close(probe);
    });
    s.run({"--rate", "1M", "--bytes", "6M", "--start-after-beats", "2", "--start-delay", "1.5",
           "--link", s.device, "--end", "signal:TERM"});
    other.join();

    EXPECT_EQ(second.status, 255);
    EXPECT_EQ(second.out, kVersion + kOpenFailed);
    EXPECT_EQ(second.err, s.device + ": in use by another process\n");
    EXPECT_EQ(harness::list_dir(second_dir.path()), (std::vector<std::string>{"modemrule.rule"}));

    EXPECT_FALSE(line_changed);
    EXPECT_EQ(s.value("child_status"), "255");
    EXPECT_EQ(s.value("dropped_frames"), "0");
    auto v = s.verify();
    EXPECT_TRUE(v.ok()) << v.summary();
    // The first one's frame and rule file, then its thread's frames alone,
    // two seconds apart.
    std::string t = traffic(s.received(), "rule");
    EXPECT_TRUE(rounds(t, 1)) << t;
    auto b = s.beats();
    for (size_t i = 2; i < b.size(); i++)
        EXPECT_NEAR((b[i].first - b[i - 1].first) / 1e6, 2.0, 0.3) << "frame " << i;
}

// A module that stops reading while the rule file goes out: the download
// waits for room, and a stop ends the run there, before any capture.
TEST(ModemTraffic, AStopDuringALongRuleDownloadEndsTheRunAtOnce)
{
    TempDir work;
    std::string rule;
    for (int i = 0; i < 1024 * 1024; i++)
        rule += (char)(i % 251);
    harness::write_file(work.file("modemrule.rule"), rule);
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    std::vector<std::string> argv = harness::tool_cmd();
    argv.insert(argv.end(), {"-d", ptsname(master)});
    Result r;
    std::atomic<pid_t> pid{0};
    harness::ChildHooks hooks;
    hooks.started = [&](pid_t p) { pid = p; };
    std::thread run([&] { r = harness::run(argv, work.path(), 30, {}, hooks); });

    // The module takes the first frame and 4 KiB of the rule file, then no
    // more.
    const size_t taken = 35 + 4096;
    std::string got;
    char buf[4096];
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (int i = 0; i < 1000 && got.size() < taken; i++) {
        ssize_t n = read(master, buf, std::min(sizeof buf, taken - got.size()));
        if (n > 0)
            got.append(buf, (size_t)n);
        else
            usleep(10000);
    }
    usleep(300000);  // the download waits for room now
    double asked = now_s();
    kill(pid, SIGTERM);
    run.join();
    double took = now_s() - asked;
    close(master);

    ASSERT_EQ(got.size(), taken);
    EXPECT_EQ(got, kBeat + rule.substr(0, taken - 35));
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(took, 1.0) << "seconds from the stop to the end";
    EXPECT_EQ(r.out, kVersion + "read[35]\r\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(harness::log_files(work.path()).empty());
}

// Out of descriptors when the port comes back: no later open would fare
// better, so the run ends and says why, the trace before it kept.
TEST(Faults, OutOfDescriptorsAtAReopenEndsTheRunWithTheReason)
{
    Session s;
    s.rule("rule");
    s.device = s.aux.file("by-id");
    const std::string pidfile = s.aux.file("pid");
    s.wrap = {"sh", "-c", "echo $$ > '" + pidfile + "'; exec \"$@\"", "sh"};
#if defined(__SANITIZE_ADDRESS__)
    // The leak check at the end of a sanitized tool needs descriptors of
    // its own.
    const char *asan = getenv("ASAN_OPTIONS");
    s.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                    ":detect_leaks=0");
#endif
    bool limited = false;
    std::thread limit([&] {
        // Once the capture is about to run (its log exists), the tool may
        // open no more descriptors.
        for (int i = 0; i < 3000 && harness::log_files(s.work.path()).empty(); i++)
            usleep(10000);
        pid_t pid = (pid_t)atoi(harness::read_file(pidfile).c_str());
        struct rlimit none = {0, 0};
        limited = pid > 0 && prlimit(pid, RLIMIT_NOFILE, &none, nullptr) == 0;
    });
    const uint64_t phase = 64 * 1024 + 5;
    s.run({"--bytes", std::to_string(2 * phase), "--hangups", "1", "--reset", "close", "--link",
           s.device, "--start-after-beats", "2", "--start-delay", "1", "--timeout", "15", "--end",
           "signal:TERM"});
    limit.join();
    ASSERT_TRUE(limited);

    EXPECT_EQ(s.value("child_status"), "255");
    EXPECT_EQ(s.value("timed_out"), "0");
    EXPECT_EQ(s.sent(), phase);
    // Every byte the port took, whole up to the frame the module was cut
    // off in.
    modem_sim::VerifyOptions opt;
    opt.expect_bytes = phase;
    auto v = modem_sim::verify_dir(s.work.path(), opt);
    EXPECT_EQ(v.total_bytes, phase);
    EXPECT_EQ(v.first_seq, 0u);
    EXPECT_EQ(v.lost + v.duplicated + v.reordered + v.corrupt_bytes, 0u) << v.summary();
    std::vector<std::string> expected = opening(s.work);
    add_chunks(expected, phase);
    expected.insert(expected.end(), {"read trace [0]\r", kLost,
                                     "AT interface cannot be opened again: the run ends\r"});
    auto l = s.capture_lines();
    take_end_line(l, (int64_t)phase, 1);
    EXPECT_EQ(l, expected);
    EXPECT_NE(s.r.err.find(s.device + ": " + harness::libc_error_text("EMFILE") + "\n"),
              std::string::npos)
        << s.r.err;
}

}  // namespace
