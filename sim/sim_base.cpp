/*
 * Keeps one start time and one program name for the whole process, so that clock readings share an
 * origin and diagnostics, the one before a fatal exit included, share a prefix.
 */
#include "sim_base.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace modem_sim {
namespace {

const auto kStart = std::chrono::steady_clock::now();
const char* g_program = "modem_sim";

}  // namespace

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               kStart)
      .count();
}

// Keeps the pointer, not a copy: the string must outlive later diagnostics.
void set_program_name(const char* name) { g_program = name; }
const char* program_name() { return g_program; }

void diag(const char* fmt, ...) {
  // Longer messages are cut to 1023 characters.
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  fprintf(stderr, "%s: %s\n", g_program, msg);
}

void fail(const char* what) {
  diag("%s: %s", what, strerror(errno));
  exit(2);
}

}  // namespace modem_sim
