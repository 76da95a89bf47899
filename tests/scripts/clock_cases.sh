#!/usr/bin/env bash
# The tool with its clock behind the newest log file, as on a board without
# a battery-backed clock: seven cases with the real binary, its real 200 MiB
# limit, the trace of the simulated module at full pty speed, and the clock
# of the tool and of its date command set with libfaketime. Prints a table:
# what the tool deleted, and the trace it deleted while older trace was kept.
#
#   sudo bash tests/scripts/clock_cases.sh [tool] [modem_sim] [case numbers...]
#
# Defaults: the default build's tool and simulator, all cases. Needs root
# (tmpfs mounts), libfaketime, some 700 MiB of RAM for the largest tmpfs
# (one at a time, unmounted after each case) and a few minutes; case 5
# sends 60 files of trace (12 GiB) and takes the longest.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

tool=$(realpath "${1:-build/default/src/QRV_R5K8_TRACETOOL}")
sim=$(realpath "${2:-build/default/sim/modem_sim}")
shift 2 2>/dev/null || shift $#
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(1 2 3 4 5 6 7)
faketime=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1)
[ -n "$faketime" ] || { echo "no libfaketime (apt-get install libfaketime)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root, for the tmpfs mounts" >&2; exit 1; }

limit=209715200
mib=1048576
dir=$(mktemp -d)
work=$dir/work
mkdir -p "$work"
cleanup() {
  [ -z "${watcher:-}" ] || kill "$watcher" 2>/dev/null || true
  mountpoint -q "$work" && umount "$work"
  rm -rf "$dir"
}
trap cleanup EXIT

# mount_work OPTIONS: a fresh tmpfs on the working folder, with the rule file.
mount_work() {
  mountpoint -q "$work" && umount "$work"
  mount -t tmpfs -o "$1" tmpfs "$work"
  printf 'bench rule\n' > "$work/modemrule.rule"
}

# earlier NAME BYTES: a log of an earlier boot.
earlier() {
  head -c "$2" /dev/zero > "$work/$1"
  echo "earlier $1 $2" >> "$dir/timeline"
}

# run BYTES START [TIMESTAMP_FILE]: one run of the tool, its clock starting
# at START ("1970-01-01 00:00:00", UTC) and running on, or set from the file
# (read at every call) when one is given. The clock is an offset from the
# real one, so the date commands the tool starts later see it run on too
# (a start time "@..." would start again in each of them). The tool's lines
# but the chunks' go to the timeline, marked with the run's letter.
run_letter=A
run() {
  local env=(LD_PRELOAD="$faketime" FAKETIME_DONT_FAKE_MONOTONIC=1)
  if [ -n "${3:-}" ]; then
    env+=(FAKETIME_TIMESTAMP_FILE="$3" FAKETIME_NO_CACHE=1)
  else
    local offset=$(( $(date -u -d "$2" +%s) - $(date +%s) ))
    [ "$offset" -lt 0 ] || offset="+$offset"
    env+=(FAKETIME="$offset")
  fi
  echo "run $run_letter" >> "$dir/timeline"
  "$sim" --dir "$work" --bytes "$1" --end signal:TERM --timeout 120 --report "$dir/report" \
    -- env "${env[@]}" "$tool" -d {} 2> "$dir/err" | tr -d '\r' | grep -av '^read trace' \
    >> "$dir/timeline" || true
  grep -q '^child_status=255$' "$dir/report" || { echo "case $case: the run failed" >&2; cat "$dir/err" >&2; }
  run_letter=$(echo "$run_letter" | tr 'A-Y' 'B-Z')
}

# watch_files N CMD: once the run has made N log files, runs CMD once.
watch_files() {
  ( while [ "$(ls "$work" | grep -c '\.log$')" -lt "$1" ]; do sleep 0.02; done; eval "$2" ) &
  watcher=$!
}

# Empties each log of the run once a newer one is there (names and the
# order of deletion are what the case is about, not 12 GiB of RAM).
truncate_closed() {
  # A log of exactly 200 MiB is full: the next chunk goes to a new file.
  ( while :; do
      find "$work" -maxdepth 1 -name '*.log' -size ${limit}c -exec truncate -s 0 {} + 2>/dev/null || true
      sleep 0.2
    done ) &
  watcher=$!
}
stop_watcher() { [ -z "${watcher:-}" ] || { kill "$watcher" 2>/dev/null || true; wait "$watcher" 2>/dev/null || true; watcher=; }; }

