"""The world the daemon runs in during an integration test.

A private system bus with our policy, polkit and systemd stand-ins
(python-dbusmock) on it, and the real binary in a bubblewrap sandbox that
shows it the paths of a device: /etc/harrowd, /run/harrowd, the bus socket
at /run/dbus/system_bus_socket and a notification socket. Everything the
tests wait for is an event: a bus message, a datagram, a log line, an exit.
"""

import contextlib
import ctypes
import json
import os
import pwd
import grp
import re
import select
import shlex
import shutil
import signal
import socket
import string
import struct
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path

import gi

gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib  # noqa: E402

HERE = Path(__file__).resolve().parent
REPO_ROOT = HERE.parents[1]

BUS_NAME = 'com.zorvik.Proxy1'
OBJECT_PATH = '/com/zorvik/Proxy1'
PROXY_IFACE = 'com.zorvik.Proxy1'
BACKEND_IFACE = 'com.zorvik.Orvane.Backend1'
PROPERTIES_IFACE = 'org.freedesktop.DBus.Properties'

POLKIT_NAME = 'org.freedesktop.PolicyKit1'
POLKIT_PATH = '/org/freedesktop/PolicyKit1/Authority'
POLKIT_IFACE = 'org.freedesktop.PolicyKit1.Authority'
SYSTEMD_NAME = 'org.freedesktop.systemd1'
SYSTEMD_PATH = '/org/freedesktop/systemd1'
SYSTEMD_MANAGER_IFACE = 'org.freedesktop.systemd1.Manager'
MOCK_IFACE = 'org.freedesktop.DBus.Mock'
# Our own switch on the systemd stand-in (systemd_template.py): how Reload
# answers.
RELOAD_CONTROL_IFACE = 'com.zorvik.Test.ReloadControl'

PROPERTY_NAMES = ('GlobalHTTPProxy', 'GlobalHTTPSProxy', 'GlobalNoProxy')
# The variables of proxy.env, by property; each also comes in upper case.
ENV_NAMES = {'GlobalHTTPProxy': 'http_proxy', 'GlobalHTTPSProxy': 'https_proxy',
             'GlobalNoProxy': 'no_proxy'}

INVALID_ARGS = 'org.freedesktop.DBus.Error.InvalidArgs'
ACCESS_DENIED = 'org.freedesktop.DBus.Error.AccessDenied'

ACTIONS = {
    'SetGlobalHTTPProxy': 'com.zorvik.proxy1.SetGlobalHTTPProxy',
    'SetGlobalHTTPSProxy': 'com.zorvik.proxy1.SetGlobalHTTPSProxy',
    'SetGlobalNoProxy': 'com.zorvik.proxy1.SetGlobalNoProxy',
    'HandleRequest': 'com.zorvik.proxy1.HandleRequest',
}

# Paths inside the sandbox, as on a device.
INSTALLED_BINARY = '/usr/libexec/harrowd'
SANDBOX_NOTIFY_SOCKET = '/run/systemd/notify'

# Scales every wait (not the measured windows) for slow wrappers such as
# valgrind or qemu.
TIMEOUT_FACTOR = float(os.environ.get('HARROWD_TIMEOUT_FACTOR',
                                      '6' if os.environ.get('HARROWD_WRAPPER') else '1'))
DEFAULT_TIMEOUT = 5.0
POLL_INTERVAL = 0.01

IS_ROOT = os.geteuid() == 0
TEST_USER = pwd.getpwuid(os.getuid()).pw_name
TEST_GROUP = grp.getgrgid(os.getgid()).gr_name
# The identity the daemon runs as. As root, one of its own, as systemd's
# User=harrowd gives it on a device: what polkit and the bus grant then
# depends on the service user's rights, not on root's. Otherwise the test's.
SERVICE_UID = 61873 if IS_ROOT else os.getuid()
SERVICE_GID = 61873 if IS_ROOT else os.getgid()
POLKIT_TEMPLATE = HERE / 'polkitd_template.py'
SYSTEMD_TEMPLATE = HERE / 'systemd_template.py'
SHIPPED_POLKIT_POLICY = REPO_ROOT / 'data' / 'com.zorvik.proxy1.policy'


def daemon_binary():
    return Path(os.environ.get('HARROWD_BINARY', REPO_ROOT / 'build' / 'src' / 'harrowd'))


