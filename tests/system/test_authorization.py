"""Who may change the settings, decided by the real polkitd: root, a user
whom a site rule grants the actions, and an ordinary user; bus activation
by an ordinary user's read; and what harrowd says in the journal meanwhile."""

import json
import statistics
import subprocess
import time

import pytest

import machine as m
from conftest import ARCH, record
from site_setup import ADMIN_USER, GUEST_CALL, ORDINARY_USER
import service as s

# polkit's own bound is 3 s; an answer, yes or no, comes back far sooner.
# Under qemu-user polkitd's rules engine alone takes a good part of a
# second.
CALL_BOUND_S = 2.0 if m.emulated(ARCH) else 1.0
CALL_TIMES = {}   # (caller, outcome) -> [seconds]


@pytest.fixture(scope='module', autouse=True)
def report_call_times():
    yield
    for (caller, outcome), times in sorted(CALL_TIMES.items()):
        record(f'call times, {caller} {outcome} ({len(times)} calls)',
               f'median {statistics.median(times) * 1000:.1f} ms, '
               f'max {max(times) * 1000:.1f} ms')


def timed(result, caller):
    key = (caller, 'granted' if result['ok'] else 'refused')
    CALL_TIMES.setdefault(key, []).append(result['seconds'])
    assert result['seconds'] < CALL_BOUND_S, result
    return result


def value_for(prop, tag):
    """A distinct value for each case; proxies carry a password."""
    if prop == 'GlobalNoProxy':
        return f'localhost,10.0.0.0/8,.{tag}.example'
    scheme = 'http' if prop == 'GlobalHTTPProxy' else 'https'
    return f'{scheme}://{tag}:{s.new_password()}@proxy.{tag}.example:3128'


def shown(prop, value):
    return value if prop == 'GlobalNoProxy' else s.masked(value)


@pytest.mark.parametrize('through', ['setter', 'json'])
@pytest.mark.parametrize('caller', ['root', ADMIN_USER])
@pytest.mark.parametrize('prop', s.PROPERTIES)
def test_granted_caller_changes_each_setting(machine, prop, caller, through):
    value = value_for(prop, f'{caller}-{through}')
    if through == 'setter':
        result = timed(s.set_call(machine, prop, value, user=caller), caller)
        assert result == {'ok': True, 'reply': [], 'seconds': result['seconds']}
    else:
        member = value.split(',') if prop == 'GlobalNoProxy' else value
        request = s.json_request('set', {s.JSON_MEMBERS[prop]: member})
        result = timed(s.request_call(machine, request, user=caller), caller)
        assert result['ok'], result
        data = json.loads(result['reply'][0])['data']
        shown_member = data[s.JSON_MEMBERS[prop]]
        assert (','.join(shown_member) if prop == 'GlobalNoProxy' else shown_member) \
            == shown(prop, value)
    assert s.get_property(machine, prop, user=ORDINARY_USER) == shown(prop, value)
    assert s.read_config(machine)[prop] == value


# (action, the property a setter changes; None: a JSON set of all three)
REFUSED_CALLS = [
    ('com.zorvik.proxy1.SetGlobalHTTPProxy', 'GlobalHTTPProxy'),
    ('com.zorvik.proxy1.SetGlobalHTTPSProxy', 'GlobalHTTPSProxy'),
    ('com.zorvik.proxy1.SetGlobalNoProxy', 'GlobalNoProxy'),
    ('com.zorvik.proxy1.HandleRequest', None),
]


@pytest.mark.parametrize('action, prop', REFUSED_CALLS,
                         ids=[action.rsplit('.', 1)[1] for action, _ in REFUSED_CALLS])
def test_ordinary_user_is_refused_and_nothing_changes(machine, action, prop):
    # Something stored first, so that a change would show.
    s.set_call(machine, 'GlobalHTTPProxy', value_for('GlobalHTTPProxy', 'before'))
    config_before = machine.read_file(s.CONFIG)
    env_before = machine.read_file(s.ENV_FILE)
    shown_before = s.properties(machine)
    if prop is not None:
        result = s.set_call(machine, prop, value_for(prop, 'alice'), user=ORDINARY_USER)
    else:
        request = s.json_request('set', {
            'globalHttpProxy': value_for('GlobalHTTPProxy', 'alice'),
            'globalHttpsProxy': value_for('GlobalHTTPSProxy', 'alice'),
            'globalNoProxyList': ['alice.example']})
        result = s.request_call(machine, request, user=ORDINARY_USER)
    timed(result, ORDINARY_USER)
    assert (result['ok'], result['error']) == (False, s.ACCESS_DENIED)
    assert action in result['message']
    assert s.properties(machine) == shown_before
    assert machine.read_file(s.CONFIG) == config_before
    assert machine.read_file(s.ENV_FILE) == env_before


