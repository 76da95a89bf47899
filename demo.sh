#!/usr/bin/env bash
# Runs the tool against the simulated module in a new demo folder and shows
# the log files it made. Builds first if needed.
set -euo pipefail
cd "$(dirname "$0")"
[ -x build/default/src/QRV_R5K8_TRACETOOL ] && [ -x build/default/sim/modem_sim ] || {
  cmake --preset default >/dev/null && cmake --build --preset default
}
tool=$PWD/build/default/src/QRV_R5K8_TRACETOOL
sim=$PWD/build/default/sim/modem_sim
dir=demo/$(date +%Y%m%d_%H%M%S)
mkdir -p "$dir"
printf 'demo rule file\n' > "$dir/modemrule.rule"

echo "== running the tool on the simulated module in $dir (8 MiB of trace at 4 MB/s, once the capture runs)"
"$sim" --dir "$dir" --bytes 8M --rate 4M --start-delay 2.5 --end signal:INT --report "$dir/sim.report" \
  -- "$tool" -d {} > "$dir/tool.out" 2> "$dir/tool.err"
echo "== the tool's first and last lines (all in $dir/tool.out)"
head -n 5 "$dir/tool.out"; echo "..."; tail -n 3 "$dir/tool.out"
echo "== standard error"; cat "$dir/tool.err"
echo "== the simulated module's report"; cat "$dir/sim.report"
echo "== log files"; ls -l "$dir"/*.log
echo "== check of the log against what the module sent"
"$sim" --verify "$dir" --expect-bytes "$(sed -n 's/^sent_bytes=//p' "$dir/sim.report")"
