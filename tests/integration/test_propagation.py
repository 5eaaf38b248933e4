"""Handing the settings on: proxy.env after every change, and one daemon
reload a second after the last change of a burst."""

import errno
import os
import re
import time

import pytest

from harness import (ACL_GROUP_OBJ, ACL_MASK, ACL_NO_ID, ACL_OTHER, ACL_USER, ACL_USER_OBJ,
                     BACKEND_IFACE, ERROR, INFO, IS_ROOT, PROXY_IFACE, SERVICE_GID, SERVICE_UID,
                     WARNING, bus_relay, is_properties_changed, json_request, scaled, set_acl,
                     string_args, wait_until)

# A one-second GLib timer fires on a fixed sub-second mark: between a
# quarter second early and three quarters late.
RELOAD_DELAY = (0.7, 1.85)
# A busy answer is asked again a second after it came; a request takes
# its own time on top (more under a slow wrapper).
RETRY_INTERVAL = (0.95, 1 + scaled(0.3))


def change(world, method, value):
    """A setter call; returns when its reply arrived."""
    result = world.client.call(method, string_args(value))
    assert result.ok, result.error_message
    return result.reply.time


def reloads_after(world, moment):
    return [t for t in world.reload_calls() if t >= moment + RELOAD_DELAY[0]]


def wait_for_reload_after(world, moment):
    """The Reload that a change at `moment` schedules."""
    return wait_until(lambda: reloads_after(world, moment), 5, 'the Reload of the change')[0]


def test_burst_of_changes_gives_one_reload_after_the_last(serving):
    world = serving
    change(world, 'SetGlobalHTTPProxy', 'http://alice:s3cret@proxy.example:3128')
    change(world, 'SetGlobalHTTPSProxy', 'https://proxy.example:3129')
    last = change(world, 'SetGlobalNoProxy', 'localhost,.example.com')

    first_reload = world.wait_for_reload_calls(1)[0]

    assert RELOAD_DELAY[0] <= first_reload - last <= RELOAD_DELAY[1]
    # Each change was handed on at once, with all three current values.
    assert world.run_watch.replacements('proxy.env') == 1 + 3
    assert world.env_variables() == {
        'http_proxy': 'http://alice:s3cret@proxy.example:3128',
        'https_proxy': 'https://proxy.example:3129',
        'no_proxy': 'localhost,.example.com',
        'HTTP_PROXY': 'http://alice:s3cret@proxy.example:3128',
        'HTTPS_PROXY': 'https://proxy.example:3129',
        'NO_PROXY': 'localhost,.example.com'}
    for line in ('Updated global HTTP proxy', 'Updated global HTTPS proxy',
                 'Updated global no_proxy'):
        assert world.daemon.count_log(line, INFO) == 1
    # Bounded by the next change's own reload: the burst left no other.
    later = change(world, 'SetGlobalNoProxy', 'localhost')
    wait_for_reload_after(world, later)
    assert len(world.reload_calls()) == 2


CHANGE_TARGET = 'harrowd-proxy-change.target'
RESTART_PREFIX = 'Failed to restart the opted-in services via Hallgate: '

# How Reload answers (mode, busy answers, delay), the Reload calls the burst
# gets, and whether it is followed by a restart.
RESTART_AFTER = [
    pytest.param('succeed', -1, 0, 1, True, id='reload-done'),
    # After the answer, not after the call.
    pytest.param('delay', -1, 1.5, 1, True, id='reload-answered-late'),
    pytest.param('busy', 2, 0, 3, True, id='reload-done-after-two-busy-answers'),
    pytest.param('fail', -1, 0, 1, False, id='reload-refused'),
]


