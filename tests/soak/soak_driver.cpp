#include "soak_driver.h"

#include "pty.h"
#include "sim_base.h"
#include "soak_capture.h"
#include "soak_check.h"
#include "soak_plan.h"
#include "soak_proc.h"
#include "traffic.h"

#include "qrv_config.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace soak {
namespace {

using modem_sim::now_us;

constexpr uint64_t kMiB = 1 << 20;
constexpr int64_t kSecond = 1000 * 1000;
// The port is read empty once its input queue stays empty this long.
constexpr int64_t kDrainStableUs = 100 * 1000;
// The longest a step of the capture may take before the run is given up:
// setting up, coming back after a reset, reading what is buffered, ending.
constexpr double kStepTimeoutS = 30;
// The most a paced module's buffer holds while the capture keeps up: a
// paced stretch starts with no more, and a pause leaves that much room.
constexpr uint64_t kPacedBacklogBytes = 64 * 1024;
// The resident memory between runs may grow by this much after the first
// minute.
constexpr long kMemoryGrowthKib = 64;
// Log files a user leaves between runs when the file system is not filled
// (--no-full-disk, or not root): the tool's own deletions then never have
// to make room, and the folder would grow with every run.
constexpr size_t kKeepLogs = 8;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's own allocator and shadow memory make the figure meaningless.
constexpr bool kMemoryCheck = false;
#else
constexpr bool kMemoryCheck = true;
#endif

// Unmounted at any exit, also one on a system error (modem_sim::fail).
std::string g_mounted;
void unmount_at_exit()
{
    if (!g_mounted.empty())
        umount2(g_mounted.c_str(), MNT_DETACH);
}

volatile sig_atomic_t g_interrupted = 0;
extern "C" void on_interrupt(int)
{
    g_interrupted = 1;
}

// A run that cannot go on: a step timed out, the capture ended by itself or
// its process died.
struct RunFailed {
    std::string why;
};

// A fault as it was carried out, to name the one a failure came at.
struct Mark {
    std::string what;
    int64_t at_us;
    uint64_t stream_at; // bytes the module had generated when it began
};

struct Figures {
    int runs = 0;
    int sigint = 0, sigterm = 0, sigquit = 0;
    int stop_where[4] = {0, 0, 0, 0};
    int resets = 0;
    double away_s = 0;
    int pauses = 0;
    long pause_ms = 0;
    int bursts = 0, paced = 0;
    double burst_s = 0, paced_s = 0;
    uint64_t burst_bytes = 0, paced_bytes = 0;
    int fills = 0, fills_skipped = 0;
    int clock_back = 0, clock_forward = 0;
    uint64_t renewals = 0, deletion_lines = 0, files_deleted = 0, pruned = 0;
    uint64_t disk_full_lines = 0, space_low_lines = 0; // the tool making room
    // The records checked: logs, the cuts and deletions they told, the runs'
    // ends; and runs whose last log held no byte, so their end went with it.
    uint64_t records = 0, record_cuts = 0, record_deletions = 0, record_ends = 0;
    int ends_unrecorded = 0;
    uint64_t returns = 0;
    uint64_t stalls = 0, stall_ms = 0, ring_full_lines = 0; // the log storage stalling
    uint64_t max_folder_files = 0, max_folder_bytes = 0;
    uint64_t frames_lost = 0;
    int renew_sigalrm = 0, renew_sigusr1 = 0; // renewals asked for
    int status_requests = 0;
    uint64_t status_lines = 0;
    int unlinks = 0, unlinks_skipped = 0; // current logs deleted under the tool
    uint64_t unlinked_bytes = 0;          // what the driver put back
    int64_t max_notice_ms = 0;            // from the deletion to the tool's line
    int silences = 0, silences_mid_chunk = 0, silences_skipped = 0, kills = 0;
    int failures = 0;
    long rss_first_minute = -1, rss_end = -1;   // VmHWM
    long idle_first_minute = -1, idle_end = -1; // resident between runs
};

// Lines of the tool that end a run, or say that something failed.
bool is_failure_line(const std::string &l)
{
    static const char *const kLines[] = {
        "read tracelog device failed", "write tracelog file failed",
        "open tracelog failed",        "trace port closed\r",
        "TracePortInit failed\r",      "mdoule.rules file open failed\r",
        "write trace port failed\r",   "Opening AT interface failed, please retry...\r",
    };
    for (const char *k : kLines)
        if (l == k)
            return true;
    return l.compare(0, 20, "can't create thread:") == 0 ||
           l.find(QRV_RULE_FILE " read failed") != std::string::npos;
}

// The lines of a renewal, in the order it prints them.
enum RenewLine { kNeedRenew, kRenewEntered, kRenewClosed, kRenewName, kRenewLines };

// The silence after which the log files must hold every byte the port took
// (a chunk begun waits about a second before it is written).
constexpr double kSilenceS = 1.5;

// A descriptor closed when it goes out of scope.
struct OwnedFd {
    int fd = -1;
    ~OwnedFd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Lines on standard error that a heartbeat frame sent while the port is
// away prints.
bool is_away_error(const std::string &l)
{
    return l == "write trace file: Bad file descriptor" ||
           l == "write trace file: Input/output error";
}

class Soak {
  public:
    explicit Soak(Options o)
        : o_(std::move(o)), tx_(modem_sim::FrameGen::kUnlimited, 0, o_.buffer),
          folder_(o_.dir + "/logs", o_.dir + "/outside")
    {
    }
    int run();

  private:
    // ---- set-up and the end
    void prepare();
    void spawn_capture();
    std::string end_capture();
    void finish();

    // ---- the event loop
    void pump(int timeout_ms);
    void read_lines(int fd, std::string &partial, bool is_err);
    void on_status(const std::string &l);
    void wait_s(double seconds);
    void wait_for(const std::function<bool()> &done, double timeout_s, const char *what);

    // ---- a run and its faults
    void run_one(const RunPlan &plan);
    void step(const Step &s);
    void traffic(const Step &s);
    void reset(const Step &s);
    void fill(const Step &s);
    void clock(const Step &s);
    int64_t clock_offset_ = 0; // of the clock that names the logs, from the real one
    void stop(const Stop &s);
    void poke(const Poke &p);
    void renew_on_demand(int sig);
    void ask_status(int sig);
    void unlink_current();
    std::string restore_name(const std::string &gone, const std::string &next) const;
    void silence(const Step &s);
    void kill_capture();
    void check_renewals(int renewals);
    bool room_small() const;
    void tell(const std::string &told);
    void check_records(uint64_t captured);
    bool memory_held();
    void quiet_and_drain();
    void pause_capture(int ms);
    void send_stop(int sig);
    void go_away();
    void come_back();
    void release_ballast();
    uint64_t read_leftover();
    void recover();
    void mark(const std::string &what);
    void fail_run(const std::string &why, const std::string &fault);
    std::string current_fault() const;
    std::string fault_at_offset(uint64_t offset) const;

    // ---- the end
    void print_figures(double seconds);

    Options o_;
    modem_sim::Pty pty_;
    modem_sim::Sender tx_;
    modem_sim::Receiver rx_;
    LogFolder folder_;
    StreamCursor cursor_;
    std::string link_, rule_;
    bool can_hang_up_ = false;
    bool tmpfs_ = false;
    const char *full_disk_off_ = ""; // why no file system is filled
    bool respawned_ = false;
    bool away_ = false;
    bool stopped_ = false; // the capture is paused (SIGSTOP)
    int64_t ballast_until_ = -1;
    std::string fill_mark_; // the fault that filled the file system
    int64_t soak_start_ = 0;

    // the capturing process
    pid_t child_ = -1;
    int control_ = -1, status_ = -1, out_ = -1, err_ = -1;
    std::string out_part_, err_part_, status_part_;
    bool ready_ = false, started_ = false, ended_ = false;
    std::string ended_how_;

