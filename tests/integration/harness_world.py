"""The world the daemon runs in during an integration test: the bus, the
stand-ins, the sandbox's paths and the daemon."""

import os
import shlex
import shutil
import tempfile
from dataclasses import dataclass
from pathlib import Path

from harness_base import (BUS_NAME, INSTALLED_BINARY, IS_ROOT, MOCK_IFACE, OBJECT_PATH,
                          POLKIT_NAME, PROPERTIES_IFACE, SANDBOX_NOTIFY_SOCKET, SERVICE_GID,
                          SERVICE_UID, SYSTEMD_NAME, SYSTEMD_PATH, TEST_GROUP, TEST_USER,
                          WaitTimeout, daemon_binary, give_to_service_user, with_root_mount_point)
from harness_bus import BusClient, SystemBus
from harness_daemon import Daemon, DirWatch, INFO, NotifySocket, assert_log_well_formed
from harness_standins import StandIns


# ------------------------------------------------------------------ world

@dataclass
class Layout:
    """What the sandbox shows at /etc/harrowd; the tests change it."""
    # The sandbox binds TMP/etc-harrowd there ('dir'), shows nothing
    # ('missing'), a link to a good directory ('symlink') or a regular file
    # in its place ('file').
    config_dir: str = 'dir'
    # passwd gives user harrowd this uid and gid; with None there is no such
    # user.
    harrowd_uid: int = SERVICE_UID
    harrowd_gid: int = SERVICE_GID
    passwd_mode: int = 0o644


class World(StandIns):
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
        # The service user owns both, as tmpfiles.d and RuntimeDirectory=
        # give them to it.
        for directory in (self.config_dir, self.run_dir):
            give_to_service_user(directory)
        self.env_file = self.run_dir / 'proxy.env'
        self.layout = Layout()
        self.daemon = None
        # Every daemon started is kept for the report of a failed test.
        self.daemons = []
        self.runs = 0
        self.run_mark = 0
        self.mocks = []
        self._helpers = []
        self.sandbox_bus_dir = self.bus_dir
        # A test changes the daemon's environment through this.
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

    # -- files

    def write_config(self, content, mode=0o640):
        """A config file as harrowd would own it."""
        data = content.encode() if isinstance(content, str) else content
        self.config_file.write_bytes(data)
        os.chmod(self.config_file, mode)
        give_to_service_user(self.config_file)

    def read_config(self):
        return self.config_file.read_bytes().decode('utf-8', errors='surrogateescape')

    def env_variables(self, path=None):
        """proxy.env (or another environment file the daemon writes, by
        `path`) parsed as systemd's EnvironmentFile= reads double quotes."""
        result = {}
        for line in (path or self.env_file).read_text().split('\n'):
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
        argv = [*with_root_mount_point(self.workdir / 'root-view', ['bwrap']),
                '--ro-bind', '/', '/',
                '--dev', '/dev', '--proc', '/proc',
                # The unit's PrivateTmp= gives a /tmp of its own that the
                # service user may write to (valgrind keeps files there).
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
        # The daemon sits at its installed path, with the rest of
        # /usr/libexec (valgrind's tools live there) still in view.
        argv += ['--tmpfs', '/usr/libexec']
        for entry in sorted(os.listdir('/usr/libexec')):
            path = os.path.join('/usr/libexec', entry)
            if os.path.islink(path):
                argv += ['--symlink', os.readlink(path), path]
            else:
                argv += ['--ro-bind', path, path]
        argv += ['--ro-bind', str(daemon_binary()), INSTALLED_BINARY,
                 '--remount-ro', '/usr/libexec']
        # bwrap keeps what the unit's sandboxing promises, where it makes
        # that cheap.
        argv += ['--unshare-net', '--unshare-ipc', '--unshare-uts', '--new-session',
                 '--chdir', '/']
        if die_with_parent:
            argv.append('--die-with-parent')
        argv += ['--info-fd', '@INFO_FD@']
        if IS_ROOT:
            # setpriv gives the unit's User=, Group= and NoNewPrivileges=:
            # no capability is left once the uid is not 0.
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
        # The tools that a wrapper or an instrumented build brings take
        # their settings from these.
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
        self.daemons.append(self.daemon)
        return self.daemon

    def start_serving(self):
        """Starts the daemon and waits until it owns its name."""
        daemon = self.start_daemon()
        try:
            self.daemon_owner = self.client.wait_for_name_owner(BUS_NAME, since=self.run_mark)
        except WaitTimeout as error:
            state = 'running' if daemon.running() else f'exited with {daemon.proc.returncode}'
            raise WaitTimeout(f'{error}; the daemon is {state}, log: {daemon.log_texts()}, '
                              f'stderr: {daemon.stderr().strip()!r}') from None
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

    def logs(self):
        """(title, text) for what each daemon of this world wrote, its log
        and its standard error, and for the logs of the stand-ins and the
        bus: what a failed test's report shows."""
        paths = []
        for number, daemon in enumerate(self.daemons, 1):
            paths += [(f'harrowd run {number}: log', daemon.stdout_path),
                      (f'harrowd run {number}: stderr', daemon.stderr_path)]
        paths += [(mock.log_path.name, mock.log_path) for mock in self.mocks]
        paths.append((self.bus.log_path.name, self.bus.log_path))
        result = []
        for title, path in paths:
            try:
                text = path.read_text(errors='replace')
            except FileNotFoundError:
                continue
            if text.strip():
                result.append((title, text))
        return result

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
