"""harrowctl against the real daemon: what each command does and prints,
how credentials travel, and the exit statuses of refusals, denials and a
missing service."""

import json
import os
import re
import select
import shlex
import signal
import subprocess
import termios
import time

import pytest

from harness import (ACTIONS, CALLER_UID, OBJECT_PATH, POLKIT_NAME, POLKIT_PATH, PROPERTIES_IFACE,
                     PROXY_IFACE, REPO_ROOT,
                     BusRelay, World, ctl_argv, ctl_binary, json_request, run_ctl, scaled,
                     string_args, tool_env, wait_until)
from gi.repository import GLib

OK, FAILED, USAGE, REFUSED, DENIED, UNAVAILABLE = 0, 1, 2, 3, 4, 5

# The password holds "@", ":" and "%", and a byte beyond ASCII.
PASSWORD = 'p@ss:w%rd/\u00e4'
ENCODED = 'p%40ss%3Aw%25rd%2F%C3%A4'


@pytest.fixture(autouse=True)
def client_built():
    assert ctl_binary().is_file(), \
        f'no harrowctl at {ctl_binary()}: build it, or set HARROWCTL_BINARY'


def config_line(world, key):
    lines = [line for line in world.read_config().split('\n') if line.startswith(key + '=')]
    assert len(lines) == 1, world.read_config()
    return lines[0].partition('=')[2]


def assert_ran(result, status=OK):
    assert result.returncode == status, (result.returncode, result.stdout, result.stderr)
    return result


# ------------------------------------------------------------- reading

def test_status_shows_the_settings_as_the_service_does(serving):
    world = serving
    assert assert_ran(run_ctl(world)).stdout == (
        ' HTTP proxy: (not set)\n'
        'HTTPS proxy: (not set)\n'
        '   No proxy: (not set)\n')

    world.client.call_ok('SetGlobalHTTPProxy', string_args('http://ops:hunter2@proxy.example:3128'))
    world.client.call_ok('SetGlobalNoProxy', string_args('localhost,10.0.0.0/8,.example.com'))
    status = assert_ran(run_ctl(world, 'status'))

    assert status.stdout == (
        ' HTTP proxy: http://ops:*******@proxy.example:3128\n'
        'HTTPS proxy: (not set)\n'
        '   No proxy: localhost\n'
        '             10.0.0.0/8\n'
        '             .example.com\n')
    assert status.stderr == ''


@pytest.mark.parametrize('no_proxy', ['', 'localhost', 'localhost,::1,.example.com'])
def test_status_json_is_what_the_json_api_reads(serving, no_proxy):
    world = serving
    world.client.call_ok('SetGlobalHTTPSProxy',
                         string_args('https://ops:hunter2@proxy.example:3129'))
    world.client.call_ok('SetGlobalNoProxy', string_args(no_proxy))

    out = assert_ran(run_ctl(world, '--json')).stdout
    response = world.client.handle_request(json_request('get'))

    assert out.endswith('\n') and out.count('\n') == 1
    assert json.loads(out) == json.loads(response.value[0])['data']
    assert json.loads(out)['globalHttpsProxy'] == 'https://ops:*******@proxy.example:3129'


@pytest.mark.parametrize('command', [[], ['check', 'http://www.example.org/']],
                         ids=['status', 'check'])
def test_json_styles_as_systemd_spells_them(serving, command):
    world = serving
    world.client.call_ok('SetGlobalHTTPProxy', string_args('http://proxy.example:3128'))
    world.client.call_ok('SetGlobalNoProxy', string_args('localhost,.example.com'))

    plain, default, short, pretty, off = (
        assert_ran(run_ctl(world, *style, *command)).stdout
        for style in ([], ['--json'], ['--json=short'], ['--json=pretty'], ['--json', '--json=off']))

    assert short == default and short.count('\n') == 1
    assert json.loads(pretty) == json.loads(short)
    assert pretty.count('\n') > 3 and '\n  "' in pretty
    assert off == plain and not plain.startswith('{')


# What a reader of the output is never to get: C0 and C1 controls, raw or
# as UTF-8 (U+009B is CSI).
def assert_no_control(text):
    for byte in text:
        assert byte >= 0x20 and byte != 0x7f and not 0x80 <= byte <= 0x9f, text


@pytest.mark.parametrize('argv', [['status'], ['--json'], ['--help'], ['--version']])
def test_output_that_cannot_be_written_is_a_failure(serving, argv):
    serving.client.call_ok('SetGlobalNoProxy', string_args('localhost'))
    with open('/dev/full', 'w') as full:
        result = subprocess.run(ctl_argv(*argv), env=tool_env(serving), stdout=full,
                                stderr=subprocess.PIPE, text=True, timeout=scaled(10))

    assert (result.returncode, result.stderr) == (
        FAILED, 'harrowctl: cannot write the output: No space left on device\n')


# Arguments that harrowctl names in a message, with controls and bytes that
# are not UTF-8 in them.
ECHOED_ARGUMENTS = [
    ([b'set-no-proxy', b'localhost', b'bad\xc2\x9b[2Jentry'], REFUSED,
     'entry 2 ("bad\\u009b[2Jentry") is not an IP address'),
    # A byte that is not UTF-8 is refused before anything is sent, unshown.
    ([b'remove-no-proxy', b'gone\x9b[2J'], USAGE, 'argument 2 is not valid UTF-8 text'),
    ([b'remove-no-proxy', b'gone\x1b[2J\x7f'], OK,
     '"gone\\x1b[2J\\x7f" is not in the no-proxy list'),
    ([b'frob\xc2\x90nicate'], USAGE, 'unknown command "frob\\u0090nicate"'),
    ([b'clear', b'\xc2\x9b' b'0m'], USAGE, 'not "\\u009b0m"'),
]


@pytest.mark.parametrize('argv, status, shown', ECHOED_ARGUMENTS)
def test_arguments_in_messages_cannot_drive_the_terminal(serving, argv, status, shown):
    assert_ran(run_ctl(serving, 'set-no-proxy', 'localhost'))

    result = subprocess.run([*map(os.fsencode, ctl_argv()), *argv], env=tool_env(serving),
                            capture_output=True, timeout=scaled(10))

    assert result.returncode == status, result
    assert shown.encode() in result.stderr
    assert_no_control(result.stderr.replace(b'\n', b''))
    assert serving.client.shown()['GlobalNoProxy'] == 'localhost'


