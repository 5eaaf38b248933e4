#!/bin/sh
# dbus-daemon must load our policy and activation file without complaint.
# It reports unknown elements and attributes on stderr and refuses invalid
# files.
set -eu
policy="$1"; activation="$2"
command -v dbus-daemon >/dev/null || { echo "needs dbus-daemon (Debian package dbus-daemon)"; exit 77; }
dir=$(mktemp -d); trap 'kill "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
mkdir "$dir/policy" "$dir/services"
cp "$policy" "$dir/policy/"
cp "$activation" "$dir/services/"
cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=$dir/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
  <includedir>$dir/policy</includedir>
  <servicedir>$dir/services</servicedir>
</busconfig>
CONF
dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 3>"$dir/address" 2>"$dir/stderr" &
pid=$!
# The address is printed once the configuration has been loaded.
i=0
while [ ! -s "$dir/address" ]; do
  kill -0 "$pid" 2>/dev/null || { cat "$dir/stderr"; echo "dbus-daemon refused the policy"; exit 1; }
  i=$((i + 1)); [ $i -lt 500 ] || { echo "dbus-daemon did not start"; exit 1; }
  sleep 0.01
done
# Our policy names user harrowd; a host without that user warns about it,
# and a container may not let the bus raise its fd limit. Anything else is
# a finding.
if grep -v -e 'Unknown username "harrowd"' -e 'Failed to set fd limit' "$dir/stderr" | grep -q .; then
  cat "$dir/stderr"; exit 1
fi

names=$(dbus-send --bus="$(cat "$dir/address")" --print-reply --dest=org.freedesktop.DBus \
  /org/freedesktop/DBus org.freedesktop.DBus.ListActivatableNames)
echo "$names" | grep -q '"com.zorvik.Proxy1"' || { echo "activation file not loaded: $names"; exit 1; }
