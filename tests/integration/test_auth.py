"""Who may change the settings (polkit) and who may own the name (the bus
policy)."""

import time

import pytest
from gi.repository import Gio, GLib

from harness import (ACTIONS, BACKEND_IFACE, BUS_NAME, IS_ROOT, OBJECT_PATH, POLKIT_IFACE,
                     POLKIT_NAME, POLKIT_PATH, PROPERTIES_IFACE, PROPERTY_NAMES, PROXY_IFACE, SERVICE_UID,
                     BusClient, is_properties_changed, json_request, run_tool, scaled,
                     string_args, wait_until)

# Each action has one call here, and the one property it changes when
# granted.
CALLS = {
    'SetGlobalHTTPProxy': (PROXY_IFACE, 'http://proxy.example:3128', 'GlobalHTTPProxy',
                           'http://proxy.example:3128', 'Updated global HTTP proxy'),
    'SetGlobalHTTPSProxy': (PROXY_IFACE, 'https://proxy.example:3129', 'GlobalHTTPSProxy',
                            'https://proxy.example:3129', 'Updated global HTTPS proxy'),
    'SetGlobalNoProxy': (PROXY_IFACE, 'localhost', 'GlobalNoProxy', 'localhost',
                         'Updated global no_proxy'),
    'HandleRequest': (BACKEND_IFACE,
                      json_request('set', {'globalNoProxyList': ['localhost', '.example.com']}),
                      'GlobalNoProxy', 'localhost,.example.com', 'Updated global no_proxy'),
}


def make_call(client, method):
    interface, argument = CALLS[method][:2]
    return client.call(method, string_args(argument), interface=interface)


@pytest.mark.parametrize('allowed', list(ACTIONS))
def test_polkit_decides_each_method(world, allowed):
    world.allow(allowed)
    world.start_serving()
    client = world.client
    denied = [m for m in ACTIONS if m != allowed]

    for method in denied:
        result = make_call(client, method)
        assert result.error_name == 'org.freedesktop.DBus.Error.AccessDenied'
        assert ACTIONS[method] in result.error_message
    # The allowed call comes last; its signal bounds the denied ones'.
    assert make_call(client, allowed).ok
    client.wait_for(is_properties_changed, 5, 'PropertiesChanged')

    # A denied method was never served: no log, no value, no signal.
    prop, value, updated = CALLS[allowed][2:]
    assert [s.args[1] for s in client.matching(is_properties_changed)] == [{prop: value}]
    assert [line.text for line in world.daemon.log() if line.text.startswith('Updated')] == [
        updated]
    assert not any(line.text.startswith('Orvane') for line in world.daemon.log())
    assert world.read_config() == ''.join(
        f'{p}={value if p == prop else ""}\n'
        for p in PROPERTY_NAMES)
    assert {p: client.property_value(p) for p in PROPERTY_NAMES} == {
        p: value if p == prop else '' for p in PROPERTY_NAMES}


def test_polkit_that_does_not_answer_counts_as_denial(world):
    world.allow_all()
    world.mock_call(POLKIT_NAME, POLKIT_PATH, 'SimulateHang', GLib.Variant('(b)', (True,)))
    world.start_serving()
    client = world.client

    began = time.monotonic()
    result = client.call('SetGlobalHTTPProxy', string_args('http://proxy.example:3128'),
                         timeout=15)
    waited = time.monotonic() - began

    assert result.error_name == 'org.freedesktop.DBus.Error.AccessDenied'
    assert ACTIONS['SetGlobalHTTPProxy'] in result.error_message
    # The authorization library's bound is about three seconds.
    assert 2.5 <= waited <= 5.0
    assert world.daemon.count_log('Updated global HTTP proxy') == 0
    assert not world.config_file.exists()
    # The daemon serves on once polkit answers again: it finds out by
    # asking again in the background, within another bound. Until then a
    # change is refused at once, saying why.
    world.mock_call(POLKIT_NAME, POLKIT_PATH, 'SimulateHang', GLib.Variant('(b)', (False,)))
    refusals = []

    def accepted():
        asked = time.monotonic()
        result = client.call('SetGlobalHTTPProxy', string_args('http://proxy.example:3128'))
        if not result.ok:
            refusals.append((result.error_name, time.monotonic() - asked,
                             'polkit is not answering' in result.error_message))
        return result.ok

    wait_until(accepted, 8, 'a change accepted once polkit answers again')
    assert all(name == 'org.freedesktop.DBus.Error.AccessDenied' and took < scaled(0.5) and said
               for name, took, said in refusals), refusals