# ------------------------------------------------------------- changing

# Each step: the command, then the three properties and the config file's
# values afterwards, and the warnings about entries some clients ignore.
CIDR_FIX = ': add the addresses or names it stands for too'
STEPS = [
    (['set-http-proxy', 'http://proxy.example:3128'],
     ('http://proxy.example:3128', '', '')),
    (['set-https-proxy', 'http://proxy.example:3129/'],
     ('http://proxy.example:3128', 'http://proxy.example:3129/', '')),
    (['set-no-proxy', 'localhost', '10.0.0.0/8,.example.com'],
     ('http://proxy.example:3128', 'http://proxy.example:3129/',
      'localhost,10.0.0.0/8,.example.com'),
     'harrowctl: warning: "10.0.0.0/8" is ignored by wget, python-urllib, node-undici and apt'
     + CIDR_FIX + '\n'
     'harrowctl: warning: ".example.com" leaves out example.com itself for wget, go and apt: '
     'add example.com too\n'),
    (['add-no-proxy', '::1', 'localhost', 'fd00::/8,::1'],
     ('http://proxy.example:3128', 'http://proxy.example:3129/',
      'localhost,10.0.0.0/8,.example.com,::1,fd00::/8'),
     'harrowctl: warning: "::1" is ignored by python-urllib and node-undici, which match an IPv6 '
     'address only in brackets; the list does not take that form, so name such a host by a '
     'domain name too\n'
     'harrowctl: warning: "fd00::/8" is ignored by curl, wget, python-urllib, python-requests, '
     'node-undici and apt' + CIDR_FIX + '\n'),
    (['remove-no-proxy', '10.0.0.0/8', '::1,localhost'],
     ('http://proxy.example:3128', 'http://proxy.example:3129/', '.example.com,fd00::/8')),
    (['clear', 'http'],
     ('', 'http://proxy.example:3129/', '.example.com,fd00::/8')),
    (['clear', 'no-proxy'],
     ('', 'http://proxy.example:3129/', '')),
    (['set-http-proxy', 'http://proxy.example:3128'],
     ('http://proxy.example:3128', 'http://proxy.example:3129/', '')),
    (['clear', 'https'],
     ('http://proxy.example:3128', '', '')),
    (['set-no-proxy', 'localhost'],
     ('http://proxy.example:3128', '', 'localhost')),
    (['clear', 'all'], ('', '', '')),
]


def test_each_command_changes_what_it_names(serving):
    world = serving
    for argv, expected, *warnings in STEPS:
        result = assert_ran(run_ctl(world, *argv))
        assert (result.stdout, result.stderr) == ('', ''.join(warnings)), argv
        shown = world.client.shown()
        assert (shown['GlobalHTTPProxy'], shown['GlobalHTTPSProxy'],
                shown['GlobalNoProxy']) == expected, argv
        assert (config_line(world, 'GlobalHTTPProxy'), config_line(world, 'GlobalHTTPSProxy'),
                config_line(world, 'GlobalNoProxy')) == expected, argv


def test_removing_an_absent_entry_says_so_and_changes_nothing(serving):
    world = serving
    assert_ran(run_ctl(world, 'set-no-proxy', 'localhost'))
    mark = world.client.mark()

    result = assert_ran(run_ctl(world, 'remove-no-proxy', 'example.com'))
    # Nothing to change needs no authorization either.
    world.allow()
    also = assert_ran(run_ctl(world, 'add-no-proxy', 'localhost'))

    assert result.stderr == 'harrowctl: "example.com" is not in the no-proxy list\n'
    assert also.stderr == ''
    assert world.client.shown()['GlobalNoProxy'] == 'localhost'
    assert world.client.matching(lambda r: r.member == 'PropertiesChanged', mark) == []


# ---------------------------------------------------------- credentials

def test_password_from_stdin_is_encoded_into_the_config_and_shown_nowhere(serving):
    world = serving
    result = assert_ran(run_ctl(world, 'set-http-proxy', '--user', 'ops', '--password-stdin',
                                'http://proxy.example:3128', input=PASSWORD + '\n'))
    https = assert_ran(run_ctl(world, '-u', 'd\u00e4n', '--password-stdin',
                               'set-https-proxy', 'https://[::1]:3129', input=PASSWORD))
    status = assert_ran(run_ctl(world))

    assert config_line(world, 'GlobalHTTPProxy') == f'http://ops:{ENCODED}@proxy.example:3128'
    assert config_line(world, 'GlobalHTTPSProxy') == f'https://d%C3%A4n:{ENCODED}@[::1]:3129'
    assert f'http://ops:{"*" * len(ENCODED)}@proxy.example:3128' in status.stdout
    for text in (result.stdout, result.stderr, https.stdout, https.stderr, status.stdout,
                 status.stderr, world.daemon.stdout_path.read_text(), world.daemon.stderr()):
        for secret in (PASSWORD, ENCODED, 'p@ss', 'p%40ss'):
            assert secret not in text


def test_an_empty_password_line_leaves_the_user_alone(serving):
    assert_ran(run_ctl(serving, 'set-http-proxy', '--user', 'ops', '--password-stdin',
                       'http://proxy.example:3128', input='\n'))

    assert config_line(serving, 'GlobalHTTPProxy') == 'http://ops@proxy.example:3128'


