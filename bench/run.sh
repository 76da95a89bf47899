#!/usr/bin/env bash
# Benchmarks of the tool against the simulated module (not part of the tests):
#
#  1. Throughput, CPU and peak memory: the module sends BYTES as fast as the
#     pty takes them, read once by the tool (its stdout to a file) and once by
#     dd bs=2048 into a file, in ROUNDS alternating rounds. Medians and the
#     ratios tool/dd.
#  2. Loss at a real module's rate: the tool's run and capture loop with small
#     log-storage limits (bench/loss_bench.cpp), the module paced at 5 MiB/s
#     with its 1 MiB send buffer, through renewals and deletions.
#  3. The cost of one renewal (bench/renewal_bench.cpp, Google Benchmark), and
#     the longest time the port went unread, as the module saw it.
#
#   bash bench/run.sh          (ROUNDS=25 BYTES=512M; about 10 minutes; TOOL=path
#                               times another build of the tool; PIN=1 runs the
#                               module on CPU 0 and either reader on CPU 1)
#
# Builds a Release tree in build/bench, works in build/bench/run, prints the
# figures as markdown and keeps them in build/bench/results.md. Installs the
# build tools and Google Benchmark with apt-get when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

rounds=${ROUNDS:-25}
bytes=${BYTES:-512M}
# Pinned, the scheduler no longer moves the module and the reader between
# the two cores from round to round, which on a shared machine varies the
# rounds more than the readers differ. Both readers are pinned alike.
pin_sim=() pin_reader=()
if [ "${PIN:-0}" = 1 ]; then
  pin_sim=(taskset -c 0) pin_reader=(taskset -c 1)