def give_to_service_user(path):
    if IS_ROOT:
        os.chown(path, SERVICE_UID, SERVICE_GID)


# POSIX ACL entry tags, and the id of the entries that name nobody.
ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
ACL_NO_ID = 0xFFFFFFFF


def set_acl(path, entries, kind='access'):
    """A POSIX ACL of (tag, permissions, id) entries, in the kernel's own
    form as setfacl leaves it; `kind` 'default' for a directory's default
    ACL."""
    os.setxattr(path, f'system.posix_acl_{kind}',
                struct.pack('<I', 2) + b''.join(struct.pack('<HHI', *e) for e in entries))


def config_text(values):
    """The configuration file as the daemon writes it: three lines in
    PROPERTY_NAMES order. `values` maps property names to values (a missing
    one is empty) or holds the three values in that order."""
    if not isinstance(values, Mapping):
        values = dict(zip(PROPERTY_NAMES, values, strict=True))
    return ''.join(f'{key}={values.get(key, "")}\n' for key in PROPERTY_NAMES)


def string_args(*values):
    """A call body of strings, as the setters take."""
    return GLib.Variant('(' + 's' * len(values) + ')', values)


JSON_API = 'unified-proxy-configuration'


def json_request(method, data=None):
    """A request of the JSON API as compact text; `data` for a set."""
    request = {'api': JSON_API, 'version': 1, 'method': method}
    if data is not None:
        request['data'] = data
    return json.dumps(request, separators=(',', ':'))


class WaitTimeout(AssertionError):
    pass


def scaled(seconds):
    return seconds * TIMEOUT_FACTOR