@pytest.mark.parametrize('mode, busy_count, delay, reloads, restarted', RESTART_AFTER)
def test_a_burst_gets_one_restart_after_its_reload(serving, mode, busy_count, delay, reloads,
                                                   restarted):
    world = serving
    world.add_unit('opted-in.service', active=True, part_of=CHANGE_TARGET)
    world.add_unit('stopped.service', active=False, part_of=CHANGE_TARGET)
    world.add_unit('other.service', active=True)
    world.set_reload_mode(mode, busy_count, delay)
    change(world, 'SetGlobalHTTPProxy', 'http://alice:s3cret@proxy.example:3128')
    change(world, 'SetGlobalHTTPSProxy', 'https://proxy.example:3129')
    change(world, 'SetGlobalNoProxy', 'localhost,.example.com')
    reload_times = world.wait_for_reload_calls(reloads, timeout=reloads + 5)

    # Bounded by the next change's own reload and restart.
    world.set_reload_mode('succeed')
    later = change(world, 'SetGlobalNoProxy', 'localhost')
    wait_for_reload_after(world, later)
    restarts = world.wait_for_restart_calls(1 + restarted)
    assert len(world.reload_calls()) == reloads + 1
    assert [call[1:] for call in restarts] == [(CHANGE_TARGET, 'fail')] * (1 + restarted)
    if restarted:
        assert restarts[0][0] >= reload_times[-1] + delay
    assert restarts[-1][0] >= world.reload_calls()[-1]
    # Only the running unit that opted in follows the target.
    assert world.restarted_units() == [CHANGE_TARGET, 'opted-in.service'] * (1 + restarted)
    errors = [line.text for line in world.daemon.log() if line.priority == ERROR]
    assert [e for e in errors if e.startswith(RESTART_PREFIX)] == []


RESTART_FAILURES = [
    pytest.param('refuse', 'Interactive authentication required.', False, id='refused'),
    # The restart shares the reload's bound; the daemon still exits when idle.
    pytest.param('hang', 'No answer from systemd within 5000 ms', True, id='no-answer'),
]


@pytest.mark.parametrize('mode, reason, wait_for_exit', RESTART_FAILURES)
def test_a_failed_restart_request_is_logged_and_holds_nothing_up(serving, mode, reason,
                                                                 wait_for_exit):
    world = serving
    world.set_restart_mode(mode)
    change(world, 'SetGlobalHTTPProxy', 'http://proxy.example:3128')
    world.wait_for_restart_calls(1)

    began = time.monotonic()
    assert world.client.property_value('GlobalHTTPProxy') == 'http://proxy.example:3128'
    assert time.monotonic() - began < scaled(0.5)
    world.daemon.wait_for_log_line('^' + re.escape(RESTART_PREFIX + reason) + '$', timeout=7,
                                   priority=ERROR)
    # The reload counts as done: neither is asked again, as the next
    # change's own pair bounds.
    world.set_restart_mode('succeed')
    later = change(world, 'SetGlobalNoProxy', 'localhost')
    wait_for_reload_after(world, later)
    world.wait_for_restart_calls(2)
    assert len(world.reload_calls()) == 2
    errors = [line.text for line in world.daemon.log() if line.priority == ERROR]
    assert errors == [RESTART_PREFIX + reason]
    if wait_for_exit:
        assert world.daemon.wait_for_exit(timeout=25) == 0
        assert len(world.restart_calls()) == 2


RELOAD_OUTCOMES = [
    # LimitsExceeded twice: retried once a second, silently, until done.
    pytest.param('busy', 2, 0, 3, [], id='busy-twice-then-done'),
    # Busy for longer than ten requests: still retried, silently, until done.
    pytest.param('busy', 11, 0, 12, [], id='busy-eleven-times-then-done'),
    # Any other error is final: logged once, not retried.
    pytest.param('fail', -1, 0, 1, ['Failed to do daemon reload via Hallgate: '], id='refused'),
    # No answer within the bound is final too: systemd may still be at it.
    pytest.param('delay', -1, 6, 1,
                 ['Failed to do daemon reload via Hallgate: No answer from systemd within 5000 ms'],
                 id='answer-too-late'),
]


