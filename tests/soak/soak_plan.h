// The fault soak's schedule: what each run of the capture goes through,
// drawn from the soak's seed alone, so that a seed always gives the same
// schedule, whatever the machine does with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

// A small generator whose output depends on the seed only (the standard
// library's distributions may differ between library versions).
class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next();
    // A whole number in [lo, hi].
    int64_t between(int64_t lo, int64_t hi);
    // Milliseconds in [lo_ms, hi_ms], as seconds.
    double seconds(int lo_ms, int hi_ms)
    {
        return static_cast<double>(between(lo_ms, hi_ms)) / 1e3;
    }
    // True in percent of the calls.
    bool percent(int percent) { return between(0, 99) < percent; }

  private:
    uint64_t state_;
};

// A pause of the capturing process (SIGSTOP, then SIGCONT), at an offset
// into the step it belongs to.
struct Pause {
    double at_s;
    int ms;
};

enum class StepKind {
    kTraffic, // the module traces, at full speed or paced
    kReset,   // the module resets: hang-up, port and link away, back
    kFill,    // the file system fills up, room made again later
    kClock,   // the clock that names the log files jumps, back or forward
    kSilence, // the module falls silent part-way through a chunk
};

// What is done to the capture at a point of a traffic step besides pauses.
enum class PokeKind {
    kRenew,  // SIGALRM or SIGUSR1: the current log is finished, the next begun
    kStatus, // SIGUSR2: one status line
    kUnlink, // the current log deleted under the tool (paced stretches only)
};

struct Poke {
    double at_s;
    PokeKind kind;
    int signal; // kRenew, kStatus; 0 for kUnlink
};

struct Step {
    StepKind kind = StepKind::kTraffic;
    bool burst = false;        // traffic: as fast as the port takes it, else paced
    double seconds = 0;        // traffic: how long; reset: how long away; fill: how long full
    int keep_kib = 0;          // fill: the room left
    int64_t jump_s = 0;        // clock: the jump, negative back
    std::vector<Pause> pauses; // traffic, and a reset's time away
    std::vector<Poke> pokes;   // traffic, in time order
    int cut = 0;               // silence: stream bytes past its start, moved to
                               // a frame end off a chunk boundary
    bool kill = false;         // silence: then SIGKILL, and the run ends there
};

// Where the stop lands.
enum class StopWhere {
    kAtStart, // while the capture sets up, before any trace
    kIdle,    // the module quiet and the port read empty
    kPaused,  // the same, sent while the capture is stopped (SIGSTOP)
    kAway,    // while the port is away after a reset
};

struct Stop {
    int signal = 0; // SIGINT, SIGTERM or SIGQUIT
    StopWhere where = StopWhere::kIdle;
    double delay_s =
        0; // after the run began, the port went quiet, the pause began or the port went away
    int pause_ms = 0;  // kPaused: the whole pause
    double away_s = 0; // kAway: how long the port is away
};

// Stalls of the log storage: every log write that passes another
// every_mib MiB blocks for ms (as far as the ring and the module's buffer
// hold at the paced rate; the driver cuts it down to that).
struct WriteStalls {
    int ms = 0; // 0: none
    int every_mib = 0;
};

struct RunPlan {
    int index = 0;
    std::vector<Step> steps;
    Stop stop;        // not sent when the last step kills the capture
    bool killed = false;
    WriteStalls stalls;
};

// The plan of run `index` of the soak with this seed. The faults of the
// log writer's signals (SIGQUIT stops, renewals and status on demand, a log
// deleted under the tool, silences short of a chunk and kills) come only
// with new_faults, from a generator of their own: without them the plan is
// the same but for them.
RunPlan plan_run(uint64_t seed, int index, bool new_faults);

// One line each: "burst 1.20 s (pauses 40, 7 ms)", "reset, away 2.31 s", ...
std::string describe(const Step &s);
std::string describe(const Stop &s);
std::string describe(const WriteStalls &s);

} // namespace soak
