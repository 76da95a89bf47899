// The board's start-up script (board/qrv-tracetool.sysv) with the real tool
// against the simulated module: start, the runs again after the tool ends,
// and stop.
#include "frames.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using harness::Result;
using harness::TempDir;

// Polls cond every 20 ms for up to seconds; returns its last value.
bool wait_until(const std::function<bool()> &cond, int seconds)
{
    for (int i = 0; i < seconds * 50; i++) {
        if (cond())
            return true;
        usleep(20000);
    }
    return cond();
}

// The processes of group pgid that run (zombies, ended but not yet reaped,
// do not).
std::vector<pid_t> running_in_group(pid_t pgid)
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (!proc)
        return found;
    while (struct dirent *e = readdir(proc)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t p = stat.rfind(')');  // the command name may hold blanks
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (p != std::string::npos &&
            sscanf(stat.c_str() + p + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
            pgrp == pgid && state != 'Z')
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

uint64_t logged_bytes(const TempDir &dir)
{
    uint64_t n = 0;
    for (const auto &name : harness::log_files(dir.path())) {
        struct stat st;
        if (stat(dir.file(name).c_str(), &st) == 0)
            n += (uint64_t)st.st_size;
    }
    return n;
}

// s as one word of a shell command line (no quote in it here).
std::string sh_word(const std::string &s) { return "'" + s + "'"; }

TEST(InitScript, StartsTheToolAgainWhenItEndsAndStopsItWithTheChunkInHandKept)
{
    // Orphans (the supervisor, once start has ended) are this process's to
    // reap, so none is left behind as a zombie.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    TempDir work, aux;
    const std::string port = aux.file("port"), out = aux.file("out"), err = aux.file("err"),
                      pidfile = aux.file("pid"), conf = aux.file("conf");
    const uint64_t total = 256 * 1024 + 1000;  // the last 1000 bytes: a chunk in hand at the stop

    // The tool as the tests run it, through the emulator where it needs one.
    std::vector<std::string> cmd = harness::tool_cmd();
    std::string tool = cmd[0];
    if (cmd.size() > 1) {
        tool = aux.file("tool");
        std::string line = "exec";
        for (const auto &w : cmd)
            line += " " + sh_word(w);
        harness::write_file(tool, "#!/bin/sh\n" + line + " \"$@\"\n");
        ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    }
    harness::write_file(conf, "TRACETOOL=" + sh_word(tool) + "\nPORT=" + sh_word(port) +
                                  "\nLOG_DIR=" + sh_word(work.path()) + "\nSTDOUT=" + sh_word(out) +
                                  "\nSTDERR=" + sh_word(err) + "\nPIDFILE=" + sh_word(pidfile) +
                                  "\nRESTART_DELAY=1\nSTOP_TIMEOUT=20\n");
    // Each command of the script in a process group of its own.
    std::vector<pid_t> groups;  // every process group the test started but the module's
    const std::vector<std::string> env = {"QRV_TRACETOOL_CONF=" + conf};
    harness::ChildHooks script_hooks;
    script_hooks.before_exec = [] { setpgid(0, 0); };
    script_hooks.started = [&](pid_t p) { groups.push_back(p); };
    auto script = [&](const char *command) {
        return harness::run({"/bin/sh", QRV_SYSV_SCRIPT, command}, aux.path(), 60, env, script_hooks);
    };

    // The module: its port, at a fixed name, stays up until the test ends it.
    std::atomic<pid_t> sim{0};
    harness::ChildHooks sim_hooks;
    sim_hooks.before_exec = [] { setpgid(0, 0); };
    sim_hooks.started = [&](pid_t p) { sim = p; };
    std::vector<std::string> sim_argv = harness::sim_cmd();
    sim_argv.insert(sim_argv.end(),
                    {"--bytes", std::to_string(total), "--end", "none", "--link", port, "--record",
                     aux.file("rx"), "--report", aux.file("report"), "--timeout", "120"});
    Result module;
    std::thread module_run([&] { module = harness::run(sim_argv, aux.path(), 150, {}, sim_hooks); });
    struct Cleanup {
        std::function<void()> f;
        ~Cleanup() { f(); }
    } cleanup{[&] {
        if (sim > 0)
            kill(-sim, SIGTERM);
        if (module_run.joinable())
            module_run.join();
        for (pid_t g : groups)
            kill(-g, SIGKILL);
        wait_until([&] {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            for (pid_t g : groups)
                if (!running_in_group(g).empty())
                    return false;
            return true;
        }, 10);
    }};
    ASSERT_TRUE(wait_until([&] { return sim > 0 && access(port.c_str(), F_OK) == 0; }, 60));

    // Without the rule file the tool ends at once; the script starts it
    // again until it has one.
    Result started = script("start");
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    pid_t supervisor = atoi(harness::read_file(pidfile).c_str());
    ASSERT_GT(supervisor, 0);
    groups.push_back(supervisor);
    EXPECT_NE(started.err.find("modemrule.rule is missing"), std::string::npos) << started.err;
    EXPECT_EQ(script("status").status, 0);
    ASSERT_TRUE(wait_until(
        [&] { return harness::read_file(out).find("mdoule.rules file open failed") != std::string::npos; },
        60))
        << harness::read_file(out);
    harness::write_file(work.file("modemrule.rule"), "rule");

    // Every whole chunk is in the log; the rest is in the tool's hands.
    ASSERT_TRUE(wait_until([&] { return logged_bytes(work) >= total / 2048 * 2048; }, 120))
        << logged_bytes(work) << " bytes logged\n" << harness::read_file(err);
    EXPECT_EQ(logged_bytes(work), total / 2048 * 2048);

    Result stopped = script("stop");
    EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    EXPECT_TRUE(running_in_group(supervisor).empty()) << "left running after stop";
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0);
    EXPECT_EQ(script("status").status, 3);

    kill(-sim, SIGTERM);  // the module ends and reports
    module_run.join();
    sim = 0;
    std::string report = harness::read_file(aux.file("report"));
    ASSERT_EQ(harness::report_value(report, "sent_bytes"), std::to_string(total)) << report;
    modem_sim::VerifyOptions opt;
    opt.expect_bytes = total;
    opt.expect_frames = std::stoull(harness::report_value(report, "sent_frames"));
    auto v = modem_sim::verify_dir(work.path(), opt);
    EXPECT_TRUE(v.ok()) << v.summary();

    // The tool ran at least twice, its lines went to the file and none to
    // the script's own output; each end but the stop was followed by a start.
    std::string lines = harness::read_file(out);
    EXPECT_GE(count(lines, "VERSION:"), 2u);
    size_t last_chunk = lines.rfind("read trace [");
    ASSERT_NE(last_chunk, std::string::npos);
    EXPECT_EQ(lines.substr(last_chunk, 19), "read trace [1000]\r\n");
    EXPECT_EQ(count(harness::read_file(err), "ended (status 255)"), count(lines, "VERSION:") - 1)
        << harness::read_file(err);
    for (const Result *r : {&started, &stopped})
        EXPECT_EQ(r->out.find("VERSION"), std::string::npos) << r->out;
}

}  // namespace
