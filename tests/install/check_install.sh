#!/usr/bin/env bash
# Installs a build tree into a scratch root and checks the layout: every
# file where the board has it, nothing else, and every path the installed
# start-up files name present in that root.
#
#   check_install.sh destdir|prefix|archive BUILD WORK PREFIX BINDIR SYSCONFDIR LOCALSTATEDIR MANDIR INIT
#
# destdir installs with DESTDIR=WORK/root, prefix with --prefix WORK/root/PREFIX;
# archive unpacks BUILD/$ARCHIVE, whose one top folder holds the same root
# and the text on putting it on a board. The directories are the full ones
# the build was configured with.
set -euo pipefail
mode=$1 build=$2 work=$3 prefix=$4 bindir=$5 sysconfdir=$6 localstatedir=$7 mandir=$8 init=$9
root=$work/root
rm -rf "$work"
mkdir -p "$work"
case $mode in
destdir) DESTDIR=$root cmake --install "$build" >"$work/install.log" ;;
prefix) cmake --install "$build" --prefix "$root$prefix" >"$work/install.log" ;;
archive)
	top=$(tar tzf "$build/$ARCHIVE" | cut -d/ -f1 | sort -u)
	[ "$top" = "${ARCHIVE%.tar.gz}" ] || { echo "$ARCHIVE: top folders $top, not ${ARCHIVE%.tar.gz}" >&2; exit 1; }
	mkdir -p "$root"
	tar xzf "$build/$ARCHIVE" -C "$root" --strip-components=1
	;;
*) echo "mode is destdir or prefix, not $mode" >&2; exit 2 ;;
esac

if [ "$init" = procd ]; then
	initd=$sysconfdir/init.d/qrv-tracetool other=qrv-tracetool.sysv
else
	initd=$sysconfdir/init.d/S90qrv-tracetool other=qrv-tracetool.procd
fi
expected=$(printf '%s\n' "$bindir/QRV_R5K8_TRACETOOL" "$bindir/qrv-tracetool-run" \
	"$bindir/qrv-serial-by-id" "$sysconfdir/qrv-tracetool.conf" "$initd" \
	"$prefix/share/qrv-tracetool/$other" "$prefix/lib/systemd/system/qrv-tracetool.service" \
	"$sysconfdir/default/qrv-tracetool" "$localstatedir/log/qrv-tracetool/" \
	"$mandir/man1/QRV_R5K8_TRACETOOL.1.gz" ${ARCHIVE:+/INSTALL-ON-A-BOARD.txt} | sort)
actual=$( (cd "$root" && find . -type f -printf '/%P\n' && find . -type d -empty -printf '/%P/\n') | sort)
if [ "$expected" != "$actual" ]; then
	echo "installed files differ from the board's layout (- expected, + installed):" >&2
	diff <(echo "$expected") <(echo "$actual") >&2 || true
	exit 1
fi
for f in "$bindir/QRV_R5K8_TRACETOOL" "$bindir/qrv-tracetool-run" "$bindir/qrv-serial-by-id" "$initd" \
	"$prefix/share/qrv-tracetool/$other"; do
	[ -x "$root$f" ] || { echo "$f is not executable" >&2; exit 1; }
done

# The paths each start-up file names, as configured, must be the installed ones.
named() { # file: the absolute paths it names for the tool, its settings and helpers
	grep -ohE '(TRACETOOL=|CONF:-|EnvironmentFile=-?|WorkingDirectory=|ExecStart=|\[ -r |respawn:|\*)/[^ }"]*' "$1" |
		sed -E 's/^[^/]*//' | grep -E 'qrv|QRV'
}
fail=0
for f in "$initd" "$prefix/share/qrv-tracetool/$other" "$bindir/qrv-tracetool-run" "$bindir/qrv-serial-by-id" \
	"$prefix/lib/systemd/system/qrv-tracetool.service" "$sysconfdir/qrv-tracetool.conf"; do
	paths=$(named "$root$f")
	[ -n "$paths" ] || { echo "$f names no installed path" >&2; fail=1; }
	for p in $paths; do
		[ -e "$root$p" ] || { echo "$f names $p, which is not installed" >&2; fail=1; }
	done
done
exit $fail
