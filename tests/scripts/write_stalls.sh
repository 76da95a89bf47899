#!/usr/bin/env bash
# Log writes that block, in the real tool: the module paced at RATE into its
# 1 MiB send buffer, BYTES of trace, and the tool's write system calls made
# to block now and then with strace's delay injection (every EVERY-th write
# from the FIRST-th on, for each stall in STALLS ms). Prints, per stall: the
# stalls made, the frames the module dropped, and whether the log holds
# every frame it sent.
#
#   bash tests/scripts/write_stalls.sh      (STALLS="500 1000" RATE=5000000 BYTES=12205x4K
#                                            FIRST=3000 EVERY=8000 BUILD=build/default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD:-build/default}
tool=$PWD/$build/src/QRV_R5K8_TRACETOOL
sim=$PWD/$build/sim/modem_sim
rate=${RATE:-5000000}
bytes=${BYTES:-$((12205 * 4096))}
first=${FIRST:-3000} every=${EVERY:-8000}
command -v strace >/dev/null || { echo "write_stalls: strace is needed" >&2; exit 1; }
value() { sed -n "s/^$2=//p" "$1"; }

echo "| stall | stalls made | frames dropped by the module, of those generated | log verified |"
echo "|---|---|---|---|"
for ms in ${STALLS:-500 1000}; do
  work=$(mktemp -d)
  printf 'bench rule\n' > "$work/modemrule.rule"
  # At the end the module stops the tool (through strace, which lets it go;
  # the session's end then stops the tool itself): it writes what it holds
  # and ends.
  "$sim" --dir "$work" --bytes "$bytes" --rate "$rate" --buffer 1M --start-after-beats 2 \
    --start-delay 1.5 --end signal:TERM --timeout 300 --report "$work/report" -- \
    strace -f --seccomp-bpf -o "$work/strace" -e trace=write \
    -e inject=write:delay_enter=$((ms * 1000)):when=$first+$every "$tool" -d {} \
    > "$work/out" 2> "$work/err" || true
  made=$(grep -c 'DELAYED' "$work/strace" || true)
  gen=$(value "$work/report" generated_frames)
  dropped=$(value "$work/report" dropped_frames)
  if "$sim" --verify "$work" --expect-bytes "$(value "$work/report" sent_bytes)" > "$work/verify"; then
    ok=yes
  else
    ok="NO: $(cat "$work/verify")"
  fi
  echo "| $ms ms | $made | $dropped of $gen | $ok |"
  rm -rf "$work"
done
