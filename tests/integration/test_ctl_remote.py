"""harrowctl -H against the real daemon, with a stand-in for ssh that runs
the named command (systemd-stdio-bridge) on this machine against the test
bus, as the real ssh would run it on the remote device. The client's own
bus address points nowhere, so whatever works went over the stand-in."""

import json
import os
import shutil
import signal
import stat
import subprocess

import pytest

from harness import CALLER_UID, ctl_argv, run_ctl, scaled, string_args, tool_env, wait_until

OK, USAGE, REFUSED, DENIED, UNAVAILABLE = 0, 2, 3, 4, 5

# Records its arguments, then acts as ssh does for a reachable host: runs
# the command after the destination (the test bus stands for the remote's
# system bus) with standard input and output as the channel. For the host
# "unreachable" it fails as ssh does, on standard error with status 255;
# for "nobridge" the remote command is not found.
SSH_STANDIN = r'''#!/bin/sh
printf '%s\n' "$@" > "$SSH_STANDIN_LOG"
while [ $# -gt 0 ] && [ "$1" != -- ]; do shift; done
shift
host=$1
shift
if [ "$host" = unreachable ]; then
    echo "ssh: connect to host unreachable port 22: Connection refused" >&2
    exit 255
fi
# A remote without the bridge: its shell says so, and ssh passes its status on.
if [ "$host" = nobridge ]; then
    echo "sh: 1: systemd-stdio-bridge: not found" >&2
    exit 127
fi
# The remote user ssh logs in as, when the test names one.
if [ -n "${REMOTE_UID:-}" ] && [ "$REMOTE_UID" != "$(id -u)" ]; then
    exec setpriv --reuid="$REMOTE_UID" --regid="$REMOTE_UID" --clear-groups \
        "$@" --bus-path="$REMOTE_BUS_ADDRESS"
fi
exec "$@" --bus-path="$REMOTE_BUS_ADDRESS"
'''


