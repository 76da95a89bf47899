// soak: the fault soak. The tool's capture runs in a process of its own,
// run after run in the same folder, against the simulated module, under a
// random mix of faults drawn from a seed (soak_plan.h): module resets (a
// hang-up, the port and its by-id link away for up to 5 s), traffic that
// changes between full-speed bursts and stretches paced at 5 MiB/s into the
// module's 1 MiB send buffer, renewals and deletions with small limits, a
// file system that fills up while older logs are there to make room (as
// root, unless --no-full-disk), pauses of the capture
// of up to 150 ms (SIGSTOP, SIGCONT), and a stop by SIGINT, SIGTERM or
// SIGQUIT at the end of each run. After every run it checks the log folder
// (soak_check.h), the records beside the logs against what the run did (its
// cuts, the deletions that made room, its end), that the module dropped
// nothing, and that the capturing
// process holds the descriptors and threads it held before the run; at the
// end, that the memory it holds between runs grew by at most 64 KiB after
// the first minute (its peak, VmHWM, is reported as well).
//
//   soak [--minutes M] [--seed N] [--dir DIR] [--no-full-disk] [--keep-going]
//        [--runs N] [--first-run K] [--limit N] [--threshold N] [--pause S]
//        [--rate BPS] [--buffer N] [--report FILE] [--print-plan] [--no-new-faults]
//
// M (default 60, or $SOAK_MINUTES) is how long runs are started for; the
// seed (default: from the clock, or $SOAK_SEED) is printed, and the same
// seed gives the same schedule; --first-run K starts with the schedule's
// run K. DIR (default build/soak) is made fresh; the logs go to DIR/logs,
// a tmpfs of its own when this runs as root. A failure prints the seed, the
// run and the fault at which it failed, and ends the soak with status 1;
// --keep-going counts it and goes on. The figures go to standard output,
// and as key=value lines to the --report file. --print-plan prints the
// schedule of the runs (--runs N, from --first-run K) and ends.
// The schedule also holds the faults that the log writer's signals make
// (--no-new-faults leaves them out, the rest of the schedule as it is):
// stops by SIGQUIT, renewals on demand (SIGALRM, SIGUSR1) and status lines
// (SIGUSR2) during traffic, the current log deleted under the tool (the
// driver puts its bytes back), and silences that end part-way through a
// chunk, after which the logs must hold every byte the port took, some
// followed by a SIGKILL of the capturing process and a new one.
#include "sim_base.h"
#include "soak_capture.h"
#include "soak_driver.h"
#include "soak_plan.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

namespace soak {
namespace {

[[noreturn]] void usage(const char *why)
{
    fprintf(stderr, "soak: %s\n", why);
    fprintf(stderr,
            "usage: soak [--minutes M] [--seed N] [--dir DIR] [--no-full-disk] [--keep-going]\n"
            "            [--runs N] [--first-run K] [--limit N] [--threshold N] [--pause S]\n"
            "            [--rate BPS] [--buffer N] [--report FILE] [--print-plan]\n"
            "            [--no-new-faults]\n");
    exit(2);
}

uint64_t size_arg(const char *s)
{
    char *end = nullptr;
    uint64_t v = strtoull(s, &end, 10);
    switch (*end) {
    case 'K':
        v <<= 10;
        ++end;
        break;
    case 'M':
        v <<= 20;
        ++end;
        break;
    case 'G':
        v <<= 30;
        ++end;
        break;
    default: break;
    }
    if (end == s || *end != '\0')
        usage((std::string("bad size: ") + s).c_str());
    return v;
}

Options parse(int argc, char **argv)
{
    Options o;
    if (const char *m = getenv("SOAK_MINUTES"))
        o.minutes = atof(m);
    if (const char *s = getenv("SOAK_SEED")) {
        o.seed = strtoull(s, nullptr, 10);
        o.seed_given = true;
    }
    for (int i = 1; i < argc; i++) {
        std::string k = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                usage((k + " needs a value").c_str());
            return argv[++i];
        };
        if (k == "--minutes")
            o.minutes = atof(value());
        else if (k == "--seed") {
            o.seed = strtoull(value(), nullptr, 10);
            o.seed_given = true;
        } else if (k == "--dir")
            o.dir = value();
        else if (k == "--no-full-disk")
            o.full_disk = false;
        else if (k == "--keep-going")
            o.keep_going = true;
        else if (k == "--runs")
            o.runs = atoi(value());
        else if (k == "--first-run")
            o.first_run = atoi(value());
        else if (k == "--limit")
            o.size_limit = size_arg(value());
        else if (k == "--threshold")
            o.threshold = atoi(value());
        else if (k == "--pause")
            o.pause_s = (unsigned)atoi(value());
        else if (k == "--rate")
            o.rate = size_arg(value());
        else if (k == "--buffer")
            o.buffer = size_arg(value());
        else if (k == "--report")
            o.report = value();
        else if (k == "--print-plan")
            o.print_plan = true;
        else if (k == "--no-new-faults")
            o.new_faults = false;
        else
            usage(("unknown option " + k).c_str());
    }
    if (!(o.minutes > 0) || o.size_limit == 0 || o.size_limit > UINT32_MAX || o.threshold < 1 ||
        o.rate == 0 || o.buffer < 4096 || o.first_run < 0 || o.runs < 0)
        usage("a value is out of range");
    if (!o.seed_given) {
        struct timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        o.seed = (uint64_t)t.tv_sec * 1000003u ^ (uint64_t)t.tv_nsec ^ (uint64_t)getpid();
        o.seed %= 1000000000000ull; // short enough to type again
    }
    return o;
}

int print_plan(const Options &o)
{
    printf("seed %" PRIu64 "\n", o.seed);
    for (int i = o.first_run; i < o.first_run + std::max(o.runs, 1); i++) {
        RunPlan p = plan_run(o.seed, i, o.new_faults);
        printf("run %d:\n", i);
        for (const auto &s : p.steps)
            printf("  %s\n", describe(s).c_str());
        if (p.killed)
            printf("  stop: none, killed\n");
        else
            printf("  stop: %s\n", describe(p.stop).c_str());
        printf("  %s\n", describe(p.stalls).c_str());
    }
    return 0;
}

} // namespace
} // namespace soak

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--capture-process") == 0)
        return soak::capture_process(3, 4);
    modem_sim::set_program_name("soak");
    soak::Options o = soak::parse(argc, argv);
    if (o.print_plan)
        return soak::print_plan(o);
    return soak::run_soak(o);
}
