#!/bin/sh
# The sysusers.d and tmpfiles.d entries, applied to an empty root, must give
# the directory that the daemon's start-up check demands.
set -eu
sysusers="$1"; tmpfiles="$2"
command -v systemd-sysusers >/dev/null && command -v systemd-tmpfiles >/dev/null ||
    { echo "needs systemd-sysusers and systemd-tmpfiles (Debian package systemd)"; exit 77; }
# Creating files owned by another user needs root.
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
root=$(mktemp -d); trap 'rm -rf "$root"' EXIT
mkdir -p "$root/etc"
systemd-sysusers --root="$root" "$sysusers"
uid=$(awk -F: '$1 == "harrowd" { print $3 }' "$root/etc/passwd")
[ -n "$uid" ] || { echo "sysusers did not create user harrowd"; exit 1; }
systemd-tmpfiles --root="$root" --create "$tmpfiles"
got=$(stat -c '%a %u %F' "$root/etc/harrowd")
[ "$got" = "755 $uid directory" ] || { echo "/etc/harrowd is '$got', want '755 $uid directory'"; exit 1; }
