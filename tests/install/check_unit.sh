#!/usr/bin/env bash
# systemd-analyze verify on a systemd unit as installed: in the root ROOT
# (where the paths it names must exist), or in this machine's own root when
# ROOT is /. Any finding fails, a warning included (verify's exit status
# stays 0 for the settings it ignores).
#
#   check_unit.sh ROOT UNIT-PATH [WORK MANDIR]
#
# A scratch root gets this machine's own units beside the one checked, for
# the targets it names (WORK holds a copy of ROOT made for that); its manual
# pages, in MANDIR, are those the unit's Documentation= names.
set -euo pipefail
root=$1 unit=$2 work=${3:-} mandir=${4:-/usr/share/man}
if ! command -v systemd-analyze >/dev/null; then
	echo "SKIP: systemd-analyze is not installed (package systemd): the unit is not checked"
	exit 77
fi
args=()
if [ "$root" != / ]; then
	rm -rf "$work"
	mkdir -p "$work/usr/lib/systemd"
	cp -a /usr/lib/systemd/system "$work/usr/lib/systemd/"
	cp -a "$root/." "$work/"
	root=$work
	args=(--root="$root")
	export MANPATH=$root$mandir
fi
# Whether verify finds fault with a unit: its status or anything it says.
verify() {
	local out status=0
	out=$(systemd-analyze verify "${args[@]}" "$1" 2>&1) || status=$?
	[ "$status" = 0 ] && [ -z "$out" ] && return 0
	printf '%s\n' "$out" "(status $status)"
	return 1
}
if ! verify "$root$unit"; then
	echo "systemd-analyze verify finds fault with $unit" >&2
	exit 1
fi
# The check sees faults: a setting it cannot parse.
if [ -n "$work" ]; then
	bad=$work/usr/lib/systemd/system/qrv-tracetool-broken.service
	sed 's/^RestartSec=.*/RestartSec=soon/' "$root$unit" >"$bad"
	if verify "$bad" >/dev/null; then
		echo "systemd-analyze verify let a broken RestartSec= through: the check sees nothing" >&2
		exit 1
	fi
fi
echo "$unit: systemd-analyze verify finds no fault"
