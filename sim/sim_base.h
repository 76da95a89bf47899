// What every part of the simulated module shares: its clock and its
// diagnostics.
#pragma once

#include <cstdint>

namespace modem_sim {

// Microseconds since the program started (steady clock).
int64_t now_us();

// Prefix of every diagnostic, "modem_sim" unless a program sets its own.
void set_program_name(const char* name);
const char* program_name();

// Prints "<program>: <message>" and a line feed on standard error.
void diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A system error the program cannot go on after: prints what and the error
// text of errno, then exits with status 2.
[[noreturn]] void fail(const char* what);

}  // namespace modem_sim