    // the run under way
    int run_index_ = 0;
    std::vector<Mark> marks_;
    std::deque<std::string> tail_;
    std::vector<std::string> bad_lines_, away_errors_;
    std::vector<std::string> created_; // the log files the run said it created
    bool had_reset_ = false;
    bool stop_sent_ = false;
    uint64_t drops_seen_ = 0;
    std::string drop_fault_;
    bool run_failed_ = false;
    int stall_ms_ = 0;              // the run's write stalls, 0 for none
    int64_t last_chunk_line_us_ = 0; // when the capture last logged a chunk
    uint64_t gen0_ = 0, sent0_ = 0, drop0_ = 0; // the module's counters at the run's start
    uint64_t renew_lines_[kRenewLines] = {};    // the run's renewal lines of each kind
    uint64_t status_lines_ = 0;                  // the run's status lines
    int status_asked_ = 0;                       // and SIGUSR2s
    int renewals_asked_ = 0;                     // renewals on demand
    int switches_ = 0;                           // new files after a deleted log
    uint64_t chunk_logged_ = 0;                  // the run's bytes in "read trace [n]" lines
    int last_chunk_n_ = 0;
    uint64_t file_logged_ = 0;                   // those since the last renewal
    int short_renewals_ = 0;                     // renewals of files short of the limit
    bool file_in_fill_ = false;                  // the fill stood while the file was written
    bool file_room_small_ = false;               // its limit was a share of a small room
    std::string watch_name_;                     // a deleted log the tool is to tell
    int64_t watch_seen_us_ = -1;                 // when a line named it
    bool killed_ = false;                        // the run ended by SIGKILL
    // What the run's records must tell (soak_check.h's RecordTold), by log,
    // from its lines in their order: each in the record of the log the tool
    // then wrote, or of its first, when it had named none yet.
    std::map<std::string, std::vector<std::string>> told_;
    std::vector<std::string> told_first_;
    int resets_made_ = 0, lost_lines_ = 0, back_lines_ = 0; // the run's
    bool stopped_away_ = false;     // its stop came with the port away
    uint64_t lost_at_ = 0;          // the current log's length when the port went
    std::set<std::string> no_record_; // logs put back under a name of the soak's
    int64_t proc_start_us_ = 0;                  // the capturing process's start

