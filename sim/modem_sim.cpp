// modem_sim: a simulated 4G modem trace port on a pseudo-terminal.
//
// The master side plays the modem: it streams trace frames (see frames.h)
// to whoever has the slave open, records what that program sends back, and
// ends the session by closing the master or hanging the line up. See
// README.md for the options.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "frames.h"
#include "pty.h"
#include "sim_base.h"
#include "traffic.h"

namespace {

using modem_sim::diag;
using modem_sim::fail;
using modem_sim::now_us;
using modem_sim::Pty;
using modem_sim::Receiver;
using modem_sim::Sender;

constexpr size_t kMinBuffer = 4 * 1024;  // several of the largest frames
constexpr int64_t kDrainStableUs = 100 * 1000;
// The line must stay raw and unchanged this long before the trace starts:
// set-up often goes raw, B0 for the hang-up pulse, back to speed, then
// flushes its input; bytes sent in between would be thrown away.
constexpr int64_t kSettleUs = 100 * 1000;
constexpr int64_t kKillGraceUs = 2 * 1000 * 1000;

// ---------------------------------------------------------------- options

enum class EndMode { kClose, kHangup, kNone, kSignal };

// How a phase of the trace ends: the slave hung up (the same pty comes
// back), or the master closed (a bridge or a network serial server that
// goes away) and a new pty served under --link.
enum class ResetMode { kHangup, kClose };

struct Config {
  uint64_t bytes = 0;
  uint64_t rate = 0;  // bytes per second, 0 = as fast as the port takes them
  uint64_t buffer = 1 << 20;
  uint64_t start_beats = 0;  // heartbeat frames to wait for before the trace
  std::string start_rule;    // a rule file whose bytes, after a frame, start the trace
  double start_delay = 0;
  double end_delay = 0;
  double timeout = 60;  // 0 = never
  EndMode end = EndMode::kClose;
  int end_signal = 0;     // for kSignal
  uint64_t hangups = 0;   // hang-ups between phases of the trace
  ResetMode reset = ResetMode::kHangup;  // what each of them does
  double away = 0;        // how long the port stays away after each
  std::string link;       // a symbolic link to the slave, as a by-id name
  std::string dir;
  std::string record;
  std::string record_times;
  std::string heartbeats;
  std::string report;
  std::string verify_dir;
  std::optional<uint64_t> expect_bytes;
  std::optional<uint64_t> expect_frames;
  std::vector<std::string> command;
};

const char kUsage[] =
    "usage: modem_sim [options] [-- command args...]   ({} in args = slave path)\n"
    "       modem_sim --verify DIR [--expect-bytes N] [--expect-frames N]\n"
    "options: --bytes N  --rate BPS  --buffer N  --start-after-beats N  --start-after-rule FILE\n"
    "         --start-delay S\n"
    "         --end close|hangup|none|signal:NAME  --hangups N  --reset hangup|close\n"
    "         --away S  --link PATH\n"
    "         --end-delay S  --timeout S  --dir DIR  --record FILE  --record-times FILE\n"
    "         --heartbeats FILE\n"
    "         --report FILE   (sizes take K, M, G suffixes, 1024-based)\n";

[[noreturn]] void usage(const char* why) {
  if (why) diag("%s", why);
  fputs(kUsage, stderr);
  exit(2);
}

bool parse_size(const char* s, uint64_t& out) {
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno || end == s || *s == '-') return false;
  uint64_t mul = 1;
  switch (*end) {
    case '\0': break;
    case 'K': case 'k': mul = 1ull << 10; ++end; break;
    case 'M': case 'm': mul = 1ull << 20; ++end; break;
    case 'G': case 'g': mul = 1ull << 30; ++end; break;
    default: return false;
  }
  if (*end != '\0' || (v && mul > UINT64_MAX / v)) return false;
  out = v * mul;
  return true;
}

bool parse_seconds(const char* s, double& out) {
  char* end = nullptr;
  errno = 0;
  double v = strtod(s, &end);
  if (errno || end == s || *end != '\0' || !(v >= 0) || v > 1e9) return false;
  out = v;
  return true;
}

