"""Secret-leak sweep. Passwords holding unique markers go in by every path
(bus setters, JSON changes, hand-edited files, with the odd forms a hand
can give them) and are then read, refused, denied and written to
directories that refuse the write. Everything the daemon says is searched:
its log, every message it puts on the bus, every answer a client gets, what
the stand-ins for polkit and systemd were sent. A marker may stand only in
the configuration file and in proxy.env."""

import os
import stat
import struct
import subprocess
import time
import uuid

from gi.repository import Gio, GLib

from harness import (ACCESS_DENIED, ACTIONS, BACKEND_IFACE, ERROR, INVALID_ARGS, JSON_API,
                     POLKIT_IFACE, PROPERTIES_IFACE, PROPERTY_NAMES, PROXY_IFACE,
                     SYSTEMD_MANAGER_IFACE, WARNING, BusClient, WaitTimeout, json_request,
                     string_args, wait_until)

FAILED = 'org.freedesktop.DBus.Error.Failed'
PING_PATH = '/com/zorvik/Test/LeakSweep'
PING_IFACE = 'com.zorvik.Test.LeakSweep'


def percent_encoded(text, upper=True):
    return ''.join(('%%%02X' if upper else '%%%02x') % byte for byte in text.encode())


class Markers:
    """Unique texts to hide in passwords, each noting the input it came in."""

    def __init__(self):
        self.inputs = {}
        self.sent_on_bus = set()

    def new(self, what, on_bus=True):
        marker = f'Mk{uuid.uuid4().hex[:14]}'
        self.inputs[marker] = what
        if on_bus:
            self.sent_on_bus.add(marker)
        return marker

    def found_in(self, data):
        """The markers in `data` (bytes), as written or percent-encoded."""
        return {m for m in self.inputs
                if any(form.encode() in data
                       for form in (m, percent_encoded(m), percent_encoded(m, upper=False)))}


class BusCapture:
    """dbus-monitor as a monitor of the whole bus, every message as pcap."""

    def __init__(self, world):
        self.path = world.workdir / 'bus.pcap'
        with open(self.path, 'wb') as out, open(world.workdir / 'dbus-monitor.err', 'wb') as err:
            self.proc = world.add_helper(subprocess.Popen(
                ['dbus-monitor', '--address', world.bus.address, '--pcap'],
                stdout=out, stderr=err))

    def sync(self, client, timeout=5):
        """Returns once dbus-monitor has written a ping of `client`: every
        message the bus routed before it is in the file then. Before the
        monitor is in place a ping goes unseen, so it pings again."""
        deadline = time.monotonic() + timeout
        while True:
            token = uuid.uuid4().hex
            client.conn.emit_signal(None, PING_PATH, PING_IFACE, 'Ping',
                                    GLib.Variant('(s)', (token,)))
            try:
                wait_until(lambda: token.encode() in self.path.read_bytes(), 0.2,
                           'dbus-monitor to write the ping')
                return
            except WaitTimeout:
                assert self.proc.poll() is None, 'dbus-monitor exited'
                if time.monotonic() > deadline:
                    raise

    def stop(self):
        self.proc.terminate()
        self.proc.wait()

    def messages(self):
        """(raw bytes, message) for every message written, in bus order."""
        data = self.path.read_bytes()
        magic = struct.unpack_from('<I', data)[0]
        order = '<' if magic == 0xa1b2c3d4 else '>'
        result = []
        offset = 24
        while offset + 16 <= len(data):
            length = struct.unpack_from(order + 'IIII', data, offset)[2]
            blob = data[offset + 16:offset + 16 + length]
            offset += 16 + length
            result.append((blob, Gio.DBusMessage.new_from_blob(blob,
                                                               Gio.DBusCapabilityFlags.NONE)))
        return result


def describe(message):
    kind = message.get_message_type().value_nick
    name = message.get_member() or message.get_error_name() or ''
    return f'{kind} {name} from {message.get_sender()}'


def read_everything(client):
    """Every read path: each property, all at once, and the JSON read."""
    for prop in PROPERTY_NAMES:
        assert client.get_property(prop).ok
    assert client.call('GetAll', string_args(PROXY_IFACE), interface=PROPERTIES_IFACE).ok
    read = client.handle_request(json_request('get'))
    assert read.ok, read.error_message


def proxy(scheme, password, host='proxy.example:3128'):
    return f'{scheme}://ops:{password}@{host}'


def set_request(**data):
    return json_request('set', data)


