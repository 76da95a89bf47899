#!/bin/sh
# Renders a manual page as man shows it, with the formatter's warnings on.
# Fails on any warning and on any of the named sections the page lacks.
# Usage: check_manpage.sh PAGE SECTION...
page=$1
shift
out=$(mktemp) || exit 1
err=$(mktemp) || exit 1
trap 'rm -f "$out" "$err"' EXIT

if ! MANWIDTH=80 man --warnings -l "$page" >"$out" 2>"$err"; then
    cat "$err"
    echo "man could not render $page"
    exit 1
fi
# groff's own warnings of every kind, where man's --warnings leaves some out.
if command -v groff >/dev/null 2>&1; then
    groff -man -Tutf8 -ww -z "$page" 2>>"$err"
fi
if [ -s "$err" ]; then
    cat "$err"
    exit 1
fi

status=0
for section in "$@"; do
    if ! grep -qx "$section" "$out"; then
        echo "missing section: $section"
        status=1
    fi
done
exit $status
