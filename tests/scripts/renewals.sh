#!/usr/bin/env bash
# Runs the real tool through 61 real renewals (about 12.5 GiB of trace from
# the simulated module, paced with its 1 MiB send buffer) and checks that
# 60 log files remain, that every deletion removed the oldest file, that
# each full file holds exactly 200 MiB, and that the module dropped no frame.
#
#   bash tests/scripts/renewals.sh [folder]     (RATE=10M by default, twice a real module; KEEP=1 keeps the logs)
#
# Needs about 13 GiB free in the folder's file system and some 21 minutes.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

renewals=61
limit=209715200
rate=${RATE:-10M}
[ -x build/default/src/QRV_R5K8_TRACETOOL ] && [ -x build/default/sim/modem_sim ] || {
  cmake --preset default >/dev/null && cmake --build --preset default
}
tool=$root/build/default/src/QRV_R5K8_TRACETOOL
sim=$root/build/default/sim/modem_sim

dir=${1:-$root/build/bench-renewals}
rm -rf "$dir"; mkdir -p "$dir/work"
work=$dir/work
printf 'bench rule\n' > "$work/modemrule.rule"
# The last file is one MiB, so the run ends after renewal 61.
bytes=$(( (renewals + 1) * limit - limit + 1048576 ))

echo "renewals: $renewals, trace: $bytes bytes at $rate/s into $work"
start=$(date +%s)
"$sim" --dir "$work" --bytes "$bytes" --rate "$rate" --buffer 1M --start-delay 2.5 \
  --end signal:TERM --timeout 120 --report "$dir/report" \
  -- "$tool" -d {} > "$dir/out" 2> "$dir/err"
echo "took $(( $(date +%s) - start )) s"

fail=0
check() { if [ "$2" = "$3" ]; then echo "ok   $1: $2"; else echo "FAIL $1: $2, expected $3"; fail=1; fi; }
value() { sed -n "s/^$1=//p" "$dir/report"; }

check "tool exit status" "$(value child_status)" 255
check "frames dropped by the module" "$(value dropped_frames)" 0
check "bytes sent" "$(value sent_bytes)" "$bytes"

# Every file the run created, in order, and every file it deleted.
tr -d '\r' < "$dir/out" | sed -n 's/^trace file name: //p; s/^QRV_RenewTracelogFile: filename\[\(.*\)\]$/\1/p' > "$dir/created"
tr -d '\r' < "$dir/out" | sed -n 's/^###############\(.*\)####################$/\1/p' > "$dir/deleted"
(cd "$work" && ls -1 -- *.log) > "$dir/left"
check "files created" "$(wc -l < "$dir/created")" $(( renewals + 1 ))
check "renewal lines" "$(tr -d '\r' < "$dir/out" | grep -c '^Need to renew tracelog file$')" "$renewals"
check "deletions" "$(wc -l < "$dir/deleted")" $(( renewals - 59 ))
check "pauses ended" "$(tr -d '\r' < "$dir/out" | grep -c '^Sleep After Timeout$')" $(( renewals - 59 ))
check "log files left" "$(wc -l < "$dir/left")" 60
check "each deletion took the oldest" "$(head -n "$(wc -l < "$dir/deleted")" "$dir/created" | tr '\n' ' ')" "$(tr '\n' ' ' < "$dir/deleted")"
check "the files left are the newest" "$(tail -n 60 "$dir/created" | sort | tr '\n' ' ')" "$(tr '\n' ' ' < "$dir/left")"
full=$(head -n 59 "$dir/left" | (cd "$work" && xargs -d '\n' stat -c %s) | sort -u | tr '\n' ' ')
check "sizes of the 59 full files" "$full" "$limit "
check "size of the last file" "$(stat -c %s "$work/$(tail -n 1 "$dir/left")")" 1048576
check "standard error" "$(cat "$dir/err")" ""

[ "${KEEP:-0}" = 1 ] || rm -rf "$work"
exit $fail