@pytest.mark.parametrize('mode, busy_count, delay, calls, logged', RELOAD_OUTCOMES)
def test_reload_outcome(serving, mode, busy_count, delay, calls, logged):
    world = serving
    world.set_reload_mode(mode, busy_count, delay)
    changed = change(world, 'SetGlobalHTTPProxy', 'http://proxy.example:3128')

    times = world.wait_for_reload_calls(calls, timeout=calls + 5)
    assert RELOAD_DELAY[0] <= times[0] - changed <= RELOAD_DELAY[1]
    intervals = [b - a for a, b in zip(times, times[1:])]
    assert all(RETRY_INTERVAL[0] <= i <= RETRY_INTERVAL[1] for i in intervals), intervals
    if logged:
        world.daemon.wait_for_log_line('^Failed to do daemon reload via Hallgate: ', timeout=7,
                                       priority=ERROR)

    # Bounded by the next change's own reload: no retry came in between.
    world.set_reload_mode('succeed')
    later = world.client.call('SetGlobalHTTPSProxy', string_args('https://proxy.example:3129'))
    assert later.ok, later.error_message
    wait_for_reload_after(world, later.reply.time)
    assert len(world.reload_calls()) == calls + 1
    errors = [line.text for line in world.daemon.log() if line.priority == ERROR]
    assert len(errors) == len(logged)
    for text, prefix in zip(errors, logged):
        assert text.startswith(prefix) and len(text) >= len(prefix)


def test_reads_are_served_while_systemd_sits_on_the_reload(serving):
    world = serving
    world.set_reload_mode('hang')
    change(world, 'SetGlobalHTTPProxy', 'http://proxy.example:3128')
    world.wait_for_reload_calls(1)

    # systemd holds the call: the daemon still answers at once.
    began = time.monotonic()
    assert world.client.property_value('GlobalHTTPProxy') == 'http://proxy.example:3128'
    assert world.client.handle_request(json_request('get')).ok
    assert time.monotonic() - began < scaled(0.5)
    assert world.reload_stats() == (1, 1)

    world.daemon.wait_for_log_line(
        '^Failed to do daemon reload via Hallgate: No answer from systemd within 5000 ms$',
        timeout=7, priority=ERROR)
    # Not asked again: bounded by the next change's own reload.
    later = change(world, 'SetGlobalNoProxy', 'localhost')
    wait_for_reload_after(world, later)
    assert len(world.reload_calls()) == 2


def test_change_during_a_reload_gives_one_more_after_it(serving):
    world = serving
    world.set_reload_mode('delay', delay=2)
    change(world, 'SetGlobalHTTPProxy', 'http://proxy.example:3128')
    first = world.wait_for_reload_calls(1)[0]
    # Its second is over while systemd still works on the first request.
    change(world, 'SetGlobalHTTPSProxy', 'https://proxy.example:3129')

    calls = world.wait_for_reload_calls(2, timeout=8)
    # Not beside the first but after it, and only one.
    assert calls[1] - first >= 2 - 0.05
    later = change(world, 'SetGlobalNoProxy', 'localhost')
    wait_for_reload_after(world, later)
    assert len(world.reload_calls()) == 3
    assert world.reload_stats()[1] == 1
    assert [line for line in world.daemon.log() if line.priority == ERROR] == []


def test_reload_connect_without_answer_is_bounded(world):
    # The daemon's own connection and the authorization library's pass;
    # the reload's own connection is accepted and never answered.
    with bus_relay(world, pass_through=2) as relay:
        world.allow_all()
        world.start_serving()
        change(world, 'SetGlobalHTTPProxy', 'http://proxy.example:3128')
        relay.wait_for_held(1)

        began = time.monotonic()
        assert world.client.property_value('GlobalHTTPProxy') == 'http://proxy.example:3128'
        assert time.monotonic() - began < scaled(0.5)
        world.daemon.wait_for_log_line(
            '^Failed to do daemon reload via Hallgate: No answer from the system bus within '
            '5000 ms$', timeout=7, priority=ERROR)
        assert world.reload_calls() == []
        # Not tried again.
        assert relay.accepted == 3
        world.stop_with_sigterm()


FAILED = 'org.freedesktop.DBus.Error.Failed'
OLD_CONFIG = ('GlobalHTTPProxy=http://old:0ldPa55@old.example:3128\n'
              'GlobalHTTPSProxy=https://old.example:3129\nGlobalNoProxy=localhost\n')
