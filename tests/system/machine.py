"""Booted Debian 12 machines for the system tests.

A root tree is built once with mmdebstrap and cached as a tarball under
build-system/, keyed by what goes into it; every machine gets a fresh copy
of it, with the packages under test installed by apt in a chroot. It boots
with systemd-nspawn (real systemd, dbus-daemon, polkitd, journald) in a
cgroup of its own, and commands run inside with nsenter, as root or, through
runuser, as another user. Needs root on the host.

Every wait is for an event or a state polled from the machine itself
(systemctl, the journal, a file), never a fixed time.
"""

import fcntl
import hashlib
import itertools
import json
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import uuid
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
CACHE_DIR = REPO_ROOT / 'build-system'

SUITE = 'bookworm'
# The host's own mirror and suites.
SOURCES = Path('/etc/apt/sources.list.d/debian.sources')
# A device's base system: the init, the bus, polkit and logind, sshd (which
# harrowctl -H reaches, from the machine itself), and what the tests' own
# in-machine helpers run on; curl and sudo for the sessions that use the
# proxies.
BASE_PACKAGES = ('systemd', 'systemd-sysv', 'dbus', 'polkitd', 'libpam-systemd', 'python3',
                 'python3-dbus', 'procps', 'curl', 'sudo', 'openssh-server', 'openssh-client')

CGROUP_ROOT = Path('/sys/fs/cgroup/unified')
GUEST_PATH = '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
POLL_INTERVAL = 0.02

_names = itertools.count(1)


class MachineError(AssertionError):
    pass


