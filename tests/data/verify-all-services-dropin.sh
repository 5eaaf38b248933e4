#!/bin/sh
# systemd-analyze loads the top-level drop-in beside a plain service (and,
# through the same search path, every unit it pulls in): unknown keys,
# sections or bad values show up as output.
set -eu
dropin="$1"
command -v systemd-analyze >/dev/null || { echo "needs systemd-analyze (Debian package systemd)"; exit 77; }
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
mkdir "$dir/service.d"
cp "$dropin" "$dir/service.d/harrowd-proxy-env.conf"
printf '[Service]\nExecStart=/bin/true\n' > "$dir/probe.service"
out=$(systemd-analyze verify --man=no "$dir/probe.service" 2>&1) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then echo "$out"; exit 1; fi