SECRET = 's3cret'

# A change that cannot be stored or handed on, by bus method and by JSON
# request: (the call, the directory made read-only, what its refusal
# starts with, the daemon's own line about it).
UNSTORABLE = [
    pytest.param(PROXY_IFACE, 'SetGlobalHTTPProxy', f'http://alice:{SECRET}@proxy.example:3128',
                 'config', 'Failed to store the global HTTP proxy: ',
                 (WARNING, 'Failed to write proxy config file: '), id='setter'),
    pytest.param(BACKEND_IFACE, 'HandleRequest', json_request('set', {
        'globalHttpsProxy': f'https://alice:{SECRET}@proxy.example:3129',
        'globalNoProxyList': [f'{SECRET}.example']}),
        'config', 'Failed to store the global HTTPS proxy: ',
        (WARNING, 'Failed to write proxy config file: '), id='json-set'),
    # proxy.env cannot be written: the change is not handed on, so it is
    # not taken either.
    pytest.param(PROXY_IFACE, 'SetGlobalHTTPProxy', f'http://alice:{SECRET}@proxy.example:3128',
                 'run', 'Failed to hand on the global HTTP proxy: ',
                 (ERROR, 'Failed to set proxies via Hallgate: '), id='setter-proxy-env'),
    pytest.param(BACKEND_IFACE, 'HandleRequest', json_request('set', {
        'globalHttpsProxy': f'https://alice:{SECRET}@proxy.example:3129',
        'globalNoProxyList': [f'{SECRET}.example']}),
        'run', 'Failed to hand on the global HTTPS proxy: ',
        (ERROR, 'Failed to set proxies via Hallgate: '), id='json-set-proxy-env'),
]


@pytest.mark.parametrize('interface, method, argument, read_only, refusal, logged', UNSTORABLE)
def test_change_that_cannot_be_stored_is_refused_and_changes_nothing(
        world, interface, method, argument, read_only, refusal, logged):
    world.write_config(OLD_CONFIG)
    world.allow_all()
    world.start_serving()
    shown = world.client.shown()
    env = world.env_file.read_bytes()
    mark = world.client.mark()

    directory = world.config_dir if read_only == 'config' else world.run_dir
    directory.chmod(0o555)
    try:
        result = world.client.call(method, string_args(argument), interface=interface)
    finally:
        directory.chmod(0o755)

    assert (result.error_name, result.error_message[:len(refusal)]) == (FAILED, refusal)
    assert result.error_message.endswith(': Permission denied'), result.error_message
    assert SECRET not in result.error_message
    said = [line for line in world.daemon.log() if line.text.startswith(logged[1])]
    assert [line.priority for line in said] == [logged[0]]
    assert SECRET not in world.daemon.stdout_path.read_text()
    # Stored, shown and handed on as before, no temporary file left;
    # nothing announced.
    assert world.read_config() == OLD_CONFIG
    assert sorted(p.name for p in world.config_dir.iterdir()) == ['config']
    assert world.client.shown() == shown
    assert world.env_file.read_bytes() == env
    assert world.run_watch.replacements('proxy.env') == 1
    assert [line.text for line in world.daemon.log() if line.text.startswith('Updated')] == []
    # No reload, no signal: bounded by the next change's own.
    later = change(world, 'SetGlobalNoProxy', 'localhost,.example.com')
    wait_for_reload_after(world, later)
    assert len(world.reload_calls()) == 1
    assert [r.args[1] for r in world.client.matching(is_properties_changed, mark)] == [
        {'GlobalNoProxy': 'localhost,.example.com'}]


def hand_edited(no_proxy_length):
    """A hand-edited file holding a no-proxy value longer than any setter
    allows: 50 bytes of keys and line ends, and the value."""
    return f'GlobalHTTPProxy=\nGlobalHTTPSProxy=\nGlobalNoProxy={"x" * no_proxy_length}\n'


