"""An administrator's edits of /etc/harrowd/config by hand on a booted
device, with the real sed, systemctl and harrowctl: what they wrote is
served and handed on from the next call (or at once, with systemctl), a
client's edit of the list keeps it, and a proxy spelled so that the service
would refuse it reaches neither the users nor the journal."""

import service as s
from site_setup import ORDINARY_USER

PUBLIC_ENV_FILE = '/run/harrowd/proxy-public.env'
WARNING = 4


def sed(vm, script):
    """The edit as an administrator makes it: in place, owner and mode kept."""
    vm.run('sed', '-i', script, s.CONFIG)


def test_a_proxy_whose_password_holds_a_slash_is_neither_handed_on_nor_published(machine):
    s.busctl_set(machine, 'GlobalHTTPProxy', 'http://proxy.edit.example:3128')
    password = 'Se/' + s.new_password()
    sed(machine, f's|^GlobalHTTPProxy=.*|GlobalHTTPProxy=http://ops:{password}@proxy.edit.'
                 'example:3128|')
    since = machine.run('date', '+%s.%N').stdout.strip()

    machine.run('systemctl', 'reload-or-restart', s.UNIT)

    assert s.get_property(machine, 'GlobalHTTPProxy', user=ORDINARY_USER) == ''
    assert 'http_proxy' not in s.read_env_file(machine)
    assert 'http_proxy' not in s.parse_env_assignments(machine.read_file(PUBLIC_ENV_FILE))
    login = machine.run('runuser', '-l', ORDINARY_USER, '-c', 'env').stdout
    shown = machine.run('harrowctl', 'status', user=ORDINARY_USER).stdout
    for where, text in (('public file', machine.read_file(PUBLIC_ENV_FILE)),
                        ('login shell', login), ('status', shown)):
        assert password.split('/')[1] not in text, where
    assert (WARNING, 'Config file /etc/harrowd/config: the value of GlobalHTTPProxy is not '
                     'valid; it is shown and handed on as empty') in s.harrowd_lines(
        machine, f'--since=@{since}')
    s.assert_no_password_in_journal(machine)


def test_an_edit_between_two_edits_of_the_list_is_kept(machine):
    s.busctl_set(machine, 'GlobalNoProxy', 'localhost')
    machine.run('harrowctl', 'add-no-proxy', 'first.example')
    sed(machine, 's|^GlobalNoProxy=.*|&,by-hand.example|')
    # The same instance serves both, having read the file at its start.
    pid = machine.unit_property(s.UNIT, 'MainPID')

    shown = machine.run('harrowctl', 'status', '--json', user=ORDINARY_USER).stdout
    machine.run('harrowctl', 'add-no-proxy', 'second.example')

    assert machine.unit_property(s.UNIT, 'MainPID') == pid
    assert '"by-hand.example"' in shown
    wanted = 'localhost,first.example,by-hand.example,second.example'
    assert s.read_config(machine)['GlobalNoProxy'] == wanted
    assert s.read_env_file(machine)['no_proxy'] == wanted


def test_systemctl_reload_takes_a_hand_edit_at_once_running_or_not(machine):
    s.busctl_set(machine, 'GlobalNoProxy', 'localhost')
    sed(machine, 's|^GlobalNoProxy=.*|GlobalNoProxy=reloaded.example|')

    machine.run('systemctl', 'reload', s.UNIT)

    assert s.read_env_file(machine)['no_proxy'] == 'reloaded.example'

    machine.run('systemctl', 'stop', s.UNIT)
    sed(machine, 's|^GlobalNoProxy=.*|GlobalNoProxy=restarted.example|')

    machine.run('systemctl', 'reload-or-restart', s.UNIT)

    assert s.read_env_file(machine)['no_proxy'] == 'restarted.example'
    assert s.get_property(machine, 'GlobalNoProxy') == 'restarted.example'
