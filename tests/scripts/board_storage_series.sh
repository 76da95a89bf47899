#!/usr/bin/env bash
# Longer series of the emulated board's storage tests than the workflow runs,
# for the figures in docs/figures/flash.md and docs/figures/power-cut.md:
#
#   bash tests/scripts/board_storage_series.sh flash   # the 64 MiB chip, JFFS2 and UBIFS
#   bash tests/scripts/board_storage_series.sh cuts    # power cuts on vfat
#
# flash: RUNS runs (default 3) of each BoardVmSmallFlash test with MIB MiB of
# trace (default 39, 160 s at 250 kB/s). cuts: CUTS power cuts (default 24)
# shared among JOBS guests side by side (default 4); CARD=fat32 a FAT32 card
# with 32 KiB clusters instead of the test's 64 MiB one; the test's
# QRV_VM_CUT_S, QRV_VM_CUT_STEP_S and QRV_VM_ROTATE_S pass through (e.g.
# QRV_VM_CUT_S=8 QRV_VM_CUT_STEP_S=1.39: 24 cuts 8-40 s into the trace). GUEST names another
# guest folder (vmlinux, initramfs.gz; e.g. a copy made with another tool),
# for a comparison; BUILD the board-vm tree (default build/board-vm).
# Prints the tests' "[ figures ]" lines and their failures.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD:-build/board-vm}
tests=$PWD/$build/host/tests/vm/board_vm_storage_tests
[ -x "$tests" ] || { echo "build first: cmake --workflow --preset board-vm" >&2; exit 2; }
[ -z "${GUEST:-}" ] || export QRV_VM_GUEST_DIR=$GUEST
[ -z "${CARD:-}" ] || export QRV_VM_CARD=$CARD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case ${1:-} in
flash)
  export QRV_VM_FLASH_MIB=${MIB:-39}
  for i in $(seq 1 "${RUNS:-3}"); do
    for fs in Jffs2 Ubifs; do
      "$tests" --gtest_filter="BoardVmSmallFlash.$fs*" >"$work/$fs.$i" 2>&1 &
    done
    wait
  done
  ;;
cuts)
  cuts=${CUTS:-24} jobs=${JOBS:-4}
  per=$(( (cuts + jobs - 1) / jobs ))
  for ((k = 0; k * per < cuts; k++)); do
    n=$(( cuts - k * per < per ? cuts - k * per : per ))
    QRV_VM_CUTS=$n QRV_VM_CUT_FROM=$(( k * per )) \
      "$tests" --gtest_filter='BoardVmPowerCut.VfatCard*' >"$work/cut.$k" 2>&1 &
  done
  wait
  ;;
*)
  echo "usage: $0 flash|cuts" >&2
  exit 2
  ;;
esac
cat "$work"/* | grep -E '^\[ figures \]|Failure|^\[  (PASSED|FAILED)  \]' || true
