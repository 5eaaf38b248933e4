"""The package installed on a running system, as an update would put it
there: the user, the directories, the bus and polkit taking the new files
live, the service enabled and started; then removed and purged."""

import pytest

import machine as m
from conftest import ARCH, booted_machine
from site_setup import GUEST_DEBS, ORDINARY_USER, add_test_files
import service as s


@pytest.fixture(scope='module')
def machine(debs):
    """The base root with harrowd's dependencies but not harrowd, and the
    package file inside."""
    def make_root(root):
        base, _ = m.base_tarball(ARCH)
        m.unpack(base, root)
        m.install_dependencies(root, debs['harrowd'])
        m.run_in_root(root, f'useradd --create-home {ORDINARY_USER}\n')
        add_test_files(root, debs)
        if m.emulated(ARCH):
            m.adapt_for_emulation(root)

    with booted_machine('install', make_root) as vm:
        yield vm


@pytest.fixture(scope='module')
def installed(machine, debs):
    assert machine.run('getent', 'passwd', 'harrowd', check=False).returncode == 2
    return machine.run('dpkg', '-i', f'{GUEST_DEBS}/{debs["harrowd"].name}', timeout=120)


def test_install_starts_the_service(machine, installed):
    props = machine.unit_properties(s.UNIT, 'UnitFileState', 'ActiveState', 'NRestarts')
    assert props['UnitFileState'] == 'enabled'
    # Started by the package, and it took its name: the bus reread its
    # policy once the user existed.
    assert props['NRestarts'] == '0'
    assert s.invocation(machine) != ''
    assert s.harrowd_lines(machine) == [(6, 'Starting')]
    assert s.get_property(machine, 'GlobalHTTPProxy', user=ORDINARY_USER) == ''
    modes = machine.run('stat', '-c', '%a %U %G', '/etc/harrowd', s.ENV_FILE).stdout
    assert modes.splitlines() == ['755 harrowd harrowd', '600 harrowd harrowd']
    assert machine.run('systemctl', 'is-system-running').stdout.strip() == 'running'


def test_polkit_takes_the_new_actions_live(machine, installed):
    # harrowd asks about root's call as their owner: polkitd must already
    # know the actions and their owner annotation, without a restart.
    result = s.set_call(machine, 'GlobalNoProxy', 'localhost,.corp.example')
    assert result['ok'], result
    refused = s.set_call(machine, 'GlobalNoProxy', 'alice.example', user=ORDINARY_USER)
    assert (refused['ok'], refused['error']) == (False, s.ACCESS_DENIED)
    assert s.get_property(machine, 'GlobalNoProxy') == 'localhost,.corp.example'


def test_remove_stops_and_purge_takes_the_secrets(machine, installed):
    machine.run('dpkg', '-r', 'harrowd', timeout=120)
    assert machine.unit_property(s.UNIT, 'ActiveState') == 'inactive'
    has_owner = machine.run('busctl', 'status', s.BUS_NAME, check=False)
    assert has_owner.returncode != 0
    # Removal keeps the settings, for a later install.
    assert machine.run('test', '-e', s.CONFIG, check=False).ok
    machine.run('dpkg', '--purge', 'harrowd', timeout=120)
    for path in ('/etc/harrowd', '/run/harrowd'):
        assert not machine.run('test', '-e', path, check=False).ok, path
