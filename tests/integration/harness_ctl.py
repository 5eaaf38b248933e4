"""Programs run beside the daemon as an admin runs them: busctl, gdbus and
harrowctl."""

import os
import shlex
import shutil
import subprocess
from pathlib import Path

from harness_base import DEFAULT_TIMEOUT, REPO_ROOT, scaled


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


def ctl_argv(*args, binary=None):
    """harrowctl's command line; HARROWCTL_WRAPPER (qemu for a cross build)
    goes in front."""
    return [*shlex.split(os.environ.get('HARROWCTL_WRAPPER', '')), str(binary or ctl_binary()),
            *args]


def ctl_binary_for_others(world):
    """A copy of harrowctl that other users can run: the checkout may sit in
    a directory only its owner can enter (mktemp -d makes one)."""
    copy = world.socket_root / 'harrowctl'
    if not copy.exists():
        shutil.copy(ctl_binary(), copy)
        os.chmod(copy, 0o755)
    return copy


def as_uid(uid, argv):
    """`argv` run as `uid` (as root; otherwise as it is, the test's own)."""
    if uid == os.geteuid():
        return list(argv)
    return ['setpriv', f'--reuid={uid}', f'--regid={uid}', '--clear-groups', *argv]


def run_ctl(world, *args, input=None, env=None, uid=None):
    """harrowctl as an admin runs it, outside the sandbox, on the test bus;
    as `uid` when given."""
    if uid is None or uid == os.geteuid():
        argv = ctl_argv(*args)
    else:
        argv = as_uid(uid, ctl_argv(*args, binary=ctl_binary_for_others(world)))
    return subprocess.run(argv, env=tool_env(world) if env is None else env,
                          input=input, capture_output=True, text=True,
                          timeout=scaled(4 * DEFAULT_TIMEOUT))