def test_a_polkit_that_does_not_answer_costs_queued_calls_one_bound(world):
    world.write_config('GlobalHTTPProxy=http://old.example:3128\n')
    world.allow_all()
    world.mock_call(POLKIT_NAME, POLKIT_PATH, 'SimulateHang', GLib.Variant('(b)', (True,)))
    world.start_serving()
    queued = BusClient(world.bus.address)

    def send(method, interface, argument):
        message = Gio.DBusMessage.new_method_call(BUS_NAME, OBJECT_PATH, interface, method)
        message.set_body(argument)
        return queued.conn.send_message(message, Gio.DBusSendMessageFlags.NONE)[1]

    try:
        began = time.monotonic()
        # Ten changes queue up behind the first check, and a read behind them.
        serials = [send('SetGlobalHTTPProxy', PROXY_IFACE,
                        string_args(f'http://h{i}.example:3128')) for i in range(10)]
        serials.append(send('HandleRequest', BACKEND_IFACE, string_args(
            json_request('set', {'globalNoProxyList': ['n.example']}))))
        read_serial = send('Get', PROPERTIES_IFACE,
                           GLib.Variant('(ss)', (PROXY_IFACE, 'GlobalHTTPProxy')))

        read = queued.wait_for(lambda r: r.reply_serial == read_serial, scaled(10), 'the read')
        # Only the first check waits out the bound, not each of them.
        assert time.monotonic() - began < scaled(4.5)
        assert read.type == Gio.DBusMessageType.METHOD_RETURN
        assert read.args == ('http://old.example:3128',)
        replies = [queued.wait_for(lambda r, s=serial: r.reply_serial == s, 1, f'reply {serial}')
                   for serial in serials]
    finally:
        queued.close()
    assert all(r.error_name == 'org.freedesktop.DBus.Error.AccessDenied' for r in replies)
    assert 'timed out' in replies[0].args[0]
    assert all('polkit is not answering' in r.args[0] for r in replies[1:]), [
        r.args[0] for r in replies[1:]]
    assert world.read_config() == 'GlobalHTTPProxy=http://old.example:3128\n'


# How long polkit takes about the slow caller: past the daemon's bound of
# about three seconds, with room for the next call to come before it ends,
# and within the bound of the daemon's probe (three seconds past the
# check's) and its idle exit (ten seconds).
SLOW_S = 4.5