@pytest.fixture
def remote(serving, tmp_path):
    """The daemon serving on the test bus, which only the ssh stand-in
    reaches; returns (world, env for harrowctl, path of the ssh log)."""
    bin_dir = tmp_path / 'ssh-bin'
    bin_dir.mkdir()
    ssh = bin_dir / 'ssh'
    ssh.write_text(SSH_STANDIN)
    ssh.chmod(ssh.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    log = tmp_path / 'ssh.log'
    env = dict(tool_env(serving), PATH=f'{bin_dir}:{os.environ["PATH"]}',
               DBUS_SYSTEM_BUS_ADDRESS=f'unix:path={tmp_path}/no-local-bus',
               REMOTE_BUS_ADDRESS=serving.bus.address, SSH_STANDIN_LOG=str(log))
    return serving, env, log


def ran(result, status=OK):
    assert result.returncode == status, (result.returncode, result.stdout, result.stderr)
    return result


# Each -H argument stands beside the ssh command line it gives.
SSH_LINES = [
    ('ops@device.example', ['-xT', '-l', 'ops', '--', 'device.example', 'systemd-stdio-bridge']),
    ('device.example', ['-xT', '--', 'device.example', 'systemd-stdio-bridge']),
    # ssh splits at the last "@".
    ('ops@corp@device', ['-xT', '-l', 'ops@corp', '--', 'device', 'systemd-stdio-bridge']),
    ('root@::1', ['-xT', '-l', 'root', '--', '::1', 'systemd-stdio-bridge']),
    # A port as systemd's tools take it; an IPv6 address takes it in brackets.
    ('root@device.example:2222',
     ['-xT', '-l', 'root', '-p', '2222', '--', 'device.example', 'systemd-stdio-bridge']),
    ('[fd00::1]:22', ['-xT', '-p', '22', '--', 'fd00::1', 'systemd-stdio-bridge']),
    ('ops@[fd00::1]', ['-xT', '-l', 'ops', '--', 'fd00::1', 'systemd-stdio-bridge']),
]


@pytest.mark.parametrize('target, ssh_args', SSH_LINES)
def test_the_remote_is_reached_through_ssh_and_its_bridge(remote, target, ssh_args):
    world, env, log = remote
    world.client.call_ok('SetGlobalNoProxy', string_args('localhost,.example.com'))

    status = ran(run_ctl(world, '-H', target, '--json', env=env))

    assert log.read_text().split('\n')[:-1] == ssh_args
    assert json.loads(status.stdout)['globalNoProxyList'] == ['localhost', '.example.com']


def test_every_kind_of_command_works_over_the_bridge(remote):
    world, env, _ = remote
    steps = [
        (['set-http-proxy', '--user', 'ops', '--password-stdin', 'http://proxy.example:3128'],
         'p@ss\n'),
        (['--host=device', 'set-no-proxy', 'localhost'], None),
        (['add-no-proxy', '::1'], None),
        (['remove-no-proxy', 'localhost'], None),
        (['set-https-proxy', 'https://proxy.example:3129'], None),
        (['clear', 'https'], None),
    ]
    for argv, stdin in steps:
        ran(run_ctl(world, '-H', 'root@device', *argv, input=stdin, env=env))

    shown = world.client.shown()
    assert shown == {'GlobalHTTPProxy': 'http://ops:******@proxy.example:3128',
                     'GlobalHTTPSProxy': '', 'GlobalNoProxy': '::1'}
    assert 'GlobalHTTPProxy=http://ops:p%40ss@proxy.example:3128' in world.read_config()

    ran(run_ctl(world, '-H', 'device', 'clear', 'all', env=env))
    assert world.client.shown() == {'GlobalHTTPProxy': '', 'GlobalHTTPSProxy': '',
                                    'GlobalNoProxy': ''}


def test_refusals_and_denials_come_back_as_from_the_local_bus(remote):
    world, env, _ = remote
    refused = ran(run_ctl(world, '-H', 'device', 'set-http-proxy', 'http://proxy.example',
                          env=env), REFUSED)
    world.allow()
    # Root is authorized whatever polkit says: the denial is for another user.
    denied = ran(run_ctl(world, '-H', 'alice@device', 'set-no-proxy', 'localhost',
                         env=dict(env, REMOTE_UID=str(CALLER_UID))), DENIED)

    assert refused.stderr.endswith('harrowctl: the port is missing: write HOST:PORT\n')
    assert 'com.zorvik.proxy1.SetGlobalNoProxy' in denied.stderr


# (host, ssh's own message, the cause harrowctl gives after it)
SSH_FAILURES = [
    pytest.param('unreachable', 'ssh: connect to host unreachable port 22: Connection refused',
                 'ssh ended with status 255', id='ssh-fails'),
    pytest.param('unreachable:2222', 'ssh: connect to host unreachable port 22: Connection refused',
                 'ssh ended with status 255', id='ssh-fails-with-port'),
    # The status follows from the missing command, so the connection's
    # failure comes first.
    pytest.param('nobridge', 'sh: 1: systemd-stdio-bridge: not found',
                 'no D-Bus connection over it: ', id='no-bridge'),
]


@pytest.mark.parametrize('host, message, cause', SSH_FAILURES)
def test_an_ssh_that_fails_shows_its_message_and_exits_5(remote, host, message, cause):
    world, env, _ = remote
    result = ran(run_ctl(world, '-H', f'root@{host}', 'set-no-proxy', 'localhost',
                         env=env), UNAVAILABLE)

    first, second = result.stderr.splitlines()
    assert first == message
    assert second.startswith(f'harrowctl: cannot connect to the system bus of root@{host} over '
                             f'ssh: {cause}'), result.stderr
    if host == 'nobridge':
        assert second.endswith(' (ssh ended with status 127)'), result.stderr
    else:
        assert second.endswith(cause), result.stderr
    assert world.client.shown()['GlobalNoProxy'] == ''


def test_no_ssh_at_all(remote, tmp_path):
    world, env, _ = remote
    empty = tmp_path / 'empty-bin'
    empty.mkdir()
    # An emulator in front is found before PATH is emptied.
    argv = ctl_argv('-H', 'device', 'status')
    argv[0] = shutil.which(argv[0]) or argv[0]
    result = ran(subprocess.run(argv, env=dict(env, PATH=str(empty)), capture_output=True,
                                text=True, timeout=scaled(20)), UNAVAILABLE)

    assert result.stderr.startswith(
        'harrowctl: cannot connect to the system bus of device over ssh: ')
    assert 'ssh' in result.stderr.partition('over ssh: ')[2]


@pytest.mark.parametrize('target, message', [
    ('', '--host needs a host: [USER@]HOST[:PORT]'),
    ('ops@', '--host needs a host: [USER@]HOST[:PORT]'),
    ('ops@:22', '--host needs a host: [USER@]HOST[:PORT]'),
    ('device:', 'the port in --host must be a number from 1 to 65535'),
    ('device:0', 'the port in --host must be a number from 1 to 65535'),
    ('device:65536', 'the port in --host must be a number from 1 to 65535'),
    ('device:22x', 'the port in --host must be a number from 1 to 65535'),
    ('device:-p1', 'the port in --host must be a number from 1 to 65535'),
    ('[fd00::1', '--host takes [USER@]HOST[:PORT], an IPv6 address with a port in brackets'),
    ('[fd00::1]22', '--host takes [USER@]HOST[:PORT], an IPv6 address with a port in brackets'),
    ('@device', 'the user before "@" in --host is empty'),
    ('-oProxyCommand=sh', 'a --host user or host may not start with "-"'),
    ('-l@device', 'a --host user or host may not start with "-"'),
])
def test_a_host_that_ssh_would_misread_is_refused(remote, target, message):
    world, env, log = remote
    result = ran(run_ctl(world, '-H', target, 'status', env=env), USAGE)

    assert result.stderr.split('\n')[0] == f'harrowctl: {message}'
    assert not log.exists()


def test_monitor_over_the_bridge(remote):
    world, env, _ = remote
    err_path = world.workdir / 'remote-monitor.err'
    out_path = world.workdir / 'remote-monitor.out'
    with open(out_path, 'w') as out, open(err_path, 'w') as err:
        proc = world.add_helper(subprocess.Popen(ctl_argv('-H', 'device', 'monitor'), env=env,
                                                 stdout=out, stderr=err))
    wait_until(lambda: 'watching' in err_path.read_text() or proc.poll() is not None, 5,
               'monitor to watch')
    assert proc.poll() is None, err_path.read_text()

    world.client.call_ok('SetGlobalNoProxy', string_args('remote.example'))
    wait_until(lambda: 'No proxy: remote.example\n' in out_path.read_text(), 5,
               'the change to come over the bridge')
    proc.send_signal(signal.SIGTERM)

    assert proc.wait(timeout=scaled(5)) == OK
