// What a process holds, read from /proc: its descriptors, threads and
// children, and its peak resident memory. The fault soak compares the
// capturing process before and after each run.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace soak {

struct ProcState {
    std::map<int, std::string> fds; // descriptor -> what it names
    int threads = 0;
    std::vector<pid_t> children;
};

ProcState proc_state(pid_t pid);

// What after holds that before did not, or lost: "" when they hold the same.
std::string proc_difference(const ProcState &before, const ProcState &after);

// VmHWM, the peak resident set, in KiB; -1 when it cannot be read. The
// kernel takes it from counters kept per CPU and summed in batches, so it
// can stand a batch above any resident set there was (128 KiB was seen).
long peak_rss_kib(pid_t pid);

// The resident set now, in KiB, counted page by page (smaps_rollup); -1
// when it cannot be read.
long rss_kib(pid_t pid);

} // namespace soak