def wait_until(predicate, timeout, what):
    """Polls `predicate` until it returns something true; returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise MachineError(f'timed out after {timeout:.1f} s waiting for {what}')
        time.sleep(POLL_INTERVAL)


def host_arch():
    return subprocess.run(['dpkg', '--print-architecture'], capture_output=True, text=True,
                          check=True).stdout.strip()


# ---------------------------------------------------------------- emulation

BINFMT_DIR = Path('/proc/sys/fs/binfmt_misc')
# Debian architecture -> qemu-user-static's binfmt entry.
QEMU_BINFMT = {'arm64': 'qemu-aarch64'}

# Under qemu-user a unit with credentials cannot set up its mount namespace,
# and PrivateNetwork= and PrivateIPC= fail harrowd (systemd sets up both
# namespaces over a socket pair, and qemu answers an empty recvmsg with 0);
# seccomp is not available at all. What the emulated machines change so
# that they boot and serve, each a drop-in of its own.
EMULATION_DROPINS = {
    **{f'{unit}.service': '[Service]\nLoadCredential=\n'
       for unit in ('systemd-sysusers', 'systemd-tmpfiles-setup', 'systemd-tmpfiles-setup-dev',
                    'systemd-sysctl')},
    'harrowd.service': '[Service]\nPrivateNetwork=no\nPrivateIPC=no\n',
}


def emulated(arch):
    return arch != host_arch()


def ensure_binfmt(arch):
    """Lets the host run `arch` programs, also inside a container: the
    handler is opened at registration (flag F)."""
    entry = QEMU_BINFMT.get(arch)
    if entry is None:
        raise MachineError(f'no emulator known for {arch}')
    if not (BINFMT_DIR / 'register').exists():
        subprocess.run(['mount', '-t', 'binfmt_misc', 'binfmt_misc', str(BINFMT_DIR)],
                       check=True)
    if not (BINFMT_DIR / entry).exists():
        subprocess.run(['update-binfmts', '--enable', entry], check=True)
    text = (BINFMT_DIR / entry).read_text()
    flags = next((line.split(':', 1)[1].strip() for line in text.splitlines()
                  if line.startswith('flags:')), '')
    if not text.startswith('enabled') or 'F' not in flags:
        raise MachineError(f'{entry} in binfmt_misc is not enabled with flag F:\n{text}')


def adapt_for_emulation(root):
    for unit, text in EMULATION_DROPINS.items():
        dropin = root / 'etc/systemd/system' / f'{unit}.d' / 'qemu-user.conf'
        dropin.parent.mkdir(parents=True, exist_ok=True)
        dropin.write_text('# Needed under qemu-user only; see tests/system/machine.py.\n' + text)


# ---------------------------------------------------------------- root trees

def base_key(arch, packages=BASE_PACKAGES):
    """What the base tarball depends on: suite, architecture, package list
    and the mirror configuration."""
    digest = hashlib.sha256()
    digest.update(f'{SUITE}\n{arch}\n{",".join(sorted(packages))}\n'.encode())
    digest.update(SOURCES.read_bytes())
    return digest.hexdigest()[:16]


def base_tarball(arch, log=print):
    """The cached base root for `arch`, built first if it is missing. Builds
    by concurrent runs wait for each other on a lock."""
    CACHE_DIR.mkdir(exist_ok=True)
    target = CACHE_DIR / f'base-{SUITE}-{arch}-{base_key(arch)}.tar'
    with open(target.with_suffix('.lock'), 'w') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if target.exists():
            return target, None
        partial = target.with_suffix('.partial.tar')
        partial.unlink(missing_ok=True)
        if emulated(arch):
            ensure_binfmt(arch)
        log(f'building the {arch} base root with mmdebstrap ({target.name}) ...')
        started = time.monotonic()
        argv = ['mmdebstrap', '--variant=minbase', f'--include={",".join(BASE_PACKAGES)}']
        if emulated(arch):
            argv.append(f'--arch={arch}')
        argv += [SUITE, str(partial), str(SOURCES)]
        result = subprocess.run(argv, capture_output=True, text=True)
        if result.returncode != 0:
            partial.unlink(missing_ok=True)
            raise MachineError(f'mmdebstrap failed:\n{result.stderr[-4000:]}')
        partial.rename(target)
        return target, time.monotonic() - started


def _chroot_script(root, script):
    """Runs a shell script chrooted into `root`, with /proc and /dev
    mounted, in a mount namespace of its own so that nothing stays mounted."""
    outer = (
        'set -e\n'
        'r=$1; shift\n'
        'mount -t proc proc "$r/proc"\n'
        'mount --rbind /dev "$r/dev"\n'
        'exec chroot "$r" /bin/sh -ec "$1"\n')
    result = subprocess.run(
        ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', outer, 'chroot', str(root),
         script],
        capture_output=True, text=True,
        env={'PATH': GUEST_PATH, 'LANG': 'C.UTF-8', 'DEBIAN_FRONTEND': 'noninteractive'})
    if result.returncode != 0:
        raise MachineError(f'in the chroot, {script!r} failed:\n{result.stdout[-3000:]}\n'
                           f'{result.stderr[-3000:]}')
    return result.stdout


def unpack(tarball, into):
    into.mkdir(parents=True)
    subprocess.run(['tar', '-xpf', str(tarball), '-C', str(into), '--numeric-owner'], check=True)


def pack(root, tarball):
    subprocess.run(['tar', '-cpf', str(tarball), '--numeric-owner', '-C', str(root), '.'],
                   check=True)


def _apt_in_root(root, debs, command):
    """Runs apt-get `command` in the chroot with the archive reachable and
    `debs` at /tmp/debs."""
    resolv = root / 'etc' / 'resolv.conf'
    saved = resolv.read_bytes() if resolv.exists() else None
    if resolv.is_symlink() or resolv.exists():
        resolv.unlink()
    shutil.copy('/etc/resolv.conf', resolv)
    incoming = root / 'tmp' / 'debs'
    incoming.mkdir()
    for deb in debs:
        shutil.copy(deb, incoming / deb.name)
    try:
        return _chroot_script(root, f'apt-get update -q\napt-get -y -q {command}\n'
                                    'apt-get clean\n')
    finally:
        shutil.rmtree(incoming)
        resolv.unlink()
        if saved is not None:
            resolv.write_bytes(saved)


def install_packages(root, debs):
    """Installs local .deb files into the root with apt, which takes their
    dependencies from the archive as on a user's machine."""
    names = ' '.join(shlex.quote(f'/tmp/debs/{deb.name}') for deb in debs)
    return _apt_in_root(root, debs, f'install {names}')


def install_dependencies(root, deb):
    """Installs what `deb` depends on, not the package itself."""
    depends = subprocess.run(['dpkg-deb', '-f', str(deb), 'Depends'], capture_output=True,
                             text=True, check=True).stdout.strip()
    return _apt_in_root(root, [], f'satisfy {shlex.quote(depends)}')


def run_in_root(root, script):
    """A set-up step in the root before it boots (users, files)."""
    return _chroot_script(root, script)


def remove_tree(path):
    """Removes a root tree, refusing while anything is mounted below it."""
    path = Path(path)
    if not path.exists():
        return
    prefix = str(path.resolve()) + '/'
    with open('/proc/self/mountinfo') as mounts:
        busy = [line.split()[4] for line in mounts if line.split()[4].startswith(prefix)]
    if busy:
        raise MachineError(f'not removing {path}: still mounted: {busy[:3]}')
    shutil.rmtree(path)


# ---------------------------------------------------------------- cgroups

def ensure_cgroup2():
    if not CGROUP_ROOT.exists():
        CGROUP_ROOT.mkdir(parents=True)
    if not (CGROUP_ROOT / 'cgroup.procs').exists():
        subprocess.run(['mount', '-t', 'cgroup2', 'none', str(CGROUP_ROOT)], check=True)