def longest(scheme):
    """A proxy URL of the longest length accepted, 2048 bytes."""
    url = f'{scheme}://{"u" * 2000}:p@h.example:3128'
    return url[:len(scheme) + 3] + 'u' * (2048 - len(url)) + url[len(scheme) + 3:]


# (no-proxy length in the hand-edited file, whether the 2048-byte HTTP
# proxy still fits)
FILE_SIZES = [
    pytest.param(7902, True, id='10000-bytes'),
    pytest.param(7903, False, id='10001-bytes'),
    pytest.param(8965, False, id='9015-bytes-before'),
]


@pytest.mark.parametrize('no_proxy_length, fits', FILE_SIZES)
def test_change_is_refused_when_the_file_would_pass_the_limit(world, no_proxy_length, fits):
    world.write_config(hand_edited(no_proxy_length))
    world.allow_all()
    world.start_serving()
    value = longest('http')
    assert len(value) == 2048

    result = world.client.call('SetGlobalHTTPProxy', string_args(value))

    size = 50 + no_proxy_length + 2048
    if fits:
        assert result.ok, result.error_message
        assert world.config_file.stat().st_size == size == 10000
    else:
        assert (result.error_name, result.error_message) == (
            FAILED, 'Failed to store the global HTTP proxy: Config file /etc/harrowd/config '
                    f'would be larger than allowed: {size}')
        assert world.read_config() == hand_edited(no_proxy_length)
        assert world.daemon.count_log('Failed to write proxy config file: Config file '
                                      f'/etc/harrowd/config would be larger than allowed: {size}',
                                      WARNING) == 1
        # The hand-edited list is longer than the validator allows: shown
        # as unset, and so not handed on.
        assert world.env_variables() == {}
    # Whatever was written, the next start takes it.
    world.stop_with_sigterm()
    world.start_serving()
    assert world.client.property_value('GlobalHTTPProxy') == (
        value.replace(':p@', ':*@') if fits else '')


def test_json_change_keeps_the_members_before_the_one_that_does_not_fit(world):
    world.write_config(hand_edited(7950))
    world.allow_all()
    world.start_serving()
    mark = world.client.mark()

    result = world.client.handle_request(json_request('set', {
        'globalHttpProxy': 'http://h.example:3128', 'globalHttpsProxy': longest('https')}))

    # 8021 bytes with the first member, 10069 with the second as well.
    assert (result.error_name, result.error_message) == (
        FAILED, 'Failed to store the global HTTPS proxy: Config file /etc/harrowd/config would '
                'be larger than allowed: 10069')
    assert world.read_config() == hand_edited(7950).replace(
        'GlobalHTTPProxy=', 'GlobalHTTPProxy=http://h.example:3128')
    assert [r.args[1] for r in world.client.matching(is_properties_changed, mark)] == [
        {'GlobalHTTPProxy': 'http://h.example:3128'}]
    assert world.env_variables() == {'http_proxy': 'http://h.example:3128',
                                     'HTTP_PROXY': 'http://h.example:3128'}
    world.wait_for_reload_calls(1)


# A one-second wait, timed to the millisecond; a request takes its own
# time on top.
RELOAD_AT = (0.95, 1.85)
PENDING_RELOAD_FAILURES = [
    # The change is refused.
    pytest.param('config_dir', False, id='config-file'),
    # The change cannot be handed on, so it is refused too.
    pytest.param('run_dir', False, id='proxy-env'),
]


@pytest.mark.parametrize('locked, accepted', PENDING_RELOAD_FAILURES)
def test_failed_write_leaves_a_pending_reload_as_it_was(serving, locked, accepted):
    world = serving
    first = change(world, 'SetGlobalHTTPProxy', 'http://first.example:3128')
    # Near the end of the wait: a restarted one would end almost a second
    # too late. Nothing to wait for but the clock.
    time.sleep(0.9)
    directory = getattr(world, locked)
    directory.chmod(0o555)
    try:
        result = world.client.call('SetGlobalHTTPSProxy', string_args('https://second.example:1'))
    finally:
        directory.chmod(0o755)

    assert result.ok == accepted
    reload = world.wait_for_reload_calls(1)[0]
    assert RELOAD_AT[0] <= reload - first <= RELOAD_AT[1]
    later = change(world, 'SetGlobalNoProxy', 'localhost')
    wait_for_reload_after(world, later)
    assert len(world.reload_calls()) == 2


