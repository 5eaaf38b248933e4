"""Services that opt in with the shipped drop-in are restarted after a
change: the running ones, once per burst, after systemd's reload; a stopped
one stays stopped, one that did not opt in keeps running, and one whose
restart fails fails alone. harrowd's user may restart that one target and
nothing else."""

import pytest

from conftest import record
from machine import message_text, wait_until
from probes import documented_dropin
from site_setup import GUEST_DEBS
import service as s

TARGET = 'harrowd-proxy-change.target'
EXAMPLE = '/usr/share/doc/harrowd/examples/restart-on-change.conf'
# name: (opted in, started before the change, refuses its next start)
SERVICES = {
    'restart-probe.service': (True, True, False),
    'restart-stopped.service': (True, False, False),
    'restart-other.service': (False, True, False),
    'restart-failing.service': (True, True, True),
}
REFUSE = '/run/restart-failing.refuse'
PROBE = 'restart-probe.service'


def starts_file(name):
    return f'/run/{name}.starts'


def long_running_unit(name, refuses):
    """A service that notes each start and then runs until stopped; with
    `refuses`, its start fails once REFUSE exists. The probe is wanted by
    the default target, so that isolating it keeps the probe."""
    unit = '[Unit]\nDescription=Runs until stopped\n[Service]\n'
    if refuses:
        unit += f'ExecStartPre=/bin/sh -c \'test ! -e {REFUSE}\'\n'
    unit += f'ExecStart=/bin/sh -c \'echo start >> {starts_file(name)}; exec sleep infinity\'\n'
    if name == PROBE:
        unit += '[Install]\nWantedBy=multi-user.target\n'
    return unit


def starts(machine, name):
    result = machine.run('cat', starts_file(name), check=False)
    return len(result.stdout.splitlines()) if result.ok else 0


def main_pid(machine, name):
    return int(machine.unit_property(name, 'MainPID'))


def proxy_environment(machine, pid):
    """The proxy variables a running process holds; None once it is gone."""
    result = machine.run('cat', f'/proc/{pid}/environ', check=False)
    if not result.ok:
        return None
    raw = result.stdout
    env = dict(item.split('=', 1) for item in raw.split('\0') if '=' in item)
    return {k: v for k, v in env.items() if k in s.PROXY_VARIABLES}


def journal_times(machine, *matches):
    """(monotonic seconds, message) of this boot's journal entries."""
    return [(int(e['__MONOTONIC_TIMESTAMP']) / 1e6, message_text(e))
            for e in machine.journal_json(*matches)]


@pytest.fixture(scope='module')
def changed(machine):
    """The services in place and running as SERVICES says, the failing one
    set to fail, then a burst of three changes and harrowd's idle exit."""
    for name, (opted_in, _, refuses) in SERVICES.items():
        machine.write_file(f'/etc/systemd/system/{name}', long_running_unit(name, refuses))
        machine.write_file(f'/etc/systemd/system/{name}.d/proxy.conf', documented_dropin())
        if opted_in:
            # As an admin copies it: unchanged.
            machine.run('cp', EXAMPLE, f'/etc/systemd/system/{name}.d/')
    machine.run('systemctl', 'daemon-reload')
    machine.run('systemctl', 'enable', PROBE)
    for name, (_, running, _) in SERVICES.items():
        if running:
            machine.run('systemctl', 'start', name)
    machine.run('touch', REFUSE)
    before = {name: main_pid(machine, name) for name in SERVICES}
    reloads_before = s.manager_reloads(machine)
    values = {
        'GlobalHTTPProxy': f'http://ops:{s.new_password()}@proxy.example:3128',
        'GlobalHTTPSProxy': 'https://proxy.example:3129',
        'GlobalNoProxy': 'localhost,.corp.example',
    }
    script = 'read -r http; read -r https; read -r no_proxy\n' + ''.join(
        f'busctl call {s.BUS_NAME} {s.OBJECT_PATH} {s.PROXY_IFACE} {s.SETTERS[prop]} s "${var}"\n'
        for prop, var in (('GlobalHTTPProxy', 'http'), ('GlobalHTTPSProxy', 'https'),
                          ('GlobalNoProxy', 'no_proxy')))
    machine.run('sh', '-ec', script, input=''.join(v + '\n' for v in values.values()))
    invocation = s.invocation(machine)
    # The probe runs again with the new values: what an admin waits for.
    expected = s.expected_variables(*values.values())
    old_pid = before[PROBE]

    def probe_restarted():
        pid = main_pid(machine, PROBE)
        return pid not in (0, old_pid) and proxy_environment(machine, pid) == expected

    wait_until(probe_restarted, 15, 'the probe to restart with the new values')
    machine.wait_for_unit_state(s.UNIT, 'inactive', timeout=30)
    machine.sync_journal()
    return {'before': before, 'expected': expected, 'invocation': invocation,
            'reloads_before': reloads_before}


