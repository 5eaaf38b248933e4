#!/bin/sh
# Renders a man page as lintian does: groff's warnings on stderr fail it.
set -eu
page="$1"
command -v man >/dev/null || exit 77
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings" >&2
    exit 1
fi
# And it has a body: the NAME section with the page's own name.
name=$(basename "$page" | sed 's/\.[0-9]$//')
LC_ALL=C.UTF-8 MANWIDTH=80 man -l -Tutf8 -P cat "$page" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' |
    grep -q "^ *$name - " || { echo "$page: no NAME line for $name" >&2; exit 1; }