int signal_number(const char* name) {
  static const struct { const char* name; int sig; } kNames[] = {
      {"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}, {"QUIT", SIGQUIT}, {"KILL", SIGKILL}};
  for (const auto& n : kNames)
    if (!strcmp(name, n.name)) return n.sig;
  return 0;
}

Config parse_args(int argc, char** argv) {
  enum {
    kBytes = 256, kRate, kBuffer, kStartBeats, kStartDelay, kEnd, kEndDelay, kTimeout, kDir, kRecord,
    kRecordTimes, kHeartbeats, kReport, kVerify, kExpectBytes, kExpectFrames, kHelp,
    kHangups, kAway, kLink, kStartRule, kReset
  };
  static const option longopts[] = {
      {"bytes", required_argument, nullptr, kBytes},
      {"rate", required_argument, nullptr, kRate},
      {"buffer", required_argument, nullptr, kBuffer},
      {"start-after-beats", required_argument, nullptr, kStartBeats},
      {"start-after-rule", required_argument, nullptr, kStartRule},
      {"start-delay", required_argument, nullptr, kStartDelay},
      {"end", required_argument, nullptr, kEnd},
      {"end-delay", required_argument, nullptr, kEndDelay},
      {"timeout", required_argument, nullptr, kTimeout},
      {"dir", required_argument, nullptr, kDir},
      {"record", required_argument, nullptr, kRecord},
      {"record-times", required_argument, nullptr, kRecordTimes},
      {"heartbeats", required_argument, nullptr, kHeartbeats},
      {"report", required_argument, nullptr, kReport},
      {"verify", required_argument, nullptr, kVerify},
      {"expect-bytes", required_argument, nullptr, kExpectBytes},
      {"expect-frames", required_argument, nullptr, kExpectFrames},
      {"help", no_argument, nullptr, kHelp},
      {"hangups", required_argument, nullptr, kHangups},
      {"reset", required_argument, nullptr, kReset},
      {"away", required_argument, nullptr, kAway},
      {"link", required_argument, nullptr, kLink},
      {nullptr, 0, nullptr, 0},
  };
  Config c;
  opterr = 0;
  int opt;
  auto size_arg = [](uint64_t& out) {
    if (!parse_size(optarg, out)) usage((std::string("bad size: ") + optarg).c_str());
  };
  auto seconds_arg = [](double& out) {
    if (!parse_seconds(optarg, out)) usage((std::string("bad seconds: ") + optarg).c_str());
  };
  // '+': the command after "--" keeps its own options.
  while ((opt = getopt_long(argc, argv, "+", longopts, nullptr)) != -1) {
    uint64_t v = 0;
    switch (opt) {
      case kBytes: size_arg(c.bytes); break;
      case kRate: size_arg(c.rate); break;
      case kBuffer: size_arg(c.buffer); break;
      case kStartBeats: size_arg(c.start_beats); break;
      case kStartRule: c.start_rule = optarg; break;
      case kStartDelay: seconds_arg(c.start_delay); break;
      case kEndDelay: seconds_arg(c.end_delay); break;
      case kTimeout: seconds_arg(c.timeout); break;
      case kEnd:
        if (!strcmp(optarg, "close")) c.end = EndMode::kClose;
        else if (!strcmp(optarg, "hangup")) c.end = EndMode::kHangup;
        else if (!strcmp(optarg, "none")) c.end = EndMode::kNone;
        else if (!strncmp(optarg, "signal:", 7) && (c.end_signal = signal_number(optarg + 7)) > 0)
          c.end = EndMode::kSignal;
        else usage("--end takes close, hangup, none or signal:TERM|INT|HUP|QUIT|KILL");
        break;
      case kHangups: size_arg(c.hangups); break;
      case kReset:
        if (!strcmp(optarg, "hangup")) c.reset = ResetMode::kHangup;
        else if (!strcmp(optarg, "close")) c.reset = ResetMode::kClose;
        else usage("--reset takes hangup or close");
        break;
      case kAway: seconds_arg(c.away); break;
      case kLink: c.link = optarg; break;
      case kDir: c.dir = optarg; break;
      case kRecord: c.record = optarg; break;
      case kRecordTimes: c.record_times = optarg; break;
      case kHeartbeats: c.heartbeats = optarg; break;
      case kReport: c.report = optarg; break;
      case kVerify: c.verify_dir = optarg; break;
      case kExpectBytes: size_arg(v); c.expect_bytes = v; break;
      case kExpectFrames: size_arg(v); c.expect_frames = v; break;
      case kHelp: fputs(kUsage, stdout); exit(0);
      default:
        usage((std::string("unknown or incomplete option: ") + argv[optind - 1]).c_str());
    }
  }
  for (int i = optind; i < argc; ++i) c.command.emplace_back(argv[i]);
  if (c.buffer < kMinBuffer) usage("--buffer must be at least 4K");
  if (!c.verify_dir.empty() && !c.command.empty()) usage("--verify takes no command");
  if (c.reset == ResetMode::kClose && c.hangups > 0 && c.link.empty())
    usage("--reset close needs --link: the new pty has another path");
  return c;
}

// ---------------------------------------------------------------- signals

int g_signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = write(g_signal_pipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

const int kHandledSignals[] = {SIGCHLD, SIGINT, SIGTERM, SIGHUP};

// Signals arrive as bytes on a pipe, so the poll loop sees them.
void install_signal_pipe() {
  if (pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) fail("pipe");
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int s : kHandledSignals) sigaction(s, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// ---------------------------------------------------------------- session

class Session {
 public:
  explicit Session(Config c) : cfg_(std::move(c)), tx_(cfg_.bytes, cfg_.rate, cfg_.buffer) {}

  int run() {
    install_signal_pipe();
    open_receiver();
    pty_.open();
    make_link();
    if (cfg_.command.empty()) {
      printf("%s\n", pty_.path.c_str());
      fflush(stdout);
    } else {
      spawn_child();
    }

    bool go = wait_for_raw() && wait_for_beats() && wait_for_rule() && pause(cfg_.start_delay) &&
              send_phases();
    if (go && cfg_.end != EndMode::kNone) {
      go = drain_input();
      if (go && cfg_.end_delay > 0) go = pause(cfg_.end_delay) && drain_input();
    } else if (go) {
      go = pause(cfg_.end_delay);
    }
    if (go) end_action();
    if (!interrupted_) wait_child();
    if (interrupted_) kill_child();
    end_strays();
    tx_.stop(now_us());
    read_master();
    rx_.close();
    pty_.close_master();
    pty_.close_slave();
    remove_link();
    write_report();
    if (interrupted_) {
      diag("interrupted");
      return 2;
    }
    return 0;
  }

 private:
  void open_receiver() {
    rx_.open({cfg_.record, cfg_.record_times, cfg_.heartbeats});
    if (cfg_.start_rule.empty()) return;
    FILE* f = fopen(cfg_.start_rule.c_str(), "re");
    if (!f) fail(cfg_.start_rule.c_str());
    std::string rule;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) rule.append(buf, n);
    if (ferror(f)) fail(cfg_.start_rule.c_str());
    fclose(f);
    rx_.expect_rule(std::move(rule));
  }

  // ---- child

  void spawn_child() {
    std::vector<std::string> args = cfg_.command;
    for (auto& a : args)
      for (size_t at = a.find("{}"); at != std::string::npos; at = a.find("{}", at + pty_.path.size()))
        a.replace(at, 2, pty_.path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    sigset_t block, old;
    sigemptyset(&block);
    for (int s : kHandledSignals) sigaddset(&block, s);
    sigprocmask(SIG_BLOCK, &block, &old);
    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
      // Own process group, so a timeout reaches what a shell started too.
      setpgid(0, 0);
      for (int s : kHandledSignals) signal(s, SIG_DFL);
      signal(SIGPIPE, SIG_DFL);
      // A signal ignored here stays ignored in the command, as exec keeps
      // it. Said again because qemu-user, running the simulator for another
      // architecture, keeps a default-fatal signal's ignored state to itself
      // and would let the command start with the default action.
      for (int s = 1; s < NSIG; s++) {
        struct sigaction sa {};
        if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) signal(s, SIG_IGN);
      }
      sigprocmask(SIG_SETMASK, &old, nullptr);
      if (!cfg_.dir.empty() && chdir(cfg_.dir.c_str()) != 0) {
        dprintf(2, "modem_sim: %s: %s\n", cfg_.dir.c_str(), strerror(errno));
        _exit(127);
      }
      execvp(argv[0], argv.data());
      dprintf(2, "modem_sim: %s: %s\n", argv[0], strerror(errno));
      _exit(127);
    }
    setpgid(pid, pid);
    child_ = pid;
    sigprocmask(SIG_SETMASK, &old, nullptr);
  }

  bool has_child() const { return child_ > 0; }

  void reap(int options) {
    if (!has_child() || child_exited_) return;
    int st = 0;
    pid_t r;
    do r = wait4(child_, &st, options, &child_usage_);
    while (r < 0 && errno == EINTR);
    if (r == child_) {
      child_exited_ = true;
      if (WIFEXITED(st)) child_status_ = std::to_string(WEXITSTATUS(st));
      else if (WIFSIGNALED(st)) child_status_ = "signal:" + std::to_string(WTERMSIG(st));
    }
  }

  // SIGTERM to the child's group, SIGKILL if it is still there 2 s later.
  void kill_child() {
    if (!has_child() || child_exited_) return;
    kill(-child_, SIGTERM);
    int64_t until = now_us() + kKillGraceUs;
    while (!child_exited_ && now_us() < until) pump(20, false);
    if (!child_exited_) {
      diag("child ignored SIGTERM, killing it");
      kill(-child_, SIGKILL);
      reap(0);
    }
  }

  // What the tool left running in its group (e.g. a shell's background
  // job) would hold the port open past the session.
  void end_strays() {
    if (!has_child() || kill(-child_, SIGTERM) != 0) return;
    int64_t until = now_us() + 200 * 1000;
    while (kill(-child_, 0) == 0 && now_us() < until) usleep(10 * 1000);
    kill(-child_, SIGKILL);
  }

  // ---- the event loop

  // One poll round: takes signals, records what the tool sent, writes
  // buffered trace if asked and the port has room.
  void pump(int timeout_ms, bool want_write) {
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {g_signal_pipe[0], POLLIN, 0};
    int mi = -1;
    if (pty_.master >= 0 && !master_dead_) {
      mi = static_cast<int>(n);
      fds[n++] = {pty_.master, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
    }
    if (poll(fds, n, timeout_ms) < 0 && errno != EINTR) fail("poll");
    if (fds[0].revents) take_signals();
    if (mi >= 0) {
      short re = fds[mi].revents;
      if (re & (POLLIN | POLLHUP | POLLERR)) read_master();
      if (want_write && (re & POLLOUT) && !master_dead_ && !tx_.write_some(pty_.master)) {
        diag("port write failed: %s", strerror(errno));
        port_failed_ = true;
      }
    }
  }

  void take_signals() {
    unsigned char sigs[64];
    ssize_t n;
    while ((n = read(g_signal_pipe[0], sigs, sizeof sigs)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (sigs[i] == SIGCHLD) reap(WNOHANG);
        else interrupted_ = true;
      }
    }
  }

  void read_master() {
    if (pty_.master < 0 || master_dead_) return;
    uint8_t buf[64 * 1024];
    for (;;) {
      ssize_t n = read(pty_.master, buf, sizeof buf);
      if (n > 0) {
        rx_.consume(buf, static_cast<size_t>(n), now_us());
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      // EIO: no slave descriptor is open any more (after a hang-up).
      master_dead_ = true;
      return;
    }
  }

  // The session goes on while the tool runs (or, without a command, until
  // a signal) and the port works.
  bool running() const { return !interrupted_ && !child_exited_ && !port_failed_; }

  bool expired(int64_t deadline) const { return deadline >= 0 && now_us() >= deadline; }
  int64_t deadline_from(int64_t t) const {
    return cfg_.timeout > 0 ? t + static_cast<int64_t>(cfg_.timeout * 1e6) : -1;
  }

  void time_out(const char* phase) {
    diag("timed out %s", phase);
    timed_out_ = true;
    kill_child();
  }

  // ---- phases

  bool wait_for_raw() {
    int64_t deadline = deadline_from(now_us());
    termios last{};
    int64_t raw_since = -1;
    while (running()) {
      termios t{};
      int64_t now = now_us();
      if (!pty_.line_settings(t) || !Pty::is_raw(t)) {
        raw_since = -1;
      } else if (raw_since < 0 || memcmp(&t, &last, sizeof t) != 0) {
        raw_since = now;
        last = t;
      } else if (now - raw_since >= kSettleUs) {
        return true;
      }
      if (expired(deadline)) {
        time_out("waiting for the line to be set raw");
        return false;
      }
      pump(2, false);
    }
    return false;
  }

  // A tool that starts reading well after it sets the line up (e.g. after
  // its heartbeat thread is running) gets the trace from when it reads.
  bool wait_for_beats() {
    int64_t deadline = deadline_from(now_us());
    while (running()) {
      if (rx_.heartbeats() >= cfg_.start_beats) return true;
      if (expired(deadline)) {
        time_out("waiting for heartbeat frames");
        return false;
      }
      pump(2, false);
    }
    return false;
  }

  // A module starts tracing once it is configured: when the rule file has
  // arrived.
  bool wait_for_rule() {
    int64_t deadline = deadline_from(now_us());
    while (running()) {
      if (rx_.rule_arrived()) return true;
      if (expired(deadline)) {
        time_out("waiting for the rule file");
        return false;
      }
      pump(1, false);
    }
    return false;
  }

  // Waits, still recording.
  bool pause(double seconds) {
    int64_t until = now_us() + static_cast<int64_t>(seconds * 1e6);
    while (running()) {
      int64_t left = until - now_us();
      if (left <= 0) break;
      pump(static_cast<int>(std::min<int64_t>(10, (left + 999) / 1000)), false);
    }
    return running();
  }

  // The trace in hangups + 1 phases of equal size (the last takes the
  // remainder); between two, the line is hung up and the tool is waited
  // for, as after a reset of the module.
  bool send_phases() {
    for (uint64_t phase = 0;; ++phase) {
      bool last = phase == cfg_.hangups;
      tx_.set_limit(last ? UINT64_MAX : cfg_.bytes / (cfg_.hangups + 1) * (phase + 1));
      uint64_t before = tx_.sent_bytes();
      if (phase > 0) tx_.resume(now_us());
      bool ok = send_trace();
      phase_bytes_.push_back(tx_.sent_bytes() - before);
      if (!ok || last) return ok;
      tx_.stop(now_us());
      if (!drain_input() || !hang_up_and_wait_for_return()) return false;
    }
  }

  bool send_trace() {
    if (start_us_ < 0) {
      start_us_ = now_us();
      tx_.start(start_us_);
    }
    // Without an end action the tool is given `timeout` from the start;
    // otherwise only a port that takes nothing for that long times out.
    const bool fixed = cfg_.end == EndMode::kNone;
    int64_t deadline = deadline_from(start_us_);
    while (running()) {
      int64_t t = now_us();
      tx_.generate(t);
      if (tx_.phase_sent()) return true;
      // Paced: wake every millisecond to generate. Unpaced: POLLOUT wakes
      // us; the timeout only guards against a missed wake-up.
      pump(tx_.paced() ? 1 : 10, tx_.has_data());
      if (!fixed) {
        int64_t since = tx_.waiting_since();
        deadline = since >= 0 ? deadline_from(since) : -1;
      }
      if (expired(deadline)) {
        time_out("sending the trace");
        return false;
      }
    }
    return false;
  }

  // Closing or hanging up discards what the tool has not read yet: wait
  // until its input queue has been empty for a while.
  bool drain_input() {
    int64_t deadline = deadline_from(now_us());
    int64_t empty_since = -1;
    while (running()) {
      int64_t t = now_us();
      if (pty_.input_queued() > 0) {
        empty_since = -1;
      } else if (empty_since < 0) {
        empty_since = t;
      } else if (t - empty_since >= kDrainStableUs) {
        return true;
      }
      if (expired(deadline)) {
        time_out("waiting for the tool to read the trace");
        return false;
      }
      pump(5, false);
    }
    return false;
  }

  void hang_up_slave() {
    if (!pty_.hang_up()) diag("hanging the slave up failed");
  }

  // A hang-up between phases (or, with --reset close, a new pty in place
  // of one whose master closed): the port goes away for --away seconds (the
  // slave locked, the link removed), then the tool is waited for. It is
  // back once the line has gone through B0, the hang-up pulse of a fresh
  // set-up (a hang-up leaves the line settings as they were, raw), and is
  // raw and settled again.
  bool hang_up_and_wait_for_return() {
    read_master();
    if (cfg_.reset == ResetMode::kClose) {
      // The old pty goes with its master; a read the tool has blocked on
      // its slave returns EIO. A new one takes the link's name.
      pty_.close_slave();
      pty_.close_master();
      hangup_us_.push_back(now_us());
      remove_link();
      pty_.open();
      if (cfg_.away <= 0) make_link();
    } else {
      hang_up_slave();
      hangup_us_.push_back(now_us());
      pty_.open_slave();  // its old descriptor went with the hang-up
    }
    master_dead_ = false;  // the slave is open again
    if (cfg_.away > 0) {
      pty_.lock(true);
      remove_link();
      int64_t cpu = child_cpu_ms();
      bool ok = pause(cfg_.away);
      int64_t after = child_cpu_ms();
      if (cpu >= 0 && after >= 0 && away_cpu_ms_ >= 0) away_cpu_ms_ += after - cpu;
      else away_cpu_ms_ = -1;
      pty_.lock(false);
      make_link();
      if (!ok) return false;
    }
    int64_t deadline = deadline_from(now_us());
    while (running()) {
      termios t{};
      if (pty_.line_settings(t) && cfgetospeed(&t) == B0) return wait_for_raw();
      if (expired(deadline)) {
        time_out("waiting for the tool to set the line up again");
        return false;
      }
      pump(2, false);
    }
    return false;
  }

  // User and system CPU time of the command so far, from /proc; -1 if
  // unknown.
  int64_t child_cpu_ms() const {
    if (!has_child() || child_exited_) return -1;
    FILE* f = fopen(("/proc/" + std::to_string(child_) + "/stat").c_str(), "re");
    if (!f) return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char* p = strrchr(buf, ')');  // the command name may hold blanks
    unsigned long long utime = 0, stime = 0;
    // After ")": state and 10 more fields, then utime and stime (in ticks).
    if (!p || sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                     &stime) != 2)
      return -1;
    return static_cast<int64_t>((utime + stime) * 1000 / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK)));
  }

  void make_link() {
    if (cfg_.link.empty()) return;
    unlink(cfg_.link.c_str());
    if (symlink(pty_.path.c_str(), cfg_.link.c_str()) != 0) fail(cfg_.link.c_str());
  }
  void remove_link() {
    if (!cfg_.link.empty()) unlink(cfg_.link.c_str());
  }

  void end_action() {
    end_us_ = now_us();
    switch (cfg_.end) {
      case EndMode::kClose:
        read_master();
        pty_.close_master();
        break;
      case EndMode::kHangup:
        hang_up_slave();
        break;
      case EndMode::kNone:
        break;
      case EndMode::kSignal:
        if (has_child()) kill(child_, cfg_.end_signal);
        break;
    }
  }

  void wait_child() {
    if (!has_child()) {
      // Without a tool of its own, `none` keeps the port up until timeout.
      if (cfg_.end == EndMode::kNone && !interrupted_) {
        int64_t deadline = deadline_from(start_us_ >= 0 ? start_us_ : now_us());
        while (!interrupted_ && !expired(deadline)) pump(50, false);
      }
      return;
    }
    int64_t base = cfg_.end == EndMode::kNone && start_us_ >= 0 ? start_us_
                   : end_us_ >= 0                               ? end_us_
                                                                : now_us();
    int64_t deadline = deadline_from(base);
    while (!child_exited_ && !interrupted_) {
      if (expired(deadline)) {
        time_out("waiting for the tool to exit");
        break;
      }
      pump(50, false);
    }
  }

  void write_report() {
    if (cfg_.report.empty()) return;
    FILE* f = fopen(cfg_.report.c_str(), "we");
    if (!f) fail(cfg_.report.c_str());
    fprintf(f, "sent_bytes=%" PRIu64 "\n", tx_.sent_bytes());
    fprintf(f, "sent_frames=%" PRIu64 "\n", tx_.sent_frames());
    fprintf(f, "dropped_frames=%" PRIu64 "\n", tx_.dropped_frames());
    fprintf(f, "dropped_bytes=%" PRIu64 "\n", tx_.dropped_bytes());
    fprintf(f, "generated_frames=%" PRIu64 "\n", tx_.generated_frames());
    fprintf(f, "generated_bytes=%" PRIu64 "\n", tx_.generated_bytes());
    fprintf(f, "unsent_bytes=%" PRIu64 "\n", tx_.buffered_bytes());
    fprintf(f, "rx_bytes=%" PRIu64 "\n", rx_.bytes());
    fprintf(f, "rx_heartbeats=%" PRIu64 "\n", rx_.heartbeats());
    fprintf(f, "max_write_gap_ms=%" PRId64 "\n", tx_.max_gap_us() / 1000);
    fprintf(f, "child_status=%s\n", has_child() ? child_status_.c_str() : "none");
    // What the command used: itself and the children it waited for.
    auto us = [](const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec; };
    fprintf(f, "child_user_us=%" PRId64 "\n", child_exited_ ? us(child_usage_.ru_utime) : -1);
    fprintf(f, "child_sys_us=%" PRId64 "\n", child_exited_ ? us(child_usage_.ru_stime) : -1);
    fprintf(f, "child_maxrss_kb=%ld\n", child_exited_ ? child_usage_.ru_maxrss : -1L);
    fprintf(f, "timed_out=%d\n", timed_out_ ? 1 : 0);
    fprintf(f, "start_us=%" PRId64 "\n", start_us_);
    fprintf(f, "end_us=%" PRId64 "\n", end_us_);
    fprintf(f, "last_sent_us=%" PRId64 "\n", tx_.last_sent_us());
    fprintf(f, "hangups=%zu\n", hangup_us_.size());
    std::string list;
    for (uint64_t b : phase_bytes_) list += (list.empty() ? "" : ",") + std::to_string(b);
    fprintf(f, "phase_bytes=%s\n", list.c_str());
    list.clear();
    for (int64_t t : hangup_us_) list += (list.empty() ? "" : ",") + std::to_string(t);
    fprintf(f, "hangup_us=%s\n", list.c_str());
    fprintf(f, "away_cpu_ms=%" PRId64 "\n", cfg_.away > 0 && !hangup_us_.empty() ? away_cpu_ms_ : -1);
    if (fclose(f) != 0) fail(cfg_.report.c_str());
  }

  Config cfg_;
  Pty pty_;
  Sender tx_;
  Receiver rx_;
  pid_t child_ = -1;
  bool child_exited_ = false;
  std::string child_status_ = "unknown";
  rusage child_usage_{};
  bool interrupted_ = false;
  bool master_dead_ = false;
  bool port_failed_ = false;
  bool timed_out_ = false;
  int64_t start_us_ = -1;  // trace sending began
  std::vector<uint64_t> phase_bytes_;  // trace bytes the port took in each phase
  std::vector<int64_t> hangup_us_;     // when each hang-up between phases was done
  int64_t away_cpu_ms_ = 0;            // the command's CPU time while the port was away
  int64_t end_us_ = -1;    // end action taken
};

int verify_mode(const Config& c) {
  modem_sim::VerifyOptions opt;
  opt.expect_bytes = c.expect_bytes;
  opt.expect_frames = c.expect_frames;
  modem_sim::VerifyResult r = modem_sim::verify_dir(c.verify_dir, opt);
  printf("%s\n", r.summary().c_str());
  if (!r.error.empty()) return 2;
  return r.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg = parse_args(argc, argv);
  if (!cfg.verify_dir.empty()) return verify_mode(cfg);
  return Session(std::move(cfg)).run();
}