def test_running_opted_in_service_restarts_once_with_the_new_values(machine, changed):
    probe = PROBE
    assert starts(machine, probe) == 2
    assert proxy_environment(machine, main_pid(machine, probe)) == changed['expected']
    assert s.manager_reloads(machine) == changed['reloads_before'] + 1
    # After the reload: the last change, the reload, then the restart.
    updates = [t for t, text in journal_times(
        machine, f'_SYSTEMD_INVOCATION_ID={changed["invocation"]}')
        if text.startswith('Updated global')]
    manager = journal_times(machine, '_PID=1')
    reload_at = max(t for t, text in manager if text == 'Reloading.')
    stopping = [t for t, text in manager if text.startswith(f'Stopping {probe}')]
    started = [t for t, text in manager if text.startswith(f'Started {probe}')]
    assert len(stopping) == 1 and len(started) == 2
    assert max(updates) < reload_at < stopping[0]
    record('last change of a burst to the opted-in service started again',
           f'{started[-1] - max(updates):.2f} s')


def test_stopped_and_not_opted_in_services_are_left_alone(machine, changed):
    assert machine.unit_property('restart-stopped.service', 'ActiveState') == 'inactive'
    assert starts(machine, 'restart-stopped.service') == 0
    other = 'restart-other.service'
    assert starts(machine, other) == 1
    assert main_pid(machine, other) == changed['before'][other]
    # It keeps what it started with, until it is restarted by someone.
    assert proxy_environment(machine, main_pid(machine, other)) == {}


def test_failing_restart_fails_alone_and_harrowd_ends_normally(machine, changed):
    failing = 'restart-failing.service'
    assert machine.unit_properties(failing, 'ActiveState', 'Result') == {
        'ActiveState': 'failed', 'Result': 'exit-code'}
    manager = [text for _, text in journal_times(machine, '_PID=1')]
    assert any(text.startswith(f'Failed to start {failing}') for text in manager), manager[-20:]
    # harrowd's request was taken (its polkit rule grants it) and it went
    # idle and exited as ever.
    lines = s.harrowd_lines(machine, f'_SYSTEMD_INVOCATION_ID={changed["invocation"]}')
    assert [line for line in lines if line[0] < 6] == []
    assert machine.unit_properties(s.UNIT, 'Result', 'ExecMainStatus') == {
        'Result': 'success', 'ExecMainStatus': '0'}
    assert machine.run('systemctl', 'list-jobs', '--no-legend').stdout.strip() == ''


# What harrowd's user may ask of systemd: (method, unit, granted).
HARROWD_ASKS = [
    ('RestartUnit', TARGET, True),
    ('StopUnit', TARGET, False),
    ('StartUnit', TARGET, False),
    ('TryRestartUnit', TARGET, False),
    ('RestartUnit', 'restart-other.service', False),
    ('RestartUnit', 'harrowd.service', False),
]


def test_harrowd_may_restart_the_target_and_nothing_else(machine, changed):
    got = []
    for method, unit, _ in HARROWD_ASKS:
        result = machine.run('busctl', 'call', 'org.freedesktop.systemd1',
                             '/org/freedesktop/systemd1', 'org.freedesktop.systemd1.Manager',
                             method, 'ss', unit, 'fail', user='harrowd', check=False)
        got.append((method, unit, result.ok))
        if not result.ok:
            assert 'Interactive authentication required' in result.stderr, result
    assert got == HARROWD_ASKS
    # The one granted restarted the probe once more; nothing else moved.
    wait_until(lambda: starts(machine, PROBE) == 3, 15, 'the probe to restart')
    assert starts(machine, 'restart-other.service') == 1
    assert machine.unit_property('restart-stopped.service', 'ActiveState') == 'inactive'


def test_isolating_and_reinstalling_restart_nothing(machine, changed, debs):
    probe = PROBE
    pid = main_pid(machine, probe)
    # The target ignores isolation: its stop would stop every opted-in unit.
    machine.run('systemctl', 'isolate', 'default.target', timeout=120)
    # The package leaves the target alone on upgrade.
    machine.run('dpkg', '-i', f'{GUEST_DEBS}/{debs["harrowd"].name}', timeout=120)
    assert main_pid(machine, probe) == pid
    assert machine.unit_property(probe, 'ActiveState') == 'active'