# (what is set, what everyone may read, what root's apt gets)
PUBLISHED = [
    pytest.param({'SetGlobalHTTPProxy': "http://o%40ps:a$'%22%5C%60%20b@proxy.example:3128",
                  'SetGlobalHTTPSProxy': 'https://sec:pw@[fd00::1]:3129/',
                  'SetGlobalNoProxy': 'localhost,.example.com'},
                 {'http_proxy': 'http://proxy.example:3128',
                  'https_proxy': 'https://[fd00::1]:3129/', 'no_proxy': 'localhost,.example.com'},
                 # A blank cannot be one token of apt's file: no line for it.
                 'machine https://[fd00::1]:3129 login sec password pw\n', id='credentials'),
    pytest.param({'SetGlobalHTTPProxy': 'http://ops@proxy.example:3128'},
                 {'http_proxy': 'http://proxy.example:3128'},
                 'machine http://proxy.example:3128 login ops\n', id='user-only'),
    pytest.param({'SetGlobalHTTPProxy': 'http://proxy.example:3128'},
                 {'http_proxy': 'http://proxy.example:3128'}, '', id='none'),
]


@pytest.mark.parametrize('changes, public, apt_auth', PUBLISHED)
def test_public_copy_and_apt_credentials_follow_each_change(serving, changes, public, apt_auth):
    world = serving
    public_file = world.run_dir / 'proxy-public.env'
    apt_file = world.run_dir / 'apt-auth.conf'
    files = (world.env_file, apt_file, public_file)
    # How often each file's contents changed: a change replaces exactly
    # the files it alters.
    altered = {path.name: 0 for path in files}
    before = {path.name: path.read_bytes() for path in files}
    for method, value in changes.items():
        change(world, method, value)
        for path in files:
            now = path.read_bytes()
            altered[path.name] += now != before[path.name]
            before[path.name] = now
    expected = dict(public)
    expected.update({name.upper(): value for name, value in public.items()})
    assert world.env_variables(public_file) == expected
    assert apt_file.read_text() == apt_auth
    modes = {path.name: (path.stat().st_mode & 0o7777, path.stat().st_uid) for path in files}
    assert modes == {'proxy.env': (0o600, SERVICE_UID), 'apt-auth.conf': (0o600, SERVICE_UID),
                     'proxy-public.env': (0o644, SERVICE_UID)}
    # proxy.env holds every value, so each change alters it.
    assert altered['proxy.env'] == len(changes)
    # One replacement of each at start, then one per change that altered it.
    for name in modes:
        assert world.run_watch.replacements(name) == 1 + altered[name], name


# What a hand may do to the public copy that its text does not show, and
# what that left on it.
PUBLIC_COPY_DISTURBED = [
    pytest.param(lambda path: path.chmod(0o600), lambda st, path: st.st_mode & 0o7777 == 0o600,
                 id='mode'),
    pytest.param(lambda path: os.link(path, path.with_name('public-copy-link')),
                 lambda st, path: st.st_nlink == 2, id='other-link'),
    pytest.param(lambda path: set_acl(path, NOBODY_READS),
                 lambda st, path: 'system.posix_acl_access' in os.listxattr(path), id='acl'),
]