    Figures f_;
};

// ---------------------------------------------------------------- set-up

void Soak::prepare()
{
    std::string logs = o_.dir + "/logs";
    umount2(logs.c_str(), MNT_DETACH); // left mounted by a soak that was killed
    if (system(("rm -rf '" + o_.dir + "'").c_str()) != 0 ||
        system(
            ("mkdir -p '" + logs + "' '" + o_.dir + "/outside' '" + o_.dir + "/by-id'").c_str()) !=
            0)
        modem_sim::fail(o_.dir.c_str());
    write_clock_offset(o_.dir, 0);
    // A tmpfs of its own: the trace stays off the shared disk, and a full
    // file system is one that a fault can make. With the tool making room
    // itself, it holds a dozen files; else the driver keeps the folder
    // small and the file system only bounds a run gone wrong.
    uint64_t size = o_.full_disk ? 12 * o_.size_limit : (3 * kKeepLogs) * o_.size_limit;
    std::string opts = "size=" + std::to_string(size) + ",mode=0755";
    tmpfs_ = geteuid() == 0 && mount("tmpfs", logs.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    if (tmpfs_) {
        g_mounted = logs;
        atexit(unmount_at_exit);
    }
    // Without a file system of its own, none is filled: the shared disk
    // is not the soak's to fill.
    full_disk_off_ = !o_.full_disk ? "off (--no-full-disk)" : !tmpfs_ ? "off (no tmpfs: not root)" : "";
    if (!tmpfs_)
        o_.full_disk = false;

    // A rule file of more than one chunk, every byte value.
    for (int i = 0; i < QRV_CHUNK_SIZE + 1000; i++)
        rule_ += (char)(i * 7 % 256);
    folder_.populate(rule_);

    pty_.open();
    // A hang-up needs root; tried once here, before the capture has the line.
    can_hang_up_ = pty_.hang_up();
    pty_.open_slave();
    link_ = o_.dir + "/by-id/usb-QRV_R5K8_modem-if02-port0";
    if (symlink(pty_.path.c_str(), link_.c_str()) != 0)
        modem_sim::fail(link_.c_str());
    rx_.expect_rule(rule_);
    tx_.quiet();
}

void Soak::spawn_capture()
{
    int ctl[2], st[2], out[2], err[2];
    if (pipe2(ctl, O_CLOEXEC) != 0 || pipe2(st, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
        pipe2(err, O_CLOEXEC) != 0)
        modem_sim::fail("pipe");
    // The tool's lines must never wait for the driver.
    fcntl(out[0], F_SETPIPE_SZ, (int)kMiB);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        modem_sim::fail("fork");
    if (pid == 0) {
        setpgid(0, 0);
        // A capture left behind would wait for its port forever.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1)
            _exit(127);
        // Out of the way of the numbers they go to.
        int c = fcntl(ctl[0], F_DUPFD, 10), s = fcntl(st[1], F_DUPFD, 10);
        int o = fcntl(out[1], F_DUPFD, 10), e = fcntl(err[1], F_DUPFD, 10);
        int null = open("/dev/null", O_RDONLY);
        if (c < 0 || s < 0 || o < 0 || e < 0 || null < 0 || dup2(null, 0) < 0 || dup2(o, 1) < 0 ||
            dup2(e, 2) < 0 || dup2(c, 3) < 0 || dup2(s, 4) < 0 ||
            chdir((o_.dir + "/logs").c_str()) != 0)
            _exit(127);
        for (int fd = 5; fd < 1024; fd++)
            close(fd);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        execl("/proc/self/exe", "soak", "--capture-process", (char *)nullptr);
        _exit(127);
    }
    setpgid(pid, pid);
    close(ctl[0]);
    close(st[1]);
    close(out[1]);
    close(err[1]);
    child_ = pid;
    proc_start_us_ = now_us();
    control_ = ctl[1];
    status_ = st[0];
    out_ = out[0];
    err_ = err[0];
    for (int fd : {status_, out_, err_})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    out_part_.clear();
    err_part_.clear();
    status_part_.clear();
    ready_ = false;
    ended_ = true; // no run under way: an end of its status is a death
    int64_t until = now_us() + (int64_t)(kStepTimeoutS * 1e6);
    while (!ready_) {
        if (now_us() > until)
            throw RunFailed{"the capturing process did not start"};
        pump(10);
    }
}

// Ends the capturing process: asked to when it is idle, killed when not.
// Returns how it ended when that was not at once and with status 0 (under
// a sanitizer, a report at its exit makes the status other than 0), with
// what it wrote on standard error meanwhile.
std::string Soak::end_capture()
{
    if (child_ < 0)
        return "";
    if (stopped_)
        kill(child_, SIGCONT);
    stopped_ = false;
    close(control_);
    int64_t until = now_us() + 60 * kSecond;
    int st = 0;
    std::string err;
    bool killed = false;
    for (;;) {
        char buf[65536];
        ssize_t k;
        while ((k = read(err_, buf, sizeof buf)) > 0)
            err.append(buf, (size_t)k);
        if (waitpid(child_, &st, WNOHANG) != 0)
            break;
        if (now_us() > until) {
            kill(-child_, SIGKILL);
            waitpid(child_, &st, 0);
            killed = true;
            break;
        }
        usleep(10000);
    }
    kill(-child_, SIGKILL); // whatever it started
    char buf[65536];
    ssize_t k;
    while ((k = read(err_, buf, sizeof buf)) > 0)
        err.append(buf, (size_t)k);
    for (int fd : {status_, out_, err_})
        close(fd);
    child_ = -1;
    if (!killed && WIFEXITED(st) && WEXITSTATUS(st) == 0)
        return "";
    std::string how = killed          ? "did not end when asked to"
                      : WIFEXITED(st) ? "ended with status " + std::to_string(WEXITSTATUS(st))
                                      : "was killed by signal " + std::to_string(WTERMSIG(st));
    return "the capturing process " + how + (err.empty() ? "" : "; on standard error:\n" + err);
}

void Soak::finish()
{
    if (ballast_until_ >= 0)
        unlink(folder_.ballast_path().c_str());
    std::string end = end_capture();
    if (!end.empty()) {
        printf("soak: FAILED at the end: %s\n", end.c_str());
        f_.failures++;
    }
    unlink(link_.c_str());
    pty_.close_master();
    pty_.close_slave();
    unmount_at_exit();
    g_mounted.clear();
}

// ---------------------------------------------------------------- event loop

void Soak::pump(int timeout_ms)
{
    int64_t t = now_us();
    tx_.generate(t);
    if (ballast_until_ >= 0) {
        int64_t left_ms = (ballast_until_ - t) / 1000;
        timeout_ms = (int)std::max<int64_t>(0, std::min<int64_t>(timeout_ms, left_ms));
    }
    pollfd fds[4];
    nfds_t n = 0;
    bool write = tx_.has_data() && !away_;
    fds[n++] = {pty_.master, (short)(POLLIN | (write ? POLLOUT : 0)), 0};
    fds[n++] = {status_, POLLIN, 0};
    fds[n++] = {out_, POLLIN, 0};
    fds[n++] = {err_, POLLIN, 0};
    if (poll(fds, n, timeout_ms) < 0 && errno != EINTR)
        modem_sim::fail("poll");
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t buf[65536];
        ssize_t k;
        while ((k = read(pty_.master, buf, sizeof buf)) > 0)
            rx_.consume(buf, (size_t)k, now_us());
    }
    if (write && (fds[0].revents & POLLOUT) && !tx_.write_some(pty_.master))
        throw RunFailed{std::string("the module's port failed: ") + strerror(errno)};
    if (fds[1].revents)
        read_lines(status_, status_part_, false);
    if (fds[2].revents)
        read_lines(out_, out_part_, false);
    if (fds[3].revents)
        read_lines(err_, err_part_, true);

    t = now_us();
    if (ballast_until_ >= 0 && t >= ballast_until_)
        release_ballast();
    if (f_.rss_first_minute < 0 && t - proc_start_us_ >= 60 * kSecond)
        f_.rss_first_minute = peak_rss_kib(child_);
    if (tx_.dropped_frames() > drops_seen_) {
        if (drop_fault_.empty())
            drop_fault_ = current_fault();
        drops_seen_ = tx_.dropped_frames();
    }
    if (g_interrupted)
        throw RunFailed{"the soak was interrupted"};
}

void Soak::read_lines(int fd, std::string &partial, bool is_err)
{
    char buf[65536];
    ssize_t k;
    bool eof = false;
    while ((k = read(fd, buf, sizeof buf)) != 0) {
        if (k < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        partial.append(buf, (size_t)k);
    }
    if (k == 0)
        eof = true;
    size_t start = 0;
    for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string l = partial.substr(start, nl - start);
        if (fd == status_) {
            on_status(l);
            continue;
        }
        if (is_err) {
            if (is_away_error(l))
                away_errors_.push_back(l);
            else
                bad_lines_.push_back("standard error: " + l);
        } else {
            static const std::string kFirst = "trace file name: ";
            static const std::string kRenewed = "QRV_RenewTracelogFile: filename[";
            static const std::string kDiskFull = "Disk full, deleted the oldest log file: ";
            static const std::string kSpaceLow = "Disk space low, deleted the oldest log file: ";
            static const std::string kClosed = "QRV_RenewTracelogFile: close ret [";
            if (l.compare(0, kFirst.size(), kFirst) == 0) {
                created_.push_back(l.substr(kFirst.size()));
                for (const auto &t : told_first_)
                    told_[created_.back()].push_back(t);
                told_first_.clear();
            } else if (l.compare(0, kRenewed.size(), kRenewed) == 0 &&
                     l.size() >= kRenewed.size() + 2) {
                created_.push_back(l.substr(kRenewed.size(), l.size() - kRenewed.size() - 2));
                renew_lines_[kRenewName]++;
            } else if (l.compare(0, 12, "read trace [") == 0) {
                last_chunk_line_us_ = now_us();
                last_chunk_n_ = std::max(0, atoi(l.c_str() + 12));
                chunk_logged_ += (uint64_t)last_chunk_n_;
                file_logged_ += (uint64_t)last_chunk_n_;
            } else if (l == "Need to renew tracelog file\r") {
                f_.renewals++;
                renew_lines_[kNeedRenew]++;
                // At the size limit the line of the chunk that goes into the
                // new file comes first; a renewal asked for has no chunk of
                // its own. Counted as the first, a file is never taken short.
                uint64_t closed = file_logged_ - std::min<uint64_t>(file_logged_, last_chunk_n_);
                bool at_limit = closed >= o_.size_limit;
                // On a file system the fill left little room the tool makes
                // smaller files (a share of the room), and on one full with
                // no older log left it goes on in a new file: a file written
                // while the fill stood may end short.
                const bool may_be_small = file_in_fill_ || ballast_until_ >= 0 || file_room_small_;
                short_renewals_ += !at_limit && !may_be_small;
                file_in_fill_ = ballast_until_ >= 0;
                file_room_small_ = room_small();
                // A file renewed at a smaller limit hands its last chunk on
                // as one at the size limit does.
                file_logged_ = at_limit || may_be_small ? file_logged_ - closed : 0;
            } else if (l == "QRV_RenewTracelogFile: entered\r")
                renew_lines_[kRenewEntered]++;
            else if (l.compare(0, kClosed.size(), kClosed) == 0) {
                if (l == kClosed + "0]\r")
                    renew_lines_[kRenewClosed]++;
                else
                    bad_lines_.push_back(l);
            } else if (l.compare(0, 3, "###") == 0) {
                // the name of a log the renewal count deleted
            } else if (l.compare(0, 13, "status: port ") == 0 &&
                       l.compare(13, link_.size() + 1, link_ + " ") == 0)
                status_lines_++;
            else if (l == "Delete Fisrt LOG FILE\r")
                f_.deletion_lines++;
            else if (l.compare(0, kDiskFull.size(), kDiskFull) == 0) {
                f_.disk_full_lines++;
                tell("deleted name=" + l.substr(kDiskFull.size(), l.size() - kDiskFull.size() - 1) +
                     " cause=disk-full");
            } else if (l.compare(0, kSpaceLow.size(), kSpaceLow) == 0) {
                f_.space_low_lines++;
                tell("deleted name=" + l.substr(kSpaceLow.size(), l.size() - kSpaceLow.size() - 1) +
                     " cause=low-space");
            } else if (l == "AT interface lost, waiting for it to return...\r") {
                // The capture has written all it read before the cut, and
                // reads nothing more until the port is back.
                struct stat st;
                lost_at_ = !created_.empty() &&
                                   stat((folder_.dir() + "/" + created_.back()).c_str(), &st) == 0
                               ? (uint64_t)st.st_size
                               : 0;
                lost_lines_++;
                tell("port-lost at " + std::to_string(lost_at_));
            } else if (l == "AT interface back\r") {
                f_.returns++;
                back_lines_++;
                tell("port-back at " + std::to_string(lost_at_));
            } else if (l == "log storage too slow: the capture waits\r")
                f_.ring_full_lines++;
            else if (is_failure_line(l))
                bad_lines_.push_back(l);
            else if (!watch_name_.empty() && watch_seen_us_ < 0 &&
                     l.find(watch_name_) != std::string::npos)
                watch_seen_us_ = now_us();
        }
        // The last lines, repeats counted.
        std::string shown = (is_err ? "stderr: " : "") + l;
        if (!tail_.empty() && tail_.back().compare(0, shown.size(), shown) == 0 &&
            (tail_.back().size() == shown.size() || tail_.back()[shown.size()] == ' ')) {
            size_t x = tail_.back().rfind(" x");
            long count = x != std::string::npos && x >= shown.size()
                             ? atol(tail_.back().c_str() + x + 2)
                             : 1;
            tail_.back() = shown + " x" + std::to_string(count + 1);
        } else {
            tail_.push_back(shown);
            if (tail_.size() > 24)
                tail_.pop_front();
        }
    }
    partial.erase(0, start);
    if (eof && fd == status_ && !ended_)
        throw RunFailed{"the capturing process died"};
}

void Soak::on_status(const std::string &l)
{
    if (l == "ready") {
        ready_ = true;
    } else if (l == "started") {
        started_ = true;
    } else if (l.compare(0, 6, "ended ") == 0) {
        ended_ = true;
        ended_how_ = l.substr(6);
    }
}

void Soak::wait_s(double seconds)
{
    int64_t until = now_us() + (int64_t)(seconds * 1e6);
    for (;;) {
        int64_t left = until - now_us();
        if (left <= 0)
            return;
        if (ended_ && !stop_sent_)
            throw RunFailed{"the run ended by itself (" + ended_how_ + ")"};
        pump((int)std::min<int64_t>(tx_.paced() ? 1 : 10, (left + 999) / 1000));
    }
}

void Soak::wait_for(const std::function<bool()> &done, double timeout_s, const char *what)
{
    int64_t until = now_us() + (int64_t)(timeout_s * 1e6);
    while (!done()) {
        if (ended_ && !stop_sent_)
            throw RunFailed{"the run ended by itself (" + ended_how_ + ")"};
        if (now_us() > until)
            throw RunFailed{std::string("timed out after ") + std::to_string((int)timeout_s) +
                            " s waiting for " + what};
        pump(tx_.paced() ? 1 : 5);
    }
}

// ---------------------------------------------------------------- a run

void Soak::mark(const std::string &what)
{
    marks_.push_back({what, now_us(), tx_.generated_bytes()});
}

void Soak::run_one(const RunPlan &plan)
{
    run_index_ = plan.index;
    marks_.clear();
    tail_.clear();
    bad_lines_.clear();
    away_errors_.clear();
    created_.clear();
    had_reset_ = false;
    stop_sent_ = false;
    drops_seen_ = tx_.dropped_frames();
    drop_fault_.clear();
    run_failed_ = false;
    started_ = ended_ = false;
    ended_how_.clear();
    for (auto &n : renew_lines_)
        n = 0;
    status_lines_ = 0;
    status_asked_ = renewals_asked_ = switches_ = 0;
    chunk_logged_ = file_logged_ = 0;
    last_chunk_n_ = short_renewals_ = 0;
    file_in_fill_ = ballast_until_ >= 0;
    file_room_small_ = room_small();
    watch_name_.clear();
    killed_ = false;
    told_.clear();
    told_first_.clear();
    resets_made_ = lost_lines_ = back_lines_ = 0;
    stopped_away_ = false;
    lost_at_ = 0;

    const uint64_t gen0 = gen0_ = tx_.generated_bytes(), sent0 = sent0_ = tx_.sent_bytes();
    const uint64_t drop0 = drop0_ = tx_.dropped_frames();
    ProcState before = proc_state(child_);
    tx_.quiet();
    rx_.rearm_rule();
    // A stall brings the trace of its length at the paced rate: it must fit
    // in the ring and the module's buffer, with a margin for the catching up
    // (the pauses of the process come on top).
    const uint64_t hold_ms = (QRV_RING_SIZE + o_.buffer) * 1000 / o_.rate;
    WriteStalls stalls = plan.stalls;
    stalls.ms = std::min<int>(stalls.ms, (int)(hold_ms * 6 / 10));
    stall_ms_ = stalls.every_mib > 0 ? stalls.ms : 0;
    std::string cmd = "run " + link_ + " " + std::to_string(o_.size_limit) + " " +
                      std::to_string(o_.threshold) + " " + std::to_string(o_.pause_s) + " " +
                      std::to_string((uint64_t)stalls.every_mib * kMiB) + " " +
                      std::to_string(stalls.ms) + "\n";
    uint64_t unread = 0;
    bool recovered = false;
    try {
        if (write(control_, cmd.data(), cmd.size()) != (ssize_t)cmd.size())
            throw RunFailed{"the capturing process takes no command"};
        wait_for([&] { return started_; }, kStepTimeoutS, "the capturing process to take the run");
        if (plan.stop.where == StopWhere::kAtStart) {
            f_.stop_where[(int)StopWhere::kAtStart]++;
            mark("stop: " + describe(plan.stop));
            wait_s(plan.stop.delay_s);
            send_stop(plan.stop.signal);
        } else {
            mark("start, " + describe(stalls));
            // The trace starts once the module has its rule file and the
            // capture its first log file: before that, the capture does not
            // read the port yet.
            int64_t next_look = 0;
            bool log_seen = false;
            wait_for(
                [&] {
                    if (!log_seen && now_us() >= next_look) {
                        log_seen = !folder_.unknown_logs().empty();
                        next_look = now_us() + 5000;
                    }
                    return log_seen && rx_.rule_arrived();
                },
                kStepTimeoutS, "the capture to start (the rule file and the first log file)");
            for (const auto &s : plan.steps)
                step(s);
            if (!killed_)
                stop(plan.stop);
        }
        wait_for([&] { return ended_; }, kStepTimeoutS, "the run to end after the stop");
        if (!killed_ && ended_how_.compare(0, 7, "stopped") != 0)
            fail_run("the run did not end by the stop (" + ended_how_ + ")", current_fault());
        if (away_)
            come_back();
        // Its lines were written out before it said it ended.
        read_lines(out_, out_part_, false);
        read_lines(err_, err_part_, true);
        unread = read_leftover();
    } catch (const RunFailed &e) {
        std::string fault = current_fault();
        if (ballast_until_ >= 0)
            fault += "\", the file system full since \"" + fill_mark_;
        fail_run(e.why, fault);
        recover();
        recovered = true;
    }

    // The process as it was before the run (a new one after a kill).
    if (!recovered && !killed_) {
        // A thread the run joined may still be counted for a moment: the
        // join returns once the thread has let its stack go, a little
        // before the kernel takes it out of the process.
        std::string diff = proc_difference(before, proc_state(child_));
        for (int i = 0; i < 100 && !diff.empty(); i++) {
            usleep(10000);
            diff = proc_difference(before, proc_state(child_));
        }
        if (!diff.empty())
            fail_run("the capturing process does not hold what it held before the run:" + diff,
                     current_fault());
    }
    for (const auto &l : bad_lines_)
        fail_run("the tool said: " + l, current_fault());
    if (!away_errors_.empty() && !had_reset_)
        fail_run("the tool said, with the port never away: " + away_errors_.front(),
                 current_fault());

    RunTraffic t;
    t.generated = tx_.generated_bytes() - gen0;
    t.sent = tx_.sent_bytes() - sent0;
    t.dropped_frames = tx_.dropped_frames() - drop0;
    t.unread = unread;
    // From the threshold-th renewal of the run on, each deletes one.
    // "stopped|failed <renewals> <stalls> <stall ms>"
    // A killed run told nothing: its renewals are its lines.
    int renewals = killed_ ? (int)renew_lines_[kNeedRenew] : 0;
    unsigned long run_stalls = 0, run_stall_ms = 0;
    size_t sp = ended_how_.find(' ');
    if (!killed_ && sp != std::string::npos)
        sscanf(ended_how_.c_str() + sp + 1, "%d %lu %lu", &renewals, &run_stalls, &run_stall_ms);
    f_.stalls += run_stalls;
    f_.stall_ms += run_stall_ms;
    if (!recovered)
        check_renewals(renewals);
    uint64_t deletions = renewals >= o_.threshold ? (uint64_t)(renewals - o_.threshold + 1) : 0;
    CheckResult c = folder_.check_run(t, created_, deletions, cursor_);
    for (const auto &why : c.failures) {
        std::string fault = c.short_tail                       ? current_fault()
                            : c.first_bad_offset != UINT64_MAX ? fault_at_offset(c.first_bad_offset)
                            : t.dropped_frames > 0 && !drop_fault_.empty() ? drop_fault_
                                                                           : current_fault();
        fail_run(why, fault);
    }
    if (!recovered)
        check_records(t.sent - std::min(t.unread, t.sent));
    f_.frames_lost += c.frames_lost;
    f_.files_deleted += c.deleted;
    f_.max_folder_files = std::max(f_.max_folder_files, c.folder_files);
    f_.max_folder_bytes = std::max(f_.max_folder_bytes, c.folder_bytes);
    f_.runs++;

    // The memory it holds between runs, page by page: what a run leaves
    // behind shows here, free of what is in use only under way.
    long idle = rss_kib(child_);
    if (f_.idle_first_minute < 0 && now_us() - proc_start_us_ >= 60 * kSecond)
        f_.idle_first_minute = idle;
    f_.idle_end = idle;
    printf("run %d: %s%s, %" PRIu64 " MiB sent, %" PRIu64 " files left (%" PRIu64 " MiB), %" PRIu64
           " frames in them, memory %ld KiB (peak %ld KiB): %s\n",
           plan.index,
           plan.steps.empty() ? "" : (std::to_string(plan.steps.size()) + " steps, ").c_str(),
           killed_ ? "killed after a silence" : describe(plan.stop).c_str(), t.sent / kMiB, c.folder_files, c.folder_bytes / kMiB,
           c.folder_frames, idle, peak_rss_kib(child_), run_failed_ ? "FAILED" : "ok");
    fflush(stdout);
    if (!o_.keep_going && run_failed_)
        throw RunFailed{"stopping at the first failure"};
    if (!o_.full_disk)
        f_.pruned += folder_.prune(kKeepLogs);
}

void Soak::fail_run(const std::string &why, const std::string &fault)
{
    f_.failures++;
    if (!run_failed_) {
        printf("soak: FAILED in run %d at the fault \"%s\": %s\n", run_index_, fault.c_str(),
               why.c_str());
        printf("soak: seed %" PRIu64 "; the same seed replays the schedule (--seed %" PRIu64
               " --first-run %d starts at this run)\n",
               o_.seed, o_.seed, run_index_);
        printf("soak: the run's faults, as carried out:\n");
        for (const auto &m : marks_)
            printf("soak:   %8.3f s  stream byte %" PRIu64 ": %s\n",
                   (m.at_us - marks_.front().at_us) / 1e6, m.stream_at, m.what.c_str());
        printf("soak: the tool's last lines:\n");
        for (const auto &l : tail_)
            printf("soak:   %s\n", l.c_str());
    } else {
        printf("soak: also: %s\n", why.c_str());
    }
    fflush(stdout);
    run_failed_ = true;
}

std::string Soak::current_fault() const
{
    return marks_.empty() ? "the start" : marks_.back().what;
}

std::string Soak::fault_at_offset(uint64_t offset) const
{
    std::string what = marks_.empty() ? "the start" : marks_.front().what;
    for (const auto &m : marks_)
        if (m.stream_at <= offset)
            what = m.what;
    return what;
}

void Soak::step(const Step &s)
{
    switch (s.kind) {
    case StepKind::kTraffic: traffic(s); break;
    case StepKind::kReset: reset(s); break;
    case StepKind::kFill: fill(s); break;
    case StepKind::kClock: clock(s); break;
    case StepKind::kSilence: silence(s); break;
    }
}

// Stops the capturing process for ms, the module going on meanwhile. A
// paced module's buffer must hold what it makes during the pause: after a
// burst, or right after another pause, it waits for the capture to catch
// up first.
void Soak::pause_capture(int ms)
{
    const uint64_t room = o_.buffer - std::min(o_.buffer, kPacedBacklogBytes);
    const uint64_t need = o_.rate * (uint64_t)ms / 1000;
    if (tx_.paced() && need <= room)
        wait_for([&] { return tx_.buffered_bytes() + need <= room; }, kStepTimeoutS,
                 "the capture to catch up before a pause");
    kill(child_, SIGSTOP);
    stopped_ = true;
    f_.pauses++;
    f_.pause_ms += ms;
    try {
        wait_s(ms / 1e3);
    } catch (...) {
        kill(child_, SIGCONT);
        stopped_ = false;
        throw;
    }
    kill(child_, SIGCONT);
    stopped_ = false;
}

void Soak::traffic(const Step &s)
{
    mark(describe(s));
    // A burst leaves the module's buffer full: paced from there, it would
    // have no room for the capture's smallest delay. The module stops
    // until its buffer holds no more than a paced one does.
    if (!s.burst && tx_.buffered_bytes() > kPacedBacklogBytes) {
        tx_.quiet();
        wait_for([&] { return tx_.buffered_bytes() <= kPacedBacklogBytes; }, kStepTimeoutS,
                 "the capture to read the module's buffer after a burst");
        // With stalls, a burst also leaves the capture's ring full: its
        // writer stalls every few MiB at full speed. A stall's length at the
        // paced rate fits the ring and the module's buffer only once the
        // ring is empty again: the module waits until the capture has logged
        // no chunk for longer than a stall (the ring holds less than the
        // bytes between two stalls, so it empties after one at most).
        if (stall_ms_ > 0)
            wait_for([&] { return now_us() - last_chunk_line_us_ > (stall_ms_ + 200) * 1000LL; },
                     kStepTimeoutS, "the capture to log what its ring held after a burst");
    }
    tx_.set_rate(s.burst ? 0 : o_.rate, now_us());
    uint64_t sent0 = tx_.sent_bytes();
    int64_t start = now_us();
    // Pauses and pokes in time order, each once the one before is done.
    size_t pi = 0, ki = 0;
    while (pi < s.pauses.size() || ki < s.pokes.size()) {
        bool pause = ki == s.pokes.size() ||
                     (pi < s.pauses.size() && s.pauses[pi].at_s <= s.pokes[ki].at_s);
        double at = pause ? s.pauses[pi].at_s : s.pokes[ki].at_s;
        wait_s(std::max(0.0, at - (now_us() - start) / 1e6));
        if (pause)
            pause_capture(s.pauses[pi++].ms);
        else
            poke(s.pokes[ki++]);
    }
    wait_s(std::max(0.0, s.seconds - (now_us() - start) / 1e6));
    double took = (now_us() - start) / 1e6;
    if (s.burst) {
        f_.bursts++;
        f_.burst_s += took;
        f_.burst_bytes += tx_.sent_bytes() - sent0;
    } else {
        f_.paced++;
        f_.paced_s += took;
        f_.paced_bytes += tx_.sent_bytes() - sent0;
    }
}

// The module stops tracing and waits until the capture has read everything.
void Soak::quiet_and_drain()
{
    tx_.quiet();
    int64_t empty_since = -1;
    wait_for(
        [&] {
            int64_t t = now_us();
            if (tx_.has_data() || pty_.input_queued() > 0)
                empty_since = -1;
            else if (empty_since < 0)
                empty_since = t;
            return empty_since >= 0 && t - empty_since >= kDrainStableUs;
        },
        kStepTimeoutS, "the capture to read what the module sent");
}

// A reset: the line hung up, the port locked and its link gone.
void Soak::go_away()
{
    if (!pty_.hang_up())
        throw RunFailed{"the line could not be hung up"};
    pty_.open_slave(); // its old descriptor went with the hang-up
    pty_.lock(true);
    unlink(link_.c_str());
    rx_.rearm_rule();
    away_ = true;
    had_reset_ = true;
    f_.resets++;
    resets_made_++;
}

void Soak::come_back()
{
    pty_.lock(false);
    if (symlink(pty_.path.c_str(), link_.c_str()) != 0)
        modem_sim::fail(link_.c_str());
    away_ = false;
}

void Soak::reset(const Step &s)
{
    if (!can_hang_up_) {
        mark("(skipped: " + describe(s) + ", hanging up needs root)");
        return;
    }
    mark(describe(s));
    quiet_and_drain();
    go_away();
    int64_t start = now_us();
    for (const auto &p : s.pauses) {
        wait_s(std::max(0.0, p.at_s - (now_us() - start) / 1e6));
        pause_capture(p.ms);
    }
    wait_s(std::max(0.0, s.seconds - (now_us() - start) / 1e6));
    f_.away_s += (now_us() - start) / 1e6;
    come_back();
    // Back once it has sent the rule file again, on the port it opened anew.
    wait_for([&] { return rx_.rule_arrived(); }, kStepTimeoutS,
             "the capture to come back after the reset");
}

void Soak::fill(const Step &s)
{
    if (!o_.full_disk) {
        f_.fills_skipped++;
        return;
    }
    // Older logs must be there to make room with: the tool never deletes
    // the file it writes.
    if (folder_.older_log_bytes() < 3 * o_.size_limit || ballast_until_ >= 0) {
        mark("(skipped: " + describe(s) + ", too few older logs)");
        f_.fills_skipped++;
        return;
    }
    struct statvfs vfs;
    if (statvfs(folder_.dir().c_str(), &vfs) != 0)
        modem_sim::fail(folder_.dir().c_str());
    uint64_t free_bytes = (uint64_t)vfs.f_bavail * vfs.f_frsize;
    uint64_t keep = (uint64_t)s.keep_kib * 1024;
    if (free_bytes <= keep) {
        mark("(skipped: " + describe(s) + ", already full)");
        f_.fills_skipped++;
        return;
    }
    int fd = open(folder_.ballast_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        modem_sim::fail(folder_.ballast_path().c_str());
    // The capture writes on meanwhile, so what was free a moment ago may be
    // gone: ask again a few times, then let this fill go.
    int err = ENOSPC;
    for (int i = 0; i < 5 && free_bytes > keep; i++) {
        if (fallocate(fd, 0, 0, (off_t)(free_bytes - keep)) == 0) {
            err = 0;
            break;
        }
        err = errno;
        if (err != ENOSPC)
            break;
        if (statvfs(folder_.dir().c_str(), &vfs) != 0)
            modem_sim::fail(folder_.dir().c_str());
        free_bytes = (uint64_t)vfs.f_bavail * vfs.f_frsize;
    }
    close(fd);
    if (err != 0) {
        unlink(folder_.ballast_path().c_str());
        if (err != ENOSPC) {
            errno = err;
            modem_sim::fail(folder_.ballast_path().c_str());
        }
        mark("(skipped: " + describe(s) + ", filled meanwhile)");
        f_.fills_skipped++;
        return;
    }
    mark(describe(s));
    fill_mark_ = describe(s);
    folder_.ballast_made(true);
    ballast_until_ = now_us() + (int64_t)(s.seconds * 1e6);
    file_in_fill_ = true;
    f_.fills++;
}

// The clock that names the capture's log files jumps: the offset from the
// real clock that the capturing process reads for every name.
void Soak::clock(const Step &s)
{
    clock_offset_ += s.jump_s;
    write_clock_offset(o_.dir, clock_offset_);
    mark(describe(s));
    (s.jump_s < 0 ? f_.clock_back : f_.clock_forward)++;
}

// The driver makes room again, as whoever filled the disk would.
void Soak::release_ballast()
{
    ballast_until_ = -1;
    if (unlink(folder_.ballast_path().c_str()) != 0)
        bad_lines_.push_back("the file that filled the file system is gone: " +
                             std::string(strerror(errno)));
    folder_.ballast_made(false);
}

void Soak::send_stop(int sig)
{
    kill(child_, sig);
    stop_sent_ = true;
    (sig == SIGINT ? f_.sigint : sig == SIGQUIT ? f_.sigquit : f_.sigterm)++;
}

void Soak::stop(const Stop &s)
{
    StopWhere where = s.where;
    if (where == StopWhere::kAway && !can_hang_up_)
        where = StopWhere::kIdle;
    f_.stop_where[(int)where]++;
    quiet_and_drain();
    mark("stop: " + describe(s));
    switch (where) {
    case StopWhere::kAtStart:
    case StopWhere::kIdle:
        wait_s(s.delay_s);
        send_stop(s.signal);
        break;
    case StopWhere::kPaused:
        kill(child_, SIGSTOP);
        stopped_ = true;
        f_.pauses++;
        f_.pause_ms += s.pause_ms;
        wait_s(s.delay_s);
        send_stop(s.signal);
        wait_s(s.pause_ms / 1e3 - s.delay_s);
        kill(child_, SIGCONT);
        stopped_ = false;
        break;
    case StopWhere::kAway: {
        go_away();
        stopped_away_ = true;
        int64_t start = now_us();
        wait_s(s.delay_s);
        send_stop(s.signal);
        wait_for([&] { return ended_; }, kStepTimeoutS, "the run to end after the stop");
        wait_s(std::max(0.0, s.away_s - (now_us() - start) / 1e6));
        f_.away_s += (now_us() - start) / 1e6;
        come_back();
        break;
    }
    }
}

void Soak::poke(const Poke &p)
{
    switch (p.kind) {
    case PokeKind::kRenew: renew_on_demand(p.signal); break;
    case PokeKind::kStatus: ask_status(p.signal); break;
    case PokeKind::kUnlink: unlink_current(); break;
    }
}

// SIGALRM or SIGUSR1: the tool finishes the current log and goes on in a
// new one, with the renewal's lines, at once.
void Soak::renew_on_demand(int sig)
{
    mark(sig == SIGALRM ? "SIGALRM, a renewal asked for" : "SIGUSR1, a renewal asked for");
    uint64_t seen[kRenewLines];
    std::copy(renew_lines_, renew_lines_ + kRenewLines, seen);
    const size_t files = created_.size();
    kill(child_, sig);
    renewals_asked_++;
    (sig == SIGALRM ? f_.renew_sigalrm : f_.renew_sigusr1)++;
    wait_for(
        [&] {
            for (int i = 0; i < kRenewLines; i++)
                if (renew_lines_[i] <= seen[i])
                    return false;
            return created_.size() > files;
        },
        kStepTimeoutS, "the renewal's lines after the signal");
    const std::string path = folder_.dir() + "/" + created_.back();
    struct stat st;
    wait_for([&] { return stat(path.c_str(), &st) == 0; }, kStepTimeoutS,
             "the log file the renewal named");
}

// SIGUSR2: one status line, and nothing else (checked once the run ends:
// as many lines as signals, no renewal the signals did not ask for).
void Soak::ask_status(int sig)
{
    mark("SIGUSR2, a status line asked for");
    const uint64_t seen = status_lines_;
    kill(child_, sig);
    status_asked_++;
    f_.status_requests++;
    wait_for([&] { return status_lines_ > seen; }, kStepTimeoutS, "the status line");
}

// Where the bytes of the deleted log gone go back so that the folder's name
// order is still the stream's: under its own name when that still sorts
// between the log before it and next, the file the tool went on in, else
// under a name made to sort there.
std::string Soak::restore_name(const std::string &gone, const std::string &next) const
{
    std::string before;
    for (const auto &n : folder_.log_names())
        if (n < next)
            before = n;
    auto fits = [&](const std::string &n) {
        struct stat st;
        return n > before && n < next && lstat((folder_.dir() + "/" + n).c_str(), &st) != 0;
    };
    if (fits(gone))
        return gone;
    // "-" sorts before the "." of ".log" and "~" after it.
    const std::string stem = next.substr(0, next.size() - strlen(QRV_LOG_SUFFIX));
    for (std::string tail = "-"; tail.size() < 8; tail += "~")
        if (fits(stem + tail + QRV_LOG_SUFFIX))
            return stem + tail + QRV_LOG_SUFFIX;
    return "";
}

// The current log deleted under the tool while paced trace flows: it must
// notice, say so and go on in a new file. The driver holds the deleted file
// open and, once the tool writes the new one, puts its whole content back
// where the name order joins it before the new one, so that the stream
// check still sees every byte once. A full file system would leave no room
// for the copy: no deletion then.
void Soak::unlink_current()
{
    if (ballast_until_ >= 0) {
        mark("(skipped: the current log deleted under the tool, the file system full)");
        f_.unlinks_skipped++;
        return;
    }
    mark("the current log deleted under the tool");
    // A file just begun, the pace slowed to an eighth of a file a second:
    // no renewal at the size limit comes before the tool has noticed.
    const size_t files = created_.size();
    wait_for([&] { return created_.size() > files; }, kStepTimeoutS,
             "a renewal before the log is deleted");
    const uint64_t rate = tx_.rate();
    tx_.set_rate(std::min<uint64_t>(rate, std::max<uint64_t>(4096, o_.size_limit / 8)), now_us());
    const size_t gone_at = created_.size() - 1;
    const std::string gone = created_[gone_at];
    const std::string path = folder_.dir() + "/" + gone;
    OwnedFd held;
    wait_for(
        [&] {
            held.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            return held.fd >= 0;
        },
        kStepTimeoutS, "the new log file to be there");
    if (unlink(path.c_str()) != 0)
        modem_sim::fail(path.c_str());
    const int64_t t0 = now_us();
    watch_name_ = gone;
    watch_seen_us_ = -1;
    wait_for([&] { return watch_seen_us_ >= 0 && created_.size() > gone_at + 1; }, kStepTimeoutS,
             "the tool to tell of the deleted log and go on in a new one");
    watch_name_.clear();
    f_.max_notice_ms = std::max<int64_t>(f_.max_notice_ms, (watch_seen_us_ - t0) / 1000);
    const std::string next = created_.back();
    // Once the new file grows, the old one takes no more bytes.
    struct stat st;
    wait_for(
        [&] { return stat((folder_.dir() + "/" + next).c_str(), &st) == 0 && st.st_size > 0; },
        kStepTimeoutS, "the tool to write the log it went on in");
    if (fstat(held.fd, &st) != 0)
        modem_sim::fail(path.c_str());
    if ((uint64_t)st.st_size >= o_.size_limit)
        fail_run("the deleted log " + gone + " was renewed at its size limit before the tool "
                 "noticed it was gone",
                 current_fault());
    switches_ += (int)(created_.size() - gone_at - 1);

    const std::string name = restore_name(gone, next);
    if (name.empty())
        throw RunFailed{"no name sorts between the log before " + gone + " and " + next};
    const std::string tmp = folder_.dir() + "/.restore";
    OwnedFd out;
    out.fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out.fd < 0)
        modem_sim::fail(tmp.c_str());
    std::vector<uint8_t> buf(1 << 20);
    for (off_t at = 0;;) {
        ssize_t n = pread(held.fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            modem_sim::fail(path.c_str());
        if (n == 0)
            break;
        if (write(out.fd, buf.data(), (size_t)n) != n)
            modem_sim::fail(tmp.c_str());
        at += n;
        f_.unlinked_bytes += (uint64_t)n;
    }
    if (rename(tmp.c_str(), (folder_.dir() + "/" + name).c_str()) != 0)
        modem_sim::fail(tmp.c_str());
    created_[gone_at] = name;
    if (name != gone)
        no_record_.insert(name); // its record keeps the name it had
    f_.unlinks++;
    tx_.set_rate(rate, now_us());
}

// A paced stretch runs on for a few KiB more and stops at a frame end that
// is no chunk boundary of the capture's; after the silence the log files
// hold every byte the port took, as a kill or a power cut would leave them.
// Some silences end the run with a SIGKILL; a new capturing process takes
// the next run.
void Soak::silence(const Step &s)
{
    if (!tx_.paced() || tx_.dropped_frames() > drop0_) {
        mark("(skipped: " + describe(s) + ", no paced trace to cut)");
        f_.silences_skipped++;
        return;
    }
    mark(describe(s));
    const uint64_t on = tx_.sent_bytes() + (uint64_t)s.cut;
    wait_for([&] { return tx_.sent_bytes() >= on; }, kStepTimeoutS, "the stretch to run on");
    uint64_t end = 0;
    for (;;) {
        quiet_and_drain();
        end = tx_.sent_bytes() - sent0_;
        // A chunk begun: what came after the bytes logged so far is no whole
        // number of chunks (those lines only ever add whole ones meanwhile).
        if ((end - std::min(end, chunk_logged_)) % QRV_CHUNK_SIZE != 0)
            break;
        tx_.set_rate(o_.rate, now_us());
        wait_s(0.005);
    }
    const double quiet_s = kSilenceS + stall_ms_ / 1e3;
    wait_s(std::max(0.0, quiet_s - (now_us() - tx_.last_sent_us()) / 1e6));
    f_.silences++;
    if (last_chunk_n_ > 0 && last_chunk_n_ < QRV_CHUNK_SIZE)
        f_.silences_mid_chunk++;

    // The check of the run's end, on copies: the run goes on.
    LogFolder folder = folder_;
    StreamCursor cursor = cursor_;
    RunTraffic t;
    t.generated = tx_.generated_bytes() - gen0_;
    t.sent = end;
    t.unread = (uint64_t)std::max(0, pty_.input_queued());
    char quiet[64];
    snprintf(quiet, sizeof quiet, "after %.1f s of silence: ", quiet_s);
    for (const auto &why : folder.check_run(t, created_, 0, cursor).failures)
        fail_run(quiet + why, current_fault());
    if (s.kill)
        kill_capture();
}

// SIGKILL to the capturing process, with nothing asked of it first, and a
// new one for the next run; the run ends here.
void Soak::kill_capture()
{
    mark("SIGKILL");
    ended_ = true;
    ended_how_ = "killed";
    kill(-child_, SIGKILL);
    int st;
    waitpid(child_, &st, 0);
    read_lines(out_, out_part_, false);
    read_lines(err_, err_part_, true);
    for (int fd : {control_, status_, out_, err_})
        close(fd);
    child_ = -1;
    killed_ = true;
    f_.kills++;
    if (!respawned_)
        memory_held();
    spawn_capture();
    // Its memory is measured anew.
    f_.rss_first_minute = f_.idle_first_minute = -1;
}

// Whether the memory the capturing process held between runs grew by at
// most kMemoryGrowthKib after its first minute; a failure when not. For each
// process at its end: a kill, or the soak's end.
bool Soak::memory_held()
{
    if (!kMemoryCheck || f_.idle_first_minute < 0 ||
        f_.idle_end - f_.idle_first_minute <= kMemoryGrowthKib)
        return true;
    printf("soak: FAILED: the capturing process's resident memory between runs grew from %ld "
           "KiB after its first minute to %ld KiB (seed %" PRIu64 ")\n",
           f_.idle_first_minute, f_.idle_end, o_.seed);
    fflush(stdout);
    f_.failures++;
    return false;
}

// Whether the tool, renewing now, makes its next file smaller than the size
// limit: it renews at a share of the room its logs have, the free space and
// the logs' own bytes, which the files the soak puts in the folder (the
// fill, logs put back under other names) take from. With a margin, as the
// tool read the room a moment before.
bool Soak::room_small() const
{
    struct statvfs vfs;
    if (statvfs(folder_.dir().c_str(), &vfs) != 0)
        return false;
    uint64_t room = (uint64_t)vfs.f_bavail * vfs.f_frsize;
    for (const auto &n : folder_.log_names()) {
        struct stat st;
        if (stat((folder_.dir() + "/" + n).c_str(), &st) == 0)
            room += (uint64_t)st.st_size;
    }
    return room / QRV_LOG_ROOM_SHARE < o_.size_limit + o_.size_limit / 4;
}

// The run's renewals against its lines: each printed all of its lines, the
// tool counted them all, the status lines were one per SIGUSR2, and every
// file the run renewed short of the size limit (by its chunk lines) was
// asked for (a renewal on demand, a deleted log), not made by anything else.
void Soak::check_renewals(int renewals)
{
    for (int i = 1; i < kRenewLines; i++)
        if (renew_lines_[i] != renew_lines_[kNeedRenew]) {
            fail_run("the run printed " + std::to_string(renew_lines_[kNeedRenew]) +
                         " lines \"Need to renew tracelog file\", but " +
                         std::to_string(renew_lines_[i]) + " of the renewal's line " +
                         std::to_string(i + 1),
                     current_fault());
            break;
        }
    if (renew_lines_[kNeedRenew] != (uint64_t)renewals)
        fail_run("the run printed " + std::to_string(renew_lines_[kNeedRenew]) +
                     " renewals and counted " + std::to_string(renewals),
                 current_fault());
    f_.status_lines += status_lines_;
    if (status_lines_ != (uint64_t)status_asked_)
        fail_run(std::to_string(status_lines_) + " status lines for " +
                     std::to_string(status_asked_) + " SIGUSR2",
                 current_fault());
    if (short_renewals_ > renewals_asked_ + switches_)
        fail_run(std::to_string(short_renewals_) + " of the run's log files were renewed short of "
                                                   "the size limit, " +
                     std::to_string(renewals_asked_ + switches_) + " renewals were asked for",
                 current_fault());
}

// Something the run's records must tell, in the record of the log now
// written.
void Soak::tell(const std::string &told)
{
    if (created_.empty())
        told_first_.push_back(told);
    else
        told_[created_.back()].push_back(told);
}

// The records of the run's logs against what the run did: each log left
// has its record (but one the soak put back under another name), whole;
// each tells the cuts and the deletions to make room the tool printed while
// it was written, at the log's length then, as many cuts as the soak made;
// and a run that stopped ends its last log's record with its end, the bytes
// it captured. A log the tool deleted took its record with it.
void Soak::check_records(uint64_t captured)
{
    const std::vector<std::string> now = folder_.log_names();
    auto present = [&](const std::string &n) {
        return std::find(now.begin(), now.end(), n) != now.end();
    };
    // A stop with the port away ends the run before the port is back, and
    // may come before the capture has seen it go.
    const int returned = resets_made_ - (stopped_away_ ? 1 : 0);
    if (back_lines_ != returned ||
        (lost_lines_ != returned && !(stopped_away_ && lost_lines_ == returned + 1)))
        fail_run("the soak cut the port " + std::to_string(resets_made_) + " times, the tool said " +
                     std::to_string(lost_lines_) + " times it was lost and " +
                     std::to_string(back_lines_) + " times it was back",
                 current_fault());
    // A log deleted to make room is gone.
    for (const auto &logs : told_)
        for (const auto &t : logs.second)
            if (t.compare(0, 13, "deleted name=") == 0 &&
                present(t.substr(13, t.find(' ', 13) - 13)))
                fail_run("the tool said it deleted " + t.substr(13) + ", but the log is there",
                         current_fault());
    for (const auto &log : created_) {
        if (!present(log) || no_record_.count(log) > 0)
            continue;
        RecordTold r = read_record(folder_.dir(), log);
        if (!r.present) {
            fail_run("the log file " + log + " has no record beside it", current_fault());
            continue;
        }
        for (const auto &why : r.failures)
            fail_run(why, current_fault());
        const std::vector<std::string> &want = told_[log];
        f_.records++;
        for (const auto &w : r.told)
            (w.compare(0, 5, "port-") == 0 ? f_.record_cuts : f_.record_deletions)++;
        if (r.told != want) {
            auto list = [](const std::vector<std::string> &v) {
                std::string l;
                for (const auto &w : v)
                    l += (l.empty() ? "" : ", ") + w;
                return l.empty() ? std::string("nothing") : "(" + l + ")";
            };
            fail_run("the record of " + log + " tells " + list(r.told) + ", the run did " +
                         list(want),
                     current_fault());
        }
    }
    if (killed_ || created_.empty())
        return;
    // A last log that held no byte went at the end with its record.
    const std::string &last = created_.back();
    if (!present(last)) {
        f_.ends_unrecorded++;
        return;
    }
    RecordTold r = read_record(folder_.dir(), last);
    const std::string end = "end reason=";
    const std::string bytes = " bytes=" + std::to_string(captured) + " ";
    if (r.present && (r.last.compare(0, end.size(), end) != 0 || r.last.find(bytes) == std::string::npos))
        fail_run("the record of the run's last log " + last + " ends in \"" + r.last +
                     "\", not in its end with" + bytes + "captured",
                 current_fault());
    f_.record_ends++;
}

// What is left in the port once the run has ended: the capture read it all.
uint64_t Soak::read_leftover()
{
    uint8_t buf[65536];
    uint64_t n = 0;
    ssize_t k;
    pump(0);
    while ((k = read(pty_.slave, buf, sizeof buf)) > 0)
        n += (uint64_t)k;
    return n;
}

// After a run that could not go on: a new capturing process, and the module
// as at the start of a run.
void Soak::recover()
{
    if (stopped_)
        kill(child_, SIGCONT);
    stopped_ = false;
    kill(-child_, SIGKILL);
    int st;
    waitpid(child_, &st, 0);
    for (int fd : {control_, status_, out_, err_})
        close(fd);
    child_ = -1;
    if (away_)
        come_back();
    tx_.quiet();
    tx_.discard();
    read_leftover();
    spawn_capture();
    respawned_ = true;
}

// ---------------------------------------------------------------- the soak

int Soak::run()
{
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    prepare();
    printf("soak: seed %" PRIu64 ", %.1f minutes, log files of %" PRIu64 " KiB, deletion from the "
           "renewal %d on (pause %u s), paced at %" PRIu64 " KiB/s into a %" PRIu64 " KiB buffer\n",
           o_.seed, o_.minutes, o_.size_limit / 1024, o_.threshold, o_.pause_s, o_.rate / 1024,
           o_.buffer / 1024);
    printf("soak: logs in %s (%s); resets %s; full disks %s; the log writer's signals, deleted "
           "logs, silences and kills %s\n",
           folder_.dir().c_str(), tmpfs_ ? "a tmpfs of their own" : "no tmpfs: not root",
           can_hang_up_ ? "on" : "off (not root)", o_.full_disk ? "on" : full_disk_off_,
           o_.new_faults ? "on" : "off (--no-new-faults)");
    fflush(stdout);
    soak_start_ = now_us();
    const int64_t deadline = soak_start_ + (int64_t)(o_.minutes * 60 * 1e6);
    int status = 0;
    int index = o_.first_run;
    try {
        spawn_capture();
        while (now_us() < deadline && (o_.runs == 0 || index < o_.first_run + o_.runs))
            run_one(plan_run(o_.seed, index++, o_.new_faults));
    } catch (const RunFailed &e) {
        if (e.why != "stopping at the first failure")
            printf("soak: %s\n", e.why.c_str());
        status = 1;
    }
    double soaked = (now_us() - soak_start_) / 1e6;
    f_.rss_end = peak_rss_kib(child_);
    if (f_.rss_first_minute < 0)
        f_.rss_first_minute = f_.rss_end;
    if (f_.idle_first_minute < 0)
        f_.idle_first_minute = f_.idle_end;
    finish();
    print_figures(soaked);
    if (respawned_)
        printf("soak: the capturing process was replaced after a failure: its memory is not "
               "compared\n");
    else
        memory_held();
    if (f_.kills > 0)
        printf("soak: the capturing process was killed %d times: each one's memory is compared "
               "over its own life, the figures are the last one's\n",
               f_.kills);
    if (f_.failures > 0)
        status = 1;
    return status;
}

void Soak::print_figures(double seconds)
{
    const char *where[] = {"at start-up", "idle", "paused", "port away"};
    std::vector<std::pair<std::string, std::string>> kv = {
        {"seed", std::to_string(o_.seed)},
        {"soaked_s", std::to_string((long)seconds)},
        {"runs", std::to_string(f_.runs)},
        {"size_limit_kib", std::to_string(o_.size_limit / 1024)},
        {"delete_threshold", std::to_string(o_.threshold)},
        {"paced_kib_s", std::to_string(o_.rate / 1024)},
        {"buffer_kib", std::to_string(o_.buffer / 1024)},
        {"stops_sigint", std::to_string(f_.sigint)},
        {"stops_sigterm", std::to_string(f_.sigterm)},
        {"stops_sigquit", std::to_string(f_.sigquit)},
    };
    for (int i = 0; i < 4; i++) {
        std::string k = std::string("stops_") + where[i];
        std::replace(k.begin(), k.end(), ' ', '_');
        std::replace(k.begin(), k.end(), '-', '_');
        kv.push_back({k, std::to_string(f_.stop_where[i])});
    }
    char b[64];
    auto fixed = [&](double v) {
        snprintf(b, sizeof b, "%.1f", v);
        return std::string(b);
    };
    std::vector<std::pair<std::string, std::string>> more = {
        {"resets", std::to_string(f_.resets)},
        {"returns", std::to_string(f_.returns)},
        {"records_checked", std::to_string(f_.records)},
        {"record_cut_lines", std::to_string(f_.record_cuts)},
        {"record_deletion_lines", std::to_string(f_.record_deletions)},
        {"record_ends", std::to_string(f_.record_ends)},
        {"ends_unrecorded", std::to_string(f_.ends_unrecorded)},
        {"write_stalls", std::to_string(f_.stalls)},
        {"write_stall_ms", std::to_string(f_.stall_ms)},
        {"capture_waits", std::to_string(f_.ring_full_lines)},
        {"away_s", fixed(f_.away_s)},
        {"pauses", std::to_string(f_.pauses)},
        {"pause_ms", std::to_string(f_.pause_ms)},
        {"bursts", std::to_string(f_.bursts)},
        {"burst_s", fixed(f_.burst_s)},
        {"burst_mib", std::to_string(f_.burst_bytes / kMiB)},
        {"paced", std::to_string(f_.paced)},
        {"paced_s", fixed(f_.paced_s)},
        {"paced_mib", std::to_string(f_.paced_bytes / kMiB)},
        {"full_disks", std::to_string(f_.fills)},
        {"full_disks_skipped", std::to_string(f_.fills_skipped)},
        {"clock_jumps_back", std::to_string(f_.clock_back)},
        {"clock_jumps_forward", std::to_string(f_.clock_forward)},
        {"renewals", std::to_string(f_.renewals)},
        {"deletions", std::to_string(f_.deletion_lines)},
        {"disk_full_deletions", std::to_string(f_.disk_full_lines)},
        {"space_low_deletions", std::to_string(f_.space_low_lines)},
        {"log_files_deleted", std::to_string(f_.files_deleted)},
        {"log_files_pruned", std::to_string(f_.pruned)},
        {"renewals_sigalrm", std::to_string(f_.renew_sigalrm)},
        {"renewals_sigusr1", std::to_string(f_.renew_sigusr1)},
        {"status_requests", std::to_string(f_.status_requests)},
        {"status_lines", std::to_string(f_.status_lines)},
        {"logs_deleted_under", std::to_string(f_.unlinks)},
        {"logs_deleted_under_skipped", std::to_string(f_.unlinks_skipped)},
        {"logs_deleted_under_kib", std::to_string(f_.unlinked_bytes / 1024)},
        {"max_notice_ms", std::to_string(f_.max_notice_ms)},
        {"silences", std::to_string(f_.silences)},
        {"silences_mid_chunk", std::to_string(f_.silences_mid_chunk)},
        {"silences_skipped", std::to_string(f_.silences_skipped)},
        {"kills", std::to_string(f_.kills)},
        {"max_log_files", std::to_string(f_.max_folder_files)},
        {"max_log_mib", std::to_string(f_.max_folder_bytes / kMiB)},
        {"bytes_sent", std::to_string(tx_.sent_bytes())},
        {"frames_sent", std::to_string(tx_.sent_frames())},
        {"frames_dropped", std::to_string(tx_.dropped_frames())},
        {"frames_lost", std::to_string(f_.frames_lost)},
        {"max_write_gap_ms", std::to_string(tx_.max_gap_us() / 1000)},
        {"rss_first_minute_kib", std::to_string(f_.idle_first_minute)},
        {"rss_end_kib", std::to_string(f_.idle_end)},
        {"peak_rss_first_minute_kib", std::to_string(f_.rss_first_minute)},
        {"peak_rss_end_kib", std::to_string(f_.rss_end)},
        {"failures", std::to_string(f_.failures)},
    };
    kv.insert(kv.end(), more.begin(), more.end());
    for (const auto &[k, v] : kv)
        printf("%s=%s\n", k.c_str(), v.c_str());
    if (!o_.report.empty()) {
        FILE *r = fopen(o_.report.c_str(), "w");
        if (r != nullptr) {
            for (const auto &[k, v] : kv)
                fprintf(r, "%s=%s\n", k.c_str(), v.c_str());
            fclose(r);
        }
    }
    fflush(stdout);
}

} // namespace

int run_soak(const Options &o)
{
    return Soak(o).run();
}

} // namespace soak
