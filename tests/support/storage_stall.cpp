/*
 * Counts log bytes and sleeps inside the write that crosses a multiple of every.
 */
#include "storage_stall.h"

#include <errno.h>
#include <time.h>

namespace modem_sim {

StorageStall g_storage_stall;

void storage_stall_set(uint64_t every, unsigned ms, unsigned long limit)
{
    g_storage_stall = StorageStall();
    g_storage_stall.every = every;
    g_storage_stall.ms = ms;
    g_storage_stall.limit = limit;
}

void storage_stall_hook(int len)
{
    StorageStall &s = g_storage_stall;
    uint64_t before = s.logged;

    s.logged += (uint64_t)len;
    // With every at 1000, going from 900 to 2100 changes the quotient from 0 to 2 and stalls once.
    if (s.ms == 0 || s.every == 0 || s.logged / s.every == before / s.every)
        return;
    if (s.limit != 0 && s.stalls >= s.limit)
        return;
    struct timespec t = {(time_t)(s.ms / 1000), (long)(s.ms % 1000) * 1000000L};
    // nanosleep leaves the remaining time in t, so a signal does not shorten the stall.
    while (nanosleep(&t, &t) != 0 && errno == EINTR)
        ;
    s.stalls++;
    s.stalled_ms += s.ms;
}

}  // namespace modem_sim
