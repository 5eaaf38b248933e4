#!/bin/sh
# systemd-analyze checks the unit as built, with ExecStart pointing at the
# binary in the build tree (the installed path does not exist here).
set -eu
unit="$1"; binary="$2"
command -v systemd-analyze >/dev/null || { echo "needs systemd-analyze (Debian package systemd)"; exit 77; }
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=.*|ExecStart=$binary|" "$unit" > "$dir/harrowd.service"
out=$(systemd-analyze verify --man=no "$dir/harrowd.service" 2>&1) || { echo "$out"; exit 1; }
# verify exits 0 on some warnings; any output is a finding.
if [ -n "$out" ]; then echo "$out"; exit 1; fi
