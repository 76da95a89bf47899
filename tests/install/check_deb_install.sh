#!/usr/bin/env bash
# Installs the Debian package on this machine (dpkg -i), checks its files,
# its conffile and its unit, then purges it (dpkg --purge) and checks that
# the machine is as it was: no file of the package left, no package known
# to dpkg. A trace left in the log folder outlives the purge (the user's
# record is never deleted by it) and is removed by the test itself.
#
#   check_deb_install.sh DEB CHECK_UNIT
#
# Runs as root only; refuses to run where the package is installed
# already, as the purge would remove the user's install.
set -euo pipefail
deb=$1 check_unit=$2
pkg=qrv-tracetool
if [ "$(id -u)" != 0 ]; then
	echo "SKIP: dpkg -i needs root: the package is not installed and checked"
	exit 77
fi
[ -f "$deb" ] || { echo "$deb is missing: make it with cpack (the workflow's package step)" >&2; exit 1; }
arch=$(dpkg-deb -f "$deb" Architecture)
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
	echo "SKIP: $deb is for $arch, this machine is $(dpkg --print-architecture)"
	exit 77
fi
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -qv "not-installed"; then
	echo "REFUSED: $pkg is installed on this machine ($(dpkg-query -W -f='${Version} ${Status}' "$pkg")):" \
		"this test would purge it. Remove it first (dpkg --purge $pkg) to run the test." >&2
	exit 1
fi
# The package's files and folders of its own, as its data holds them.
files=$(dpkg-deb --fsys-tarfile "$deb" | tar t | sed 's,^\./,/,; s,/$,,' | grep -v '^/\?$')
for f in $files; do
	if [ -f "$f" ] || { [ -d "$f" ] && [ "$f" != /var/log ] && ! dpkg -S "$f" >/dev/null 2>&1; }; then
		echo "REFUSED: $f is on this machine already, of no package that is installed" >&2
		exit 1
	fi
done
trace=/var/log/$pkg/2027_0103_120000.log
cleanup() {
	rm -f "$trace"
	dpkg-query -W "$pkg" >/dev/null 2>&1 && dpkg --purge "$pkg" >/dev/null 2>&1
	rmdir /var/log/$pkg 2>/dev/null || true
}
trap cleanup EXIT

echo "== dpkg -i $deb"
dpkg -i "$deb"
[ "$(dpkg-query -W -f='${Status}' "$pkg")" = "install ok installed" ] || { echo "$pkg is not installed" >&2; exit 1; }
# Every file as the package holds it (dpkg -V: sizes, checksums).
verify=$(dpkg -V "$pkg")
[ -z "$verify" ] || { echo "dpkg -V $pkg: $verify" >&2; exit 1; }
for f in /usr/bin/QRV_R5K8_TRACETOOL /usr/lib/systemd/system/$pkg.service /etc/default/$pkg \
	/usr/share/man/man1/QRV_R5K8_TRACETOOL.1.gz /usr/share/doc/$pkg/copyright; do
	[ -f "$f" ] || { echo "$f is not installed" >&2; exit 1; }
done
[ -x /usr/bin/QRV_R5K8_TRACETOOL ] || { echo "the tool is not executable" >&2; exit 1; }
[ -d /var/log/$pkg ] || { echo "the log folder /var/log/$pkg is missing" >&2; exit 1; }
dpkg-query -W -f='${Conffiles}\n' "$pkg" | grep -q "^ /etc/default/$pkg " ||
	{ echo "/etc/default/$pkg is no conffile" >&2; exit 1; }
# The installed file runs here: its usage text, exit status 255.
status=0
usage=$(/usr/bin/QRV_R5K8_TRACETOOL -h 2>&1) || status=$?
[ "$status" = 255 ] && [[ $usage == *"-h = help"* ]] ||
	{ echo "QRV_R5K8_TRACETOOL -h: status $status, printed: $usage" >&2; exit 1; }
echo "== the unit as installed"
bash "$check_unit" / /usr/lib/systemd/system/$pkg.service || [ $? = 77 ]

echo "== dpkg --purge $pkg, a trace in the log folder"
echo trace >"$trace"
dpkg --purge "$pkg"
if dpkg-query -W "$pkg" >/dev/null 2>&1; then
	echo "dpkg still knows $pkg: $(dpkg-query -W -f='${Status}' "$pkg")" >&2
	exit 1
fi
[ -f "$trace" ] || { echo "the purge deleted the trace $trace" >&2; exit 1; }
rm -f "$trace"
rmdir /var/log/$pkg
left=0
for f in $files; do
	if [ -e "$f" ] && { [ ! -d "$f" ] || ! dpkg -S "$f" >/dev/null 2>&1; } && [ "$f" != /var/log ]; then
		echo "left after the purge: $f" >&2
		left=1
	fi
done
[ -e /etc/systemd/system/multi-user.target.wants/$pkg.service ] && { echo "enable's link left" >&2; left=1; }
[ $left = 0 ] || exit 1
echo "== $pkg installed, checked and purged: no file of it left, dpkg knows no $pkg"
