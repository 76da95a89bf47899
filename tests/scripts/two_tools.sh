#!/usr/bin/env bash
# Two tools logging into one folder, as two modules on one board do: a slow
# one (200 KB/s) and a fast one (20 MB/s) on a 700 MiB file system, the
# slow one started first. The fast one's renewals find too little room and
# delete the oldest logs. Prints, for each tool, the trace bytes its module
# sent against the bytes of its logs still on disk, the verifier's summary
# of those logs, and the deletions the fast one made.
#
#   sudo bash tests/scripts/two_tools.sh [tool] [modem_sim]
#
# Defaults: the default build's tool and simulator. Needs root (a tmpfs
# mount), some 700 MiB of RAM and about a minute.
set -euo pipefail
cd "$(dirname "$0")/../.."

tool=$(realpath "${1:-build/default/src/QRV_R5K8_TRACETOOL}")
sim=$(realpath "${2:-build/default/sim/modem_sim}")
[ "$(id -u)" = 0 ] || { echo "needs root, for the tmpfs mount" >&2; exit 1; }

dir=$(mktemp -d)
work=$dir/work
mkdir -p "$work"
cleanup() {
  mountpoint -q "$work" && umount "$work"
  rm -rf "$dir"
}
trap cleanup EXIT
mount -t tmpfs -o size=700m tmpfs "$work"
printf 'bench rule\n' > "$work/modemrule.rule"

# session NAME SIM_ARGS...: one tool against its own simulated module, in
# the shared folder; its lines in $dir/NAME.out, the report in NAME.report.
session() {
  local name=$1
  shift
  "$sim" --dir "$work" --report "$dir/$name.report" --timeout 120 "$@" -- \
    "$tool" -d {} > "$dir/$name.out" 2> "$dir/$name.err"
}

# The slow one runs on until well after the fast one has renewed three times.
session slow --bytes 9M --rate 200K --end signal:TERM &
slow=$!
for _ in $(seq 100); do
  grep -q '^trace file name: ' "$dir/slow.out" 2>/dev/null && break
  sleep 0.1
done
session fast --bytes 620M --rate 20M --end signal:TERM
wait "$slow"

value() { sed -n "s/^$2=//p" "$dir/$1.report"; }

# The logs a tool made, as its lines name them, and those left on disk.
report() {
  local name=$1 files kept=0 bytes=0 f
  files=$(tr -d '\r' < "$dir/$name.out" |
    sed -n 's/^trace file name: //p; s/^QRV_RenewTracelogFile: filename\[\(.*\)\]$/\1/p')
  mkdir -p "$work/.$name.logs"  # links stay on the same file system
  for f in $files; do
    if [ -f "$work/$f" ]; then
      kept=$((kept + 1))
      bytes=$((bytes + $(stat -c %s "$work/$f")))
      ln "$work/$f" "$work/.$name.logs/$f"
    fi
  done
  printf '%s: made %d logs, %d left; sent %s bytes, %d bytes on disk\n' \
    "$name" "$(echo "$files" | wc -w)" "$kept" "$(value "$name" sent_bytes)" "$bytes"
  printf '  verify: %s\n' "$("$sim" --verify "$work/.$name.logs" \
    --expect-bytes "$(value "$name" sent_bytes)" --expect-frames "$(value "$name" sent_frames)" |
    tr '\n' ' ')"
}

echo "tool: $tool"
report slow
report fast
echo "deletions and logs passed over by the fast one:"
tr -d '\r' < "$dir/fast.out" | grep -E 'deleted the oldest|in use by another process|^#{15}' |
  sed 's/^/  /' || echo "  none"