def call(client, method, argument):
    interface = BACKEND_IFACE if method == 'HandleRequest' else PROXY_IFACE
    return client.call(method, string_args(argument), interface=interface)


def load_hand_edited_files(world, markers, start):
    """The odd forms a hand gives a password, loaded and read back."""
    client = world.client
    two_ats = (markers.new('file: password with a raw "@", before it', on_bus=False),
               markers.new('file: password with a raw "@", after it', on_bus=False))
    raw_colon = (markers.new('file: password with a raw ":", before it', on_bus=False),
                 markers.new('file: password with a raw ":", after it', on_bus=False))
    world.write_config(f'GlobalHTTPProxy={proxy("http", "@".join(two_ats))}\n'
                       f'GlobalHTTPSProxy={proxy("https", ":".join(raw_colon))}\n'
                       'GlobalNoProxy=localhost\n')
    start()
    read_everything(client)
    # The value the setters accept (a ":" may stand in a password) reached
    # the system raw, and the search finds it there; the one with two "@"
    # is refused and handed on to nobody.
    exported = world.env_file.read_bytes()
    assert markers.found_in(exported) == {*raw_colon}, exported
    world.stop_with_sigterm()

    no_scheme = markers.new('file: "@" without "://"', on_bus=False)
    encoded = markers.new('file: percent-encoded password', on_bus=False)
    world.write_config(f'GlobalHTTPProxy=ops:{no_scheme}@proxy.example:3128\n'
                       f'GlobalHTTPSProxy={proxy("https", percent_encoded(encoded))}\n'
                       'GlobalNoProxy=\n')
    start()
    read_everything(client)
    # The value without "://" is refused once, at the load, and no read
    # reaches the masking with it.
    assert world.daemon.count_log('Invalid proxy stored!', ERROR) == 0
    assert world.daemon.count_log('Config file /etc/harrowd/config: the value of '
                                  'GlobalHTTPProxy is not valid; it is shown and handed on as '
                                  'empty', WARNING) == 1
    world.stop_with_sigterm()


def change_by_every_path(client, markers):
    json_https = proxy('https', markers.new('JSON set HTTPS'), 'json.example:8443')
    for method, argument in [
            ('SetGlobalHTTPProxy', proxy('http', markers.new('setter HTTP'))),
            ('SetGlobalHTTPSProxy',
             proxy('https', percent_encoded(markers.new('setter HTTPS, percent-encoded')))),
            ('HandleRequest', set_request(
                globalHttpProxy=proxy('http', markers.new('JSON set HTTP'), 'json.example:8080'),
                globalHttpsProxy=json_https, globalNoProxyList=['localhost'])),
            # The stored value again: answered and announced once more.
            ('SetGlobalHTTPSProxy', json_https),
            ('HandleRequest', set_request(globalHttpsProxy=json_https))]:
        result = call(client, method, argument)
        assert result.ok, (method, result.error_message)
    read_everything(client)


