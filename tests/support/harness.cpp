/*
 * Gives tests their folders, files and child processes. Programs run to their end go through
 * run(), which collects their output in temporary files; the simulator instead runs beside the
 * test on a stream that sim_start opens and sim_rest drains and closes. The C library texts come
 * from a helper program started with the tool's emulator, so they match the tool's library and not
 * the test's. Objects such as TempDir, Capture and SmallDisk undo in their destructors what they
 * set up.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace harness {

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qrvtest.XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable copy ended by a NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        abort();
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // The chmod comes first because a test may have taken permissions away from a folder, which
    // would keep rm from emptying it.
    std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) {
        // Left behind: nothing to do about it in a destructor.
    }
}

static std::string slurp_fd(int fd)
{
    std::string s;
    char buf[65536];
    // The child wrote through the same open file, so the shared offset stands after its last byte;
    // without the rewind nothing would be read.
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, (size_t)n);
    return s;
}

// Output goes to files rather than pipes, so a child that prints a lot never blocks on a full pipe
// and the parent can read it all after the exit. A status of 126 can mean that cwd could not be
// entered, and 127 that the program could not be started.
Result run(const std::vector<std::string> &argv, const std::string &cwd, int timeout_s,
           const std::vector<std::string> &extra_env, const ChildHooks &hooks)
{
    Result r;
    FILE *out = tmpfile();
    FILE *err = tmpfile();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        for (const auto &e : extra_env)
            putenv(strdup(e.c_str()));
        // Runs after the redirections and the environment are in place, so whatever the hook
        // prints lands in the captured output.
        if (hooks.before_exec)
            hooks.before_exec();
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (hooks.started)
        hooks.started(pid);
    int status = 0;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The kill is sent once, and the loop goes on until waitpid has reaped the child. A run
        // ended this way has status 128 + 9 = 137.
        if (now.tv_sec - start.tv_sec >= timeout_s && !r.timed_out) {
            r.timed_out = true;
            kill(pid, SIGKILL);
        }
        usleep(10000);
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp_fd(fileno(out));
    r.err = slurp_fd(fileno(err));
    fclose(out);
    fclose(err);
    return r;
}

// The words of an emulator's command line, then path.
static std::vector<std::string> with_emulator(const char *emulator, const std::string &path)
{
    // Splits at blanks only, with no quoting; an emulator text without words leaves path alone as
    // the command.
    std::vector<std::string> cmd;
    std::istringstream words(emulator);
    std::string w;
    while (words >> w)
        cmd.push_back(w);
    cmd.push_back(path);
    return cmd;
}

std::string tool_path() { return QRV_TOOL_PATH; }
std::vector<std::string> tool_cmd() { return with_emulator(QRV_TOOL_EMULATOR, QRV_TOOL_PATH); }
std::vector<std::string> sim_cmd() { return with_emulator(QRV_SIM_EMULATOR, QRV_SIM_PATH); }

FILE *sim_start(const std::vector<std::string> &args, std::string &slave)
{
    std::string cmd;
    for (const auto &a : sim_cmd())
        cmd += "'" + a + "' ";
    for (const auto &a : args)
        cmd += "'" + a + "' ";
    // Standard error joins the pipe so that sim_rest also returns the simulator's complaints.
    FILE *sim = popen((cmd + "2>&1").c_str(), "r");
    if (sim == nullptr)
        return nullptr;
    char line[256] = {};
    // Blocks until the simulator prints its first line, so the slave's path is known on return.
    if (fgets(line, sizeof line, sim) == nullptr) {
        pclose(sim);
        return nullptr;
    }
    line[strcspn(line, "\n")] = '\0';
    slave = line;
    return sim;
}

std::string sim_rest(FILE *sim)
{
    std::string rest;
    char line[256];
    while (fgets(line, sizeof line, sim))
        rest += line;
    // pclose also waits for the simulator to exit.
    pclose(sim);
    return rest;
}

// libc_texts with args, run as the tool is; aborts the test program when
// the helper fails, as no text can then be trusted.
static Result libc_texts(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = with_emulator(QRV_TOOL_EMULATOR, QRV_LIBC_TEXTS_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    // A helper that hangs is killed after 30 seconds, and its nonzero status then leads to the
    // abort below.
    Result r = run(argv, ".", 30);
    if (r.status != 0) {
        fprintf(stderr, "libc_texts failed (%d): %s\n", r.status, r.err.c_str());
        abort();
    }
    return r;
}

std::string libc_error_text(const std::string &errno_name)
{
    // Each errno name costs one run of the helper; later calls take the text from here.
    static std::map<std::string, std::string> known;
    auto it = known.find(errno_name);
    if (it != known.end())
        return it->second;
    std::string text = libc_texts({"strerror", errno_name}).out;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return known[errno_name] = text;
}

std::string getopt_diagnostics(const std::string &optstring, const std::string &argv0,
                               const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"getopt", optstring, argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    return libc_texts(argv).err;
}

Capture::Capture(int fd) : fd_(fd)
{
    // Text still buffered from before the capture must go out first, or it would land in the file.
    fflush(fd == 2 ? stderr : stdout);
    const char *base = getenv("TMPDIR");
    std::string name = std::string(base && *base ? base : "/tmp") + "/qrvcapture.XXXXXX";
    file_ = mkstemp(&name[0]);
    if (file_ < 0)
        abort();
    // The open descriptor keeps the file alive without its name, so nothing is left behind even if
    // the test program dies.
    unlink(name.c_str());
    saved_ = dup(fd_);
    dup2(file_, fd_);
}

Capture::~Capture()
{
    if (saved_ < 0)
        return;
    // take() puts the descriptor back before it returns, so the write below reaches the original
    // output.
    const std::string held = take();
    if (!held.empty() && write(fd_, held.data(), held.size()) < 0)
        perror("captured output");
}

std::string Capture::take()
{
    std::string text;
    if (saved_ < 0)
        return text;
    // Moves what stdio still holds into the file while fd_ points there; after the dup2 it would
    // go to the original output.
    fflush(fd_ == 2 ? stderr : stdout);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(file_, buf, sizeof buf, at)) > 0; at += n)
        text.append(buf, (size_t)n);
    close(file_);
    file_ = -1;
    return text;
}

// A file that cannot be opened reads as "", just like an empty one.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    // readdir promises no order, and callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> log_files(const std::string &dir)
{
    std::vector<std::string> logs;
    for (const auto &n : list_dir(dir))
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0)
            logs.push_back(n);
    return logs;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // Keeps a last line without '\n', while a final '\n' adds no empty line: "a\n\nb" gives "a",
    // "" and "b", and "a\n" gives just "a".
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

std::string report_value(const std::string &report, const std::string &key)
{
    // The '=' is part of the comparison, so key "sent" does not match "sent_bytes=5". The first
    // match wins, and a missing key looks like an empty value.
    for (const auto &l : lines(report))
        if (l.compare(0, key.size() + 1, key + "=") == 0)
            return l.substr(key.size() + 1);
    return "";
}

double now_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int in_child(int (*fn)())
{
    // The child inherits stdout's buffer, and text left in it would come out twice once the child
    // flushes.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // A child that hangs dies of SIGALRM, signal 14, and gives 114. fn should return values
        // from 0 to 99 to stay apart from the signals.
        alarm(10);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

bool SmallDisk::mount(const std::string &dir, const std::string &size)
{
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) != 0)
        return false;
    // Set only after a successful mount, so the destructor leaves a folder alone that was never
    // mounted on.
    at_ = dir;
    return true;
}

SmallDisk::~SmallDisk()
{
    // Detaching works even while files on the disk are still open.
    if (!at_.empty())
        umount2(at_.c_str(), MNT_DETACH);
}

// Cuts four characters without looking at them, so log must end in ".log".
std::string events_of(const std::string &log)
{
    return log.substr(0, log.size() - 4) + ".events";
}

}  // namespace harness
