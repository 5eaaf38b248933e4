#!/bin/sh
# The restart target and the example drop-in, laid out as an admin would
# (the drop-in beside a plain service), load without complaint, and the
# drop-in, the target's file and the daemon all name the same unit.
set -eu
target="$1" dropin="$2" header="$3"
command -v systemd-analyze >/dev/null || { echo "needs systemd-analyze (Debian package systemd)"; exit 77; }
name=$(basename "$target")
part_of=$(sed -n 's/^PartOf=//p' "$dropin")
[ "$part_of" = "$name" ] || { echo "the drop-in names \"$part_of\", the target is $name"; exit 1; }
grep -q "^#define HALLGATE_CHANGE_TARGET \"$name\"\$" "$header" ||
    { echo "the daemon does not restart $name"; exit 1; }
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
cp "$target" "$dir/$name"
mkdir "$dir/probe.service.d"
cp "$dropin" "$dir/probe.service.d/restart-on-change.conf"
printf '[Service]\nExecStart=/bin/true\n' > "$dir/probe.service"
out=$(systemd-analyze verify --man=no "$dir/probe.service" "$dir/$name" 2>&1) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then echo "$out"; exit 1; fi