def wait_until(predicate, timeout, what):
    """Polls `predicate` until it returns something true; returns that."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise WaitTimeout(f'timed out after {scaled(timeout):.1f} s waiting for {what}')
        time.sleep(POLL_INTERVAL)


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
        self.log = open(workdir / 'dbus-daemon.log', 'wb')
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            [*self._user_database(workdir), 'dbus-daemon', '--nofork',
             f'--config-file={self.config}', f'--print-address={write_end}'],
            pass_fds=[write_end], stdout=self.log, stderr=subprocess.STDOUT)
        os.close(write_end)
        try:
            self.address = _read_line(read_end, scaled(DEFAULT_TIMEOUT), 'the bus address').strip()
        finally:
            os.close(read_end)
        # Anyone may connect, as to /run/dbus/system_bus_socket on a device.
        os.chmod(socket_dir, 0o755)

    @staticmethod
    def _user_database(workdir):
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


def _read_line(fd, timeout, what):
    data = b''
    deadline = time.monotonic() + timeout
    while b'\n' not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise WaitTimeout(f'timed out waiting for {what}')
        chunk = os.read(fd, 4096)
        if not chunk:
            raise AssertionError(f'no {what}: the writer closed the pipe')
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


class BusClient:
    """A client connection that records every incoming message.

    The filter runs in GDBus's worker thread, in arrival order, so the
    recorded list shows the order in which replies and signals arrived.
    """

    def __init__(self, address):
        self.conn = Gio.DBusConnection.new_for_address_sync(
            address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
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


# ------------------------------------------------------------ stand-ins

class Mock:
    """One python-dbusmock process on the test bus."""

    def __init__(self, bus_address, argv, log_path):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus_address)
        env.pop('DBUS_SESSION_BUS_ADDRESS', None)
        self.log = open(log_path, 'wb')
        self.proc = subprocess.Popen([sys.executable, '-m', 'dbusmock', '--system', *argv],
                                     env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=scaled(DEFAULT_TIMEOUT))
        self.log.close()


# ------------------------------------------------------------ notify socket

class NotifySocket:
    """The socket that NOTIFY_SOCKET names; every datagram is kept."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        self.sock.bind(str(path))
        os.chmod(path, 0o777)
        self._received = []

    def _receive(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(4096)
        except (socket.timeout, BlockingIOError):
            return False
        self._received.extend(m for m in data.decode().split('\n') if m)
        return True

    def drain(self):
        """Everything received so far."""
        while self._receive(0):
            pass
        return list(self._received)

    @property
    def messages(self):
        return self.drain()

    def forget(self):
        self.drain()
        self._received.clear()

    def wait_for_notify(self, text, timeout=DEFAULT_TIMEOUT):
        """Waits for the notification `text`; returns when it arrived."""
        deadline = time.monotonic() + scaled(timeout)
        while text not in self._received:
            left = deadline - time.monotonic()
            if left <= 0 or not self._receive(left):
                raise WaitTimeout(f'timed out waiting for notification {text!r}')
        return time.monotonic()

    def count(self, text):
        return self.drain().count(text)

    def close(self):
        self.sock.close()


# ---------------------------------------------------------------- inotify

_IN_CLOSE_WRITE = 0x008
_IN_MOVED_TO = 0x080
_IN_CREATE = 0x100
_IN_NONBLOCK = os.O_NONBLOCK
_IN_CLOEXEC = os.O_CLOEXEC
_libc = ctypes.CDLL(None, use_errno=True)


class DirWatch:
    """What happens to the files of a directory (inotify). A durable
    replace shows as one rename into it."""

    def __init__(self, path):
        self.fd = _libc.inotify_init1(_IN_NONBLOCK | _IN_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        wd = _libc.inotify_add_watch(self.fd, os.fsencode(path),
                                     _IN_CLOSE_WRITE | _IN_MOVED_TO | _IN_CREATE)
        assert wd >= 0, os.strerror(ctypes.get_errno())
        self.events = []

    def _read(self):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return
            offset = 0
            while offset < len(data):
                _wd, mask, _cookie, length = struct.unpack_from('iIII', data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b'\0').decode()
                self.events.append((mask, name))
                offset += 16 + length

    def replacements(self, name):
        """How many times `name` was put in place by a rename."""
        self._read()
        return sum(1 for mask, n in self.events if n == name and mask & _IN_MOVED_TO)

    def touched(self, name):
        """Any write, creation or rename of `name`."""
        self._read()
        return [(mask, n) for mask, n in self.events if n == name]

    def reset(self):
        """Forgets what happened so far."""
        self._read()
        self.events.clear()

    def close(self):
        os.close(self.fd)

    def everything(self):
        """Every event since the last reset, of any file: temporary files
        that a write creates count too."""
        self._read()
        return list(self.events)


# ------------------------------------------------------------------- log

LOG_LINE = re.compile(r'^<(\d)>(.*)$')
INFO, WARNING, ERROR = 6, 4, 3


@dataclass
class LogLine:
    priority: int
    text: str
    time: float = field(default=0.0, compare=False)


# ----------------------------------------------------------------- daemon

class Daemon:
    """harrowd in its sandbox; its stdout is the log the tests read."""

    def __init__(self, argv, env, workdir, run):
        self.stdout_path = workdir / f'harrowd-{run}.stdout'
        self.stderr_path = workdir / f'harrowd-{run}.stderr'
        stdout = open(self.stdout_path, 'wb')
        stderr = open(self.stderr_path, 'wb')
        info_read, info_write = os.pipe()
        argv = [a.replace('@INFO_FD@', str(info_write)) for a in argv]
        # The unit's UMask=.
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                                     stderr=stderr, pass_fds=[info_write], umask=0o027)
        os.close(info_write)
        stdout.close()
        stderr.close()
        try:
            info = b''
            deadline = time.monotonic() + scaled(DEFAULT_TIMEOUT)
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([info_read], [], [], left)[0]:
                    raise WaitTimeout('timed out waiting for bwrap to report the pid')
                chunk = os.read(info_read, 4096)
                if not chunk:
                    break
                info += chunk
        finally:
            os.close(info_read)
        if not info:
            raise AssertionError(f'bwrap did not start the daemon: {self.stderr()}')
        self.pid = json.loads(info)['child-pid']
        self._seen = {}
        self.exit_status = None

    # -- log

    def log(self):
        """The log so far, one LogLine per line (the time it was first seen)."""
        text = self.stdout_path.read_bytes().decode('utf-8', errors='replace')
        lines = text.split('\n')
        if lines and lines[-1] == '':
            lines.pop()
        else:
            lines = lines[:-1]          # a line still being written
        result = []
        now = time.monotonic()
        for index, line in enumerate(lines):
            match = LOG_LINE.match(line)
            seen = self._seen.setdefault(index, now)
            if match:
                result.append(LogLine(int(match.group(1)), match.group(2), seen))
            else:
                result.append(LogLine(-1, line, seen))
        return result

    def log_texts(self):
        return [(line.priority, line.text) for line in self.log()]

    def wait_for_log_line(self, regex, timeout=DEFAULT_TIMEOUT, priority=None):
        pattern = re.compile(regex)

        def found():
            for line in self.log():
                if pattern.search(line.text) and (priority is None or line.priority == priority):
                    return line
            if self.proc.poll() is not None:
                raise AssertionError(f'the daemon exited ({self.proc.returncode}) before logging '
                                     f'{regex!r}; log: {self.log_texts()}')
            return None

        return wait_until(found, timeout, f'log line {regex!r}')

    def count_log(self, text, priority=None):
        return sum(1 for line in self.log()
                   if line.text == text and (priority is None or line.priority == priority))

    def stderr(self):
        return self.stderr_path.read_text(errors='replace')

    # -- process

    def sigterm(self):
        os.kill(self.pid, signal.SIGTERM)

    def running(self):
        return self.proc.poll() is None

    def wait_for_exit(self, timeout=DEFAULT_TIMEOUT):
        """The exit status (bwrap hands on the daemon's)."""
        try:
            self.exit_status = self.proc.wait(timeout=scaled(timeout))
        except subprocess.TimeoutExpired:
            raise WaitTimeout(f'timed out after {scaled(timeout):.1f} s waiting for the daemon '
                              f'to exit; log: {self.log_texts()}') from None
        return self.exit_status

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.kill()
            self.proc.wait()


def assert_log_well_formed(daemon):
    """Every line carries a journal priority; nothing else reached stdout,
    and nothing at all stderr (where sanitizers and valgrind report)."""
    assert [line.text for line in daemon.log() if line.priority < 0] == []
    assert daemon.stderr() == ''


# ------------------------------------------------------------------ world

@dataclass
class Layout:
    """What the sandbox shows at /etc/harrowd; the tests change it."""
    # 'dir' (TMP/etc-harrowd bound), 'missing', 'symlink' (a link to a good
    # directory) or 'file' (a regular file in its place).
    config_dir: str = 'dir'
    # uid/gid that passwd gives user harrowd; None: no such user.
    harrowd_uid: int = SERVICE_UID
    harrowd_gid: int = SERVICE_GID
    passwd_mode: int = 0o644


class World:
    """Bus, stand-ins, sandbox paths and the daemon for one test."""

    def __init__(self, workdir, service_dir=None):
        self.workdir = workdir
        # Socket paths must stay short (108 bytes), so they live apart.
        self.socket_root = Path(tempfile.mkdtemp(prefix='hd-', dir='/tmp'))
        os.chmod(self.socket_root, 0o755)
        self.bus_dir = self.socket_root / 'bus'
        self.bus_dir.mkdir()
        self.config_dir = workdir / 'etc-harrowd'
        self.config_dir.mkdir()
        os.chmod(self.config_dir, 0o755)
        self.config_file = self.config_dir / 'config'
        self.run_dir = workdir / 'run-harrowd'
        self.run_dir.mkdir()
        # What tmpfiles.d and RuntimeDirectory= give the service user.
        for directory in (self.config_dir, self.run_dir):
            give_to_service_user(directory)
        self.env_file = self.run_dir / 'proxy.env'
        self.layout = Layout()
        self.daemon = None
        self.runs = 0
        self.run_mark = 0
        self.mocks = []
        self._helpers = []
        self.sandbox_bus_dir = self.bus_dir
        # What a test changes of the daemon's environment.
        self.env_changes = {}

        self.bus = SystemBus(workdir, self.bus_dir, service_dir)
        self.notify = NotifySocket(self.socket_root / 'notify')
        self.client = BusClient(self.bus.address)
        for name in (BUS_NAME, POLKIT_NAME, SYSTEMD_NAME):
            self.client.watch_name(name)
        self.client.add_match(f"type='signal',path='{OBJECT_PATH}',"
                              f"interface='{PROPERTIES_IFACE}',member='PropertiesChanged'")
        self.client.add_match(f"type='signal',path='{SYSTEMD_PATH}',"
                              f"interface='{MOCK_IFACE}',member='MethodCalled'")
        self.config_watch = DirWatch(self.config_dir)
        self.run_watch = DirWatch(self.run_dir)

    # -- stand-ins

    def start_mocks(self, polkit='template'):
        """polkitd and systemd stand-ins; `polkit='failing:<message>'` puts a
        plain mock there whose CheckAuthorization fails with that message."""
        if polkit == 'template':
            # The sandbox's passwd names harrowd's uid for the owner check.
            parameters = {'policy_files': [str(SHIPPED_POLKIT_POLICY)],
                          'passwd': str(self.workdir / 'etc' / 'passwd')}
            self.mocks.append(Mock(self.bus.address,
                                   ['--template', str(POLKIT_TEMPLATE),
                                    '--parameters', json.dumps(parameters)],
                                   self.workdir / 'polkitd.log'))
        else:
            self.mocks.append(Mock(self.bus.address, [POLKIT_NAME, POLKIT_PATH, POLKIT_IFACE],
                                   self.workdir / 'polkitd.log'))
        self.mocks.append(Mock(self.bus.address, ['--template', str(SYSTEMD_TEMPLATE)],
                               self.workdir / 'systemd.log'))
        self.client.wait_for_name_owner(POLKIT_NAME)
        self.client.wait_for_name_owner(SYSTEMD_NAME)
        if polkit != 'template':
            message = polkit.removeprefix('failing:')
            self.mock_call(POLKIT_NAME, POLKIT_PATH, 'AddMethod', GLib.Variant('(sssss)', (
                POLKIT_IFACE, 'CheckAuthorization', '(sa{sv})sa{ss}us', '(bba{ss})',
                'raise dbus.exceptions.DBusException(%r, '
                "name='org.freedesktop.PolicyKit1.Error.Failed')" % message)))

    def mock_call(self, dest, path, method, args, interface=MOCK_IFACE):
        return self.client.call_ok(method, args, interface=interface, dest=dest, path=path)

    def allow(self, *methods):
        """polkit grants the actions of these methods, nothing else."""
        self.mock_call(POLKIT_NAME, POLKIT_PATH, 'SetAllowed',
                       GLib.Variant('(as)', ([ACTIONS[m] for m in methods],)))

    def allow_all(self):
        self.allow(*ACTIONS)

    def set_reload_mode(self, mode, busy_count=-1, delay=0.0):
        """How systemd's Reload answers: see systemd_template.py."""
        self.mock_call(SYSTEMD_NAME, SYSTEMD_PATH, 'SetReloadMode',
                       GLib.Variant('(sid)', (mode, busy_count, delay)),
                       interface=RELOAD_CONTROL_IFACE)

    def reload_stats(self):
        """Reload calls open now, and the most that were open at once."""
        return self.mock_call(SYSTEMD_NAME, SYSTEMD_PATH, 'ReloadStats', None,
                              interface=RELOAD_CONTROL_IFACE)

    def reload_calls(self):
        """Arrival times of the Reload calls that systemd received."""
        return [r.time for r in self.client.matching(
            lambda r: r.member == 'MethodCalled' and r.path == SYSTEMD_PATH
            and r.args[0] == 'Reload')]

    def wait_for_reload_calls(self, count, timeout=DEFAULT_TIMEOUT):
        wait_until(lambda: len(self.reload_calls()) >= count, timeout,
                   f'{count} Reload call(s)')
        return self.reload_calls()

    # -- files

    def write_config(self, content, mode=0o640):
        """A config file as harrowd would own it."""
        data = content.encode() if isinstance(content, str) else content
        self.config_file.write_bytes(data)
        os.chmod(self.config_file, mode)
        give_to_service_user(self.config_file)

    def read_config(self):
        return self.config_file.read_bytes().decode('utf-8', errors='surrogateescape')

    def env_variables(self):
        """proxy.env parsed as systemd's EnvironmentFile= reads double quotes."""
        result = {}
        for line in self.env_file.read_text().split('\n'):
            if not line or line.startswith('#'):
                continue
            name, _, rest = line.partition('=')
            assert rest.startswith('"') and rest.endswith('"'), f'unquoted value in {line!r}'
            value, escaped = '', False
            for char in rest[1:-1]:
                if escaped:
                    value += char if char in '"\\`$' else '\\' + char
                    escaped = False
                elif char == '\\':
                    escaped = True
                else:
                    value += char
            result[name] = value
        return result

    def write_passwd(self, etc):
        lines = ['root:x:0:0:root:/root:/bin/sh']
        groups = ['root:x:0:']
        if os.getuid() != 0:
            lines.append(f'{TEST_USER}:x:{os.getuid()}:{os.getgid()}::/nonexistent:/bin/sh')
            groups.append(f'{TEST_GROUP}:x:{os.getgid()}:')
        if self.layout.harrowd_uid is not None:
            lines.append(f'harrowd:x:{self.layout.harrowd_uid}:{self.layout.harrowd_gid}:'
                         'Proxy settings service:/nonexistent:/usr/sbin/nologin')
            groups.append(f'harrowd:x:{self.layout.harrowd_gid}:')
        lines.append('nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin')
        groups.append('nogroup:x:65534:')
        (etc / 'passwd').write_text('\n'.join(lines) + '\n')
        os.chmod(etc / 'passwd', self.layout.passwd_mode)
        (etc / 'group').write_text('\n'.join(groups) + '\n')
        # Users from files only: the lookup never depends on the host's NSS.
        (etc / 'nsswitch.conf').write_text('passwd: files\ngroup: files\nshadow: files\n')

    # -- the daemon

    def sandbox_argv(self, die_with_parent=True):
        """bwrap's command line, ending with the daemon. A launcher for bus
        activation that execs it wants die_with_parent=False: dbus-daemon's
        activation helper process exits once the name is owned."""
        etc = self.workdir / 'etc'
        etc.mkdir(exist_ok=True)
        self.write_passwd(etc)
        argv = ['bwrap',
                '--ro-bind', '/', '/',
                '--dev', '/dev', '--proc', '/proc',
                # The unit's PrivateTmp=: a /tmp of its own that the service
                # user may write to (valgrind keeps files there).
                '--perms', '1777', '--tmpfs', '/tmp',
                '--tmpfs', '/run', '--tmpfs', '/home', '--tmpfs', '/root',
                '--tmpfs', '/etc',
                '--ro-bind', '/etc/ld.so.cache', '/etc/ld.so.cache']
        for extra in ('/etc/ld.so.conf', '/etc/ld.so.conf.d'):
            if os.path.exists(extra):
                argv += ['--ro-bind', extra, extra]
        for name in ('passwd', 'group', 'nsswitch.conf'):
            argv += ['--ro-bind', str(etc / name), f'/etc/{name}']
        if self.layout.config_dir == 'dir':
            argv += ['--bind', str(self.config_dir), '/etc/harrowd']
        elif self.layout.config_dir == 'symlink':
            argv += ['--bind', str(self.config_dir), '/etc/harrowd.real',
                     '--symlink', 'harrowd.real', '/etc/harrowd']
        elif self.layout.config_dir == 'file':
            placeholder = self.workdir / 'not-a-directory'
            placeholder.write_text('')
            argv += ['--ro-bind', str(placeholder), '/etc/harrowd']
        else:
            assert self.layout.config_dir == 'missing'
        argv += ['--remount-ro', '/etc',
                 '--bind', str(self.run_dir), '/run/harrowd',
                 '--bind', str(self.sandbox_bus_dir), '/run/dbus',
                 # bwrap would make the socket's parent 0700, closed to
                 # the service user.
                 '--perms', '0755', '--dir', os.path.dirname(SANDBOX_NOTIFY_SOCKET),
                 '--bind', str(self.notify.path), SANDBOX_NOTIFY_SOCKET]
        # The installed path, with the rest of /usr/libexec (valgrind's
        # tools live there) still in view.
        argv += ['--tmpfs', '/usr/libexec']
        for entry in sorted(os.listdir('/usr/libexec')):
            path = os.path.join('/usr/libexec', entry)
            if os.path.islink(path):
                argv += ['--symlink', os.readlink(path), path]
            else:
                argv += ['--ro-bind', path, path]
        argv += ['--ro-bind', str(daemon_binary()), INSTALLED_BINARY,
                 '--remount-ro', '/usr/libexec']
        # What the unit's sandboxing promises, where bwrap makes it cheap.
        argv += ['--unshare-net', '--unshare-ipc', '--unshare-uts', '--new-session',
                 '--chdir', '/']
        if die_with_parent:
            argv.append('--die-with-parent')
        argv += ['--info-fd', '@INFO_FD@']
        if IS_ROOT:
            # The unit's User=, Group= and NoNewPrivileges=: no capability
            # is left once the uid is not 0.
            argv += ['setpriv', f'--reuid={SERVICE_UID}', f'--regid={SERVICE_GID}',
                     '--clear-groups', '--inh-caps=-all', '--bounding-set=-all',
                     '--no-new-privs']
        argv += shlex.split(os.environ.get('HARROWD_WRAPPER', ''))
        argv.append(INSTALLED_BINARY)
        return argv

    def daemon_env(self):
        """The daemon's whole environment, as a unit would give it."""
        env = {
            'PATH': '/usr/sbin:/usr/bin:/sbin:/bin',
            'NOTIFY_SOCKET': SANDBOX_NOTIFY_SOCKET,
            # Any GLib critical aborts the daemon and fails the test.
            'G_DEBUG': 'fatal-criticals',
        }
        # Settings for the tools a wrapper or an instrumented build brings.
        for name in ('ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'VALGRIND_OPTS'):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(self.env_changes)
        return env

    def start_daemon(self):
        assert daemon_binary().is_file(), f'no daemon binary at {daemon_binary()}'
        env = self.daemon_env()
        # Each run's notifications and file events are its own.
        self.notify.forget()
        self.config_watch.reset()
        self.run_watch.reset()
        self.run_mark = self.client.mark()
        self.runs += 1
        self.daemon = Daemon(self.sandbox_argv(), env, self.workdir, self.runs)
        return self.daemon

    def start_serving(self):
        """Starts the daemon and waits until it owns its name."""
        daemon = self.start_daemon()
        self.daemon_owner = self.client.wait_for_name_owner(BUS_NAME, since=self.run_mark)
        return daemon

    def stop_with_sigterm(self):
        """SIGTERM to a serving daemon, and the clean stop it must give:
        logged once, STOPPING=1 once, name released, exit status 0."""
        daemon = self.daemon
        owner = self.client.name_owner(BUS_NAME)
        daemon.sigterm()
        assert daemon.wait_for_exit() == 0, daemon.log_texts()
        assert daemon.count_log('Received sigterm, exiting..', INFO) == 1
        assert self.notify.count('STOPPING=1') == 1
        if owner is not None:
            self.client.wait_for_name_released(BUS_NAME, owner)
        assert_log_well_formed(daemon)

    def add_helper(self, proc):
        self._helpers.append(proc)
        return proc

    def close(self):
        if self.daemon is not None:
            self.daemon.kill()
        for proc in self._helpers:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for mock in self.mocks:
            mock.stop()
        self.client.close()
        self.bus.stop()
        self.notify.close()
        self.config_watch.close()
        self.run_watch.close()
        shutil.rmtree(self.socket_root, ignore_errors=True)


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


# --------------------------------------------------------- outside tools

def tool_env(world):
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=world.bus.address, LC_ALL='C.UTF-8')
    env.pop('DBUS_SESSION_BUS_ADDRESS', None)
    return env


def run_tool(world, argv, check=True):
    """busctl, gdbus and friends as an integrator runs them."""
    result = subprocess.run(argv, env=tool_env(world), capture_output=True, text=True,
                            timeout=scaled(2 * DEFAULT_TIMEOUT))
    if check:
        assert result.returncode == 0, f'{argv} failed ({result.returncode}): {result.stderr}'
    return result


# -------------------------------------------------------------- harrowctl

def ctl_binary():
    return Path(os.environ.get('HARROWCTL_BINARY', REPO_ROOT / 'build' / 'client' / 'harrowctl'))


def ctl_argv(*args):
    """harrowctl's command line; HARROWCTL_WRAPPER (qemu for a cross build)
    goes in front."""
    return [*shlex.split(os.environ.get('HARROWCTL_WRAPPER', '')), str(ctl_binary()), *args]


def run_ctl(world, *args, input=None, env=None):
    """harrowctl as an admin runs it, outside the sandbox, on the test bus."""
    return subprocess.run(ctl_argv(*args), env=tool_env(world) if env is None else env,
                          input=input, capture_output=True, text=True,
                          timeout=scaled(4 * DEFAULT_TIMEOUT))
