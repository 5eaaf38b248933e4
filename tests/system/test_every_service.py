"""The optional package that hands the proxies to every service, services
that need them at boot, and a reboot: what was set is there again."""

import pytest

from conftest import record
from site_setup import GUEST_DEBS
import service as s
from probes import documented_dropin, recorded_proxies, recording_unit, start_and_read

PLAIN = 'plain-probe.service'
PLAIN_OUTPUT = '/run/plain-probe.env'
# Ordered after harrowd as harrowd(8) advises; one with its own
# drop-in, one with nothing but the optional package's.
BOOT_PROBES = {'boot-probe-own.service': True, 'boot-probe-all.service': False}
# systemd's words when it finds one: "Found ordering cycle on …", "Job … deleted
# to break ordering cycle …".
ORDERING_CYCLE = ('ordering cycle', 'deleted to break')


def set_values(machine, tag):
    values = {
        'GlobalHTTPProxy': f'http://{tag}:{s.new_password()}@proxy.example:3128',
        'GlobalHTTPSProxy': f'https://{tag}:{s.new_password()}@proxy.example:3129',
        'GlobalNoProxy': f'localhost,.{tag}.example',
    }
    for prop, value in values.items():
        s.busctl_set(machine, prop, value)
    return values


def expected(values):
    return s.expected_variables(values['GlobalHTTPProxy'], values['GlobalHTTPSProxy'],
                                values['GlobalNoProxy'])


@pytest.fixture(scope='module')
def optional_deb(debs):
    deb = debs['all-services']
    assert deb is not None, 'the every-service package was not built'
    return f'{GUEST_DEBS}/{deb.name}'


def test_service_without_dropin_has_no_proxies(machine):
    set_values(machine, 'first')
    machine.write_file(f'/etc/systemd/system/{PLAIN}', recording_unit(PLAIN_OUTPUT))
    machine.run('systemctl', 'daemon-reload')
    assert start_and_read(machine, PLAIN, PLAIN_OUTPUT) == {}


def test_optional_package_gives_every_service_the_proxies(machine, optional_deb):
    values = set_values(machine, 'second')
    # From the local file: no network needed.
    machine.run('dpkg', '-i', optional_deb)
    machine.run('systemctl', 'daemon-reload')
    assert start_and_read(machine, PLAIN, PLAIN_OUTPUT) == expected(values)
    assert machine.run('systemctl', 'is-system-running').stdout.strip() == 'running'


def test_reboot_keeps_the_values_and_boot_units_get_them(machine, optional_deb):
    for unit, own_dropin in BOOT_PROBES.items():
        machine.write_file(f'/etc/systemd/system/{unit}',
                           recording_unit(f'/run/{unit}.env', boot=True))
        if own_dropin:
            machine.write_file(f'/etc/systemd/system/{unit}.d/proxy.conf', documented_dropin())
    machine.run('systemctl', 'daemon-reload')
    machine.run('systemctl', 'enable', *BOOT_PROBES)
    values = set_values(machine, 'reboot')
    shown = s.properties(machine)

    state = machine.reboot()

    assert state == 'running', machine.run('systemctl', '--failed').stdout
    assert s.properties(machine) == shown
    assert s.read_env_file(machine) == expected(values)
    for unit in BOOT_PROBES:
        assert recorded_proxies(machine, f'/run/{unit}.env') == expected(values), unit
    cycles = [line for line in machine.journal_text().splitlines()
              if any(word in line for word in ORDERING_CYCLE)]
    assert cycles == []
    up = machine.boots[-1][1]
    record('reboot with the optional package: boot to running', f'{up:.2f} s')


def test_no_password_in_the_journal(machine):
    s.assert_no_password_in_journal(machine)