def refuse(client, markers):
    def bad(what, scheme='http', host='proxy.example:3128'):
        return proxy(scheme, markers.new(what), host)

    for method, args, interface in [
            ('SetGlobalHTTPProxy', string_args(bad('setter, no port', host='proxy.example')),
             PROXY_IFACE),
            ('SetGlobalHTTPProxy', string_args(bad('setter, no scheme').removeprefix('http://')),
             PROXY_IFACE),
            ('SetGlobalHTTPSProxy', string_args(bad('setter, line feed', 'https')
                                                + '\nGlobalNoProxy=*'), PROXY_IFACE),
            ('SetGlobalHTTPProxy', string_args(bad('setter, overlong', host='p' * 2048)),
             PROXY_IFACE),
            ('SetGlobalNoProxy', string_args(bad('no-proxy setter given a proxy')), PROXY_IFACE),
            # Refused by the bus library in the daemon.
            ('SetGlobalHTTPProxy', string_args(bad('setter, two arguments'), 'x'), PROXY_IFACE),
            ('SetGlobalProxy', string_args(bad('unknown method')), PROXY_IFACE),
            ('Set', GLib.Variant('(ssv)', (PROXY_IFACE, 'GlobalHTTPProxy',
                                           GLib.Variant('s', bad('property write')))),
             PROPERTIES_IFACE),
            ('HandleRequest', string_args(set_request(globalHttpProxy=bad('JSON, two arguments')),
                                          'x'), BACKEND_IFACE)]:
        result = client.call(method, args, interface=interface)
        assert not result.ok, method

    get = json_request('get')
    for request in [
            set_request(globalHttpsProxy=bad('JSON, no port', 'https', 'proxy.example')),
            set_request(globalHttpProxy=[bad('JSON, value in an array')]),
            set_request(globalNoProxyList=[bad('JSON, list item beside a number'), 1]),
            set_request(globalHttpProxy='http://a.example:1',
                        globalProxy=bad('JSON, unknown member')),
            json_request('set', bad('JSON, data a string')),
            set_request(globalHttpProxy=bad('JSON, truncated'))[:-3],
            set_request(globalHttpProxy=bad('JSON, duplicate key, first'))[:-2]
            + f',"globalHttpProxy":"{bad("JSON, duplicate key, second")}"}}}}',
            '[' * 3000 + f'"{bad("JSON, deeply nested")}"' + ']' * 3000,
            set_request(globalHttpProxy=bad('JSON, over 1 MiB') + 'x' * (1024 * 1024)),
            get + f'"{bad("JSON, trailing text")}"',
            set_request(globalHttpProxy=bad('JSON, escaped NUL') + '\0'),
            '\ufeff' + set_request(globalHttpProxy=bad('JSON, byte order mark')),
            f'"{bad("JSON, top-level string")}"',
            get.replace('"get"', f'"{bad("JSON, as the method")}"'),
            get.replace(f'"{JSON_API}"', f'"{bad("JSON, as the API")}"'),
            get.replace(':1,', f':"{bad("JSON, as the version")}",'),
            # A value where a key belongs, in the data and in the envelope.
            set_request(**{bad('JSON, value as a member name'): 'globalHttpProxy'}),
            get[:-1] + f',"{bad("JSON, value as an envelope key")}":1}}']:
        result = client.handle_request(request)
        assert result.error_name == INVALID_ARGS, (request[:80], result.error_message)


def deny(world, markers):
    """polkit denies the call's action, the others stay granted."""
    for method, argument in [
            ('SetGlobalHTTPProxy', proxy('http', markers.new('denied HTTP setter'))),
            ('SetGlobalHTTPSProxy', proxy('https', markers.new('denied HTTPS setter'))),
            ('SetGlobalNoProxy', proxy('http', markers.new('denied no-proxy setter'))),
            ('HandleRequest', set_request(
                globalHttpProxy=proxy('http', markers.new('denied JSON set')))),
            ('HandleRequest', set_request(
                globalHttpProxy=proxy('http', markers.new('denied malformed JSON')))[:-3])]:
        world.allow(*[m for m in ACTIONS if m != method])
        assert call(world.client, method, argument).error_name == ACCESS_DENIED, method
    world.allow_all()


def fail_the_writes(world, markers):
    """Changes while the directories refuse writes. The daemon runs without
    capabilities, so mode bits bind it even as root; the start-up check
    wants 0755, so the modes change only now."""
    client = world.client
    try:
        # Refused: a change that cannot be stored is not taken.
        os.chmod(world.config_dir, 0o555)
        for method, argument in [
                ('SetGlobalHTTPProxy', proxy('http', markers.new('config write fails'))),
                ('HandleRequest', set_request(globalHttpsProxy=proxy(
                    'https', markers.new('config write fails, JSON'))))]:
            assert call(client, method, argument).error_name == FAILED, method
        os.chmod(world.config_dir, 0o755)
        # Not handed on, so refused as well.
        os.chmod(world.run_dir, 0o555)
        assert call(client, 'SetGlobalHTTPSProxy',
                    proxy('https', markers.new('proxy.env write fails'))).error_name == FAILED
    finally:
        os.chmod(world.config_dir, 0o755)
        os.chmod(world.run_dir, 0o755)
    log = world.daemon.log()
    assert [line.priority for line in log
            if line.text.startswith('Failed to write proxy config file: ')] == [WARNING] * 2
    assert [line.priority for line in log
            if line.text.startswith('Failed to set proxies via Hallgate: ')] == [ERROR]
    read_everything(client)
    # A change that writes both files again, and the reload that follows it.
    assert call(client, 'SetGlobalNoProxy', 'localhost,.example.com').ok
    world.wait_for_reload_calls(1)