@pytest.mark.parametrize('whole', [False, True], ids=['alone', 'whole'])
def test_a_caller_polkit_is_slow_about_does_not_lock_the_others_out(world, whole):
    """One caller's check outlasts the bound. With a polkit that answers
    the others meanwhile ('alone'), the next caller is authorized right
    after; with one that answers nobody until the slow check is done
    ('whole', as polkitd's rules engine), the next caller is refused at once
    until then and authorized as soon as polkit answers. Either way polkit
    is asked about the slow caller once, not again by the daemon."""
    world.allow_all()
    world.start_serving()
    slow = BusClient(world.bus.address)
    other = world.client
    try:
        world.mock_call(POLKIT_NAME, POLKIT_PATH, 'SetSlowSubject',
                        GLib.Variant('(sdb)', (slow.unique_name, SLOW_S, whole)))
        began = time.monotonic()
        result = make_call(slow, 'SetGlobalHTTPSProxy')
        assert result.error_name == 'org.freedesktop.DBus.Error.AccessDenied'
        assert 'timed out' in result.error_message
        assert 2.5 <= time.monotonic() - began <= scaled(4.0)

        if whole:
            asked = time.monotonic()
            refused = make_call(other, 'SetGlobalHTTPProxy')
            assert time.monotonic() - asked < scaled(0.5)
            assert refused.error_name == 'org.freedesktop.DBus.Error.AccessDenied'
            assert 'polkit is not answering' in refused.error_message
            # polkit's first answer to anyone after the slow check: the
            # slow question was not put to it again.
            other.call_ok('Get', GLib.Variant('(ss)', (POLKIT_IFACE, 'BackendName')),
                          interface=PROPERTIES_IFACE, dest=POLKIT_NAME, path=POLKIT_PATH,
                          timeout=scaled(3 * SLOW_S))
            assert time.monotonic() - began < SLOW_S + scaled(1.0)

        # The daemon hears that polkit answers again from its probe's reply,
        # which may still be on its way when the test has polkit's own.
        wait_until(lambda: make_call(other, 'SetGlobalHTTPProxy').ok, 0.5,
                   "the other caller's change")
        assert other.property_value('GlobalHTTPProxy') == 'http://proxy.example:3128'
        assert other.property_value('GlobalHTTPSProxy') == ''
        assert polkit_subjects(world).count(slow.unique_name) == 1
        # The refusal says which of the two it was.
        assert ('it answers other checks' in result.error_message) == (not whole)
    finally:
        slow.close()


def test_reads_never_ask_polkit_but_json_changes_do(world):
    # polkit hangs: a call that asked it would outlast its one-second timeout.
    world.allow_all()
    world.mock_call(POLKIT_NAME, POLKIT_PATH, 'SimulateHang', GLib.Variant('(b)', (True,)))
    world.start_serving()
    client = world.client

    read = client.call('Get', string_args(PROXY_IFACE, 'GlobalHTTPProxy'),
                       interface=PROPERTIES_IFACE, timeout=1)
    read_all = client.call('GetAll', string_args(PROXY_IFACE), interface=PROPERTIES_IFACE,
                           timeout=1)
    json_read = client.handle_request(json_request('get'), timeout=1)
    began = time.monotonic()
    request = client.handle_request(
        json_request('set', {'globalHttpProxy': 'http://proxy.example:3128'}), timeout=15)
    waited = time.monotonic() - began

    assert read.ok and read_all.ok and json_read.ok
    # A JSON change waited for polkit's answer, and one that never comes is
    # a denial: the change was not made.
    assert request.error_name == 'org.freedesktop.DBus.Error.AccessDenied'
    assert ACTIONS['HandleRequest'] in request.error_message
    assert 2.5 <= waited <= 5.0
    assert not any(line.text.startswith(('Updated', 'Orvane')) for line in world.daemon.log())
    assert not world.config_file.exists()


def polkit_subjects(world):
    """The subject names of the CheckAuthorization calls polkit has had."""
    (calls,) = world.mock_call(POLKIT_NAME, POLKIT_PATH, 'GetMethodCalls',
                               GLib.Variant('(s)', ('CheckAuthorization',)))
    return [args[0][1]['name'] for _, args in calls]


@pytest.mark.skipif(not IS_ROOT, reason='needs root for a caller of uid 0')
@pytest.mark.parametrize('polkit', ['denies', 'hangs'])
def test_root_by_the_bus_is_authorized_without_polkit(world, polkit):
    world.allow()
    if polkit == 'hangs':
        world.mock_call(POLKIT_NAME, POLKIT_PATH, 'SimulateHang', GLib.Variant('(b)', (True,)))
    world.start_serving()
    root = BusClient(world.bus.address, uid=0)
    try:
        # Every change as root is made at once, and polkit hears of none.
        for method in ACTIONS:
            began = time.monotonic()
            assert make_call(root, method).ok, method
            assert time.monotonic() - began < 2.0, method
        assert polkit_subjects(world) == []
        assert world.daemon.count_log('Updated global no_proxy') == 2

        # Anyone else is still polkit's to decide, and asked about by the
        # name the bus gave them.
        if polkit == 'denies':
            result = make_call(world.client, 'SetGlobalNoProxy')
            assert result.error_name == 'org.freedesktop.DBus.Error.AccessDenied'
            assert polkit_subjects(world) == [world.client.unique_name]
    finally:
        root.close()