def remove_cgroup(group):
    """Kills what is left in a cgroup tree and removes it, deepest first."""
    if not group.exists():
        return
    kill = group / 'cgroup.kill'
    if kill.exists():
        kill.write_text('1')
        wait_until(lambda: not any(d.joinpath('cgroup.procs').read_text().strip()
                                   for d in _cgroup_dirs(group)),
                   10, f'the processes of {group} to end')
    for d in sorted(_cgroup_dirs(group), key=lambda p: len(p.parts), reverse=True):
        d.rmdir()


def _cgroup_dirs(group):
    return [Path(dirpath) for dirpath, _, _ in os.walk(group)]


# ---------------------------------------------------------------- machines

class Result:
    def __init__(self, argv, returncode, stdout, stderr, seconds):
        self.argv = argv
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.seconds = seconds

    @property
    def ok(self):
        return self.returncode == 0

    def __repr__(self):
        return (f'Result({shlex.join(self.argv)!r}, rc={self.returncode}, '
                f'stdout={self.stdout[-500:]!r}, stderr={self.stderr[-500:]!r})')


class Machine:
    """One root tree, booted as often as a test needs (the same tree again
    for a reboot), each boot under a machine name and cgroup of its own."""

    def __init__(self, root, workdir, arch=None, extra_nspawn_args=(), boot_timeout=60):
        self.root = Path(root)
        self.workdir = Path(workdir)
        self.arch = arch or host_arch()
        self.extra_nspawn_args = list(extra_nspawn_args)
        self.boot_timeout = boot_timeout
        # One machine id for the tree, as a device keeps its own.
        self.uuid = str(uuid.uuid4())
        self.proc = None
        self.init_pid = None
        self.name = None
        self.cgroup = None
        self.boots = []   # (name, seconds to running, seconds to halt)
        self.console = None

    # -- boot and halt

    def boot(self):
        """Boots the tree and waits until systemd says the boot is over;
        returns what `systemctl is-system-running` said then."""
        if self.proc is not None:
            raise MachineError('already booted')
        ensure_cgroup2()
        if emulated(self.arch):
            ensure_binfmt(self.arch)
        self.name = f'hsys{os.getpid()}n{next(_names)}'
        self.cgroup = CGROUP_ROOT / f'nspawn-{self.name}'
        self.cgroup.mkdir()
        self.console = self.workdir / f'console-{self.name}.log'
        nspawn = ['systemd-nspawn', '-D', str(self.root), '-M', self.name, f'--uuid={self.uuid}',
                  '--boot', '--console=passive', '--register=no', '--keep-unit',
                  '--private-network', '--system-call-filter=bpf', *self.extra_nspawn_args]
        # Into its own cgroup before nspawn runs, so the container's tree
        # hangs below it and nowhere else.
        wrapper = 'echo $$ > "$1/cgroup.procs"; shift; exec "$@"'
        started = time.monotonic()
        with open(self.console, 'wb') as console:
            self.proc = subprocess.Popen(
                ['sh', '-c', wrapper, 'nspawn', str(self.cgroup), *nspawn],
                stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
                env={'PATH': GUEST_PATH, 'SYSTEMD_NSPAWN_UNIFIED_HIERARCHY': '1'})
        self.init_pid = wait_until(self._find_init, self.boot_timeout, 'the container\'s systemd')
        state = wait_until(self._boot_finished, self.boot_timeout, 'the boot to finish')
        self.boots.append([self.name, time.monotonic() - started, None])
        return state

    def _find_init(self):
        if self.proc.poll() is not None:
            raise MachineError(f'systemd-nspawn exited with {self.proc.returncode}:\n'
                               + self.console.read_text(errors='replace')[-3000:])
        todo = [self.proc.pid]
        while todo:
            pid = todo.pop()
            try:
                comm = Path(f'/proc/{pid}/comm').read_text().strip()
                if comm == 'systemd' and pid != self.proc.pid:
                    return pid
                for task in Path(f'/proc/{pid}/task').iterdir():
                    todo += [int(c) for c in (task / 'children').read_text().split()]
            except (FileNotFoundError, ProcessLookupError):
                continue
        return None

    def _boot_finished(self):
        if self.proc.poll() is not None:
            raise MachineError(f'systemd-nspawn exited with {self.proc.returncode} during boot')
        # Fails until the manager's private socket is up; then waits.
        result = self.run('systemctl', 'is-system-running', '--wait', check=False, timeout=60)
        state = result.stdout.strip()
        return state if state in ('running', 'degraded', 'maintenance') else None

    def halt(self, timeout=60):
        """Halts the machine as a shutdown of its host would and waits for
        nspawn to end."""
        if self.proc is None:
            return
        started = time.monotonic()
        try:
            self._request_halt()
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise MachineError(f'{self.name} did not halt within {timeout} s')
        finally:
            self.boots[-1][2] = time.monotonic() - started
            self.proc = None
            self.init_pid = None
            remove_cgroup(self.cgroup)

    def _request_halt(self):
        if emulated(self.arch):
            # qemu-user shifts real-time signals, so systemd would take
            # nspawn's halt signal for another request.
            self.run('systemctl', '--no-block', 'poweroff')
        else:
            self.proc.send_signal(signal.SIGTERM)

    def reboot(self):
        self.halt()
        return self.boot()

    def close(self):
        """Halts if booted; kills and removes what remains."""
        try:
            if self.proc is not None:
                self.halt()
        finally:
            if self.proc is not None:
                self.proc.kill()
                self.proc.wait()
                self.proc = None
            if self.cgroup is not None:
                remove_cgroup(self.cgroup)

    # -- commands inside

    def command(self, *argv, user=None):
        """The host's argv that runs `argv` inside, in a clean environment."""
        inner = list(argv)
        if user is not None and user != 'root':
            inner = ['runuser', '-u', user, '--', *inner]
        return ['nsenter', '-t', str(self.init_pid), '-a',
                'env', '-i', f'PATH={GUEST_PATH}', 'LANG=C.UTF-8', 'TERM=dumb',
                'SYSTEMD_PAGER=', 'SYSTEMD_COLORS=0', *inner]

    def run(self, *argv, user=None, check=True, input=None, timeout=60, text=True):
        if self.init_pid is None:
            raise MachineError('the machine is not booted')
        host_argv = self.command(*argv, user=user)
        started = time.monotonic()
        try:
            proc = subprocess.run(host_argv, input=input, capture_output=True, text=text,
                                  timeout=timeout, env={'PATH': GUEST_PATH})
        except subprocess.TimeoutExpired as error:
            raise MachineError(f'{shlex.join(argv)} did not end within {timeout} s') from error
        result = Result(list(argv), proc.returncode, proc.stdout, proc.stderr,
                        time.monotonic() - started)
        if check and not result.ok:
            raise MachineError(f'inside {self.name}{" as " + user if user else ""}: {result!r}')
        return result

    def sh(self, script, user=None, check=True, timeout=60):
        return self.run('sh', '-ec', script, user=user, check=check, timeout=timeout)

    # -- files inside (host side: the tree is the machine's file system)

    def path(self, guest_path):
        return self.root / guest_path.lstrip('/')

    def write_file(self, guest_path, text, mode=0o644):
        """Writes a file inside through the machine, so ownership and labels
        are its own."""
        self.run('install', '-D', '-m', f'{mode:o}', '/dev/stdin', guest_path, input=text)

    def read_file(self, guest_path, user=None):
        return self.run('cat', guest_path, user=user).stdout

    # -- systemd and the journal

    def unit_properties(self, unit, *names):
        out = self.run('systemctl', 'show', unit, '-p', ','.join(names)).stdout
        values = dict(line.split('=', 1) for line in out.splitlines() if '=' in line)
        return {name: values.get(name, '') for name in names}

    def unit_property(self, unit, name):
        return self.unit_properties(unit, name)[name]

    def wait_for_unit_state(self, unit, state, timeout=30):
        return wait_until(lambda: self.unit_property(unit, 'ActiveState') == state, timeout,
                          f'{unit} to be {state}')

    def journal_json(self, *args):
        """The journal entries of this boot (and `args`) as dicts."""
        out = self.run('journalctl', '-b', '-o', 'json', '--no-pager', *args, timeout=120).stdout
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def journal_text(self, *args):
        return self.run('journalctl', '-b', '--no-pager', '-o', 'short-monotonic', *args,
                        timeout=120).stdout

    def journal_export(self):
        """Every journal entry on the machine, of every boot, in journald's
        export format (bytes: binary fields stay as they are)."""
        self.sync_journal()
        return self.run('journalctl', '-o', 'export', '--no-pager', timeout=120,
                        text=False).stdout

    def sync_journal(self):
        """Returns once journald has written everything it received so far."""
        self.run('journalctl', '--sync')


def message_text(entry):
    """A journal entry's MESSAGE; journald gives a list of bytes for text
    that is not UTF-8."""
    message = entry.get('MESSAGE', '')
    if isinstance(message, list):
        return bytes(message).decode('utf-8', 'replace')
    return message


def new_workdir(prefix):
    CACHE_DIR.mkdir(exist_ok=True)
    tmp = CACHE_DIR / 'tmp'
    tmp.mkdir(exist_ok=True)
    return Path(tempfile.mkdtemp(prefix=prefix, dir=tmp))
