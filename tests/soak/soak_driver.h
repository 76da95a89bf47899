// The fault soak's driver: the simulated module, the capturing process and
// the log folder, the schedule's faults carried out run after run, and the
// check after each run (soak.cpp tells the whole).
#pragma once

#include <cstdint>
#include <string>

namespace soak {

// What the soak is asked for (soak.cpp has their meaning).
struct Options {
    double minutes = 60;
    uint64_t seed = 0;
    bool seed_given = false;
    std::string dir = "build/soak";
    bool full_disk = true; // as root: the log folder's tmpfs fills up at times
    bool keep_going = false;
    uint64_t size_limit = 4u << 20;
    int threshold = 3;
    unsigned pause_s = 0;
    uint64_t rate = 5u << 20;
    uint64_t buffer = 1u << 20;
    int first_run = 0;
    int runs = 0; // 0: as many as the time allows
    std::string report;
    bool print_plan = false;
    bool new_faults = true; // the faults of the log writer's signals
};

// Runs the soak in o.dir; prints each run's line, failures and the figures.
// Returns the exit status: 0, or 1 after a failure.
int run_soak(const Options &o);

} // namespace soak
