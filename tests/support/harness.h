// Test harness: temporary folders, files, and running the real programs
// (the tool and the simulated module) as child processes.
#pragma once

#include "record.h"

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace harness {

// A fresh folder under the system's temporary directory, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Standard output or standard error (fd 1 or 2) sent to a file while the
// object lives. take() ends the capture and returns what was written. A
// capture whose scope is left before, as a failed ASSERT leaves its test,
// puts the descriptor back and writes what it holds onto it: the test ends
// with its failure shown, and the next test captures afresh.
class Capture {
public:
    explicit Capture(int fd);
    ~Capture();
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
    // Ends the capture (once) and returns what was written since it began.
    std::string take();

private:
    int fd_;
    int saved_ = -1;  // the descriptor's own file while capturing, else -1
    int file_ = -1;
};

struct Result {
    int status = -1;       // exit code, or 128 + signal number
    bool timed_out = false;
    std::string out;       // standard output
    std::string err;       // standard error
};

// What run() does around its child: before_exec runs in the child just
// before exec (to set a limit, ignore a signal, drop a capability), started
// in the parent with the child's pid once it is forked.
struct ChildHooks {
    std::function<void()> before_exec;
    std::function<void(pid_t)> started;
};

// Runs argv in cwd with stdout and stderr captured; kills it after
// timeout_s seconds. extra_env holds "NAME=value" entries to set.
Result run(const std::vector<std::string> &argv, const std::string &cwd = ".",
           int timeout_s = 60, const std::vector<std::string> &extra_env = {},
           const ChildHooks &hooks = {});

// The command line that starts the tool or the simulator, through the
// emulator when the tests run for another architecture.
std::vector<std::string> tool_cmd();
std::vector<std::string> sim_cmd();
std::string tool_path();

// Starts the simulator with args and no command: it prints its pty slave's
// path, left in slave, and runs the session for an in-process capture.
// Returns its output (for sim_rest), or nullptr when it printed no path.
FILE *sim_start(const std::vector<std::string> &args, std::string &slave);
// What the simulator printed after the slave's path, read to its end; closes
// the stream.
std::string sim_rest(FILE *sim);

// Texts of the C library the tool is built with, which differ between C
// libraries: the text of the error errno_name ("EIO") as strerror gives it,
// and what getopt writes on standard error when a program named argv0
// parses args with optstring.
std::string libc_error_text(const std::string &errno_name);
std::string getopt_diagnostics(const std::string &optstring, const std::string &argv0,
                               const std::vector<std::string> &args);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
// Names in dir (no "." or ".."), sorted byte by byte.
std::vector<std::string> list_dir(const std::string &dir);
// Names in dir ending in ".log", sorted.
std::vector<std::string> log_files(const std::string &dir);
// The record beside the log file log: "NAME.events" for "NAME.log".
std::string events_of(const std::string &log);
// Splits text into lines at '\n' (the '\n' is dropped, a '\r' kept).
std::vector<std::string> lines(const std::string &text);
// Parses "key=value" lines, as the simulator's report has them.
std::string report_value(const std::string &report, const std::string &key);
// The monotonic clock, in seconds.
double now_s();

// Runs fn in a child process, whose signal state the test may change; an
// alarm ends a child that hangs. Returns fn's result, or 100 + the signal
// that ended the child.
int in_child(int (*fn)());

// Mounts a tmpfs of the given size ("4m") on a folder for as long as it
// lives; mount() is false where no tmpfs can be mounted (errno says why).
class SmallDisk {
public:
    bool mount(const std::string &dir, const std::string &size);
    ~SmallDisk();

private:
    std::string at_;
};

}  // namespace harness
