"""harrowctl at a terminal against the real polkitd: an administrator in
a login session gets polkit's password prompt and the change, and the
service's own check stays without interaction; and a service that cannot
start, reported at once rather than at the bus's activation timeout."""

import json
import re

import pytest

import machine as m
import service as s
from conftest import ARCH, record
from site_setup import (ACTIONS, ADMIN_USER, GUEST_ON_TERMINAL, ORDINARY_USER, SUDO_PASSWORD,
                        SUDO_USER)

DENIED = 4
UNAVAILABLE = 5
AGENT = '/usr/bin/pkttyagent'
PROMPT = 'Password: '
BANNER = 'AUTHENTICATING FOR com.zorvik.proxy1.'

# Under qemu-user polkitd takes an emulated process that names itself as
# its subject for one that has been replaced ("process with PID N has been
# replaced"), and the binfmt handler has no flag C, so polkit's setuid
# helper checks a password without its privileges: neither the prompt nor
# pkcheck --process can work there, though both do on the device.
native_polkit = pytest.mark.skipif(m.emulated(ARCH), reason=(
    'emulated: polkitd refuses the process subjects of emulated processes, and setuid '
    'helpers run unprivileged under qemu-user'))


def on_terminal(vm, user, command, answers=(), session=True, timeout=60):
    """The shell line `command` run by `user` on a terminal of its own, in
    a login session (su -l: PAM, logind) that keeps the terminal as its
    controlling one; `session=False` is su's -c, whose command runs in a new
    session without a controlling terminal."""
    if user == 'root':
        argv = ['sh', '-c', command]
    else:
        argv = ['su', '-l', user, '--session-command' if session else '-c', command]
    request = {'argv': argv, 'answers': [list(a) for a in answers], 'timeout': timeout}
    result = vm.run(GUEST_ON_TERMINAL, input=json.dumps(request), timeout=timeout + 30)
    return json.loads(result.stdout)


def statuses(done):
    """The statuses the shell line printed ("status=N"), in order; polkit's
    agent may leave a colour code in front."""
    return [int(n) for n in re.findall(r'status=([0-9]+)', done['transcript'])]


def exit_status(done):
    """harrowctl's status, which the shell line prints last."""
    found = statuses(done)
    assert found, done
    return found[-1]


def no_proxy(vm):
    return s.read_config(vm).get('GlobalNoProxy', '')


# id, user, harrowctl arguments, what is typed at each prompt, whether the
# prompt shows, exit status, whether the change is made, text on the
# terminal. Each case sets the list to "<id>.prompt.example".
CASES = [
    ('admin-password', SUDO_USER, ['set-no-proxy'], [SUDO_PASSWORD], True, 0, True,
     'Authenticating as: ' + SUDO_USER),
    ('admin-wrong-password', SUDO_USER, ['set-no-proxy'], ['not-' + SUDO_PASSWORD], True,
     DENIED, False, 'the authentication failed'),
    ('admin-end-of-input', SUDO_USER, ['set-no-proxy'], ['\x04'], True, DENIED, False,
     'the password prompt ended before a password was given'),
    ('admin-no-ask-password', SUDO_USER, ['--no-ask-password', 'set-no-proxy'], [], False,
     DENIED, False, 'interactive authentication would be required'),
    # polkit asks an ordinary user for an administrator's password.
    ('ordinary-admin-password', ORDINARY_USER, ['add-no-proxy'], [SUDO_PASSWORD], True, 0,
     True, 'Authenticating as: ' + SUDO_USER),
    ('ordinary-own-password', ORDINARY_USER, ['add-no-proxy'], ['alice-has-none'], True,
     DENIED, False, 'the authentication failed'),
    ('rule-granted', ADMIN_USER, ['set-no-proxy'], [], False, 0, True, None),
    ('root', 'root', ['set-no-proxy'], [], False, 0, True, None),
]


@pytest.mark.parametrize('case, user, args, typed, prompted, status, changed, text', [
    pytest.param(*c, id=c[0], marks=[native_polkit] if c[4] else []) for c in CASES])
def test_setter_on_a_terminal(machine, case, user, args, typed, prompted, status, changed,
                              text):
    s.busctl_set(machine, 'GlobalNoProxy', 'localhost')
    value = f'{case}.prompt.example'
    command = ' '.join(['harrowctl', *args, value])
    done = on_terminal(machine, user, f'{command}; echo status=$?',
                       answers=[(PROMPT, t + ('' if t == '\x04' else '\n')) for t in typed])

    shown = done['transcript']
    assert (BANNER in shown) == prompted, shown
    assert done['answered'] == len(typed), shown
    assert exit_status(done) == status, shown
    added = args[-1] == 'add-no-proxy'
    expected = (f'localhost,{value}' if added else value) if changed else 'localhost'
    assert no_proxy(machine) == expected, shown
    if text is not None:
        assert text in shown
    # No echo, and no password of the login in the journal either.
    assert SUDO_PASSWORD not in shown
    assert SUDO_PASSWORD.encode() not in machine.journal_export()


