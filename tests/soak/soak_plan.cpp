#include "soak_plan.h"

#include <signal.h>

#include <cstdio>

namespace soak {

uint64_t Rng::next()
{
    // splitmix64
    uint64_t x = (state_ += 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

int64_t Rng::between(int64_t lo, int64_t hi)
{
    uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
    return lo + static_cast<int64_t>(next() % span);
}

namespace {

// Pauses of 0-150 ms: within what the module's 1 MiB buffer holds at
// 5 MiB/s (200 ms), with room for the capture to catch up.
constexpr int kPauseMaxMs = 150;

// Log writes that stall for 0-1.5 s, in two runs of three.
constexpr int kStallMaxMs = 1500;

std::vector<Pause> pauses_within(Rng &r, double seconds, int most)
{
    std::vector<Pause> p;
    int n = static_cast<int>(r.between(0, most));
    for (int i = 0; i < n; i++) {
        double at = static_cast<double>(r.between(0, static_cast<int64_t>(seconds * 1000))) / 1e3;
        p.push_back({at, static_cast<int>(r.between(0, kPauseMaxMs))});
    }
    // In time order, none overlapping the one before.
    for (size_t i = 1; i < p.size(); i++)
        for (size_t j = i; j > 0 && p[j].at_s < p[j - 1].at_s; j--)
            std::swap(p[j], p[j - 1]);
    for (size_t i = 1; i < p.size(); i++)
        if (p[i].at_s < p[i - 1].at_s + p[i - 1].ms / 1e3)
            p[i].at_s = p[i - 1].at_s + p[i - 1].ms / 1e3;
    return p;
}

std::string pause_list(const std::vector<Pause> &pauses)
{
    if (pauses.empty())
        return "";
    std::string s = " (paused";
    for (size_t i = 0; i < pauses.size(); i++)
        s += (i ? ", " : " ") + std::to_string(pauses[i].ms);
    return s + " ms)";
}

// Renewals and status requests at points of a traffic step, and a deletion
// of the current log in a paced one, in time order.
std::vector<Poke> pokes_within(Rng &r, const Step &t)
{
    std::vector<Poke> p;
    auto at = [&] {
        return static_cast<double>(r.between(0, static_cast<int64_t>(t.seconds * 1000))) / 1e3;
    };
    if (r.percent(25)) {
        int n = static_cast<int>(r.between(1, 2));
        for (int i = 0; i < n; i++)
            p.push_back({at(), PokeKind::kRenew, r.percent(50) ? SIGALRM : SIGUSR1});
    }
    if (r.percent(20))
        p.push_back({at(), PokeKind::kStatus, SIGUSR2});
    if (!t.burst && r.percent(15))
        p.push_back({at(), PokeKind::kUnlink, 0});
    for (size_t i = 1; i < p.size(); i++)
        for (size_t j = i; j > 0 && p[j].at_s < p[j - 1].at_s; j--)
            std::swap(p[j], p[j - 1]);
    return p;
}

const char *signal_name(int sig)
{
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGQUIT: return "SIGQUIT";
    case SIGALRM: return "SIGALRM";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    }
    return "?";
}

std::string poke_list(const std::vector<Poke> &pokes)
{
    std::string s;
    char b[64];
    for (const auto &p : pokes) {
        const char *what = p.kind == PokeKind::kUnlink ? "log deleted" : signal_name(p.signal);
        snprintf(b, sizeof b, "%s%s at %.2f s", s.empty() ? "" : ", ", what, p.at_s);
        s += b;
    }
    return s.empty() ? "" : " [" + s + "]";
}

std::string fmt_s(double s)
{
    char b[32];
    snprintf(b, sizeof b, "%.2f s", s);
    return b;
}

} // namespace

RunPlan plan_run(uint64_t seed, int index, bool new_faults)
{
    // Each run has a generator of its own, so a run's plan does not depend on
    // how many runs came before it.
    Rng r(seed ^ (0xD1B54A32D192ED03ull * static_cast<uint64_t>(index + 1)));
    r.next();
    // The clock jumps draw from a generator of their own: the rest of a
    // seed's schedule stays what it was before there were any.
    Rng clock_r(seed ^ (0x9E3779B97F4A7C15ull * static_cast<uint64_t>(index + 1)));
    clock_r.next();
    // So do the faults of the log writer's signals.
    Rng signal_r(seed ^ (0xC2B2AE3D27D4EB4Full * static_cast<uint64_t>(index + 1)));
    signal_r.next();
    RunPlan plan;
    plan.index = index;
    plan.stop.signal = r.percent(50) ? SIGINT : SIGTERM;
    if (new_faults && signal_r.percent(25))
        plan.stop.signal = SIGQUIT;

    // A few runs are stopped while the capture sets up, before any trace.
    if (r.percent(5)) {
        plan.stop.where = StopWhere::kAtStart;
        plan.stop.delay_s = r.seconds(0, 3000);
        return plan;
    }

    int segments = static_cast<int>(r.between(2, 8));
    for (int i = 0; i < segments; i++) {
        if (i > 0 && r.percent(15)) {
            Step reset;
            reset.kind = StepKind::kReset;
            reset.seconds = r.seconds(0, 5000);
            reset.pauses = pauses_within(r, reset.seconds, 1);
            plan.steps.push_back(reset);
        }
        if (r.percent(10)) {
            Step fill;
            fill.kind = StepKind::kFill;
            fill.seconds = r.seconds(1000, 10000);
            fill.keep_kib = static_cast<int>(r.between(0, 256));
            plan.steps.push_back(fill);
        }
        if (clock_r.percent(12)) {
            // Back or forward, by seconds, minutes, hours or days, as NTP or
            // a saved clock sets a board's clock.
            static const int64_t unit[4] = {1, 60, 3600, 86400};
            static const int64_t most[4] = {59, 59, 23, 30};
            Step c;
            c.kind = StepKind::kClock;
            int scale = static_cast<int>(clock_r.between(0, 3));
            c.jump_s = clock_r.between(1, most[scale]) * unit[scale];
            if (clock_r.percent(50))
                c.jump_s = -c.jump_s;
            plan.steps.push_back(c);
        }
        Step t;
        t.kind = StepKind::kTraffic;
        t.burst = r.percent(35);
        t.seconds = t.burst ? r.seconds(300, 3000) : r.seconds(1000, 8000);
        t.pauses = pauses_within(r, t.seconds, t.burst ? 2 : 3);
        if (new_faults)
            t.pokes = pokes_within(signal_r, t);
        plan.steps.push_back(t);
        if (new_faults && !t.burst && signal_r.percent(12)) {
            // The stretch ends a little later, part-way through a chunk.
            Step quiet;
            quiet.kind = StepKind::kSilence;
            quiet.cut = static_cast<int>(signal_r.between(1, 16384));
            quiet.kill = signal_r.percent(35);
            plan.steps.push_back(quiet);
        }
    }
    // A kill ends the run: what the plan holds after it is not carried out.
    for (size_t i = 0; i < plan.steps.size(); i++)
        if (plan.steps[i].kind == StepKind::kSilence && plan.steps[i].kill) {
            plan.steps.resize(i + 1);
            plan.killed = true;
            break;
        }

    int where = static_cast<int>(r.between(0, 99));
    if (where < 75) {
        plan.stop.where = StopWhere::kIdle;
        plan.stop.delay_s = r.seconds(0, 150);
    } else if (where < 88) {
        plan.stop.where = StopWhere::kPaused;
        plan.stop.pause_ms = static_cast<int>(r.between(1, kPauseMaxMs));
        plan.stop.delay_s = static_cast<double>(r.between(0, plan.stop.pause_ms - 1)) / 1e3;
    } else {
        plan.stop.where = StopWhere::kAway;
        plan.stop.away_s = r.seconds(100, 5000);
        plan.stop.delay_s =
            static_cast<double>(r.between(0, static_cast<int64_t>(plan.stop.away_s * 1000))) / 1e3;
    }
    if (r.percent(67)) {
        plan.stalls.ms = static_cast<int>(r.between(0, kStallMaxMs));
        plan.stalls.every_mib = static_cast<int>(r.between(4, 24));
    }
    return plan;
}

std::string describe(const Step &s)
{
    switch (s.kind) {
    case StepKind::kTraffic:
        return std::string(s.burst ? "full-speed burst " : "paced stretch ") + fmt_s(s.seconds) +
               pause_list(s.pauses) + poke_list(s.pokes);
    case StepKind::kReset: return "module reset, away " + fmt_s(s.seconds) + pause_list(s.pauses);
    case StepKind::kFill:
        return "file system full for " + fmt_s(s.seconds) + ", " + std::to_string(s.keep_kib) +
               " KiB left";
    case StepKind::kClock:
        return std::string("clock ") + (s.jump_s < 0 ? "back " : "forward ") +
               std::to_string(s.jump_s < 0 ? -s.jump_s : s.jump_s) + " s";
    case StepKind::kSilence:
        return "silence part-way through a chunk, " + std::to_string(s.cut) + " bytes on" +
               (s.kill ? ", then SIGKILL" : "");
    }
    return "?";
}

std::string describe(const WriteStalls &s)
{
    if (s.ms == 0)
        return "no write stalls";
    return "log writes stall " + std::to_string(s.ms) + " ms every " + std::to_string(s.every_mib) +
           " MiB";
}

std::string describe(const Stop &s)
{
    std::string sig = signal_name(s.signal);
    switch (s.where) {
    case StopWhere::kAtStart: return sig + " " + fmt_s(s.delay_s) + " into the set-up";
    case StopWhere::kIdle: return sig + " " + fmt_s(s.delay_s) + " after the port was read empty";
    case StopWhere::kPaused:
        return sig + " " + fmt_s(s.delay_s) + " into a pause of " + std::to_string(s.pause_ms) +
               " ms";
    case StopWhere::kAway:
        return sig + " " + fmt_s(s.delay_s) + " into a reset, away " + fmt_s(s.away_s);
    }
    return "?";
}

} // namespace soak