POLKIT_FAILURE = '100% %s %d broken'


@pytest.mark.polkit(f'failing:{POLKIT_FAILURE}')
def test_polkit_error_message_reaches_the_caller_unchanged(world):
    world.start_serving()

    result = world.client.call('SetGlobalNoProxy', string_args('localhost'))

    assert result.error_name == 'org.freedesktop.DBus.Error.AccessDenied'
    assert POLKIT_FAILURE in result.error_message
    assert world.daemon.count_log('Updated global no_proxy') == 0
    assert world.client.property_value('GlobalNoProxy') == ''


def as_user(world, uid, *argv):
    return run_tool(world, ['setpriv', f'--reuid={uid}', f'--regid={uid}', '--clear-groups',
                            *argv], check=False)


def as_nobody(world, *argv):
    return as_user(world, 65534, *argv)


def gdbus_call(interface, method, *args, dest=BUS_NAME, path=OBJECT_PATH):
    return ['gdbus', 'call', '--system', '--dest', dest, '--object-path', path,
            '--method', f'{interface}.{method}', *args]


@pytest.mark.skipif(not IS_ROOT, reason='needs root to run a client as another user')
def test_only_the_service_user_may_own_the_name(world):
    request_name = gdbus_call('org.freedesktop.DBus', 'RequestName', BUS_NAME, '0',
                              dest='org.freedesktop.DBus', path='/org/freedesktop/DBus')

    refused = as_nobody(world, *request_name)
    granted = as_user(world, SERVICE_UID, *request_name)

    assert refused.returncode != 0
    assert 'org.freedesktop.DBus.Error.AccessDenied' in refused.stderr
    assert 'not allowed to own the service "com.zorvik.Proxy1"' in refused.stderr
    # The service user stands for harrowd in the policy.
    assert granted.returncode == 0, granted.stderr
    assert granted.stdout.strip() == '(uint32 1,)'


@pytest.mark.skipif(not IS_ROOT, reason='needs root to run a client as another user')
def test_anyone_may_call_polkit_decides(serving):
    world = serving
    set_http = gdbus_call(PROXY_IFACE, 'SetGlobalHTTPProxy', 'http://proxy.example:3128')

    read = as_nobody(world, 'busctl', f'--address={world.bus.address}', 'get-property', BUS_NAME,
                     OBJECT_PATH, PROXY_IFACE, 'GlobalHTTPProxy')
    introspect = as_nobody(world, 'gdbus', 'introspect', '--system', '--dest', BUS_NAME,
                           '--object-path', OBJECT_PATH)
    world.allow()
    denied = as_nobody(world, *set_http)
    world.allow_all()
    allowed = as_nobody(world, *set_http)
    other = as_nobody(world, *gdbus_call('com.example.Other', 'Do'))

    assert (read.returncode, read.stdout) == (0, 's ""\n')
    assert introspect.returncode == 0 and 'SetGlobalHTTPProxy' in introspect.stdout
    assert denied.returncode != 0
    assert 'org.freedesktop.DBus.Error.AccessDenied' in denied.stderr
    assert ACTIONS['SetGlobalHTTPProxy'] in denied.stderr
    assert allowed.returncode == 0, allowed.stderr
    # Only the declared interfaces are open: the bus itself refuses others.
    assert other.returncode != 0 and 'Rejected send message' in other.stderr
