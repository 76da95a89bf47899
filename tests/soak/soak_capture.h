// The fault soak's capturing process: the tool's run sequence and capture
// loop, in-process, one run after another in the same process, so that what
// a run leaves behind (descriptors, threads, memory) shows in the next.
//
// It says "ready" on its status descriptor, then takes one line per run on
// its control descriptor,
//   run <port path> <size limit> <deletion threshold> <deletion pause s>
//       <write stall every N bytes logged> <write stall ms, 0: none>
// answers "started" on its status descriptor once a stop would be this
// run's, runs the capture in its working directory until a stop (SIGINT,
// SIGTERM, SIGQUIT) or a failure ends it, and answers
//   ended stopped|failed <renewals> <write stalls> <their ms in all>
// End of file on the control descriptor ends the process (status 0).
#pragma once

#include <cstdint>
#include <string>

namespace soak {

// The body of the capturing process; returns its exit status.
int capture_process(int control, int status);

// The capture names its log files from the real clock moved by the offset
// (seconds) in the file "clock_offset" of the folder above its working
// directory, read for every name; this writes it, into dir.
void write_clock_offset(const std::string &dir, int64_t offset_s);

} // namespace soak
