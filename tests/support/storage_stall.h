// A slow log storage: set as the tool's log-write hook, the write that
// passes each `every` bytes of log blocks for `ms` milliseconds, the first
// `limit` times (0: every time), as a busy SD card or flash holds a write
// up. Shared by the tests, the loss benchmark and the fault soak.
#pragma once

#include <cstdint>

namespace modem_sim {

struct StorageStall {
    uint64_t every = 0;          // bytes of log between two stalls; 0: none
    unsigned ms = 0;             // how long each stall blocks the write
    unsigned long limit = 0;     // stalls at most; 0: no limit
    uint64_t logged = 0;         // bytes the hook has seen
    unsigned long stalls = 0;    // stalls made
    unsigned long stalled_ms = 0;
};

// The hook's state. Set with storage_stall_set before a run; until the run
// has ended only its log writer touches it.
extern StorageStall g_storage_stall;

// Starts a new plan: counts and bytes back to 0.
void storage_stall_set(uint64_t every, unsigned ms, unsigned long limit = 0);

// The hook (the log-write hook's signature): counts len bytes and blocks
// when they pass the next multiple of every.
void storage_stall_hook(int len);

}  // namespace modem_sim
