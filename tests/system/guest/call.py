#!/usr/bin/python3
"""A D-Bus client that runs inside the test machine (Debian's python3-dbus).

  call.py call DEST PATH INTERFACE METHOD < ARGUMENTS
  call.py call-and-stay DEST PATH INTERFACE METHOD < ARGUMENTS
  call.py get DEST PATH INTERFACE PROPERTY

ARGUMENTS is a JSON list of strings on standard input, kept off the command
line: runuser's session log lines carry the command line of what it runs.

Connects to the system bus first, then times the one call alone, so the
figure leaves out the client's own start. Prints one line of JSON:
{"ok": true, "reply": [...], "seconds": S} or
{"ok": false, "error": NAME, "message": TEXT, "seconds": S}.
Busctl shows an error's message but not its name; this shows both.

call-and-stay takes ARGUMENTS as one line and keeps its bus connection,
and so its bus name, after the reply, until standard input ends: a client
that is still there when the service or polkit gets back to its name.
"""

import json
import sys
import time

import dbus

TIMEOUT_S = 30


def main(argv):
    verb, dest, path, interface, member = argv
    bus = dbus.SystemBus()
    # Addressed to the well-known name as it is: the destination may be a
    # stopped service that this very call is to start.
    if verb == 'get':
        call_args = ('org.freedesktop.DBus.Properties', 'Get', 'ss', (interface, member))
    elif verb in ('call', 'call-and-stay'):
        args = json.load(sys.stdin) if verb == 'call' else json.loads(sys.stdin.readline())
        call_args = (interface, member, 's' * len(args), tuple(args))
    else:
        raise SystemExit(f'unknown verb {verb}')
    started = time.monotonic()
    try:
        reply = bus.call_blocking(dest, path, *call_args, timeout=TIMEOUT_S)
        seconds = time.monotonic() - started
        if reply is None:
            reply = []
        elif not isinstance(reply, (list, tuple, dbus.Struct)):
            reply = [reply]
        out = {'ok': True, 'reply': [str(x) for x in reply], 'seconds': seconds}
    except dbus.exceptions.DBusException as error:
        seconds = time.monotonic() - started
        out = {'ok': False, 'error': error.get_dbus_name(),
               'message': error.get_dbus_message(), 'seconds': seconds}
    print(json.dumps(out), flush=True)
    if verb == 'call-and-stay':
        sys.stdin.read()


if __name__ == '__main__':
    main(sys.argv[1:])
