#!/usr/bin/python3
"""Times setter round trips on one bus connection; runs inside the machine
(Debian's python3-dbus), as whichever user runs it.

  setters.py COUNT WARMUP TARGET

TARGET is `harrowd` (SetGlobalNoProxy) or `hostnamed` (SetStaticHostname,
not interactive). The calls alternate between two values, so that every
one is a real change. The first WARMUP calls are not counted: they take in
a bus activation. A call that harrowd refuses because it has begun its idle
exit is made again until an instance takes it, and is not counted. Prints one line of JSON: {"seconds": [...], "retries": N}.
"""

import json
import sys
import time

import dbus

TIMEOUT_S = 30

TARGETS = {
    'harrowd': ('com.zorvik.Proxy1', '/com/zorvik/Proxy1', 'com.zorvik.Proxy1',
                'SetGlobalNoProxy', 's',
                [('localhost,.bench-a.example',), ('localhost,.bench-b.example',)]),
    'hostnamed': ('org.freedesktop.hostname1', '/org/freedesktop/hostname1',
                  'org.freedesktop.hostname1', 'SetStaticHostname', 'sb',
                  [('bench-a', False), ('bench-b', False)]),
}
STOPPING = 'The service is stopping; try again'


def main(argv):
    count, warmup, target = int(argv[0]), int(argv[1]), argv[2]
    dest, path, interface, method, signature, values = TARGETS[target]
    bus = dbus.SystemBus()
    seconds = []
    retries = 0
    for i in range(warmup + count):
        args = values[i % 2]
        retried = False
        while True:
            started = time.monotonic()
            try:
                bus.call_blocking(dest, path, interface, method, signature, args,
                                  timeout=TIMEOUT_S)
            except dbus.exceptions.DBusException as error:
                if error.get_dbus_message() != STOPPING:
                    raise SystemExit(f'{method}: {error.get_dbus_name()}: '
                                     f'{error.get_dbus_message()}')
                retries += 1
                retried = True
                continue
            ended = time.monotonic()
            break
        if i >= warmup and not retried:
            seconds.append(ended - started)
    print(json.dumps({'seconds': seconds, 'retries': retries}))


if __name__ == '__main__':
    main(sys.argv[1:])
