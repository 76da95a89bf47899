#!/usr/bin/env bash
# The board figures on the emulated board: CPU time per MiB of the tool
# against BusyBox's cat and dd at the same rate on the same port, the tool's
# peak resident memory and the time from power-on to the capture.
#
#   bash bench/board_vm_cpu.sh [TOOL] [board_vm_cpu options]
#
# TOOL: the board's static file to measure (default the board-vm build's).
# Options, e.g. --runs 3, --readers tool,cat, or --uart --rate 11520
# --bytes 1048576 for the board's UART at 115200 baud. Build first:
# cmake --workflow --preset board-vm (the guest and this program).
set -euo pipefail
cd "$(dirname "$0")/.."
tool=build/board-vm/src/QRV_R5K8_TRACETOOL
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  tool=$1
  shift
fi
bench=build/board-vm/host/bench/board_vm_cpu
[ -x "$bench" ] && [ -f "$tool" ] || { echo "build first: cmake --workflow --preset board-vm" >&2; exit 2; }
exec "$bench" --tool "$tool" --rule vm/modemrule.rule "$@"
