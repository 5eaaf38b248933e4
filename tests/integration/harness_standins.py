"""The polkit and systemd stand-ins (python-dbusmock) on the test bus, and
what a test asks of them."""

import json
import os
import subprocess
import sys

import gi

gi.require_version('Gio', '2.0')
from gi.repository import GLib  # noqa: E402

from harness_base import (ACTIONS, DEFAULT_TIMEOUT, MOCK_IFACE, POLKIT_IFACE, POLKIT_NAME,
                          POLKIT_PATH, POLKIT_TEMPLATE, RELOAD_CONTROL_IFACE,
                          SHIPPED_POLKIT_POLICY, SYSTEMD_MANAGER_IFACE, SYSTEMD_NAME, SYSTEMD_PATH,
                          SYSTEMD_TEMPLATE, WaitTimeout, scaled, wait_until)


# ------------------------------------------------------------ stand-ins

class Mock:
    """One python-dbusmock process on the test bus."""

    def __init__(self, bus_address, argv, log_path):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus_address)
        env.pop('DBUS_SESSION_BUS_ADDRESS', None)
        self.log_path = log_path
        self.log = open(log_path, 'wb')
        self.proc = subprocess.Popen([sys.executable, '-m', 'dbusmock', '--system', *argv],
                                     env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=scaled(DEFAULT_TIMEOUT))
        self.log.close()


class StandIns:
    """The stand-ins' side of a World: it starts them on the World's bus
    and talks to them through its client."""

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
        try:
            self.client.wait_for_name_owner(POLKIT_NAME)
            self.client.wait_for_name_owner(SYSTEMD_NAME)
        except WaitTimeout as error:
            logs = '\n'.join(f'{path.name}: {path.read_text(errors="replace").strip()}'
                             for path in (self.workdir / 'polkitd.log', self.workdir / 'systemd.log'))
            raise WaitTimeout(f'{error}; the stand-ins said:\n{logs}') from None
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

    def set_restart_mode(self, mode):
        """How systemd's RestartUnit answers: see systemd_template.py."""
        self.mock_call(SYSTEMD_NAME, SYSTEMD_PATH, 'SetRestartMode', GLib.Variant('(s)', (mode,)),
                       interface=RELOAD_CONTROL_IFACE)

    def restart_calls(self):
        """(arrival time, unit, job mode) of the RestartUnit calls systemd received."""
        return [(r.time, *r.args[1]) for r in self.client.matching(
            lambda r: r.member == 'MethodCalled' and r.path == SYSTEMD_PATH
            and r.args[0] == 'RestartUnit')]

    def wait_for_restart_calls(self, count, timeout=DEFAULT_TIMEOUT):
        wait_until(lambda: len(self.restart_calls()) >= count, timeout,
                   f'{count} RestartUnit call(s)')
        return self.restart_calls()

    def add_unit(self, name, active, part_of=None):
        """A unit the systemd stand-in knows, active or not, and the target
        it is part of."""
        self.mock_call(SYSTEMD_NAME, SYSTEMD_PATH, 'AddMockUnit', GLib.Variant('(s)', (name,)))
        if active:
            self.client.call_ok('StartUnit', GLib.Variant('(ss)', (name, 'replace')),
                                interface=SYSTEMD_MANAGER_IFACE, dest=SYSTEMD_NAME,
                                path=SYSTEMD_PATH)
        if part_of:
            self.mock_call(SYSTEMD_NAME, SYSTEMD_PATH, 'SetPartOf',
                           GLib.Variant('(ss)', (name, part_of)), interface=RELOAD_CONTROL_IFACE)

    def restarted_units(self):
        return self.mock_call(SYSTEMD_NAME, SYSTEMD_PATH, 'RestartedUnits', None,
                              interface=RELOAD_CONTROL_IFACE)[0]
