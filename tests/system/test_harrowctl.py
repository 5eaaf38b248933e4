"""harrowctl as an admin and an ordinary user use it on a booted device:
reads for anyone, changes for root, a denial that says how to get the
right, all decided by the real polkitd."""

import json
from urllib.parse import quote

import pytest

import machine as m
import service as s
from conftest import ARCH
from machine import message_text
from site_setup import ORDINARY_USER

# The exit statuses harrowctl(1) documents.
DENIED = 4


def harrowctl(vm, *args, user=None, stdin=None):
    return vm.run('harrowctl', *args, user=user, input=stdin, check=False)


def test_status_as_an_ordinary_user_shows_what_the_service_shows(machine):
    password = s.new_password()
    proxy = f'http://ops:{password}@proxy.ctl.example:3128'
    s.busctl_set(machine, 'GlobalHTTPProxy', proxy)
    s.busctl_set(machine, 'GlobalNoProxy', 'localhost,.ctl.example')

    shown = harrowctl(machine, 'status', user=ORDINARY_USER)
    scripted = harrowctl(machine, 'status', '--json', user=ORDINARY_USER)

    assert shown.returncode == 0, shown
    assert s.masked(proxy) in shown.stdout
    assert password not in shown.stdout + shown.stderr
    assert scripted.returncode == 0, scripted
    assert json.loads(scripted.stdout) == {
        'globalHttpProxy': s.masked(proxy),
        'globalHttpsProxy': '',
        'globalNoProxyList': ['localhost', '.ctl.example'],
    }


def test_root_changes_a_proxy_with_the_password_from_standard_input(machine):
    # Characters that only work percent-encoded in the URL's userinfo.
    password = s.new_password() + '@:%'
    done = harrowctl(machine, 'set-https-proxy', '--user', 'ops', '--password-stdin',
                     'https://proxy.ctl.example:3129', stdin=password + '\n')

    assert done.returncode == 0, done
    stored = f'https://ops:{quote(password, safe="")}@proxy.ctl.example:3129'
    assert s.read_config(machine)['GlobalHTTPSProxy'] == stored
    assert s.read_env_file(machine)['https_proxy'] == stored
    assert s.get_property(machine, 'GlobalHTTPSProxy', user=ORDINARY_USER) == s.masked(stored)


def test_ordinary_user_is_denied_and_told_how_to_get_the_right(machine):
    before = machine.read_file(s.CONFIG)

    denied = harrowctl(machine, 'set-no-proxy', 'alice.example', user=ORDINARY_USER)

    assert denied.returncode == DENIED, denied
    assert 'com.zorvik.proxy1.SetGlobalNoProxy' in denied.stderr
    assert 'polkit' in denied.stderr
    assert machine.read_file(s.CONFIG) == before


# /proc shows an emulated process's command line as the emulator's own,
# which the emulated harrowctl cannot rewrite; on the device it can.
@pytest.mark.skipif(m.emulated(ARCH), reason=(
    'emulated: /proc shows the command line of qemu-user, not the one harrowctl rewrites'))
def test_a_password_in_the_url_is_masked_in_the_line_the_bus_logs_at_activation(machine):
    """dbus-daemon logs the command line of the client whose call starts
    the service."""
    machine.run('systemctl', 'stop', s.UNIT)
    password = s.new_password()
    url = f'http://ops:{password}@proxy.ctl.example:3128'

    done = harrowctl(machine, 'set-http-proxy', url)

    assert done.returncode == 0, done
    assert 'the journal' in done.stderr
    assert s.read_config(machine)['GlobalHTTPProxy'] == url
    machine.sync_journal()
    lines = [message_text(entry) for entry in machine.journal_json('-u', 'dbus.service')
             if 'harrowctl set-http-proxy' in message_text(entry)]
    assert lines, 'no activation line of the bus names harrowctl'
    assert all(f'harrowctl set-http-proxy http://ops:{"*" * 8}' in line for line in lines), lines
    assert password.encode() not in machine.journal_export()


def test_no_password_in_the_journal(machine):
    s.assert_no_password_in_journal(machine)