def test_password_is_not_on_the_command_line_while_the_client_holds_it(world, tmp_path):
    """The client has read the password and is connecting to the bus, which
    the relay keeps waiting: its argv and environment do not show it."""
    relay = BusRelay(world.socket_root / 'held', world.bus.socket_path, pass_through=0)
    env = dict(tool_env(world), DBUS_SYSTEM_BUS_ADDRESS=f'unix:path={world.socket_root / "held"}')
    client = world.add_helper(subprocess.Popen(
        ctl_argv('set-http-proxy', '--user', 'ops', '--password-stdin',
                 'http://proxy.example:3128'),
        env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    try:
        client.stdin.write((PASSWORD + '\n').encode())
        client.stdin.flush()
        relay.wait_for_held(1)
        assert client.poll() is None
        cmdline = (open(f'/proc/{client.pid}/cmdline', 'rb').read(),
                   open(f'/proc/{client.pid}/environ', 'rb').read())
    finally:
        client.kill()
        client.wait()
        relay.close()

    assert b'proxy.example:3128' in cmdline[0]
    for secret in (PASSWORD.encode(), ENCODED.encode(), b'p@ss'):
        assert secret not in cmdline[0]
        assert secret not in cmdline[1]


@pytest.mark.skipif(bool(os.environ.get('HARROWCTL_WRAPPER')),
                    reason='emulated: /proc/PID/cmdline is the emulator\'s own copy of the '
                           'arguments, not the program\'s')
def test_a_password_in_the_url_is_masked_in_the_command_line_before_the_bus_sees_it(world):
    """The client is held connecting to the bus: by then its command line,
    which the bus would copy into its log when it starts the service, shows
    the URL with the password masked."""
    relay = BusRelay(world.socket_root / 'held', world.bus.socket_path, pass_through=0)
    env = dict(tool_env(world), DBUS_SYSTEM_BUS_ADDRESS=f'unix:path={world.socket_root / "held"}')
    client = world.add_helper(subprocess.Popen(
        ctl_argv('set-http-proxy', 'http://ops:p@ss:w0rd@proxy.example:3128'), env=env,
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
    try:
        relay.wait_for_held(1)
        assert client.poll() is None
        cmdline = open(f'/proc/{client.pid}/cmdline', 'rb').read()
    finally:
        client.kill()
        client.wait()
        relay.close()
    warning = client.stderr.read().decode()
    client.stderr.close()

    assert cmdline.split(b'\0')[-2:] == [b'http://ops:*********@proxy.example:3128', b'']
    assert 'the journal' in warning and 'w0rd' not in warning


def test_a_password_in_the_url_works_but_draws_a_warning(serving):
    result = assert_ran(run_ctl(serving, 'set-http-proxy', 'http://ops:hunter2@proxy.example:3128'))
    user_only = assert_ran(run_ctl(serving, 'set-https-proxy', 'http://ops@proxy.example:3129'))

    assert config_line(serving, 'GlobalHTTPProxy') == 'http://ops:hunter2@proxy.example:3128'
    assert 'warning: the password is on the command line, where other local users can read ' \
           'it' in result.stderr
    assert 'hunter2' not in result.stderr
    assert user_only.stderr == ''


TLS_WARNING = (
    'harrowctl: warning: the HTTPS proxy is an https:// URL: curl, python-requests, go and apt '
    'speak TLS to it; wget and python-urllib send it a plain CONNECT; not established for '
    'node-undici. The HTTPS proxy is the proxy for https URLs; one that takes plain HTTP, as '
    'most do, is written http://HOST:PORT\n')
NO_APT_LINE = ('harrowctl: warning: the {} holds a blank or a control character, which apt\'s '
               'credentials file cannot carry: apt reaches this proxy without credentials, and '
               'one that wants them answers 407\n')
# (command, standard input, the setting afterwards, what standard error
# says): the value is set all the same, the warning after it.
PROXY_WARNINGS = [
    (['set-https-proxy', 'https://proxy.example:3129'], None,
     ('GlobalHTTPSProxy', 'https://proxy.example:3129'), TLS_WARNING),
    (['set-https-proxy', 'http://proxy.example:3129'], None,
     ('GlobalHTTPSProxy', 'http://proxy.example:3129'), ''),
    (['set-http-proxy', '--user', 'ops', '--password-stdin', 'http://proxy.example:3128'],
     'two words\n', ('GlobalHTTPProxy', 'http://ops:two%20words@proxy.example:3128'),
     NO_APT_LINE.format('password')),
    (['set-https-proxy', '-u', 'ops', '--password-stdin', 'https://proxy.example:3129'],
     'two words', ('GlobalHTTPSProxy', 'https://ops:two%20words@proxy.example:3129'),
     TLS_WARNING + NO_APT_LINE.format('password')),
    (['set-http-proxy', '-u', 'o ps', '--password-stdin', 'http://proxy.example:3128'],
     'pw\n', ('GlobalHTTPProxy', 'http://o%20ps:pw@proxy.example:3128'),
     NO_APT_LINE.format('user')),
    (['set-http-proxy', '-u', 'ops', '--password-stdin', 'http://proxy.example:3128'],
     'one-word\n', ('GlobalHTTPProxy', 'http://ops:one-word@proxy.example:3128'), ''),
]


def test_proxies_some_clients_mishandle_are_set_with_a_warning(serving):
    world = serving
    for argv, stdin, (name, value), warnings in PROXY_WARNINGS:
        result = assert_ran(run_ctl(world, *argv, input=stdin))
        assert (result.stdout, result.stderr) == ('', warnings), argv
        assert config_line(world, name) == value, argv
        assert 'words' not in result.stderr
    # A refused value draws no warning about what clients would do with it.
    world.allow()
    denied = assert_ran(run_ctl(world, 'set-https-proxy', 'https://other.example:3129',
                                uid=CALLER_UID), DENIED)
    refused = assert_ran(run_ctl(world, 'set-https-proxy', 'https://a b:3129'), REFUSED)
    assert 'warning' not in denied.stderr + refused.stderr
    assert config_line(world, 'GlobalHTTPSProxy') == 'https://ops:two%20words@proxy.example:3129'


class Terminal:
    """harrowctl with a pseudo-terminal as its controlling terminal, as in
    an admin's shell."""

    def __init__(self, world, *args):
        self.master, self.slave = os.openpty()
        self.output = b''
        # setsid gives it a session of its own with the terminal as its
        # controlling one, so /dev/tty and ^C reach it.
        self.proc = subprocess.Popen(['setsid', '--ctty', *ctl_argv(*args)], env=tool_env(world),
                                     stdin=self.slave, stdout=self.slave, stderr=self.slave)

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def _read(self, timeout):
        if select.select([self.master], [], [], timeout)[0]:
            self.output += os.read(self.master, 4096)

    def wait_for(self, text, timeout=5):
        deadline = time.monotonic() + scaled(timeout)
        while text not in self.output:
            left = deadline - time.monotonic()
            assert left > 0, f'timed out waiting for {text!r}; got {self.output!r}'
            self._read(left)

    def type(self, data):
        os.write(self.master, data)

    def wait_for_exit(self, timeout=5):
        status = self.proc.wait(timeout=scaled(timeout))
        # Whatever it wrote last is in the master's buffer by now.
        while select.select([self.master], [], [], 0)[0]:
            self._read(0)
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)


def test_the_terminal_password_is_read_without_echo(serving):
    terminal = Terminal(serving, 'set-http-proxy', '--user', 'ops', 'http://proxy.example:3128')
    try:
        assert terminal.echo_on()
        terminal.wait_for(b'Password for ops: ')
        assert not terminal.echo_on()
        terminal.type((PASSWORD + '\n').encode())
        status = terminal.wait_for_exit()
        echo_afterwards = terminal.echo_on()
    finally:
        terminal.close()

    assert status == OK, terminal.output
    assert config_line(serving, 'GlobalHTTPProxy') == f'http://ops:{ENCODED}@proxy.example:3128'
    # Only the prompt and the line feed that ends the typed line.
    assert terminal.output == b'Password for ops: \r\n'
    assert echo_afterwards


@pytest.mark.parametrize('stop', ['ctrl-c', 'sigterm', 'sighup'])
def test_a_signal_at_the_prompt_restores_the_terminal(serving, stop):
    terminal = Terminal(serving, 'set-https-proxy', '-u', 'ops', 'https://proxy.example:3129')
    try:
        terminal.wait_for(b'Password for ops: ')
        terminal.type(b'half a passw')
        if stop == 'ctrl-c':
            terminal.type(b'\x03')
        else:
            terminal.proc.send_signal(signal.SIGTERM if stop == 'sigterm' else signal.SIGHUP)
        status = terminal.wait_for_exit()
        echo_afterwards = terminal.echo_on()
    finally:
        terminal.close()

    # Ended by the signal, as without the handler that restores the echo.
    expected = {'ctrl-c': signal.SIGINT, 'sigterm': signal.SIGTERM, 'sighup': signal.SIGHUP}
    assert status == -expected[stop]
    assert echo_afterwards
    assert b'half' not in terminal.output
    assert serving.client.shown()['GlobalHTTPSProxy'] == ''


class Shell(Terminal):
    """An interactive bash with job control on a pseudo-terminal, as an
    admin types into it."""

    PROMPT = b'shell$ '

    def __init__(self, world):
        self.master, self.slave = os.openpty()
        self.output = b''
        env = dict(tool_env(world), PS1=self.PROMPT.decode(), TERM='dumb')
        self.proc = subprocess.Popen(['setsid', '--ctty', 'bash', '--norc', '--noprofile',
                                      '--noediting', '-i'], env=env, stdin=self.slave,
                                     stdout=self.slave, stderr=self.slave)
        self.wait_for(self.PROMPT)

    def wait_for_more(self, text, timeout=5):
        """`text` once more than now in the output."""
        count = self.output.count(text) + 1
        deadline = time.monotonic() + scaled(timeout)
        while self.output.count(text) < count:
            left = deadline - time.monotonic()
            assert left > 0, f'timed out waiting for {text!r}; got {self.output!r}'
            self._read(left)

    def run(self, command):
        self.type(command.encode() + b'\n')

    def foreground_group(self):
        return os.tcgetpgrp(self.master)


# qemu-user relays the stop signals to the program itself: there, now and
# then, the prompt came twice after fg and dropped what was typed after the
# first. What a device does is seen in the native passes.
@pytest.mark.skipif(bool(os.environ.get('HARROWCTL_WRAPPER')),
                    reason='emulated: qemu-user relays the job-control signals in its own way')
@pytest.mark.parametrize('stop, typed_before', [
    ('ctrl-z', b'half a passw'),
    ('sigtstp', b'half a passw'),
    # Not to be caught: only SIGCONT tells of it.
    ('sigstop', b''),
])
def test_the_prompt_after_a_stop_and_fg_is_without_echo_again(serving, stop, typed_before):
    """Ctrl-Z at the prompt, then fg: the shell had the terminal meanwhile,
    with echo; the prompt asks again, echo off, and what was typed before
    the stop reaches neither the password nor the shell."""
    shell = Shell(serving)
    try:
        shell.run(shlex.join(ctl_argv('set-http-proxy', '--user', 'ops',
                                      'http://proxy.example:3128')))
        shell.wait_for_more(b'Password for ops: ')
        client_group = shell.foreground_group()
        shell.type(typed_before)
        if stop == 'ctrl-z':
            shell.type(b'\x1a')
        else:
            os.killpg(client_group, signal.SIGTSTP if stop == 'sigtstp' else signal.SIGSTOP)
        shell.wait_for_more(shell.PROMPT)
        echo_while_stopped = shell.echo_on()
        shell.run('fg')
        shell.wait_for_more(b'Password for ops: ')
        echo_after_fg = shell.echo_on()
        shell.type((PASSWORD + '\n').encode())
        shell.wait_for_more(shell.PROMPT)
        shell.run('echo "status $?"')
        shell.wait_for_more(shell.PROMPT)
    finally:
        shell.close()

    assert echo_while_stopped
    assert not echo_after_fg
    assert b'status 0' in shell.output, shell.output
    assert config_line(serving, 'GlobalHTTPProxy') == f'http://ops:{ENCODED}@proxy.example:3128'
    assert PASSWORD.encode() not in shell.output
    assert b'half' not in shell.output
    # The prompt again, on a line of its own.
    assert b'\nPassword for ops: ' in shell.output.partition(b'fg')[2]


def test_no_terminal_and_no_password_stdin_is_a_plain_failure(serving):
    # start_new_session: no controlling terminal, as under cron.
    argv = ctl_argv('set-http-proxy', '--user', 'ops', 'http://proxy.example:3128')
    result = subprocess.run(argv, env=tool_env(serving), capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, start_new_session=True,
                            timeout=scaled(10))

    assert result.returncode == FAILED
    assert 'no terminal to ask for the password on' in result.stderr
    assert '--password-stdin' in result.stderr
    assert serving.client.shown()['GlobalHTTPProxy'] == ''


# ------------------------------------------------------------- refusals

# The command, its input, and what harrowctl says is wrong.
REFUSALS = [
    (['set-http-proxy', 'http://proxy.example'], None,
     'harrowctl: the port is missing: write HOST:PORT'),
    (['set-https-proxy', 'HTTPS://proxy.example:3129'], None,
     'harrowctl: the URL must start with http:// or https://, in lower case'),
    (['set-http-proxy', 'http://ops:s3cr3t@proxy.example:99999'], None,
     'harrowctl: the port is not in the range 1-65535'),
    (['set-http-proxy', 'http://ops:s3c@r3t@proxy.example:3128'], None,
     'harrowctl: the URL holds more than one "@": one in the user name or password must be '
     'written %40 (give them with --user, which encodes them)'),
    (['set-http-proxy', '--user', 'ops', '--password-stdin', 'http://::1:3128'], 's3cr3t\n',
     'harrowctl: an IPv6 address needs brackets around it: http://[ADDRESS]:PORT'),
    (['set-no-proxy', 'localhost', '*.example.com'], None,
     'harrowctl: entry 2 ("*.example.com") holds a "*": write .example.com for a domain and '
     'all its sub-domains'),
    (['set-no-proxy', 'localhost, .example.com'], None,
     'harrowctl: entry 2 (" .example.com") holds a blank: entries are separated by commas alone'),
    (['add-no-proxy', '10.0.0.0/33'], None,
     'harrowctl: entry 2 ("10.0.0.0/33") has a network prefix outside 0-32 (IPv4) or 0-128 '
     '(IPv6)'),
    (['set-no-proxy', 'a,,b'], None,
     'harrowctl: entry 2 is empty (two commas in a row, or one at an end)'),
]


@pytest.mark.parametrize('argv, stdin, explanation', REFUSALS)
def test_a_refused_value_is_explained(serving, argv, stdin, explanation):
    world = serving
    assert_ran(run_ctl(world, 'set-no-proxy', 'localhost'))
    before = world.client.shown()

    result = assert_ran(run_ctl(world, *argv, input=stdin), REFUSED)

    refused = {'set-http-proxy': 'Invalid global HTTP proxy',
               'set-https-proxy': 'Invalid global HTTPS proxy'}.get(argv[0],
                                                                    'Invalid global no_proxy')
    lines = result.stderr.split('\n')
    assert lines[-3:] == [f'harrowctl: the service refused the value: {refused}', explanation, '']
    # Before them only the warning about a password in the URL.
    assert all(line.startswith('harrowctl: warning: the password is on the command line')
               for line in lines[:-3])
    assert result.stdout == ''
    assert 's3c' not in result.stderr
    assert world.client.shown() == before


# -------------------------------------------------------------- denials

# ------------------------------------------------------------- check

def test_check_says_for_the_current_settings_where_each_client_goes(serving):
    world = serving
    world.client.call_ok('SetGlobalHTTPProxy', string_args('http://ops:hunter2@proxy.example:3128'))
    world.client.call_ok('SetGlobalNoProxy', string_args('10.0.0.0/8,.example.com'))

    fallback = assert_ran(run_ctl(world, '--json', 'check', 'https://www.example.org/'))
    world.client.call_ok('SetGlobalHTTPSProxy', string_args('https://proxy.example:3129'))
    # Reading needs no authorization.
    world.allow()
    human = assert_ran(run_ctl(world, 'check', 'http://example.com:8080/'))
    own = assert_ran(run_ctl(world, 'check', '--json', 'https://10.1.2.3/'))

    assert human.stdout == (
        'http://example.com:8080/\n'
        '  proxy: http://ops:*******@proxy.example:3128\n'
        '  curl             direct  ".example.com" matches\n'
        '  wget             proxy   no entry matches\n'
        '  python-urllib    direct  ".example.com" matches\n'
        '  python-requests  direct  ".example.com" matches\n'
        '  go               proxy   no entry matches\n'
        '  node-undici      direct  ".example.com" matches\n'
        '  apt              proxy   no entry matches\n')
    assert json.loads(fallback.stdout) == {
        'url': 'https://www.example.org/', 'proxy': 'http://ops:*******@proxy.example:3128',
        'clients': {'curl': 'direct', 'wget': 'direct', 'python-urllib': 'direct',
                    'python-requests': 'direct', 'go': 'direct', 'node-undici': 'proxy',
                    'apt': 'proxy'}}
    assert json.loads(own.stdout) == {
        'url': 'https://10.1.2.3/', 'proxy': 'https://proxy.example:3129',
        'clients': {'curl': 'direct', 'wget': 'proxy', 'python-urllib': 'proxy',
                    'python-requests': 'direct', 'go': 'direct', 'node-undici': 'proxy',
                    'apt': 'proxy'},
        # The https:// proxy, as the clients that go through it speak to it.
        'toProxy': {'wget': 'plain', 'python-urllib': 'plain', 'node-undici': 'unknown',
                    'apt': 'tls'}}
    assert (human.stderr, fallback.stderr, own.stderr) == ('', '', '')
    assert 'hunter2' not in human.stdout + fallback.stdout


# (command, the list afterwards, what standard error says): the warning
# comes once the list is set, and only for the entries given.
NO_PROXY_WARNINGS = [
    (['set-no-proxy', '.example.com,localhost'], '.example.com,localhost',
     'harrowctl: warning: ".example.com" leaves out example.com itself for wget, go and apt: '
     'add example.com too\n'),
    (['add-no-proxy', 'example.com'], '.example.com,localhost,example.com', ''),
    (['add-no-proxy', '.example.org', 'example.org'],
     '.example.com,localhost,example.com,.example.org,example.org', ''),
    (['add-no-proxy', '192.168.0.0/16'],
     '.example.com,localhost,example.com,.example.org,example.org,192.168.0.0/16',
     'harrowctl: warning: "192.168.0.0/16" is ignored by wget, python-urllib, node-undici and '
     'apt' + CIDR_FIX + '\n'),
    # Already there: nothing set, nothing said.
    (['add-no-proxy', '192.168.0.0/16'],
     '.example.com,localhost,example.com,.example.org,example.org,192.168.0.0/16', ''),
    (['set-no-proxy', 'example.net', '.example.net'], 'example.net,.example.net', ''),
]


def test_entries_some_clients_ignore_are_set_with_a_warning(serving):
    world = serving
    for argv, after, stderr in NO_PROXY_WARNINGS:
        result = assert_ran(run_ctl(world, *argv))
        assert (result.stdout, result.stderr) == ('', stderr), argv
        assert world.client.shown()['GlobalNoProxy'] == after, argv

    # A refused or denied list draws no warning, only its refusal.
    refused = assert_ran(run_ctl(world, 'set-no-proxy', '.example.com,,x'), REFUSED)
    world.allow()
    denied = assert_ran(run_ctl(world, 'add-no-proxy', '.example.info', uid=CALLER_UID), DENIED)
    assert 'warning' not in refused.stderr + denied.stderr
    assert world.client.shown()['GlobalNoProxy'] == 'example.net,.example.net'


# Each change, the one action it needs, and what it was refused.
DENIALS = [
    (['set-http-proxy', 'http://proxy.example:3128'], 'SetGlobalHTTPProxy',
     'change the HTTP proxy'),
    (['set-https-proxy', 'https://proxy.example:3129'], 'SetGlobalHTTPSProxy',
     'change the HTTPS proxy'),
    (['set-no-proxy', 'localhost'], 'SetGlobalNoProxy', 'change the no-proxy list'),
    (['add-no-proxy', '::1'], 'SetGlobalNoProxy', 'change the no-proxy list'),
    (['remove-no-proxy', '.example.com'], 'SetGlobalNoProxy', 'change the no-proxy list'),
    (['clear', 'http'], 'SetGlobalHTTPProxy', 'change the HTTP proxy'),
    (['clear', 'https'], 'SetGlobalHTTPSProxy', 'change the HTTPS proxy'),
    (['clear', 'no-proxy'], 'SetGlobalNoProxy', 'change the no-proxy list'),
    (['clear', 'all'], 'HandleRequest', 'clear the settings'),
]


def test_a_denied_caller_is_told_which_action_to_get(serving):
    """The action named is the one the service asked polkit about."""
    world = serving
    assert_ran(run_ctl(world, 'set-http-proxy', 'http://proxy.example:3128'))
    assert_ran(run_ctl(world, 'set-https-proxy', 'https://proxy.example:3129'))
    assert_ran(run_ctl(world, 'set-no-proxy', 'localhost,.example.com'))
    before = world.client.shown()
    world.allow()

    for argv, method, doing in DENIALS:
        action = ACTIONS[method]
        result = assert_ran(run_ctl(world, *argv, uid=CALLER_UID), DENIED)
        assert result.stderr == (
            f'harrowctl: not authorized to {doing}: Not authorized to perform action {action}: '
            'interactive authentication would be required\n'
            f'harrowctl: run it as root, or have a polkit rule grant the action {action} '
            '(see harrowctl(1))\n'), argv
        assert result.stdout == ''
    # Reading needs no authorization.
    assert_ran(run_ctl(world, '--json'))
    assert world.client.shown() == before


def test_a_polkit_that_does_not_answer_is_not_reported_as_a_refusal(serving):
    """A change refused because polkit did not answer says so, without the
    hint about rules that only a "no" deserves, and keeps exit status 4:
    for the check that timed out and for the ones refused at once after it."""
    world = serving
    world.allow_all()
    world.mock_call(POLKIT_NAME, POLKIT_PATH, 'SimulateHang', GLib.Variant('(b)', (True,)))
    action = ACTIONS['SetGlobalNoProxy']
    hint = ('harrowctl: try again; if polkit keeps not answering, see its log '
            '(journalctl -u polkit)\n')
    first = assert_ran(run_ctl(world, 'set-no-proxy', 'localhost', uid=CALLER_UID), DENIED)
    assert first.stderr == (
        'harrowctl: polkit did not answer in time whether you may change the no-proxy list, '
        f'so nothing was changed: Authorization check for action {action} timed out: polkit '
        'did not answer within 3000 ms\n' + hint)
    later = assert_ran(run_ctl(world, 'add-no-proxy', '::1', uid=CALLER_UID), DENIED)
    assert later.stderr.startswith(
        'harrowctl: polkit did not answer in time whether you may change the no-proxy list, '
        f'so nothing was changed: Authorization check for action {action} failed: polkit is '
        'not answering'), later.stderr
    assert later.stderr.endswith(hint)
    assert first.stdout == later.stdout == ''
    assert world.client.shown()['GlobalNoProxy'] == ''


# ---------------------------------------------------- a missing service

UNAVAILABLE_COMMANDS = [
    ['status'],
    ['--json'],
    ['set-http-proxy', 'http://proxy.example:3128'],
    ['add-no-proxy', 'localhost'],
    ['clear', 'all'],
]


@pytest.mark.parametrize('argv', UNAVAILABLE_COMMANDS)
def test_no_service_on_the_bus(world, argv):
    """No daemon and nothing to activate: the bus answers ServiceUnknown."""
    result = assert_ran(run_ctl(world, *argv), UNAVAILABLE)

    assert result.stderr.startswith(
        'harrowctl: the proxy settings service is not available: The name com.zorvik.Proxy1 '
        'was not provided by any .service files')
    assert result.stdout == ''


@pytest.mark.parametrize('argv', UNAVAILABLE_COMMANDS + [['monitor']])
def test_no_system_bus(world, argv):
    env = dict(tool_env(world), DBUS_SYSTEM_BUS_ADDRESS=f'unix:path={world.workdir}/no-bus')

    result = assert_ran(run_ctl(world, *argv, env=env), UNAVAILABLE)

    assert result.stderr.startswith('harrowctl: cannot connect to the system bus: ')
    assert result.stdout == ''


def test_a_service_that_fails_to_start(tmp_path):
    """Bus activation of a service that exits at once."""
    service_dir = tmp_path / 'system-services'
    service_dir.mkdir()
    (service_dir / 'com.zorvik.Proxy1.service').write_text(
        '[D-BUS Service]\nName=com.zorvik.Proxy1\nExec=/bin/false\n')
    world = World(tmp_path, service_dir=service_dir)
    try:
        result = assert_ran(run_ctl(world, 'status'), UNAVAILABLE)
    finally:
        world.close()

    assert result.stderr.startswith('harrowctl: the proxy settings service is not available: ')
    assert 'exited with status 1' in result.stderr


# --------------------------------------------------------------- monitor

class Monitor:
    """harrowctl monitor, its output in files; returns once it watches."""

    def __init__(self, world):
        self.out_path = world.workdir / 'monitor.out'
        self.err_path = world.workdir / 'monitor.err'
        with open(self.out_path, 'w') as out, open(self.err_path, 'w') as err:
            self.proc = world.add_helper(subprocess.Popen(
                ctl_argv('monitor'), env=tool_env(world), stdout=out, stderr=err))
        wait_until(lambda: 'watching' in self.err_path.read_text() or self.proc.poll() is not None,
                   5, 'harrowctl monitor to watch')
        assert self.proc.poll() is None, self.err_path.read_text()

    def lines(self):
        return self.out_path.read_text().split('\n')[:-1]

    def wait_for_line(self, line):
        wait_until(lambda: line in self.lines(), 5, f'monitor to print {line!r}')
        return self.lines()

    def stop(self, signal_number):
        self.proc.send_signal(signal_number)
        return self.proc.wait(timeout=scaled(5))


def test_monitor_prints_each_change_by_another_client(serving):
    world = serving
    monitor = Monitor(world)

    world.client.call_ok('SetGlobalHTTPProxy', string_args('http://ops:hunter2@proxy.example:3128'))
    assert_ran(run_ctl(world, 'set-no-proxy', 'localhost,::1'))
    world.client.call_ok('SetGlobalHTTPSProxy', string_args(''))
    lines = monitor.wait_for_line('HTTPS proxy: (not set)')
    status = monitor.stop(signal.SIGINT)

    assert lines == ['HTTP proxy: http://ops:*******@proxy.example:3128',
                     'No proxy: localhost,::1',
                     'HTTPS proxy: (not set)']
    assert status == 0
    assert 'hunter2' not in monitor.out_path.read_text() + monitor.err_path.read_text()


def test_monitor_follows_the_service_across_restarts_and_ignores_others(serving):
    """Each start of the service is a new connection; only the owner of the
    name is heard."""
    world = serving
    monitor = Monitor(world)
    world.client.call_ok('SetGlobalNoProxy', string_args('first'))
    monitor.wait_for_line('No proxy: first')

    world.stop_with_sigterm()
    world.start_serving()
    # Another client's signal on the same path and interface comes first.
    world.client.conn.emit_signal(None, OBJECT_PATH, PROPERTIES_IFACE, 'PropertiesChanged',
                                  GLib.Variant('(sa{sv}as)', (
                                      PROXY_IFACE, {'GlobalNoProxy': GLib.Variant('s', 'spoofed')},
                                      [])))
    world.client.call_ok('SetGlobalNoProxy', string_args('second'))
    lines = monitor.wait_for_line('No proxy: second')
    status = monitor.stop(signal.SIGTERM)

    assert lines == ['No proxy: first', 'No proxy: second']
    assert status == 0


def start_monitor(world, stdout):
    err_path = world.workdir / 'monitor.err'
    with open(err_path, 'w') as err:
        proc = world.add_helper(subprocess.Popen(ctl_argv('monitor'), env=tool_env(world),
                                                 stdout=stdout, stderr=err))
    wait_until(lambda: 'watching' in err_path.read_text() or proc.poll() is not None, 5,
               'harrowctl monitor to watch')
    return proc, err_path


@pytest.mark.parametrize('changes_read', [0, 1])
def test_monitor_ends_when_its_reader_goes(serving, changes_read):
    """As in "harrowctl monitor | head -n1": at once, not at the next change."""
    world = serving
    proc, err_path = start_monitor(world, subprocess.PIPE)
    for n in range(changes_read):
        world.client.call_ok('SetGlobalNoProxy', string_args(f'host{n}'))
        assert select.select([proc.stdout], [], [], scaled(5))[0], 'no line from the monitor'
        assert proc.stdout.readline() == f'No proxy: host{n}\n'.encode()
    proc.stdout.close()

    assert proc.wait(timeout=scaled(5)) == OK
    assert err_path.read_text() == 'harrowctl: watching the proxy settings; Ctrl-C stops\n'


def test_monitor_output_that_cannot_be_written_is_a_failure(serving):
    with open('/dev/full', 'w') as full:
        proc, err_path = start_monitor(serving, full)
    serving.client.call_ok('SetGlobalNoProxy', string_args('localhost'))

    assert proc.wait(timeout=scaled(5)) == FAILED
    assert err_path.read_text().split('\n')[1:] == [
        'harrowctl: cannot write the output: No space left on device', '']


# ----------------------------------------------------------------- usage

USAGE_ERRORS = [
    (['frobnicate'], 'harrowctl: unknown command "frobnicate"'),
    (['set-http-proxy'], 'harrowctl: usage: harrowctl set-http-proxy URL'),
    (['set-http-proxy', 'http://a:1', 'http://b:2'],
     'harrowctl: usage: harrowctl set-http-proxy URL'),
    (['set-no-proxy'], 'harrowctl: usage: harrowctl set-no-proxy ENTRY...'),
    (['status', 'extra'], 'harrowctl: usage: harrowctl status'),
    (['clear'], 'harrowctl: usage: harrowctl clear http|https|no-proxy|all'),
    (['clear', 'ftp'], 'harrowctl: clear takes http, https, no-proxy or all, not "ftp"'),
    (['--json', 'monitor'], 'harrowctl: --json goes with status, check and apply'),
    (['check'], 'harrowctl: usage: harrowctl check URL'),
    (['check', 'ftp://example.com/'], 'harrowctl: the URL to check begins with http:// or https://'),
    (['check', 'http://[::1/'], 'harrowctl: the URL\'s IPv6 address has no closing "]"'),
    (['check', 'http://example.com:http/'],
     'harrowctl: the URL\'s port is not a number from 0 to 65535'),
    (['--check', 'status'], 'harrowctl: --check goes with apply'),
    (['apply'], 'harrowctl: usage: harrowctl apply FILE|-'),
    (['-u', 'ops:x', '--password-stdin', 'set-http-proxy', 'http://p:1'],
     'harrowctl: a user name with ":" cannot be used: Basic authentication sends USER:PASSWORD '
     'and the proxy takes the first ":" for the end of the name'),
    (['set-no-proxy', ''],
     'harrowctl: set-no-proxy needs an entry; to empty the list, use harrowctl clear no-proxy'),
    (['set-no-proxy', '', ''],
     'harrowctl: set-no-proxy needs an entry; to empty the list, use harrowctl clear no-proxy'),
    # Non-UTF-8 bytes (given as surrogate escapes), which the bus cannot
    # carry; the argument is not shown, it may be a password.
    (['set-http-proxy', 'http://ops:p\udcffss@proxy.example:3128'],
     'harrowctl: argument 2 is not valid UTF-8 text'),
    (['set-no-proxy', 'localhost', 'b\udce4r.example'],
     'harrowctl: argument 3 is not valid UTF-8 text'),
    (['-u', 'd\udce4n', 'set-http-proxy', 'http://p:1'],
     'harrowctl: argument 2 is not valid UTF-8 text'),
    (['--user', 'ops', 'set-no-proxy', 'a'],
     'harrowctl: --user goes with set-http-proxy and set-https-proxy'),
    (['--user', '', 'set-http-proxy', 'http://p:1'], 'harrowctl: --user needs a name'),
    (['--password-stdin', 'set-http-proxy', 'http://p:1'],
     'harrowctl: --password-stdin goes with --user'),
    (['-u', 'ops', 'set-http-proxy', 'http://me@p:1'],
     'harrowctl: the URL already holds a user: give it with --user or in the URL, not both'),
    (['-u', 'ops', 'set-http-proxy', 'p:1'],
     'harrowctl: with --user the URL is http://HOST:PORT or https://HOST:PORT'),
    (['--bogus'], 'harrowctl: unknown option --bogus'),
    (['--user'], 'harrowctl: option --user needs a value'),
    (['--json=yes'], 'harrowctl: --json takes pretty, short or off, not "yes"'),
    (['--json='], 'harrowctl: --json takes pretty, short or off, not ""'),
]


@pytest.mark.parametrize('argv, message', USAGE_ERRORS)
def test_usage_errors(world, argv, message):
    """One line, and where to look; nothing reaches the bus (where no
    service would answer with status 5)."""
    result = assert_ran(run_ctl(world, *argv, input=''), USAGE)

    assert result.stderr == message + '\nSee harrowctl --help.\n'
    assert result.stdout == ''


def help_sections(world):
    """--help's commands, options and exit statuses."""
    out = assert_ran(run_ctl(world, '--help')).stdout
    commands = out.partition('\nCommands:\n')[2].partition('\n\n')[0]
    options = out.partition('\nOptions:\n')[2].partition('\n\n')[0]
    statuses = out.partition('\nExit status:\n')[2]
    return (re.findall(r'^  ([a-z][a-z-]+)', commands, re.M),
            re.findall(r'^  (?:-[a-zA-Z], )?\s*(--[a-z-]+)', options, re.M),
            [int(n) for n in re.findall(r'^  ([0-9])  ', statuses, re.M)])


def test_help_man_page_and_completion_name_the_same_commands(world):
    commands, options, statuses = help_sections(world)
    man_page = (REPO_ROOT / 'man' / 'harrowctl.1.scd').read_text()
    exit_section = man_page.partition('# EXIT STATUS')[2].partition('\n# ')[0]
    completion = (REPO_ROOT / 'client' / 'harrowctl.bash-completion').read_text()

    assert commands == ['status', 'set-http-proxy', 'set-https-proxy', 'set-no-proxy',
                        'add-no-proxy', 'remove-no-proxy', 'clear', 'monitor', 'check', 'apply']
    assert options == ['--user', '--password-stdin', '--json', '--check', '--no-ask-password',
                       '--host', '--help',
                       '--version']
    assert statuses == [OK, FAILED, USAGE, REFUSED, DENIED, UNAVAILABLE]
    for command in commands:
        assert f'\n*{command}*' in man_page, command
        assert re.search(rf'(^|\s|\'){command}(\s|\'|$)', completion, re.M), command
    for option in options:
        assert f'*{option}*' in man_page, option
        assert option in completion, option
    assert re.findall(r'^\*([0-9])\*$', exit_section, re.M) == [str(n) for n in statuses]


COMPLETE = r'''
source "$1"
shift
COMP_WORDS=(harrowctl "$@")
COMP_CWORD=$#
COMPREPLY=()
_harrowctl
printf '%s\n' "${COMPREPLY[@]}"
'''


def test_completion_of_remove_no_proxy_offers_the_current_entries(serving, tmp_path):
    """The completion asks the service through the harrowctl on PATH."""
    world = serving
    world.client.call_ok('SetGlobalNoProxy', string_args('localhost,10.0.0.0/8,.example.com'))
    bin_dir = tmp_path / 'bin'
    bin_dir.mkdir()
    (bin_dir / 'harrowctl').write_text(
        '#!/bin/sh\nexec ' + ' '.join(shlex.quote(word) for word in ctl_argv()) + ' "$@"\n')
    (bin_dir / 'harrowctl').chmod(0o755)
    env = dict(tool_env(world), PATH=f'{bin_dir}:{os.environ["PATH"]}')
    completion = REPO_ROOT / 'client' / 'harrowctl.bash-completion'

    def offered(*words):
        result = subprocess.run(['bash', '--norc', '--noprofile', '-c', COMPLETE, 'bash',
                                 str(completion), *words], env=env, capture_output=True,
                                text=True, timeout=scaled(10))
        assert result.returncode == 0 and result.stderr == '', result
        return [line for line in result.stdout.split('\n') if line]

    assert offered('remove-no-proxy', '') == ['localhost', '10.0.0.0/8', '.example.com']
    assert offered('remove-no-proxy', '10.') == ['10.0.0.0/8']
    assert offered('remove-no-proxy', 'localhost', '') == ['10.0.0.0/8', '.example.com']
    # Not over ssh, which could stop to ask for a password.
    assert offered('-H', 'device', 'remove-no-proxy', '') == []
    world.client.call_ok('SetGlobalNoProxy', string_args(''))
    assert offered('remove-no-proxy', '') == []
