// renewal_bench: what one log-file renewal costs the capture loop, which
// reads nothing while it runs. A renewal closes the full file, takes the
// timestamp from the date command (a shell and a process each time) and
// creates the next file; the parts are timed on their own too.
//
// Runs in a fresh folder under $TMPDIR (or /tmp). The tool's lines go to a
// file there, as a user would redirect them; the figures go to stderr.
// Google Benchmark's options apply (e.g. --benchmark_repetitions=5).
#include "qrv_config.h"
#include "qrv_logfolder.h"
#include "qrv_util.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

// Every renewal within one second probes "_1", "_2", ... past the names
// taken, so each iteration leaves the folder without log files.
void remove_logs()
{
    DIR *d = opendir(".");
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        size_t n = strlen(e->d_name);
        if (n > 4 && strcmp(e->d_name + n - 4, QRV_LOG_SUFFIX) == 0)
            unlink(e->d_name);
    }
    closedir(d);
}

void BM_Renewal(benchmark::State &state)
{
    int fd = open("first.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (auto _ : state) {
        fd = QRV_RenewTracelogFile(fd, -1);
        if (fd < 0) {
            state.SkipWithError("renewal failed");
            break;
        }
        state.PauseTiming();
        remove_logs();
        state.ResumeTiming();
    }
    if (fd >= 0)
        close(fd);
    remove_logs();
}
BENCHMARK(BM_Renewal)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The timestamp alone: the date command through the shell.
void BM_DateCommand(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(get_form_shell(QRV_DATE_COMMAND));
}
BENCHMARK(BM_DateCommand)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The rest: close the old file, create the next one exclusively.
void BM_CloseAndCreate(benchmark::State &state)
{
    int fd = open("first.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (auto _ : state) {
        close(fd);
        fd = open("next.log", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            state.SkipWithError("open failed");
            break;
        }
        state.PauseTiming();
        unlink("next.log");
        state.ResumeTiming();
    }
    if (fd >= 0)
        close(fd);
    remove_logs();
}
BENCHMARK(BM_CloseAndCreate)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    const char *base = getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/renewal_bench.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr || chdir(dir.c_str()) != 0) {
        perror(dir.c_str());
        return 1;
    }
    if (freopen("tool.out", "w", stdout) == nullptr) {
        perror("tool.out");
        return 1;
    }

    // Colour only on a terminal: the figures are often kept in a file.
    benchmark::ConsoleReporter reporter(isatty(2) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                  : benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    fclose(stdout);
    unlink("tool.out");
    if (chdir("/") != 0 || rmdir(dir.c_str()) != 0)
        perror(dir.c_str());
    return 0;
}