@native_polkit
def test_clear_all_asks_for_the_json_action(machine):
    s.busctl_set(machine, 'GlobalNoProxy', 'localhost')
    done = on_terminal(machine, SUDO_USER, 'harrowctl clear all; echo status=$?',
                       answers=[(PROMPT, SUDO_PASSWORD + '\n')])
    assert BANNER + 'HandleRequest' in done['transcript'], done
    assert exit_status(done) == 0, done
    assert s.properties(machine) == {p: '' for p in s.PROPERTIES}


@pytest.mark.parametrize('how', ['su -c', 'no terminal'])
def test_no_prompt_without_a_controlling_terminal(machine, how):
    s.busctl_set(machine, 'GlobalNoProxy', 'localhost')
    if how == 'su -c':
        done = on_terminal(machine, SUDO_USER, 'harrowctl set-no-proxy tty.example; '
                                               'echo status=$?', session=False)
        status, shown = exit_status(done), done['transcript']
    else:
        done = machine.run('harrowctl', 'set-no-proxy', 'tty.example', user=SUDO_USER,
                           check=False)
        status, shown = done.returncode, done.stderr
    assert status == DENIED, shown
    assert BANNER not in shown
    assert 'interactive authentication would be required' in shown
    assert no_proxy(machine) == 'localhost'


@native_polkit
def test_the_authorization_stays_with_the_process_that_asked(machine):
    s.busctl_set(machine, 'GlobalNoProxy', 'localhost')
    done = on_terminal(
        machine, SUDO_USER,
        'harrowctl set-no-proxy first.example; echo status=$?; '
        'harrowctl --no-ask-password set-no-proxy second.example; echo status=$?',
        answers=[(PROMPT, SUDO_PASSWORD + '\n')])
    assert statuses(done) == [0, DENIED], done
    assert no_proxy(machine) == 'first.example'


@native_polkit
def test_without_the_agent_the_refusal_says_so(machine):
    s.busctl_set(machine, 'GlobalNoProxy', 'localhost')
    machine.run('mv', AGENT, AGENT + '.away')
    try:
        done = on_terminal(machine, SUDO_USER, 'harrowctl set-no-proxy agent.example; '
                                               'echo status=$?')
    finally:
        machine.run('mv', AGENT + '.away', AGENT)
    assert exit_status(done) == DENIED, done
    assert 'cannot start the password prompt' in done['transcript']
    assert AGENT in done['transcript']
    assert no_proxy(machine) == 'localhost'


# The bus's own activation timeout, which a failed start used to take.
ACTIVATION_TIMEOUT_S = 25
# Far below it, with room for a loaded machine.
REPORTED_WITHIN_S = 5


def test_a_service_that_cannot_start_is_reported_at_once(machine):
    machine.run('systemctl', 'stop', s.UNIT)
    machine.run('chown', 'root', s.CONFIG)
    try:
        # The first starts the unit; the later ones find the bus still
        # waiting on that failed start.
        runs = [machine.run('harrowctl', check=False),
                machine.run('harrowctl', 'set-no-proxy', 'x.example', user=ORDINARY_USER,
                            check=False),
                machine.run('harrowctl', 'status', '--json', check=False)]
        for done in runs:
            assert done.returncode == UNAVAILABLE, done
            assert 'harrowd.service did not start' in done.stderr
            assert 'journalctl -u harrowd' in done.stderr
            # The bus holds later calls off; how to end that is said.
            assert '"systemctl start harrowd" starts it at once' in done.stderr
            assert done.seconds < REPORTED_WITHIN_S < ACTIVATION_TIMEOUT_S, done
        assert machine.unit_property(s.UNIT, 'ActiveState') == 'failed'
        record('failed start reported after',
               ', '.join(f'{done.seconds * 1000:.0f} ms' for done in runs))
    finally:
        machine.run('chown', 'harrowd', s.CONFIG)
        machine.run('systemctl', 'start', s.UNIT)
    assert machine.run('harrowctl').returncode == 0


def test_a_masked_service_is_named_as_masked(machine):
    machine.run('systemctl', 'stop', s.UNIT)
    machine.run('systemctl', 'mask', s.UNIT)
    try:
        done = machine.run('harrowctl', 'status', check=False)
    finally:
        machine.run('systemctl', 'unmask', s.UNIT)
    assert done.returncode == UNAVAILABLE, done
    assert 'Unit harrowd.service is masked.' in done.stderr, done
    assert 'did not start' not in done.stderr, done
    assert machine.run('harrowctl').returncode == 0


@native_polkit
@pytest.mark.parametrize('action', ACTIONS, ids=[a.rsplit('.', 1)[1] for a in ACTIONS])
def test_outside_a_session_polkit_wants_a_password_rather_than_refusing(machine, action):
    # runuser opens no logind session: polkit goes by the actions' allow_any.
    done = machine.run('sh', '-c', f'exec pkcheck --action-id {action} --process $$',
                       user=SUDO_USER, check=False)
    assert 'Authorization requires authentication' in done.stdout + done.stderr, done
    assert done.returncode != 0, done