def test_read_by_ordinary_user_activates_stopped_service(machine):
    value = value_for('GlobalHTTPSProxy', 'activation')
    s.busctl_set(machine, 'GlobalHTTPSProxy', value)
    machine.run('systemctl', 'stop', s.UNIT)
    assert machine.unit_property(s.UNIT, 'ActiveState') == 'inactive'
    stopped = s.invocation(machine)

    assert s.get_property(machine, 'GlobalHTTPSProxy', user=ORDINARY_USER) == s.masked(value)

    assert machine.unit_property(s.UNIT, 'ActiveState') == 'active'
    assert s.invocation(machine) != stopped
    uid = machine.run('id', '-u', ORDINARY_USER).stdout.strip()
    activations = [e['MESSAGE'] for e in machine.journal_json('_COMM=dbus-daemon')
                   if "Activating via systemd: service name='com.zorvik.Proxy1' "
                      "unit='harrowd.service'" in e['MESSAGE']]
    assert any(f'(uid={uid} ' in line for line in activations), activations


def test_journal_priorities(machine):
    # A request that a granted caller gets refused for its content.
    result = s.request_call(machine, s.json_request('set', {'globalHttpProxyy': 'x'}),
                            user=ADMIN_USER)
    assert (result['ok'], result['error']) == (False, s.INVALID_ARGS)
    machine.sync_journal()
    lines = s.harrowd_lines(machine)
    assert (6, 'Starting') in lines
    assert (6, 'Updated global HTTP proxy') in lines
    assert (6, 'Updated global HTTPS proxy') in lines
    assert (6, 'Updated global no_proxy') in lines
    refused = [(p, text) for p, text in lines if text.startswith('Orvane request failed: ')]
    assert refused and all(p == 3 for p, _ in refused), refused
    # journald took every line's priority from its prefix.
    assert not [text for _, text in lines if text.startswith('<')]
    assert not [(p, text) for p, text in lines if p < 6 and not text.startswith('Orvane')]


def test_no_password_in_the_journal(machine):
    s.assert_no_password_in_journal(machine)


DENY_RULE_PATH = '/etc/polkit-1/rules.d/10-deny-proxy-to-root.rules'
# Read before the site's rule, so that its NO for the admin shows that
# polkitd has loaded it.
DENY_RULE = (
    'polkit.addRule(function(action, subject) {\n'
    '    if (action.id.indexOf("com.zorvik.proxy1.") == 0 &&\n'
    f'        (subject.user == "root" || subject.user == "{ADMIN_USER}")) {{\n'
    '        return polkit.Result.NO;\n'
    '    }\n'
    '});\n')


def pkcheck(machine, user):
    """polkitd's own answer for one of `user`'s processes."""
    return machine.run('sh', '-c', 'pkcheck --action-id com.zorvik.proxy1.SetGlobalNoProxy '
                       '--process $$', user=user, check=False)


def test_root_is_authorized_whatever_a_rule_says(machine):
    """polkitd lets uid 0 through a rule that says no, so harrowd's answer
    to root without asking polkit gives root nothing polkit would not."""
    machine.write_file(DENY_RULE_PATH, DENY_RULE)
    try:
        m.wait_until(lambda: not pkcheck(machine, ADMIN_USER).ok, 30,
                     'polkitd to read the rule that refuses the admin')
        assert pkcheck(machine, 'root').ok
        value = value_for('GlobalNoProxy', 'root-despite-rule')
        assert timed(s.set_call(machine, 'GlobalNoProxy', value), 'root')['ok']
        assert s.read_config(machine)['GlobalNoProxy'] == value
        refused = timed(s.set_call(machine, 'GlobalNoProxy', 'admin.example', user=ADMIN_USER),
                        ADMIN_USER)
        assert (refused['ok'], refused['error']) == (False, s.ACCESS_DENIED)
    finally:
        machine.run('rm', '-f', DENY_RULE_PATH)
        m.wait_until(lambda: pkcheck(machine, ADMIN_USER).ok, 30,
                     'polkitd to drop the rule again')