fi

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
[ -e /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

build=$root/build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target QRV_R5K8_TRACETOOL modem_sim loss_bench renewal_bench >/dev/null
tool=${TOOL:-$build/src/QRV_R5K8_TRACETOOL}
sim=$build/sim/modem_sim

work=$build/run
rm -rf "$work"
mkdir -p "$work"
value() { sed -n "s/^$2=//p" "$1"; }
fail() { echo "bench: $*" >&2; exit 1; }

# One round of one reader. The trace starts once the reader reads: dd right
# after its stty, the tool 1.5 s after its second heartbeat frame (its
# heartbeat thread's first), well inside its capture. Throughput is timed by
# the module from the first trace byte to the last one the port took; CPU
# and peak memory are the reader's own, from its rusage as the module reaps
# it. dd ends on the closed port; the tool, which would wait for the port to
# come back, is stopped with SIGTERM once it has read everything. Appends
# "MB/s cpu_s_per_GiB peak_KiB max_gap_ms" to $work/<reader>.
round() {
  local reader=$1 n=$2 d=$work/$1.$2
  mkdir "$d"
  # The previous round's files go to disk before this one is timed.
  sync
  if [ "$reader" = tool ]; then
    printf 'bench rule\n' > "$d/modemrule.rule"
    "${pin_sim[@]}" "$sim" --dir "$d" --bytes "$bytes" --start-after-beats 2 --start-delay 1.5 \
      --end signal:TERM --timeout 30 --report "$d.report" -- "${pin_reader[@]}" "$tool" -d {} \
      > "$d.out" 2> "$d.err"
  else
    "${pin_sim[@]}" "$sim" --dir "$d" --bytes "$bytes" --start-delay 0.5 --end close \
      --timeout 30 --report "$d.report" \
      -- "${pin_reader[@]}" sh -c 'stty raw -echo -icrnl -ixon < "$1" && exec dd if="$1" of=trace.log bs=2048' \
      sh {} > "$d.out" 2> "$d.err"
  fi
  local sent frames
  sent=$(value "$d.report" sent_bytes)
  frames=$(value "$d.report" generated_frames)
  [ "$sent" = "$(value "$d.report" generated_bytes)" ] || fail "$reader round $n: not all sent"
  # What the reader wrote is the whole trace, unchanged.
  "$sim" --verify "$d" --expect-bytes "$sent" --expect-frames "$frames" > "$d.verify" ||
    fail "$reader round $n: $(cat "$d.verify")"
  awk -v s="$sent" -v t0="$(value "$d.report" start_us)" -v t1="$(value "$d.report" last_sent_us)" \
    -v cpu="$(( $(value "$d.report" child_user_us) + $(value "$d.report" child_sys_us) ))" \
    -v rss="$(value "$d.report" child_maxrss_kb)" -v gap="$(value "$d.report" max_write_gap_ms)" \
    'BEGIN { printf "%.1f %.3f %d %d\n", s / (t1 - t0), cpu / 1e6 / (s / 2^30), rss, gap }' >> "$work/$reader"
  rm -rf "$d"
}

# Median of column $2 of file $1.
median() {
  cut -d' ' -f"$2" "$1" | sort -g | awk '{ v[NR] = $1 } END {
    print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
max() { cut -d' ' -f"$2" "$1" | sort -g | tail -n 1; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "1. throughput: $rounds rounds each of $bytes, tool and dd alternating"
for ((i = 1; i <= rounds; i++)); do
  round tool "$i"
  round dd "$i"
  echo "   round $i: tool $(tail -n 1 "$work/tool" | cut -d' ' -f1) MB/s, dd $(tail -n 1 "$work/dd" | cut -d' ' -f1) MB/s"
done

echo "2. loss at 5 MiB/s through renewals and deletions"
"$build/bench/loss_bench" --sim "$sim" --dir "$work/loss" > "$work/loss.txt" 2> "$work/loss.err" ||
  fail "loss run: $(cat "$work/loss.txt" "$work/loss.err")"

echo "3. one renewal, and the port across renewals"
"$build/bench/renewal_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.5 2> "$work/renewal.txt" > /dev/null
# Median wall time of a benchmark, in microseconds.
bm() { awk -v n="$1/real_time_median" '$1 == n { print $2 }' "$work/renewal.txt"; }
# As fast as the pty goes, a renewal every 32 MiB: the port's longest unread
# time with many renewals, against dd's rounds, which have none.
"$build/bench/loss_bench" --sim "$sim" --dir "$work/gap" --rate 0 --bytes 512M --limit 32M \
  > "$work/gap.txt" 2> "$work/gap.err" || fail "renewal gap run: $(cat "$work/gap.txt" "$work/gap.err")"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

t_mbs=$(median "$work/tool" 1); d_mbs=$(median "$work/dd" 1)
t_cpu=$(median "$work/tool" 2); d_cpu=$(median "$work/dd" 2)
t_rss=$(median "$work/tool" 3); d_rss=$(median "$work/dd" 3)
t_gap=$(max "$work/tool" 4); d_gap=$(max "$work/dd" 4)
# Each round's own tool/dd, and the rounds the tool was the faster: a round
# varies by more than the readers differ, so the pairs show the spread.
paste -d' ' "$work/tool" "$work/dd" | awk '{ print $1 / $5 }' > "$work/pairs"
p_mbs=$(awk -v m="$(median "$work/pairs" 1)" 'BEGIN { printf "%.3f", m }')
wins=$(paste -d' ' "$work/tool" "$work/dd" | awk '$1 > $5 { n++ } END { print n + 0 }')
r_mbs=$(ratio "$t_mbs" "$d_mbs"); r_cpu=$(ratio "$t_cpu" "$d_cpu"); r_rss=$(ratio "$t_rss" "$d_rss")
verdict() { awk -v v="$1" -v op="$2" -v lim="$3" 'BEGIN {
  ok = op == ">=" ? v >= lim : v <= lim; print ok ? "met" : "MISSED" }'; }
loss() { value "$work/loss.txt" "$1"; }
gap() { value "$work/gap.txt" "$1"; }

{
  pinned=""
  [ "${PIN:-0}" = 1 ] && pinned=", the module on CPU 0 and the reader on CPU 1"
  echo "| $rounds rounds of $bytes each, as fast as the pty takes it$pinned (medians) | tool | dd bs=2048 | tool/dd | target |"
  echo "|---|---|---|---|---|"
  echo "| throughput, MB/s | $t_mbs | $d_mbs | $r_mbs | ≥ 0.95: $(verdict "$r_mbs" ">=" 0.95) |"
  echo "| throughput, the median of each round's tool/dd | | | $p_mbs | the tool faster in $wins of $rounds rounds |"
  echo "| CPU (user + system), s per GiB | $t_cpu | $d_cpu | $r_cpu | ≤ 1.25: $(verdict "$r_cpu" "<=" 1.25) |"
  echo "| peak resident memory, KiB | $t_rss | $d_rss | $r_rss | ≤ 1.5: $(verdict "$r_rss" "<=" 1.5) |"
  echo
  echo "| at 5 MiB/s with the 1 MiB send buffer; $(( $(loss size_limit) >> 20 )) MiB log files, a deletion from the 2nd renewal on | |"
  echo "|---|---|"
  echo "| trace sent | $(( $(loss sent_bytes) >> 20 )) MiB in $(loss seconds) s |"
  echo "| renewals, deletions | $(loss renewals), $(loss deletions) |"
  echo "| frames dropped | $(loss dropped_frames) (target 0: $([ "$(loss dropped_frames)" = 0 ] && echo met || echo MISSED)) |"
  echo "| log files left: the end of the trace, byte for byte | $([ "$(loss logs_intact)" = 1 ] && echo yes || echo NO) ($(loss log_files_left) files) |"
  echo "| longest time the port went unread, ms | $(loss max_write_gap_ms) |"
  echo
  echo "| one renewal | |"
  echo "|---|---|"
  echo "| QRV_RenewTracelogFile (close, timestamp, create), median wall time | $(bm BM_Renewal) µs |"
  echo "| of which the date command through the shell | $(bm BM_DateCommand) µs |"
  echo "| of which closing and creating the file | $(bm BM_CloseAndCreate) µs |"
  echo "| longest time the port went unread, ms: $(gap renewals) renewals of $(( $(gap size_limit) >> 20 )) MiB at full speed | $(gap max_write_gap_ms) |"
  echo "| the same in the tool's rounds above ($(( ($(value "$work/tool.1.report" sent_bytes) - 1) / 209715200 )) renewals of 200 MiB each) | $t_gap |"
  echo "| the same in dd's rounds above (no renewal) | $d_gap |"
  echo
  echo "$(nproc) cores ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)), kernel $(uname -r), $(date +%F); load $(cut -d' ' -f1-3 /proc/loadavg) after the run."
} | tee "$build/results.md"
