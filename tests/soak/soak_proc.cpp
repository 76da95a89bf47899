/*
 * Reads a process's state from /proc afresh on each call and keeps nothing between calls. A caller
 * takes one ProcState before a run and one after it, and proc_difference turns the pair into text.
 * The two memory readers stand apart from that and give -1 when their line cannot be found.
 */
#include "soak_proc.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace soak {
namespace {

// The value of "key:" in /proc/pid/status, or "".
std::string status_field(pid_t pid, const char *key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t klen = strlen(key);
    // The check for the colon keeps a key from matching a longer one that begins with it. The
    // value keeps the blanks after the colon, which atoi and atol skip.
    while (std::getline(in, line))
        if (line.compare(0, klen, key) == 0 && line.size() > klen && line[klen] == ':')
            return line.substr(klen + 1);
    return "";
}

} // namespace

ProcState proc_state(pid_t pid)
{
    ProcState s;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(fd_dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            char target[4096];
            // readlink ends its text with no NUL, so the string is built from the length. A link
            // that cannot be read still keeps its descriptor in the map, as "?".
            ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target);
            s.fds[atoi(e->d_name)] = n >= 0 ? std::string(target, (size_t)n) : "?";
        }
        closedir(d);
    }
    // An unreadable status gives "", which atoi turns into 0 threads.
    s.threads = atoi(status_field(pid, "Threads").c_str());
    std::ifstream kids("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                       "/children");
    for (pid_t c; kids >> c;)
        s.children.push_back(c);
    return s;
}

std::string proc_difference(const ProcState &before, const ProcState &after)
{
    std::ostringstream d;
    for (const auto &[fd, what] : after.fds) {
        auto it = before.fds.find(fd);
        if (it == before.fds.end())
            d << " descriptor " << fd << " (" << what << ") left open;";
        else if (it->second != what)
            d << " descriptor " << fd << " now names " << what << ", was " << it->second << ";";
    }
    for (const auto &[fd, what] : before.fds)
        if (after.fds.find(fd) == after.fds.end())
            d << " descriptor " << fd << " (" << what << ") closed;";
    if (after.threads != before.threads)
        d << " " << after.threads << " threads, " << before.threads << " before;";
    // Judged by after alone: a child that before held as well is still reported.
    if (!after.children.empty())
        d << " " << after.children.size() << " child processes left;";
    return d.str();
}

long peak_rss_kib(pid_t pid)
{
    std::string v = status_field(pid, "VmHWM");
    // The number comes before the unit, so atol stops at the blank: "5120 kB" gives 5120.
    return v.empty() ? -1 : atol(v.c_str());
}

long rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 4, "Rss:") == 0)
            return atol(line.c_str() + 4);
    return -1;
}

} // namespace soak
