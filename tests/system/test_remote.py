"""harrowctl -H on a booted device, against the device's own sshd on
loopback: the real ssh, sshd and systemd-stdio-bridge, with key logins for
root from root and from alice. alice may change nothing here herself, so
what she changes over ssh as root went through the bridge."""

import json
from urllib.parse import quote

import pytest

import service as s
from machine import wait_until
from site_setup import ORDINARY_USER

OK, DENIED, UNAVAILABLE = 0, 4, 5
REMOTE = 'root@localhost'

SSH_SETUP = f'''
# A device's /etc/hosts names localhost; the minimal root has none.
grep -qw localhost /etc/hosts 2>/dev/null || printf '127.0.0.1 localhost\\n::1 localhost\\n' >> /etc/hosts
for user in root {ORDINARY_USER}; do
    home=$(getent passwd "$user" | cut -d: -f6)
    runuser -u "$user" -- sh -ec "install -d -m 700 $home/.ssh
        ssh-keygen -q -t ed25519 -N '' -f $home/.ssh/id_ed25519"
    for key in /etc/ssh/ssh_host_*_key.pub; do
        echo "localhost,127.0.0.1,::1 $(cut -d' ' -f1,2 "$key")"
    done > "$home/.ssh/known_hosts"
    cat "$home/.ssh/id_ed25519.pub" >> /root/.ssh/authorized_keys
done
chmod 600 /root/.ssh/authorized_keys
# Never a prompt; and a name for a port where nothing listens.
cat > /etc/ssh/ssh_config.d/harrowd-tests.conf <<'CONF'
Host unreachable
    HostName 127.0.0.1
    Port 1
Host *
    BatchMode yes
CONF
'''


@pytest.fixture(scope='module')
def device(machine):
    machine.wait_for_unit_state('ssh.service', 'active')
    machine.sh(SSH_SETUP)
    return machine


def harrowctl(vm, *args, user=ORDINARY_USER, stdin=None):
    return vm.run('harrowctl', *args, user=user, input=stdin, check=False, timeout=60)


def ran(result, status=OK):
    assert result.returncode == status, result
    return result


def test_reads_and_changes_over_ssh_go_through_as_the_remote_user(device):
    vm = device
    # Here alice is refused; over ssh she acts as root there.
    ran(harrowctl(vm, 'set-no-proxy', 'alice.example'), DENIED)
    password = s.new_password() + '@'
    ran(harrowctl(vm, '-H', REMOTE, 'set-http-proxy', '--user', 'ops', '--password-stdin',
                  'http://proxy.remote.example:3128', stdin=password + '\n'))
    ran(harrowctl(vm, '--host', REMOTE, 'set-no-proxy', 'localhost', '.remote.example'))
    stored = f'http://ops:{quote(password, safe="")}@proxy.remote.example:3128'

    shown = ran(harrowctl(vm, '-H', REMOTE, 'status'))
    scripted = ran(harrowctl(vm, '-H', REMOTE, '--json'))

    assert s.read_config(vm)['GlobalHTTPProxy'] == stored
    assert s.read_config(vm)['GlobalNoProxy'] == 'localhost,.remote.example'
    assert s.masked(stored) in shown.stdout
    assert json.loads(scripted.stdout) == {'globalHttpProxy': s.masked(stored),
                                           'globalHttpsProxy': '',
                                           'globalNoProxyList': ['localhost', '.remote.example']}
    for out in (shown.stdout, shown.stderr, scripted.stdout):
        assert password not in out


def test_apply_over_ssh_checks_changes_and_then_has_nothing_to_change(device):
    vm = device
    ran(harrowctl(vm, '-H', REMOTE, 'clear', 'all'))
    document = json.dumps({'globalHttpsProxy': 'https://proxy.remote.example:3129',
                           'globalNoProxyList': ['localhost', '10.0.0.0/8']})

    check = ran(harrowctl(vm, '-H', REMOTE, 'apply', '--check', '-', stdin=document))
    unchanged = dict(s.read_config(vm))
    applied = ran(harrowctl(vm, '-H', REMOTE, 'apply', '--json', '-', stdin=document))
    again = ran(harrowctl(vm, '-H', REMOTE, 'apply', '-', stdin=document))

    assert check.stdout == ('would change HTTPS proxy: (not set) -> '
                            'https://proxy.remote.example:3129\n'
                            'would change No proxy: (not set) -> localhost,10.0.0.0/8\n')
    assert unchanged['GlobalHTTPSProxy'] == '' and unchanged['GlobalNoProxy'] == ''
    assert json.loads(applied.stdout)['changed'] is True
    assert s.read_config(vm)['GlobalHTTPSProxy'] == 'https://proxy.remote.example:3129'
    assert s.read_config(vm)['GlobalNoProxy'] == 'localhost,10.0.0.0/8'
    assert again.stdout == 'nothing to change\n'

    ran(harrowctl(vm, '-H', REMOTE, 'clear', 'all'))
    assert s.read_config(vm) == {'GlobalHTTPProxy': '', 'GlobalHTTPSProxy': '',
                                 'GlobalNoProxy': ''}


# The target, what ssh says about it, and the exit status harrowctl gives.
SSH_FAILURES = [
    # alice's account takes no key.
    ('alice@localhost', 'Permission denied'),
    ('root@unreachable', 'Connection refused'),
]


@pytest.mark.parametrize('target, ssh_says', SSH_FAILURES)
def test_when_ssh_fails_its_message_shows_and_the_status_is_5(device, target, ssh_says):
    before = s.properties(device)
    result = ran(harrowctl(device, '-H', target, 'set-no-proxy', 'x.example', user='root'),
                 UNAVAILABLE)

    assert ssh_says in result.stderr
    assert result.stderr.endswith(f'harrowctl: cannot connect to the system bus of {target} '
                                  'over ssh: ssh ended with status 255\n')
    assert s.properties(device) == before


def test_monitor_over_ssh_prints_a_change_made_there(device):
    vm = device
    vm.sh(f'runuser -u {ORDINARY_USER} -- setsid harrowctl -H {REMOTE} monitor '
          '> /tmp/monitor.out 2> /tmp/monitor.err < /dev/null & echo $! > /tmp/monitor.pid')
    pid = vm.read_file('/tmp/monitor.pid').strip()
    wait_until(lambda: 'watching' in vm.read_file('/tmp/monitor.err'), 30, 'monitor to watch')

    s.busctl_set(vm, 'GlobalNoProxy', 'monitored.example')
    wait_until(lambda: 'No proxy: monitored.example\n' in vm.read_file('/tmp/monitor.out'), 30,
               'the change to come over ssh')
    vm.run('kill', '-TERM', pid)
    wait_until(lambda: not vm.run('test', '-e', f'/proc/{pid}', check=False).ok, 30,
               'monitor to end')

    assert vm.read_file('/tmp/monitor.out') == 'No proxy: monitored.example\n'
