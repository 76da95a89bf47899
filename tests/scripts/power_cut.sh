#!/usr/bin/env bash
# What a power cut leaves of the trace: the tool captures onto an ext4 file
# system on a loop device, and after TRACE_S seconds of trace the device's content is
# copied as it stands, as a power cut would leave it. The copy's journal is
# replayed (e2fsck) and its log files are checked against the module's
# stream: how many of the bytes sent by then are on the device.
#
#   sudo bash tests/scripts/power_cut.sh [BUILD]      # BUILD default build/default
#
# RATE (default 5M) and TRACE_S (default 10) set the trace. TOOL picks
# another tool binary, for a comparison. Needs root (losetup, mount).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
tool=${TOOL:-$PWD/$build/src/QRV_R5K8_TRACETOOL}
sim=$PWD/$build/sim/modem_sim
rate=${RATE:-5M}
seconds=${TRACE_S:-10}
[ -x "$tool" ] && [ -x "$sim" ] || { echo "build first: cmake --workflow --preset default" >&2; exit 2; }

work=$(mktemp -d)
loop=""
cleanup() {
  # The tool and the module end with their process group.
  [ -n "${sim_pid:-}" ] && kill -TERM -- "-$sim_pid" 2>/dev/null || true
  mountpoint -q "$work/mnt" && umount "$work/mnt" || true
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

truncate -s 256M "$work/disk.img"
mkfs.ext4 -q -F "$work/disk.img"
loop=$(losetup -f --show "$work/disk.img")
mkdir -p "$work/mnt" "$work/got"
mount "$loop" "$work/mnt"
printf 'rule' > "$work/mnt/modemrule.rule"

# Twice the trace needed, so it still flows when the copy is taken.
bytes=$(( $(numfmt --from=iec "$rate") * seconds * 2 ))
setsid "$sim" --dir "$work/mnt" --bytes "$bytes" --rate "$rate" --buffer 1M \
  --start-after-rule "$work/mnt/modemrule.rule" --end signal:TERM --report "$work/report" \
  -- "$tool" -d {} > "$work/tool.out" 2> "$work/tool.err" &
sim_pid=$!

# The trace starts when the first log file appears.
for _ in $(seq 1 200); do
  ls "$work/mnt"/*.log > /dev/null 2>&1 && break
  sleep 0.05
done
start=$(date +%s.%N)
sleep "$seconds"
cp --sparse=always "$work/disk.img" "$work/cut.img"
cut_at=$(date +%s.%N)
wait "$sim_pid" || true
sim_pid=""

# The copy as the board would find it at the next boot.
e2fsck -fy "$work/cut.img" > /dev/null 2>&1 || true
for f in $(debugfs -R "ls -p /" "$work/cut.img" 2>/dev/null | awk -F/ '$6 ~ /\.log$/ {print $6}'); do
  debugfs -R "dump /$f $work/got/$f" "$work/cut.img" > /dev/null 2>&1
done
on_device=$(cat "$work"/got/*.log 2>/dev/null | wc -c || true)
sent_by_cut=$(awk -v s="$start" -v c="$cut_at" -v r="$(numfmt --from=iec "$rate")" \
  'BEGIN { printf "%d", (c - s) * r }')
echo "tool=$tool"
echo "trace_seconds_at_cut=$(awk -v s="$start" -v c="$cut_at" 'BEGIN { printf "%.1f", c - s }')"
echo "sent_by_cut_bytes~$sent_by_cut"
echo "on_device_bytes=$on_device"
awk -v d="$on_device" -v s="$sent_by_cut" 'BEGIN { printf "on_device_share=%.3f\n", s ? d / s : 0 }'
echo "device_copy_check: $("$sim" --verify "$work/got" || true)"
grep -E '^(sent_bytes|dropped_frames)=' "$work/report"
