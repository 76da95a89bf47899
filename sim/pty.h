// The module's trace port: a pseudo-terminal whose master side the
// simulated module drives and whose slave the tool opens, with the ways a
// module's port goes away (a hang-up, a port that cannot be opened).
#pragma once

#include <termios.h>

#include <string>

namespace modem_sim {

struct Pty {
  int master = -1;
  // The simulator's own slave descriptor: keeps the line (and its termios)
  // alive between the tool's opens, and is where line state is read
  // (tcgetattr, TIOCINQ) and the hang-up is done.
  int slave = -1;
  std::string path;

  // Opens a master (non-blocking, close-on-exec) and the own slave; exits
  // on a system error.
  void open();

  // Also the way back after a hang-up, which leaves the old descriptor dead.
  void open_slave();

  void close_master();
  void close_slave();

  bool line_settings(termios& t) const;

  // A locked slave cannot be opened (EIO): the port is away, as a USB
  // device is while it resets. Descriptors already open go on working.
  void lock(bool on);

  // The tool has set the line up raw: before that, the line discipline
  // would echo, translate CR and act on control characters. A line at B0
  // is in its hang-up pulse and is not ready either.
  static bool is_raw(const termios& t);

  // Bytes in the slave's input queue not yet read by the tool.
  int input_queued() const;

  // Hangs the slave up, as TIOCVHANGUP would: every open file of it, the
  // own slave descriptor too, then reads end of file and writes fail. Needs
  // root. Returns whether it was done.
  bool hang_up();
};

}  // namespace modem_sim
