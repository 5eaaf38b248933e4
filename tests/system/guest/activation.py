#!/usr/bin/python3
"""Times the first call to a stopped bus service, bus activation included;
runs inside the machine (Debian's python3-dbus).

  activation.py ROUNDS WARMUP UNIT:NAME:PATH:INTERFACE:PROPERTY ...

Every round stops each target's unit, clears systemd's start rate limit
for it, and then times one property read on a connection opened before the
loop, so only the call is measured; the targets take turns, the first
place alternating from round to round. The first WARMUP rounds are not
counted. Prints one line of JSON: {"UNIT": {"seconds": [...], "calls":
[[START, END], ...] (CLOCK_MONOTONIC, as the journal's), "value": LAST}}.
"""

import json
import subprocess
import sys
import time

import dbus

TIMEOUT_S = 30


def stop(unit):
    subprocess.run(['systemctl', 'stop', unit], check=True)
    # Fails for a unit that is not loaded, which has no rate limit to clear.
    subprocess.run(['systemctl', 'reset-failed', unit], stderr=subprocess.DEVNULL)


def main(argv):
    rounds, warmup = int(argv[0]), int(argv[1])
    targets = [target.split(":") for target in argv[2:]]
    bus = dbus.SystemBus()
    daemon = bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')
    out = {unit: {'seconds': [], 'calls': [], 'value': None} for unit, *_ in targets}
    for round_no in range(warmup + rounds):
        order = targets if round_no % 2 == 0 else list(reversed(targets))
        for unit, name, path, interface, prop in order:
            stop(unit)
            if daemon.NameHasOwner(name, dbus_interface='org.freedesktop.DBus'):
                raise SystemExit(f'{name} still has an owner after stopping {unit}')
            started = time.monotonic()
            value = bus.call_blocking(name, path, 'org.freedesktop.DBus.Properties', 'Get', 'ss',
                                      (interface, prop), timeout=TIMEOUT_S)
            ended = time.monotonic()
            if round_no >= warmup:
                out[unit]['seconds'].append(ended - started)
                out[unit]['calls'].append([started, ended])
            out[unit]['value'] = str(value)
    for unit, *_ in targets:
        stop(unit)
    print(json.dumps(out))


if __name__ == '__main__':
    main(sys.argv[1:])