SLOW_RULE_PATH = '/etc/polkit-1/rules.d/40-slow-for-alice.rules'
# Longer than harrowd's bound of 3 s. polkitd runs its rules one at a time,
# so while it waits for this it answers nobody.
SLOW_RULE_S = 5
# Each run of the rule leaves a line in the journal (polkitd's own
# polkit.log() is silenced by its --no-debug).
SLOW_RULE_TAG = 'harrowd-test-slow-rule'
SLOW_RULE = (
    'polkit.addRule(function(action, subject) {\n'
    '    if (action.id.indexOf("com.zorvik.proxy1.") == 0 &&\n'
    f'        subject.user == "{ORDINARY_USER}") {{\n'
    f'        polkit.spawn(["logger", "-t", "{SLOW_RULE_TAG}", "ran for " + subject.user]);\n'
    f'        polkit.spawn(["sleep", "{SLOW_RULE_S}"]);\n'
    '    }\n'
    '});\n')


def rule_loads(machine):
    return machine.journal_text('-u', 'polkit.service').count('Finished loading, compiling')


def slow_rule_runs(machine):
    machine.sync_journal()
    return machine.journal_text('-t', SLOW_RULE_TAG).count(f'ran for {ORDINARY_USER}')


def test_a_rule_slow_for_one_user_does_not_lock_the_admin_out(machine):
    """alice's check outlasts harrowd's bound; the admin, right after, is
    refused at once while polkitd is still busy with her rule (it answers
    nobody meanwhile), and authorized as soon as polkitd answers again.
    harrowd does not put alice's question to polkitd a second time, though
    she is still connected, so polkitd is busy for one rule's time only."""
    # Running, so that it logs each reload of its rules.
    machine.run('systemctl', 'start', 'polkit.service')
    loads = rule_loads(machine)
    machine.write_file(SLOW_RULE_PATH, SLOW_RULE)
    alice = None
    try:
        m.wait_until(lambda: rule_loads(machine) > loads, 30, 'polkitd to read the slow rule')
        runs = slow_rule_runs(machine)
        alice = subprocess.Popen(
            machine.command('python3', GUEST_CALL, 'call-and-stay', s.BUS_NAME, s.OBJECT_PATH,
                            s.PROXY_IFACE, 'SetGlobalNoProxy', user=ORDINARY_USER),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env={'PATH': m.GUEST_PATH})
        began = time.monotonic()
        alice.stdin.write(json.dumps(['alice.example']) + '\n')
        alice.stdin.flush()
        slow = json.loads(alice.stdout.readline())
        assert (slow['ok'], slow['error']) == (False, s.ACCESS_DENIED), slow
        assert slow['message'].startswith('Not decided by polkit in time: '), slow
        assert 'timed out' in slow['message'], slow
        assert 2.5 <= slow['seconds'] <= 4.0, slow

        refused = timed(s.set_call(machine, 'GlobalNoProxy', 'early.example', user=ADMIN_USER),
                        ADMIN_USER)
        assert (refused['ok'], refused['error']) == (False, s.ACCESS_DENIED), refused
        assert 'polkit is not answering' in refused['message'], refused

        # polkitd's own answer for the admin comes once alice's rule is done.
        assert pkcheck(machine, ADMIN_USER).ok
        assert time.monotonic() - began < SLOW_RULE_S + 2.0
        value = value_for('GlobalNoProxy', 'admin-after-slow')
        assert timed(s.set_call(machine, 'GlobalNoProxy', value, user=ADMIN_USER),
                     ADMIN_USER)['ok']
        assert s.read_config(machine)['GlobalNoProxy'] == value
        assert slow_rule_runs(machine) == runs + 1
    finally:
        if alice is not None:
            alice.stdin.close()
            alice.wait(timeout=30)
        loads = rule_loads(machine)
        machine.run('rm', '-f', SLOW_RULE_PATH)
        m.wait_until(lambda: rule_loads(machine) > loads, 30, 'polkitd to drop the slow rule')
