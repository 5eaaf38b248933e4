"""The private system bus of a test and the clients on it: the
dbus-daemon, a client connection that keeps every message it receives, and
a relay that holds connections to the bus."""

import contextlib
import os
import select
import socket
import string
import struct
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import gi

gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib  # noqa: E402

from harness_base import (BACKEND_IFACE, BUS_NAME, CALLER_UID, DEFAULT_TIMEOUT, HERE, IS_ROOT,
                          OBJECT_PATH, PROPERTIES_IFACE, PROPERTY_NAMES, PROXY_IFACE, REPO_ROOT,
                          SERVICE_GID, SERVICE_UID, TEST_USER, WaitTimeout, release_root_view,
                          root_is_mount_point, scaled, string_args, with_root_mount_point)


# ---------------------------------------------------------------- the bus

class SystemBus:
    """A dbus-daemon with a generated system-bus configuration; services in
    `service_dir`, if given, start by bus activation."""

    def __init__(self, workdir, socket_dir, service_dir=None):
        self.socket_path = socket_dir / 'system_bus_socket'
        self.policy_dir = workdir / 'system.d'
        self.policy_dir.mkdir()
        shipped = (REPO_ROOT / 'data' / 'com.zorvik.Proxy1.conf').read_text()
        assert 'user="harrowd"' in shipped
        if not IS_ROOT:
            # The daemon runs as the test's user, who stands for harrowd.
            shipped = shipped.replace('user="harrowd"', f'user="{TEST_USER}"')
        (self.policy_dir / 'com.zorvik.Proxy1.conf').write_text(shipped)
        template = string.Template((HERE / 'system-bus.conf.in').read_text())
        self.config = workdir / 'system-bus.conf'
        self.config.write_text(template.substitute(
            socket_path=self.socket_path, test_user=TEST_USER, policy_dir=self.policy_dir,
            service_dirs=f'<servicedir>{service_dir}</servicedir>' if service_dir else ''))
        self.log_path = workdir / 'dbus-daemon.log'
        self.log = open(self.log_path, 'wb')
        self.view = workdir / 'root-view'
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            [*self._user_database(workdir, self.view), 'dbus-daemon', '--nofork',
             f'--config-file={self.config}', f'--print-address={write_end}'],
            pass_fds=[write_end], stdout=self.log, stderr=subprocess.STDOUT)
        os.close(write_end)
        try:
            self.address = _read_line(read_end, scaled(DEFAULT_TIMEOUT), 'the bus address').strip()
        except (AssertionError, WaitTimeout) as error:
            # The cause is in the log, which goes with the test's directory.
            try:
                status = self.proc.wait(timeout=scaled(DEFAULT_TIMEOUT))
            except subprocess.TimeoutExpired:
                status = 'still running'
            self.stop()
            raise AssertionError(f'the bus did not start ({error}; exit status {status}): '
                                 f'{self.log_path.read_text(errors="replace").strip()}') from None
        finally:
            os.close(read_end)
        # Anyone may connect, as to /run/dbus/system_bus_socket on a device.
        os.chmod(socket_dir, 0o755)

    @staticmethod
    def _user_database(workdir, view):
        """As root, a prefix that shows the bus the host's users plus harrowd
        at SERVICE_UID, which the policy names and whose groups the bus
        looks up for every connection. The prefix execs the bus in a mount
        namespace of its own, so the process is the bus itself."""
        if not IS_ROOT:
            return []
        etc = workdir / 'bus-etc'
        etc.mkdir()
        databases = {
            'passwd': f'harrowd:x:{SERVICE_UID}:{SERVICE_GID}:Proxy settings service:'
                      '/nonexistent:/usr/sbin/nologin',
            'group': f'harrowd:x:{SERVICE_GID}:',
        }
        for name, entry in databases.items():
            host = [line for line in Path('/etc', name).read_text().splitlines()
                    if line and not line.startswith('harrowd:')]
            (etc / name).write_text('\n'.join([*host, entry]) + '\n')
        (etc / 'nsswitch.conf').write_text('passwd: files\ngroup: files\n')
        names = ('passwd', 'group', 'nsswitch.conf')
        script = ' && '.join(f'mount --bind "$0"/{n} /etc/{n}' for n in names) + ' && exec "$@"'
        if not root_is_mount_point():
            # Its mounts stay in, whatever the propagation outside.
            return with_root_mount_point(view, ['sh', '-c', script, str(etc)])
        return ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', script, str(etc)]

    def reload_config(self):
        """Rereads the configuration, policies and services; returns once done."""
        conn = Gio.DBusConnection.new_for_address_sync(
            self.address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        try:
            conn.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                           'ReloadConfig', None, None, Gio.DBusCallFlags.NONE,
                           int(scaled(DEFAULT_TIMEOUT) * 1000), None)
        finally:
            conn.close_sync(None)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=scaled(DEFAULT_TIMEOUT))
        self.log.close()
        release_root_view(self.view)


