"""What an accepted change means on a real device: one accepted just
before the stop still reaches the real systemd, and one that cannot be
stored is refused by the daemon as its own user, with nothing changed."""

import json

import pytest

import machine as m
import service as s
from conftest import ARCH

FAILED = 'org.freedesktop.DBus.Error.Failed'


def start_service(vm):
    """A read starts the service by activation; returns its invocation."""
    s.get_property(vm, 'GlobalHTTPProxy')
    vm.wait_for_unit_state(s.UNIT, 'active')
    return s.invocation(vm)


# An emulated systemd takes longer to reload than the stop may wait.
@pytest.mark.skipif(m.emulated(ARCH), reason=(
    'emulated: systemd under qemu-user reloads in more than the stop\'s 2 s bound'))
def test_change_just_before_the_stop_still_reloads_systemd(machine):
    invocation = start_service(machine)
    reloads_before = s.manager_reloads(machine)
    value = 'http://stop.example:3128'
    # The stop comes well inside the second the reload waits for.
    machine.run('sh', '-ec', f'busctl call {s.BUS_NAME} {s.OBJECT_PATH} {s.PROXY_IFACE} '
                'SetGlobalHTTPProxy s "$(cat)"; exec systemctl stop harrowd.service',
                input=value)

    assert machine.unit_properties(s.UNIT, 'ActiveState', 'Result') == \
        {'ActiveState': 'inactive', 'Result': 'success'}
    machine.sync_journal()
    assert s.manager_reloads(machine) == reloads_before + 1
    lines = s.harrowd_lines(machine, f'_SYSTEMD_INVOCATION_ID={invocation}')
    assert (6, 'Updated global HTTP proxy') in lines
    assert [line for line in lines if line[0] < 6] == []
    assert s.read_config(machine)['GlobalHTTPProxy'] == value


# (the directory made read-only, the refusal's start, the daemon's line)
UNSTORABLE = [
    pytest.param('/etc/harrowd', 'Failed to store the global HTTP proxy: ',
                 (4, 'Failed to write proxy config file: '), id='config'),
    # proxy.env cannot be written: not handed on, so not taken either.
    pytest.param('/run/harrowd', 'Failed to hand on the global HTTP proxy: ',
                 (3, 'Failed to set proxies via Hallgate: '), id='proxy-env'),
]


@pytest.mark.parametrize('directory, refusal, logged', UNSTORABLE)
def test_change_that_cannot_be_stored_is_refused_and_changes_nothing(machine, directory, refusal,
                                                                     logged):
    # Something stored, so that there is a file to keep as it was.
    s.busctl_set(machine, 'GlobalNoProxy', 'localhost')
    start_service(machine)
    config_before = machine.read_file(s.CONFIG)
    env_before = machine.read_file(s.ENV_FILE)
    password = s.new_password()
    # The daemon runs as harrowd, not root: a directory its owner may not
    # write to stops it, as a read-only or full file system would. The
    # mode is back before the idle exit, whose next start would refuse it.
    script = (f'chmod 0555 {directory}\n'
              f'python3 {s.GUEST_CALL} call {s.BUS_NAME} {s.OBJECT_PATH} {s.PROXY_IFACE} '
              'SetGlobalHTTPProxy; status=$?\n'
              f'chmod 0755 {directory}\n'
              'exit $status\n')
    result = json.loads(machine.run(
        'sh', '-c', script,
        input=json.dumps([f'http://ops:{password}@refused.example:3128'])).stdout)

    assert (result['ok'], result.get('error')) == (False, FAILED), result
    assert result['message'].startswith(refusal), result['message']
    assert password not in result['message']
    assert machine.read_file(s.CONFIG) == config_before
    assert machine.read_file(s.ENV_FILE) == env_before
    assert s.get_property(machine, 'GlobalHTTPProxy') == s.masked(
        s.parse_config(config_before).get('GlobalHTTPProxy', ''))
    machine.sync_journal()
    assert any(priority == logged[0] and text.startswith(logged[1])
               for priority, text in s.harrowd_lines(machine))