def test_passwords_leak_nowhere(world):
    markers = Markers()
    capture = BusCapture(world)
    listener = BusClient(world.bus.address)
    listener.add_match("type='signal'")
    client = world.client
    daemons = []
    daemon_owners = []

    def start():
        daemons.append(world.start_serving())
        daemon_owners.append(world.daemon_owner)

    try:
        capture.sync(client)
        load_hand_edited_files(world, markers, start)
        world.allow_all()
        start()
        change_by_every_path(client, markers)
        refuse(client, markers)
        deny(world, markers)
        fail_the_writes(world, markers)
        world.stop_with_sigterm()
        # What was written, read back at the next start.
        start()
        read_everything(client)
        world.stop_with_sigterm()
        capture.sync(client)
    finally:
        capture.stop()
        listener.close()

    test_clients = {client.unique_name, listener.unique_name}
    scanned = {}
    hits = []

    def scan(place, data, detail=''):
        scanned[place] = scanned.get(place, 0) + 1
        hits.extend((place, detail, marker) for marker in markers.found_in(data))

    # The bus, as dbus-monitor saw it. What the test sent holds the markers
    # by definition; everything else counts.
    from_test = []
    others = []
    for blob, message in capture.messages():
        (from_test if message.get_sender() in test_clients else others).append((blob, message))
    # The control: the monitor saw every marker that the test sent.
    assert set().union(*(markers.found_in(blob) for blob, _ in from_test)) == markers.sent_on_bus

    # What the daemon asked polkit: the caller and the action, no details.
    checks = [m for _, m in others if m.get_member() == 'CheckAuthorization'
              and m.get_interface() == POLKIT_IFACE]
    assert checks
    for check in checks:
        subject, action, details, flags, cancellation = check.get_body().unpack()
        assert subject == ('system-bus-name', {'name': client.unique_name})
        assert action in ACTIONS.values()
        assert (details, flags, cancellation) == ({}, 0, '')
    reloads = [m for _, m in others if m.get_member() == 'Reload'
               and m.get_interface() == SYSTEMD_MANAGER_IFACE]
    assert reloads and all(m.get_body() is None for m in reloads)

    # The daemon's own connection, and those of its polkit and reload calls.
    daemon_senders = set(daemon_owners) | {m.get_sender() for m in checks + reloads}
    for blob, message in others:
        sender = message.get_sender()
        source = ('the daemon' if sender in daemon_senders
                  else 'the bus itself' if sender == 'org.freedesktop.DBus'
                  else 'the polkit and systemd stand-ins')
        scan(f'bus messages from {source} (dbus-monitor)', blob, describe(message))

    def body_of(record):
        return record.body.get_data_as_bytes().get_data() if record.body is not None else b''

    for record in listener.received:
        scan('signals heard by a listening client', body_of(record), record.member)
    for record in client.received:
        scan('replies, errors and signals the calling client got', body_of(record),
             record.error_name or record.member or 'reply')
    for number, daemon in enumerate(daemons, start=1):
        scan('daemon stdout (the log)', daemon.stdout_path.read_bytes(), f'run {number}')
        scan('daemon stderr', daemon.stderr_path.read_bytes(), f'run {number}')
    for name in ('polkitd.log', 'systemd.log', 'dbus-daemon.log', 'dbus-monitor.err'):
        scan(f'log of a stand-in, the bus or the monitor: {name}',
             (world.workdir / name).read_bytes())
    scan('notifications on NOTIFY_SOCKET', '\n'.join(world.notify.messages).encode())
    # apt's credentials file holds them too, for root's apt alone.
    apt_auth = world.run_dir / 'apt-auth.conf'
    assert stat.S_IMODE(apt_auth.stat().st_mode) == 0o600
    allowed = {world.config_file, world.env_file, apt_auth}
    scanned['other files in /etc/harrowd and /run/harrowd'] = 0
    for directory in (world.config_dir, world.run_dir):
        for path in sorted(directory.iterdir()):
            if path not in allowed:
                scan('other files in /etc/harrowd and /run/harrowd', path.read_bytes(), path.name)
    # Where the raw values belong, they are; a refused line that a change
    # kept as a comment is the administrator's, and handed on to nobody.
    lines = world.config_file.read_bytes().split(b'\n')
    stored = markers.found_in(b'\n'.join(line for line in lines if not line.startswith(b'#')))
    assert stored and stored == markers.found_in(world.env_file.read_bytes())

    print(f'leak sweep: {len(markers.inputs)} markers; {len(from_test)} bus messages sent by '
          'the test left out; scanned:')
    for place, count in scanned.items():
        print(f'  {place}: {count}')
    print(f'marker hits outside the config file and proxy.env: {len(hits)}')
    for place, detail, marker in hits:
        print(f'  {place} [{detail}]: the marker of "{markers.inputs[marker]}"')
    assert hits == []