def _read_line(fd, timeout, what):
    data = b''
    deadline = time.monotonic() + timeout
    while b'\n' not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise WaitTimeout(f'timed out waiting for {what}')
        chunk = os.read(fd, 4096)
        if not chunk:
            raise AssertionError(f'{what} never came: the writer closed the pipe')
        data += chunk
    return data.decode()


# ------------------------------------------------------------- bus client

@dataclass
class Received:
    """One message that arrived on a client connection, in arrival order."""
    time: float
    type: Gio.DBusMessageType
    serial: int
    reply_serial: int
    sender: str
    destination: str
    path: str
    interface: str
    member: str
    error_name: str
    body: GLib.Variant

    @property
    def args(self):
        return self.body.unpack() if self.body is not None else ()


@dataclass
class CallResult:
    serial: int
    reply: Received = None
    value: tuple = None
    error_name: str = None
    error_message: str = None

    @property
    def ok(self):
        return self.error_name is None


def connect_as(address, uid):
    """A bus connection whose peer credentials are `uid`'s: as root, the
    process takes on that identity for the connect (and the handshake, which
    claims the real uid), which is when the bus reads them."""
    switch = uid != os.geteuid()
    if switch:
        assert IS_ROOT, f'only root can connect as uid {uid}'
        os.setresgid(uid, uid, 0)
        os.setresuid(uid, uid, 0)
    try:
        return Gio.DBusConnection.new_for_address_sync(
            address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
    finally:
        if switch:
            os.setresuid(0, 0, 0)
            os.setresgid(0, 0, 0)


class BusClient:
    """A client connection that records every incoming message.

    The filter runs in GDBus's worker thread, in arrival order, so the
    recorded list shows the order in which replies and signals arrived.
    """

    def __init__(self, address, uid=CALLER_UID):
        self.conn = connect_as(address, uid)
        self.unique_name = self.conn.get_unique_name()
        self._cond = threading.Condition()
        self.received = []
        self._filter_id = self.conn.add_filter(self._filter)

    def _filter(self, _conn, message, incoming):
        if incoming:
            record = Received(
                time=time.monotonic(), type=message.get_message_type(),
                serial=message.get_serial(), reply_serial=message.get_reply_serial(),
                sender=message.get_sender(), destination=message.get_destination(),
                path=message.get_path(),
                interface=message.get_interface(), member=message.get_member(),
                error_name=message.get_error_name(), body=message.get_body())
            with self._cond:
                self.received.append(record)
                self._cond.notify_all()
        return message

    def close(self):
        self.conn.remove_filter(self._filter_id)
        self.conn.close_sync(None)

    # -- waiting on what arrived

    def mark(self):
        """A point in the record, for waiting on what arrives after it."""
        with self._cond:
            return len(self.received)

    def wait_for(self, predicate, timeout, what, since=0):
        """Waits for a recorded message matching `predicate`; returns it."""
        deadline = time.monotonic() + scaled(timeout)
        with self._cond:
            while True:
                for record in self.received[since:]:
                    if predicate(record):
                        return record
                left = deadline - time.monotonic()
                if left <= 0:
                    raise WaitTimeout(f'timed out waiting for {what}')
                self._cond.wait(left)

    def matching(self, predicate, since=0):
        with self._cond:
            return [r for r in self.received[since:] if predicate(r)]

    def index_of(self, record):
        with self._cond:
            return next(i for i, r in enumerate(self.received) if r is record)

    # -- calls

    def call(self, method, args=None, *, interface=PROXY_IFACE, dest=BUS_NAME,
             path=OBJECT_PATH, timeout=DEFAULT_TIMEOUT):
        """A method call; errors come back in the result, not as exceptions."""
        message = Gio.DBusMessage.new_method_call(dest, path, interface, method)
        if args is not None:
            message.set_body(args)
        reply, serial = self.conn.send_message_with_reply_sync(
            message, Gio.DBusSendMessageFlags.NONE, int(scaled(timeout) * 1000), None)
        result = CallResult(serial=serial)
        result.reply = self.wait_for(
            lambda r: r.reply_serial == serial and r.type in (
                Gio.DBusMessageType.METHOD_RETURN, Gio.DBusMessageType.ERROR),
            DEFAULT_TIMEOUT, f'the reply to {method}')
        if reply.get_message_type() == Gio.DBusMessageType.ERROR:
            result.error_name = reply.get_error_name()
            body = reply.get_body()
            result.error_message = body.unpack()[0] if body is not None else ''
        else:
            body = reply.get_body()
            result.value = body.unpack() if body is not None else ()
        return result

    def call_ok(self, method, args=None, **kwargs):
        result = self.call(method, args, **kwargs)
        assert result.ok, f'{method} failed: {result.error_name}: {result.error_message}'
        return result.value

    def bus_call(self, method, args=None):
        return self.call_ok(method, args, interface='org.freedesktop.DBus',
                            dest='org.freedesktop.DBus', path='/org/freedesktop/DBus')

    def add_match(self, rule):
        self.bus_call('AddMatch', GLib.Variant('(s)', (rule,)))

    def get_property(self, name, interface=PROXY_IFACE):
        return self.call(
            'Get', GLib.Variant('(ss)', (interface, name)), interface=PROPERTIES_IFACE)

    def handle_request(self, text, timeout=DEFAULT_TIMEOUT):
        """One request of the JSON API, through HandleRequest."""
        return self.call('HandleRequest', string_args(text), interface=BACKEND_IFACE,
                         timeout=timeout)

    def property_value(self, name):
        result = self.get_property(name)
        assert result.ok, f'Get {name} failed: {result.error_name}: {result.error_message}'
        return result.value[0]

    def shown(self):
        """The three properties as a client reads them, by name."""
        return {p: self.property_value(p) for p in PROPERTY_NAMES}

    # -- names

    def name_owner(self, name):
        result = self.call('GetNameOwner', GLib.Variant('(s)', (name,)),
                           interface='org.freedesktop.DBus', dest='org.freedesktop.DBus',
                           path='/org/freedesktop/DBus')
        return result.value[0] if result.ok else None

    def watch_name(self, name):
        """Records NameOwnerChanged for `name` from now on."""
        self.add_match("type='signal',sender='org.freedesktop.DBus',"
                       "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                       f"arg0='{name}'")

    def owner_changes(self, name):
        return [r.args for r in self.matching(
            lambda r: r.member == 'NameOwnerChanged' and r.sender == 'org.freedesktop.DBus'
            and r.args[0] == name)]

    def wait_for_name_owner(self, name, timeout=DEFAULT_TIMEOUT, since=0):
        """Waits until `name` is owned; returns the owner's unique name.

        Needs watch_name(name) beforehand, so that no change is missed;
        owners that took the name before `since` (a mark) do not count.
        """
        owner = self.name_owner(name)
        if owner:
            return owner
        record = self.wait_for(
            lambda r: r.member == 'NameOwnerChanged' and r.sender == 'org.freedesktop.DBus'
            and r.args[0] == name and r.args[2] != '',
            timeout, f'{name} to be owned', since=since)
        return record.args[2]

    def wait_for_name_released(self, name, owner, timeout=DEFAULT_TIMEOUT):
        return self.wait_for(
            lambda r: r.member == 'NameOwnerChanged' and r.sender == 'org.freedesktop.DBus'
            and r.args[0] == name and r.args[1] == owner and r.args[2] == '',
            timeout, f'{name} to be released by {owner}')


def is_properties_changed(record):
    return (record.type == Gio.DBusMessageType.SIGNAL and record.path == OBJECT_PATH
            and record.interface == PROPERTIES_IFACE and record.member == 'PropertiesChanged')


# ------------------------------------------------------- held bus relay

class BusRelay:
    """A socket that stands in for the bus socket: it relays the first
    `pass_through` connections to the real bus and holds the later ones
    (accepted, never answered), so a client's connection attempt stays
    pending for as long as the test wants."""

    def __init__(self, socket_path, bus_socket_path, pass_through):
        self.bus_socket_path = str(bus_socket_path)
        self.pass_through = pass_through
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        self.listener.bind(str(socket_path))
        os.chmod(socket_path, 0o777)
        self.listener.listen(16)
        self.accepted = 0
        self.held = []
        self._lock = threading.Condition()
        self._sockets = [self.listener]
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self._lock:
                self.accepted += 1
                number = self.accepted
                self._sockets.append(client)
                if number > self.pass_through:
                    self.held.append(client)
                self._lock.notify_all()
            if number <= self.pass_through:
                upstream = self._connect_as_peer(client)
                self._sockets.append(upstream)
                for a, b in ((client, upstream), (upstream, client)):
                    threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    def _connect_as_peer(self, client):
        """A connection to the bus with the credentials of the relayed
        client, which the bus checks its authentication against: made by a
        child process with the client's uid and gid when they are not ours."""
        _pid, uid, gid = struct.unpack('3i', client.getsockopt(
            socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize('3i')))
        if (uid, gid) == (os.geteuid(), os.getegid()):
            upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            upstream.connect(self.bus_socket_path)
            return upstream
        parent, child = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        with parent, child:
            helper = os.fork()
            if helper == 0:
                try:
                    os.setgroups([])
                    os.setresgid(gid, gid, gid)
                    os.setresuid(uid, uid, uid)
                    upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    upstream.connect(self.bus_socket_path)
                    socket.send_fds(child, [b'x'], [upstream.fileno()])
                finally:
                    os._exit(0)
            _, fds, _, _ = socket.recv_fds(parent, 1, 1)
            os.waitpid(helper, 0)
        assert len(fds) == 1, 'the helper could not connect to the bus'
        return socket.socket(fileno=fds[0])

    @staticmethod
    def _pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def wait_for_held(self, count, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + scaled(timeout)
        with self._lock:
            while len(self.held) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise WaitTimeout(f'timed out waiting for {count} held connection(s)')
                self._lock.wait(left)

    def close(self):
        self._stop = True
        for sock in self._sockets:
            try:
                sock.close()
            except OSError:
                pass


@contextlib.contextmanager
def bus_relay(world, pass_through):
    """The daemon's sandbox shows a BusRelay as the bus socket while the
    block runs; the block gets the relay."""
    relay_dir = world.socket_root / 'relay'
    relay_dir.mkdir(mode=0o755)
    relay = BusRelay(relay_dir / 'system_bus_socket', world.bus.socket_path, pass_through)
    try:
        world.sandbox_bus_dir = relay_dir
        yield relay
    finally:
        relay.close()
