#!/usr/bin/env bash
# The fault soak's long run (ctest runs the short one): the tool's capture,
# run after run, against the simulated module under a random mix of faults
# for an hour (tests/soak/soak.cpp), and its figures as markdown.
#
#   bash tests/soak/soak.sh        (MINUTES=60; SEED=N replays a schedule; FULL_DISK=0
#                                   leaves the file system unfilled; NEW_FAULTS=0
#                                   leaves out the log writer's signals, deleted
#                                   logs, silences and kills; needs root for
#                                   the resets, the tmpfs and the full file systems)
#
# Builds a Release tree in build/bench, soaks in build/bench/soak, keeps the
# soak's output in build/bench/soak.out and the figures in
# build/bench/soak.md. A failure does not end the soak: it is counted, and
# the script exits with status 1.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

minutes=${MINUTES:-60}
build=$root/build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target soak >/dev/null

args=(--minutes "$minutes" --dir "$build/soak" --keep-going --report "$build/soak.report")
[ -n "${SEED:-}" ] && args+=(--seed "$SEED")
[ "${FULL_DISK:-1}" = 0 ] && args+=(--no-full-disk)
[ "${NEW_FAULTS:-1}" = 0 ] && args+=(--no-new-faults)
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
"$build/tests/soak/soak" "${args[@]}" > "$build/soak.out" 2>&1 || status=$?
grep -E '^soak: (seed|logs|FAILED)' "$build/soak.out" || true
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

v() { sed -n "s/^$1=//p" "$build/soak.report"; }
[ -s "$build/soak.report" ] || { echo "soak: no figures; see $build/soak.out" >&2; exit 1; }
{
  echo "| fault soak, seed $(v seed) | |"
  echo "|---|---|"
  echo "| time soaked | $(( $(v soaked_s) / 60 )) min $(( $(v soaked_s) % 60 )) s, $(v runs) runs |"
  echo "| stops | $(v stops_sigint) by SIGINT, $(v stops_sigterm) by SIGTERM, $(v stops_sigquit) by SIGQUIT: $(v stops_idle) with the port read empty, $(v stops_paused) in a pause, $(v stops_port_away) with the port away, $(v stops_at_start_up) during the set-up |"
  echo "| module resets | $(v resets) (away $(v away_s) s in all), the capture back after $(v returns) |"
  echo "| pauses of the capture (SIGSTOP, 0-150 ms) | $(v pauses), $(v pause_ms) ms in all |"
  echo "| log writes stalled (0-1.5 s), the capture waiting for room | $(v write_stalls), $(v write_stall_ms) ms in all; $(v capture_waits) |"
  echo "| the clock that names the files set back, forward | $(v clock_jumps_back), $(v clock_jumps_forward) |"
  echo "| full-speed bursts | $(v bursts), $(v burst_s) s, $(v burst_mib) MiB |"
  echo "| stretches paced at $(v paced_kib_s) KiB/s, $(v buffer_kib) KiB send buffer | $(v paced), $(v paced_s) s, $(v paced_mib) MiB |"
  echo "| renewals ($(( $(v size_limit_kib) / 1024 )) MiB files), deletions (from the renewal $(v delete_threshold) of a run on) | $(v renewals), $(v deletions) |"
  echo "| full file systems | $(v full_disks) ($(v full_disks_skipped) in the schedule not made$([ "${FULL_DISK:-1}" = 0 ] && echo ": off")); the tool deleted the oldest log $(v disk_full_deletions) times on a full disk, $(v space_low_deletions) times before a renewal with too little room |"
  echo "| renewals asked for (SIGALRM, SIGUSR1); status lines asked for (SIGUSR2), printed | $(v renewals_sigalrm), $(v renewals_sigusr1); $(v status_requests), $(v status_lines) |"
  echo "| current logs deleted under the tool, the longest until it said so | $(v logs_deleted_under) ($(v logs_deleted_under_kib) KiB put back, $(v logs_deleted_under_skipped) not made on a full disk), $(v max_notice_ms) ms |"
  echo "| silences part-way through a chunk, after which the logs held every byte taken; the last chunk line short | $(v silences) ($(v silences_skipped) not made), $(v silences_mid_chunk) |"
  echo "| the capturing process killed (SIGKILL) after such a silence, a new one started | $(v kills) |"
  echo "| trace moved | $(( $(v bytes_sent) >> 20 )) MiB, $(v frames_sent) frames |"
  echo "| frames dropped by the module, frames lost in the logs | $(v frames_dropped), $(v frames_lost) |"
  echo "| longest time the port went unread, pauses included, ms | $(v max_write_gap_ms) |"
  last=""; [ "$(v kills)" -gt 0 ] && last=" (the one started after the last kill; each is checked over its own life)"
  echo "| resident memory of the capturing process between runs, after 1 min and at the end$last | $(v rss_first_minute_kib) KiB, $(v rss_end_kib) KiB |"
  echo "| its peak (VmHWM), after 1 min and at the end | $(v peak_rss_first_minute_kib) KiB, $(v peak_rss_end_kib) KiB |"
  echo "| failures | $(v failures) |"
  echo
  echo "$(nproc) cores, kernel $(uname -r), $(date +%F); load $(cut -d' ' -f1-3 /proc/loadavg) after the soak."
} | tee "$build/soak.md"
[ "$status" = 0 ] && [ "$(v failures)" = 0 ] || exit 1