# Reads the timeline: which files were made (the run's files in the order
# made: A1, A2, ...; the earlier ones E), which were deleted, and the bytes
# of each deleted file made after a file still there at its deletion.
report() {
  python3 - "$dir/timeline" "$limit" "$1" <<'EOF'
import re, sys
timeline, limit, title = sys.argv[1], int(sys.argv[2]), sys.argv[3]
order, size, label, alive, deleted, lost, behind = [], {}, {}, [], [], 0, 0
run, n = None, 0
def make(name, bytes_, tag):
    order.append(name); size[name] = bytes_; label[name] = tag; alive.append(name)
for line in open(timeline, errors="replace"):
    line = line.rstrip("\n")
    m = re.match(r"earlier (\S+) (\d+)$", line)
    if m: make(m.group(1), int(m.group(2)), "E"); continue
    m = re.match(r"run (\w)$", line)
    if m: run, n = m.group(1), 0; continue
    m = re.match(r"trace file name: (.*)$", line) or re.match(r"QRV_RenewTracelogFile: filename\[(.*)\]$", line)
    if m:
        n += 1; make(m.group(1), limit, "%s%d" % (run, n)); continue
    m = (re.match(r"#{15}(.*)#{20}$", line) or re.match(r"Disk full, deleted the oldest log file: (.*)$", line)
         or re.match(r"Disk space low, deleted the oldest log file: (.*)$", line))
    if m:
        d = m.group(1)
        if d in alive:
            if any(order.index(k) < order.index(d) for k in alive if k != d): lost += size[d]
            alive.remove(d)
        deleted.append("%s `%s`" % (label.get(d, "?"), d)); continue
    behind += line.startswith("clock is behind")
# Consecutive files of one run in a row: "A2..A61".
kept, prev = [], None
for k in sorted(alive):
    l = label[k]
    m = re.match(r"([A-Z])(\d+)$", l)
    if kept and m and prev and prev[0] == m.group(1) and prev[1] + 1 == int(m.group(2)):
        kept[-1] = kept[-1].split("..")[0] + ".." + l
    else:
        kept.append(l)
    prev = (m.group(1), int(m.group(2))) if m else None
kept = " ".join(kept)
print("| %s | %s | %s | %s | %s |" % (title, ", ".join(deleted) or "none", format(lost, ","), kept,
                                    "yes" if behind else "no"))
EOF
}

echo "| case | deleted (in order; E = an earlier boot's log, A1 = the run's 1st file) | trace lost while older trace was kept, bytes | kept, in name order | \"clock is behind\" line |"
echo "|---|---|---|---|---|"
for case in "${cases[@]}"; do
  : > "$dir/timeline"
  run_letter=A
  case $case in
  1|2)
    # 640 MiB, an earlier boot's log, 420 MiB of trace: the low-space
    # check before the 2nd renewal deletes one file.
    mount_work size=640m
    earlier 2026_1216_230000.log $limit
    if [ "$case" = 1 ]; then run $((420 * mib)) "1970-01-01 00:00:00"; title="1: clock at 1970-01-01";
    else run $((420 * mib)) "2026-12-01 00:00:00"; title="2: clock at 2026-12-01"; fi ;;
  3)
    # A write meets ENOSPC in the run's 2nd file: another program takes
    # 150 MiB of the disk once that file is there.
    mount_work size=640m
    earlier 2026_1216_230000.log $limit
    watch_files 3 "head -c $((150 * mib)) /dev/zero > '$work/other_program.dat'"
    run $((420 * mib)) "1970-01-01 00:00:00"
    stop_watcher
    title="3: a write meets ENOSPC, clock at 1970" ;;
  4)
    # Inodes for the root, the rule file, the earlier log and one more:
    # creating the run's 2nd file finds none.
    mount_work size=640m,nr_inodes=4
    earlier 2026_1216_230000.log $limit
    run $((420 * mib)) "1970-01-01 00:00:00"
    title="4: no inode for the next log, clock at 1970" ;;
  5)
    # 61 files, the 60th renewal deletes; an earlier log present.
    mount_work size=640m
    earlier 2026_1216_230000.log $mib
    truncate_closed
    run $((60 * limit + mib)) "1970-01-01 00:00:00"
    stop_watcher
    title="5: the 60th renewal, clock at 1970" ;;
  6)
    # 30 days ahead for the first file, then the right time; three
    # renewals, the third with too little room.
    mount_work size=640m
    echo "+30d" > "$dir/faketime"
    watch_files 1 "echo '+0' > '$dir/faketime'"
    run $((3 * limit + 20 * mib)) "" "$dir/faketime"
    stop_watcher
    title="6: clock 30 days ahead, then set right" ;;
  7)
    # Two boots of 420 MiB, both from 1970-01-01 00:00:00.
    mount_work size=640m
    run $((420 * mib)) "1970-01-01 00:00:00"
    run $((420 * mib)) "1970-01-01 00:00:00"
    title="7: two boots from 1970" ;;
  *) echo "no case $case" >&2; continue ;;
  esac
  report "$title"
  umount "$work"
done
