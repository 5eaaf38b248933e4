"""What the parts of the integration harness share: the service's names on
the bus, the identities a test runs with, how long it waits, and the root
of its own that bwrap and unshare need."""

import json
import os
import pwd
import grp
import struct
import subprocess
import time
from collections.abc import Mapping
from pathlib import Path

import gi

gi.require_version('Gio', '2.0')
from gi.repository import GLib  # noqa: E402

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
# The systemd stand-in (systemd_template.py) has a switch of our own here
# that sets how Reload answers.
RELOAD_CONTROL_IFACE = 'com.zorvik.Test.ReloadControl'

PROPERTY_NAMES = ('GlobalHTTPProxy', 'GlobalHTTPSProxy', 'GlobalNoProxy')
# proxy.env holds these variables, by property, each also in upper case.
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

# The sandbox shows the daemon these paths, as a device does.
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
# The daemon runs as this identity. As root it is one of its own, as
# systemd's User=harrowd gives it on a device, so that what polkit and the
# bus grant depends on the service user's rights, not on root's. Otherwise
# it is the test's.
SERVICE_UID = 61873 if IS_ROOT else os.getuid()
SERVICE_GID = 61873 if IS_ROOT else os.getgid()
# The test's own bus clients run as this user, so that polkit decides for
# them, which it never does for root (authorized for everything). As root
# they run as nobody.
CALLER_UID = 65534 if IS_ROOT else os.getuid()
POLKIT_TEMPLATE = HERE / 'polkitd_template.py'
SYSTEMD_TEMPLATE = HERE / 'systemd_template.py'
SHIPPED_POLKIT_POLICY = REPO_ROOT / 'data' / 'com.zorvik.proxy1.policy'


def daemon_binary():
    return Path(os.environ.get('HARROWD_BINARY', REPO_ROOT / 'build' / 'src' / 'harrowd'))


def give_to_service_user(path):
    if IS_ROOT:
        os.chown(path, SERVICE_UID, SERVICE_GID)


# These are the POSIX ACL entry tags, and the id that the entries naming
# nobody carry.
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


# ------------------------------------------------------- a root of its own

def root_is_mount_point():
    """False in a chroot whose / is a plain directory, where bwrap and
    unshare cannot set the propagation of /."""
    with open('/proc/self/mountinfo') as mounts:
        return any(line.split()[4] == '/' for line in mounts)


# Runs the rest with a recursive bind of / as its root: a mount point, as
# bwrap and a change of propagation need. The first mount is of an empty
# directory onto itself, the one mount that shows outside when the mount
# holding / is shared; once it is private, nothing mounted on it does.
_OWN_ROOT_SCRIPT = r"""
set -e
view=$1 cwd=$2
shift 2
mount --bind "$view" "$view"
mount --make-private "$view"
mount --rbind / "$view"
mount --make-rslave "$view"
exec chroot "$view" sh -c 'cd "$0" && exec "$@"' "$cwd" "$@"
"""


def with_root_mount_point(view, argv):
    """`argv`, run as root in a mount namespace of its own where / is a
    mount point, when it is not one here; as it is otherwise. `view` is a
    directory for the bind; release_root_view() cleans it up."""
    if root_is_mount_point() or not IS_ROOT:
        return argv
    view.mkdir(exist_ok=True)
    return ['unshare', '--mount', '--propagation', 'unchanged', 'sh', '-c', _OWN_ROOT_SCRIPT,
            'own-root', str(view), os.getcwd(), *argv]


def _is_mounted(path):
    with open('/proc/self/mountinfo') as mounts:
        return any(line.split()[4] == str(path) for line in mounts)


def release_root_view(view):
    """Unmounts what showed of with_root_mount_point() outside its namespace
    (only where the mount holding / is shared), so `view` can go."""
    while view.exists() and _is_mounted(view):
        subprocess.run(['umount', str(view)], check=True)
