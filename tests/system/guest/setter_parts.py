#!/usr/bin/python3
"""Times, inside the machine, the parts of a setter call that a service
cannot leave out, so that a setter's round trip can be read against them.

  setter_parts.py polkit COUNT ACTION ...
      polkit's CheckAuthorization round trip for this process's own bus
      name (a "system-bus-name" subject, no interaction): COUNT calls for
      each action in the order given, after three unmeasured ones.
  setter_parts.py replace COUNT DIRECTORY PAUSE_US ...
      replacing a small file in DIRECTORY by rename: durably (the
      temporary file and then the directory synced) and with no sync
      at all; each call after a pause of PAUSE_US microseconds, for
      each pause given (0: back to back). A pause as long as polkit's
      answer shows what the same write costs right after that wait.

Prints one line of JSON: {"LABEL": [seconds, ...], ...}.
"""

import json
import os
import sys
import time

import dbus

# The replacements' batches, the kinds taking turns.
BATCHES = 5
POLKIT = ('org.freedesktop.PolicyKit1', '/org/freedesktop/PolicyKit1/Authority',
          'org.freedesktop.PolicyKit1.Authority')
# About the size of a config file with three values.
TEXT = b'x' * 200


def time_polkit(count, actions):
    bus = dbus.SystemBus()
    authority = dbus.Interface(bus.get_object(*POLKIT[:2]), POLKIT[2])
    subject = ('system-bus-name',
               {'name': dbus.String(bus.get_unique_name(), variant_level=1)})
    out = {action: [] for action in actions}
    for action in actions:
        for i in range(3 + count):
            started = time.monotonic()
            authorized, _, _ = authority.CheckAuthorization(
                subject, action, dbus.Dictionary({}, signature='ss'), dbus.UInt32(0), '')
            ended = time.monotonic()
            if not authorized:
                raise SystemExit(f'{action} is not authorized for this user')
            if i >= 3:
                out[action].append(ended - started)
    return out


def replace(directory, durable, serial):
    temporary = os.path.join(directory, '.file.new')
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.write(fd, TEXT + str(serial).encode())
        if durable:
            os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temporary, os.path.join(directory, 'file'))
    if durable:
        dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)


def time_replace(count, directory, pauses):
    out = {}
    serial = 0
    for batch in range(BATCHES):
        for pause_us in pauses:
            for durable in (True, False):
                label = f'{"durable" if durable else "no sync"} after {pause_us} us'
                for _ in range(count):
                    if pause_us:
                        time.sleep(pause_us / 1e6)
                    serial += 1
                    started = time.monotonic()
                    replace(directory, durable, serial)
                    out.setdefault(label, []).append(time.monotonic() - started)
    return out


def main(argv):
    mode, count = argv[0], int(argv[1])
    if mode == 'polkit':
        out = time_polkit(count, argv[2:])
    elif mode == 'replace':
        out = time_replace(count, argv[2], [int(p) for p in argv[3:]])
    else:
        raise SystemExit(f'unknown mode {mode!r}')
    print(json.dumps(out))


if __name__ == '__main__':
    main(sys.argv[1:])