@pytest.mark.parametrize('disturb, disturbed', PUBLIC_COPY_DISTURBED)
def test_a_file_is_left_alone_only_when_it_is_what_its_write_makes(serving, disturb, disturbed):
    world = serving
    public_file = world.run_dir / 'proxy-public.env'
    change(world, 'SetGlobalHTTPProxy', 'http://ops:pw1@proxy.example:3128')
    text = public_file.read_bytes()
    # Another password: the public copy's text stays, and so does the file.
    change(world, 'SetGlobalHTTPProxy', 'http://ops:pw2@proxy.example:3128')
    assert world.run_watch.replacements('proxy-public.env') == 1 + 1
    disturb(public_file)
    assert disturbed(public_file.stat(), public_file)
    change(world, 'SetGlobalHTTPProxy', 'http://ops:pw3@proxy.example:3128')
    # Now the write replaces it, as it would make it.
    assert world.run_watch.replacements('proxy-public.env') == 1 + 2
    st = public_file.stat()
    assert (st.st_mode & 0o7777, st.st_nlink, st.st_uid) == (0o644, 1, SERVICE_UID)
    assert 'system.posix_acl_access' not in os.listxattr(public_file)
    assert public_file.read_bytes() == text


def test_a_write_that_fails_puts_the_others_back(serving):
    world = serving
    change(world, 'SetGlobalHTTPProxy', 'http://first:pw1@proxy.example:3128')
    before = {name: (world.run_dir / name).read_bytes() for name in ('proxy.env', 'apt-auth.conf')}
    # The public copy cannot be replaced: a directory stands in its way.
    (world.run_dir / 'proxy-public.env').unlink()
    (world.run_dir / 'proxy-public.env').mkdir()
    try:
        result = world.client.call('SetGlobalHTTPProxy',
                                   string_args('http://second:pw2@proxy.example:3128'))
        assert result.error_name == 'org.freedesktop.DBus.Error.Failed'
        line = world.daemon.wait_for_log_line('^Failed to set proxies via Hallgate: ',
                                              priority=ERROR)
        assert '/run/harrowd/proxy-public.env' in line.text and 'pw' not in line.text
        after = {name: (world.run_dir / name).read_bytes() for name in before}
    finally:
        (world.run_dir / 'proxy-public.env').rmdir()
    assert after == before
    # They were written and put back, not left alone: at start, the first
    # change, and the second one's write and its undoing.
    for name in before:
        assert world.run_watch.replacements(name) == 1 + 1 + 2, name


OTHER_GID = 4242 if SERVICE_GID != 4242 else 4243
NOBODY_READS = [(ACL_USER_OBJ, 7, ACL_NO_ID), (ACL_USER, 4, 65534), (ACL_GROUP_OBJ, 5, ACL_NO_ID),
                (ACL_MASK, 5, ACL_NO_ID), (ACL_OTHER, 0, ACL_NO_ID)]


def setgid_dir_of_another_group(world):
    if not IS_ROOT:
        pytest.skip('a directory of another group needs root')
    os.chown(world.config_dir, SERVICE_UID, OTHER_GID)
    os.chmod(world.config_dir, 0o2755)


def default_acl(world):
    # Refused at start; here it comes afterwards, as a hand would add it.
    set_acl(world.config_dir, NOBODY_READS, 'default')


# (what the directory would give a new file, whether before the start)
DIRECTORY_GIFTS = [
    pytest.param(setgid_dir_of_another_group, True, id='setgid-directory-of-another-group'),
    pytest.param(default_acl, False, id='default-acl-for-nobody'),
]


@pytest.mark.parametrize('prepare, before_start', DIRECTORY_GIFTS)
def test_written_config_has_the_daemons_group_and_no_acl(world, prepare, before_start):
    world.allow_all()
    if before_start:
        prepare(world)
    world.start_serving()
    if not before_start:
        prepare(world)

    change(world, 'SetGlobalHTTPProxy', 'http://u:secret@h.example:3128')

    st = world.config_file.stat()
    assert (st.st_mode & 0o7777, st.st_uid, st.st_gid) == (0o640, SERVICE_UID, SERVICE_GID)
    with pytest.raises(OSError) as no_acl:
        os.getxattr(world.config_file, 'system.posix_acl_access')
    assert no_acl.value.errno == errno.ENODATA
    # The next start takes what was written, once the directory is fit.
    world.stop_with_sigterm()
    if not before_start:
        os.removexattr(world.config_dir, 'system.posix_acl_default')
    world.start_serving()
    assert world.client.property_value('GlobalHTTPProxy') == 'http://u:******@h.example:3128'
