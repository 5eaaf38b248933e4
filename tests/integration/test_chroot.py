"""The harness itself in a plain chroot, whose / is a directory and no
mount point, as many build chroots are: bus, stand-ins, the daemon in its
sandbox and harrowctl all run there."""

import os
import shutil
import subprocess
import tempfile
import textwrap
from pathlib import Path

import pytest

from harness import (DEFAULT_TIMEOUT, IS_ROOT, REPO_ROOT, ctl_binary, daemon_binary,
                     release_root_view, scaled, with_root_mount_point)

# What the chroot shows of this system: the rest of / stays out.
SHOWN = ['usr', 'etc', 'var', 'proc', 'dev', 'sys', 'run', 'tmp', 'home', 'root']
LINKS_OR_SHOWN = ['bin', 'sbin', 'lib', 'lib32', 'lib64']

# In the chroot the script starts a world, makes a change through harrowctl
# and reads what status shows.
IN_THE_CHROOT = textwrap.dedent('''
    import sys, tempfile
    from pathlib import Path
    sys.path.insert(0, sys.argv[1])
    from harness import World, root_is_mount_point, run_ctl
    assert not root_is_mount_point(), 'the chroot is no test: / is a mount point'
    with tempfile.TemporaryDirectory() as tmp:
        world = World(Path(tmp))
        try:
            world.start_mocks()
            world.start_serving()
            world.allow_all()
            changed = run_ctl(world, 'set-no-proxy', 'localhost')
            status = run_ctl(world, 'status')
            print(changed.returncode, status.returncode, status.stdout, sep='\\n', end='')
            world.stop_with_sigterm()
        finally:
            world.close()
''')

# $1: an empty directory; then the top-level directories to bind, "--",
# the links to copy, "--", the command.
BUILD_AND_ENTER = r'''
set -e
mount -t tmpfs harrowd-chroot "$1"
root=$1/root
shift
mkdir "$root"
while [ "$1" != -- ]; do
    mkdir -p "$root/$1"
    mount --rbind "/$1" "$root/$1"
    shift
done
shift
while [ "$1" != -- ]; do
    cp -P "/$1" "$root/$1"
    shift
done
shift
exec chroot "$root" "$@"
'''


def run_in_chroot(tmp_path, argv):
    """Runs argv in a plain chroot that shows this system's tree, the
    repository and the programs under test."""
    if not IS_ROOT:
        pytest.skip('a chroot needs root')
    shown = list(SHOWN)
    links = []
    for entry in LINKS_OR_SHOWN:
        if os.path.islink(f'/{entry}'):
            links.append(entry)
        elif os.path.isdir(f'/{entry}'):
            shown.append(entry)
    # The chroot shows the tree and the programs under test, wherever they are.
    for path in (REPO_ROOT, daemon_binary(), ctl_binary()):
        top = Path(path).resolve().parts[1]
        if top not in shown:
            shown.append(top)
    parent = tmp_path / 'chroot'
    parent.mkdir()

    # A mount namespace of its own: everything mounted goes with it. (The
    # tests may run in such a chroot themselves.)
    view = tmp_path / 'root-view'
    try:
        return subprocess.run(
            with_root_mount_point(view, [
                'unshare', '--mount', '--propagation', 'private', 'sh', '-c', BUILD_AND_ENTER,
                'enter', str(parent), *shown, '--', *links, '--', *argv]),
            env=dict(os.environ, HARROWD_BINARY=str(daemon_binary().resolve()),
                     HARROWCTL_BINARY=str(ctl_binary().resolve())),
            cwd='/', capture_output=True, text=True, timeout=scaled(10 * DEFAULT_TIMEOUT))
    finally:
        release_root_view(view)


def test_the_harness_runs_in_a_chroot_whose_root_is_no_mount_point(tmp_path):
    result = run_in_chroot(tmp_path, ['/usr/bin/python3', '-c', IN_THE_CHROOT,
                                      str(REPO_ROOT / 'tests' / 'integration')])

    assert result.returncode == 0, result.stderr
    assert result.stdout == ('0\n0\n'
                             ' HTTP proxy: (not set)\n'
                             'HTTPS proxy: (not set)\n'
                             '   No proxy: localhost\n'), result.stderr


def test_the_demo_says_in_one_line_that_an_ordinary_user_needs_root_in_a_chroot(tmp_path):
    """No user namespace can be made in a chroot, so bwrap cannot make the
    sandbox for anyone but root there."""
    # A copy that nobody can reach: the checkout may be one only root may
    # enter. The script checks the sandbox before it builds anything.
    copy = Path(tempfile.mkdtemp(prefix='harrowd-run-', dir='/tmp'))
    try:
        copy.chmod(0o755)
        shutil.copytree(REPO_ROOT / 'scripts', copy / 'scripts')
        result = run_in_chroot(tmp_path, ['setpriv', '--reuid=65534', '--regid=65534',
                                          '--clear-groups', 'bash', str(copy / 'scripts' / 'run')])
    finally:
        shutil.rmtree(copy)

    assert result.returncode == 1, (result.stdout, result.stderr)
    assert result.stdout == ''
    assert result.stderr.count('\n') == 1, result.stderr
    assert result.stderr.startswith("scripts/run: cannot make the daemon's sandbox here (bwrap: ")
    assert result.stderr.endswith('); in a chroot, run it as root\n')
