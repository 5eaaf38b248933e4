"""A fresh boot with the package installed: the start at boot, the idle
exit, the sandbox as the real systemd enforces it, and a stop."""

import re

import pytest

import machine as m
from conftest import ARCH, record
from machine import message_text
import service as s

# Idle exit ten seconds after start; GLib's second timers fire up to a
# quarter second early and more late, plus the stop itself, and under
# qemu-user the daemon's own start before its timer.
IDLE_EXIT_WINDOW = (9.5, 14.0 if m.emulated(ARCH) else 12.5)
EXPOSURE_LIMIT = 1.0
DENIAL = re.compile(r'seccomp|operation not permitted|apparmor|audit|permission denied|'
                    r'denied|SIGSYS', re.IGNORECASE)

# Under qemu-user there is no seccomp, and harrowd runs without its network
# and IPC namespaces (machine.EMULATION_DROPINS): a score or a system call
# filter there says nothing about the device.
native_sandbox = pytest.mark.skipif(m.emulated(ARCH), reason=(
    'emulated: no seccomp under qemu-user, PrivateNetwork= and PrivateIPC= off'))


def test_boot_has_no_failed_unit(machine):
    assert machine.boot_state == 'running', machine.run('systemctl', '--failed').stdout
    assert machine.run('systemctl', '--failed', '--no-legend', '--plain').stdout.strip() == ''


def test_started_at_boot_and_exited_when_idle(machine):
    machine.wait_for_unit_state(s.UNIT, 'inactive', timeout=20)
    props = machine.unit_properties(s.UNIT, 'Result', 'ExecMainStatus', 'ExecMainCode',
                                    'ExecMainStartTimestampMonotonic',
                                    'InactiveEnterTimestampMonotonic', 'NRestarts',
                                    'UnitFileState')
    assert props['UnitFileState'] == 'enabled'
    assert props['Result'] == 'success'
    assert props['ExecMainCode'] == '1' and props['ExecMainStatus'] == '0'   # exited, status 0
    assert props['NRestarts'] == '0'
    ran = (int(props['InactiveEnterTimestampMonotonic'])
           - int(props['ExecMainStartTimestampMonotonic'])) / 1e6
    record('harrowd at boot: start to inactive', f'{ran:.2f} s')
    assert IDLE_EXIT_WINDOW[0] <= ran <= IDLE_EXIT_WINDOW[1]
    # It ran once, in this boot, and said so at priority 6.
    assert s.harrowd_lines(machine).count((6, 'Starting')) == 1


def test_boot_wrote_the_environment_file(machine):
    mode, owner, group, kind = machine.run('stat', '-c', '%a|%U|%G|%F',
                                           s.ENV_FILE).stdout.strip().split('|')
    assert (mode, owner, group) == ('600', 'harrowd', 'harrowd')
    assert kind in ('regular file', 'regular empty file')
    # Nothing is configured on a new device, so no variable is set.
    assert s.read_env_file(machine) == {}
    dirs = machine.run('stat', '-c', '%a %U %G', '/run/harrowd', '/etc/harrowd').stdout.split('\n')
    assert dirs[:2] == ['755 harrowd harrowd', '755 harrowd harrowd']


@native_sandbox
def test_security_exposure(machine):
    out = machine.run('systemd-analyze', 'security', '--no-pager', s.UNIT).stdout
    match = re.search(r'Overall exposure level for harrowd\.service:\s*([0-9.]+)\s*(\S+)', out)
    assert match, out[-2000:]
    level = float(match.group(1))
    record('systemd-analyze security harrowd.service', f'{level} {match.group(2)}')
    assert level <= EXPOSURE_LIMIT, out


def test_stop_of_a_running_service_is_clean(machine):
    machine.run('systemctl', 'start', s.UNIT)
    assert machine.unit_property(s.UNIT, 'ActiveState') == 'active'
    first = s.invocation(machine)
    machine.run('systemctl', 'stop', s.UNIT)
    props = machine.unit_properties(s.UNIT, 'ActiveState', 'Result', 'ExecMainCode',
                                    'ExecMainStatus', 'InvocationID')
    assert props == {'ActiveState': 'inactive', 'Result': 'success', 'ExecMainCode': '1',
                     'ExecMainStatus': '0', 'InvocationID': first}
    lines = s.harrowd_lines(machine, f'_SYSTEMD_INVOCATION_ID={first}')
    assert lines == [(6, 'Starting'), (6, 'Received sigterm, exiting..')]


@native_sandbox
def test_no_system_call_of_a_full_cycle_is_filtered(machine):
    # The unit answers a filtered system call with EPERM, which nothing
    # logs. With the default action instead, one would kill the daemon with
    # SIGSYS: a start, changes through both interfaces, the reload and a
    # stop must all get by without.
    dropin = '/run/systemd/system/harrowd.service.d/sigsys.conf'
    machine.write_file(dropin, '[Service]\nSystemCallErrorNumber=\n')
    machine.run('systemctl', 'daemon-reload')
    try:
        reloads = s.manager_reloads(machine)
        s.busctl_set(machine, 'GlobalHTTPProxy', 'http://filter.example:3128')
        s.busctl_set(machine, 'GlobalNoProxy', 'localhost')
        response = s.busctl_request(machine, s.json_request(
            'set', {'globalHttpsProxy': 'https://filter.example:3129'}))
        assert response['data']['globalHttpsProxy'] == 'https://filter.example:3129'
        assert s.properties(machine)['GlobalHTTPSProxy'] == 'https://filter.example:3129'
        m.wait_until(lambda: s.manager_reloads(machine) > reloads, 10, 'the reload')
        machine.run('systemctl', 'stop', s.UNIT)
        assert machine.unit_properties(s.UNIT, 'Result', 'ExecMainCode', 'ExecMainStatus') == \
            {'Result': 'success', 'ExecMainCode': '1', 'ExecMainStatus': '0'}
    finally:
        machine.run('rm', dropin)
        machine.run('systemctl', 'daemon-reload')


def test_sandbox_denied_the_daemon_nothing(machine):
    # Last: after every start, change, reload and stop of this boot.
    machine.sync_journal()
    suspicious = []
    for entry in machine.journal_json():
        text = message_text(entry)
        about_harrowd = (entry.get('_SYSTEMD_UNIT') == s.UNIT or entry.get('UNIT') == s.UNIT
                         or 'harrowd' in text)
        if about_harrowd and DENIAL.search(text):
            suspicious.append(text)
    assert suspicious == []
