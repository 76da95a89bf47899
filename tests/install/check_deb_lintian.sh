#!/usr/bin/env bash
# lintian on a Debian package: every tag it reports is printed; an error or
# a warning fails.
#
#   check_deb_lintian.sh DEB
set -euo pipefail
deb=$1
if ! command -v lintian >/dev/null; then
	echo "SKIP: lintian is not installed: $deb is not checked"
	exit 77
fi
[ -f "$deb" ] || { echo "$deb is missing: make it with cpack (the workflow's package step)" >&2; exit 1; }
out=$(lintian --tag-display-limit 0 --info --display-info "$deb" 2>&1) || true
echo "lintian --tag-display-limit 0 --info --display-info $(basename "$deb"):"
printf '%s\n' "${out:-(no tags)}"
if grep -qE '^[EW]: ' <<<"$out"; then
	echo "lintian reports errors or warnings on $deb" >&2
	exit 1
fi
