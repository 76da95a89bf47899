#include "pty.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_base.h"

namespace modem_sim {

void Pty::open() {
  master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) fail("posix_openpt");
  if (grantpt(master) != 0) fail("grantpt");
  if (unlockpt(master) != 0) fail("unlockpt");
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) fail("ptsname");
  path = name;
  if (fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) fail("fcntl");
  if (fcntl(master, F_SETFD, FD_CLOEXEC) != 0) fail("fcntl");
  open_slave();
}

void Pty::open_slave() {
  if (slave >= 0) ::close(slave);
  slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) fail(path.c_str());
}

void Pty::close_master() {
  if (master >= 0) ::close(master);
  master = -1;
}

void Pty::close_slave() {
  if (slave >= 0) ::close(slave);
  slave = -1;
}

bool Pty::line_settings(termios& t) const { return slave >= 0 && tcgetattr(slave, &t) == 0; }

void Pty::lock(bool on) {
  int v = on ? 1 : 0;
  if (ioctl(master, TIOCSPTLCK, &v) != 0) fail("TIOCSPTLCK");
}

bool Pty::is_raw(const termios& t) {
  return !(t.c_lflag & (ICANON | ECHO)) && !(t.c_iflag & ICRNL) && cfgetospeed(&t) != B0;
}

int Pty::input_queued() const {
  int n = 0;
  if (slave < 0 || ioctl(slave, TIOCINQ, &n) != 0) return 0;
  return n;
}

// A helper makes the slave the controlling terminal of a session of its own
// and calls vhangup(), which hangs that terminal up the same way as
// TIOCVHANGUP. qemu-user runs vhangup() but does not translate the
// TIOCVHANGUP ioctl.
bool Pty::hang_up() {
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // The parent's handlers are not the helper's to run.
    for (int s = 1; s < NSIG; s++) {
      struct sigaction sa {};
      if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN)
        signal(s, SIG_DFL);
    }
    signal(SIGHUP, SIG_IGN);  // the hang-up signals the session leader
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) {
      dprintf(2, "%s: making the slave a controlling terminal: %s\n", program_name(),
              strerror(errno));
      _exit(1);
    }
    if (vhangup() != 0) {
      dprintf(2, "%s: vhangup: %s\n", program_name(), strerror(errno));
      _exit(1);
    }
    _exit(0);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace modem_sim
