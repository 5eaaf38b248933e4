"""From a change to the rest of the system: the real systemd reloads once
for a burst, and a service with harrowd(8)'s drop-in starts with the new
values as systemd itself reads the environment file."""

import pytest

from conftest import record
from machine import message_text
from probes import documented_dropin, recording_unit, start_and_read
from site_setup import ORDINARY_USER
import service as s

PROBE = 'proxy-probe.service'
PROBE_OUTPUT = '/run/proxy-probe.env'
# Every character a password may hold that means something to a shell or
# to systemd's parser.
SPECIALS = "!$&'()*+,;=~%40:"


@pytest.fixture(scope='module')
def burst(machine):
    """Three changes within a second, then harrowd's idle exit, after which
    it can ask for nothing more."""
    password = s.new_password()
    values = {
        'GlobalHTTPProxy': f'http://ops:{password}{SPECIALS}@proxy.example:3128',
        'GlobalHTTPSProxy': f'https://ops:{s.new_password()}@[fd00::1]:3129/',
        'GlobalNoProxy': 'localhost,127.0.0.0/8,::1,.corp.example',
    }
    reloads_before = s.manager_reloads(machine)
    # One shell inside makes the three calls, so that no client start on
    # the host side stretches the burst; the values come on standard input.
    script = 'read -r http; read -r https; read -r no_proxy\n' + ''.join(
        f'busctl call {s.BUS_NAME} {s.OBJECT_PATH} {s.PROXY_IFACE} {s.SETTERS[prop]} s "${var}"\n'
        for prop, var in (('GlobalHTTPProxy', 'http'), ('GlobalHTTPSProxy', 'https'),
                          ('GlobalNoProxy', 'no_proxy')))
    machine.run('sh', '-ec', script, input=''.join(v + '\n' for v in values.values()))
    first = s.invocation(machine)
    machine.wait_for_unit_state(s.UNIT, 'inactive', timeout=30)
    machine.sync_journal()
    return {'values': values, 'password': password, 'reloads_before': reloads_before,
            'invocation': first}


def test_burst_reloads_systemd_once(machine, burst):
    entries = machine.journal_json(f'_SYSTEMD_INVOCATION_ID={burst["invocation"]}')
    updates = [int(e['__MONOTONIC_TIMESTAMP']) for e in entries
               if message_text(e).startswith('Updated global')]
    assert len(updates) == 3
    spread = (max(updates) - min(updates)) / 1e6
    record('a burst of three changes, first to last', f'{spread:.2f} s')
    assert spread < 1.0
    assert s.manager_reloads(machine) == burst['reloads_before'] + 1
    # The one reload comes a debounce second after the last change: GLib's
    # second timers fire up to a quarter second early, and journald may
    # stamp the daemon's line a little after it was written.
    last_update = max(updates)
    reload_at = max(int(e['__MONOTONIC_TIMESTAMP']) for e in machine.journal_json('_PID=1')
                    if message_text(e) == 'Reloading.')
    delay = (reload_at - last_update) / 1e6
    record('last change of a burst to the manager\'s reload', f'{delay:.2f} s')
    assert 0.5 <= delay <= 3.0
    # harrowd's reload request was authorized by its polkit rule: no error.
    assert [line for line in s.harrowd_lines(machine, f'_SYSTEMD_INVOCATION_ID='
                                             f'{burst["invocation"]}') if line[0] < 6] == []
    assert machine.unit_properties(s.UNIT, 'Result', 'ExecMainStatus') == \
        {'Result': 'success', 'ExecMainStatus': '0'}


def test_dropin_service_starts_with_the_new_values(machine, burst):
    machine.write_file(f'/etc/systemd/system/{PROBE}', recording_unit(PROBE_OUTPUT))
    machine.write_file(f'/etc/systemd/system/{PROBE}.d/proxy.conf', documented_dropin())
    machine.run('systemctl', 'daemon-reload')
    values = burst['values']
    expected = s.expected_variables(values['GlobalHTTPProxy'], values['GlobalHTTPSProxy'],
                                    values['GlobalNoProxy'])
    assert len(expected) == 6
    # Passwords in clear, every special character as it was sent.
    assert start_and_read(machine, PROBE, PROBE_OUTPUT) == expected


def test_ordinary_user_reads_neither_file(machine, burst):
    for path in (s.CONFIG, s.ENV_FILE):
        # Both hold the password, which makes the refusal matter.
        assert burst['password'] in machine.read_file(path)
        result = machine.run('cat', path, user=ORDINARY_USER, check=False)
        assert result.returncode != 0 and 'Permission denied' in result.stderr, result
        assert result.stdout == ''


def test_no_password_in_the_journal(machine, burst):
    s.assert_no_password_in_journal(machine)
