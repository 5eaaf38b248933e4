"""The com.zorvik.Proxy1 interface: setters, properties, signal, errors."""

import json

import pytest
from gi.repository import Gio, GLib

from harness import (BACKEND_IFACE, ENV_NAMES, INFO, JSON_API, PROPERTIES_IFACE, PROPERTY_NAMES,
                     PROXY_IFACE, REPO_ROOT, SERVICE_GID, SERVICE_UID, config_text,
                     is_properties_changed, json_request, string_args)

STORED = ('GlobalHTTPProxy=http://keep:me@cache.example:3128\n'
          'GlobalHTTPSProxy=https://cache.example:3129\n'
          'GlobalNoProxy=localhost\n')


SETTERS = [
    pytest.param('SetGlobalHTTPProxy', 'GlobalHTTPProxy', 'http://alice:s3cret@proxy.example:3128',
                 'http://alice:******@proxy.example:3128', 'Updated global HTTP proxy', id='http'),
    pytest.param('SetGlobalHTTPSProxy', 'GlobalHTTPSProxy',
                 'https://bob:pa%40ss@[2001:db8::1]:8443/',
                 'https://bob:*******@[2001:db8::1]:8443/', 'Updated global HTTPS proxy',
                 id='https'),
    pytest.param('SetGlobalNoProxy', 'GlobalNoProxy', 'localhost,127.0.0.1,10.0.0.0/8,.example.com',
                 'localhost,127.0.0.1,10.0.0.0/8,.example.com', 'Updated global no_proxy',
                 id='no-proxy'),
    # Nothing is stored, so the empty text is a change too.
    pytest.param('SetGlobalNoProxy', 'GlobalNoProxy', '', '', 'Updated global no_proxy',
                 id='no-proxy-empty'),
]


@pytest.mark.parametrize('method, prop, value, shown, logged', SETTERS)
def test_setter_stores_writes_hands_on_and_announces(serving, method, prop, value, shown, logged):
    world = serving
    client = world.client

    result = client.call(method, string_args(value))

    assert result.ok, result.error_message
    assert result.reply.body is None
    signal = client.wait_for(is_properties_changed, 5, 'PropertiesChanged')
    assert client.index_of(result.reply) < client.index_of(signal)
    assert signal.sender == world.daemon_owner
    assert signal.destination is None
    assert signal.body.get_type_string() == '(sa{sv}as)'
    assert signal.body.get_child_value(1).lookup_value(prop, None).get_type_string() == 's'
    assert signal.args == (PROXY_IFACE, {prop: shown}, [])

    assert client.property_value(prop) == shown
    assert world.daemon.count_log(logged, INFO) == 1
    # The file holds the raw value, in the three-line form.
    assert world.read_config() == config_text({prop: value})
    config = world.config_file.stat()
    assert (config.st_mode & 0o7777, config.st_uid, config.st_gid) == (
        0o640, SERVICE_UID, SERVICE_GID)
    assert world.config_watch.replacements('config') == 1
    # proxy.env: raw value under both names, nothing for empty values.
    env = world.env_file.stat()
    assert (env.st_mode & 0o7777, env.st_uid) == (0o600, SERVICE_UID)
    name = ENV_NAMES[prop]
    assert world.env_variables() == ({name: value, name.upper(): value} if value else {})
    # Replaced at start, and again only when the change alters it: an empty
    # value gives no variable, as an absent one does.
    assert world.run_watch.replacements('proxy.env') == (2 if value else 1)


def test_setting_the_stored_value_again_changes_nothing(world):
    world.write_config(STORED)
    world.allow_all()
    world.start_serving()
    client = world.client
    before = world.config_file.stat()

    result = client.call('SetGlobalHTTPProxy', string_args('http://keep:me@cache.example:3128'))

    # Answered and announced like a change...
    assert result.ok, result.error_message
    signal = client.wait_for(is_properties_changed, 5, 'PropertiesChanged')
    assert client.index_of(result.reply) < client.index_of(signal)
    assert signal.args == (PROXY_IFACE, {'GlobalHTTPProxy': 'http://keep:**@cache.example:3128'},
                           [])
    # ...but nothing was written or handed on.
    assert world.daemon.count_log('Updated global HTTP proxy') == 0
    assert world.read_config() == STORED
    after = world.config_file.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert world.config_watch.touched('config') == []
    assert world.run_watch.replacements('proxy.env') == 1


REJECTED = [
    pytest.param('SetGlobalHTTPProxy', 'ftp://proxy.example:21', 'Invalid global HTTP proxy',
                 id='http-scheme'),
    pytest.param('SetGlobalHTTPProxy', 'http://proxy.example', 'Invalid global HTTP proxy',
                 id='http-no-port'),
    pytest.param('SetGlobalHTTPProxy', 'http://u:p@ss@proxy.example:1', 'Invalid global HTTP proxy',
                 id='http-raw-at-in-password'),
    pytest.param('SetGlobalHTTPSProxy', 'https://proxy.example:65536', 'Invalid global HTTPS proxy',
                 id='https-port'),
    pytest.param('SetGlobalHTTPSProxy', 'https://proxy.example:443\nGlobalNoProxy=*',
                 'Invalid global HTTPS proxy', id='https-line-feed'),
    pytest.param('SetGlobalNoProxy', 'localhost, example.com', 'Invalid global no_proxy',
                 id='no-proxy-blank'),
    pytest.param('SetGlobalNoProxy', 'localhost,,example.com', 'Invalid global no_proxy',
                 id='no-proxy-empty-entry'),
    pytest.param('SetGlobalNoProxy', '10.0.0.0/33', 'Invalid global no_proxy',
                 id='no-proxy-prefix'),
]


@pytest.mark.parametrize('method, value, message', REJECTED)
def test_rejected_value_changes_nothing(world, method, value, message):
    world.write_config(STORED)
    world.allow_all()
    world.start_serving()
    client = world.client
    shown_before = {p: client.property_value(p) for p in PROPERTY_NAMES}

    result = client.call(method, string_args(value))

    assert (result.error_name, result.error_message) == (
        'org.freedesktop.DBus.Error.InvalidArgs', message)
    assert world.read_config() == STORED
    assert world.config_watch.touched('config') == []
    assert {p: client.property_value(p) for p in PROPERTY_NAMES} == shown_before
    assert not any(line.text.startswith('Updated') for line in world.daemon.log())
    # A later accepted call is announced; the rejected one never was.
    later = client.call('SetGlobalHTTPProxy', string_args('http://keep:me@cache.example:3128'))
    assert later.ok
    client.wait_for(is_properties_changed, 5, 'PropertiesChanged of the later call')
    assert [s.args[1] for s in client.matching(is_properties_changed)] == [
        {'GlobalHTTPProxy': 'http://keep:**@cache.example:3128'}]
    assert world.run_watch.replacements('proxy.env') == 1


def test_get_all_returns_the_three_properties(world):
    world.write_config(STORED)
    world.start_serving()

    result = world.client.call('GetAll', string_args(PROXY_IFACE),
                               interface=PROPERTIES_IFACE)

    assert result.ok
    assert result.reply.body.get_type_string() == '(a{sv})'
    assert result.value == ({'GlobalHTTPProxy': 'http://keep:**@cache.example:3128',
                             'GlobalHTTPSProxy': 'https://cache.example:3129',
                             'GlobalNoProxy': 'localhost'},)
    backend = world.client.call('GetAll', string_args(BACKEND_IFACE),
                                interface=PROPERTIES_IFACE)
    assert backend.value == ({},)


def get(name, interface=PROXY_IFACE):
    return lambda client: client.get_property(name, interface)


def set_property(client):
    return client.call('Set', GLib.Variant('(ssv)', (
        PROXY_IFACE, 'GlobalHTTPProxy', GLib.Variant('s', 'http://h.example:1'))),
        interface=PROPERTIES_IFACE)


# The bus library checks every call against the introspection data and
# answers these itself; the daemon's handlers never see them.
LIBRARY_ANSWERS = [
    pytest.param(get('Bogus'), 'org.freedesktop.DBus.Error.InvalidArgs', 'Bogus',
                 id='unknown-property'),
    pytest.param(get('GlobalHTTPProxy', BACKEND_IFACE), 'org.freedesktop.DBus.Error.InvalidArgs',
                 'GlobalHTTPProxy', id='property-of-the-other-interface'),
    pytest.param(get('GlobalHTTPProxy', 'com.example.Nope'),
                 'org.freedesktop.DBus.Error.InvalidArgs', 'com.example.Nope',
                 id='property-of-an-unknown-interface'),
    pytest.param(set_property, 'org.freedesktop.DBus.Error.InvalidArgs', 'GlobalHTTPProxy',
                 id='set-read-only-property'),
    pytest.param(lambda c: c.call('SetBogus', string_args('x')),
                 'org.freedesktop.DBus.Error.UnknownMethod', 'SetBogus', id='unknown-method'),
    pytest.param(lambda c: c.call('SetGlobalHTTPProxy', GLib.Variant('(i)', (1,))),
                 'org.freedesktop.DBus.Error.InvalidArgs', '(s)', id='wrong-argument-type'),
    pytest.param(lambda c: c.call('SetGlobalHTTPProxy'), 'org.freedesktop.DBus.Error.InvalidArgs',
                 '(s)', id='missing-argument'),
    pytest.param(lambda c: c.call('Other', string_args('{}'), interface=BACKEND_IFACE),
                 'org.freedesktop.DBus.Error.UnknownMethod', 'Other', id='unknown-backend-method'),
    pytest.param(lambda c: c.call('HandleRequest', GLib.Variant('(ss)', ('{}', '{}')),
                                  interface=BACKEND_IFACE),
                 'org.freedesktop.DBus.Error.InvalidArgs', '(s)', id='handle-request-arguments'),
]


@pytest.mark.parametrize('request_, error_name, mentioned', LIBRARY_ANSWERS)
def test_bus_library_refuses_undeclared_members(serving, request_, error_name, mentioned):
    world = serving

    result = request_(world.client)

    assert result.error_name == error_name
    assert mentioned in result.error_message
    assert world.client.property_value('GlobalHTTPProxy') == ''
    assert not world.config_file.exists()


def test_handle_request_answers_with_the_response_text(serving):
    result = serving.client.handle_request(json_request('get'))

    assert result.ok, result.error_message
    assert result.reply.body.get_type_string() == '(s)'
    # Nothing stored: both proxies empty, the no-proxy list without items.
    assert json.loads(result.value[0]) == {
        'api': JSON_API, 'version': 1,
        'data': {'globalHttpProxy': '', 'globalHttpsProxy': '', 'globalNoProxyList': []}}


def describe(interface):
    def args(list_, direction):
        return [(a.name, a.signature, direction) for a in list_]
    return {
        'methods': [(m.name, args(m.in_args, 'in') + args(m.out_args, 'out'))
                    for m in interface.methods],
        'properties': [(p.name, p.signature, int(p.flags)) for p in interface.properties],
        'signals': [(s.name, args(s.args, 'out')) for s in interface.signals],
    }


def test_introspection_matches_the_shipped_interface_xml(serving):
    result = serving.client.call('Introspect', interface='org.freedesktop.DBus.Introspectable')
    live = Gio.DBusNodeInfo.new_for_xml(result.value[0])
    shipped = Gio.DBusNodeInfo.new_for_xml(
        (REPO_ROOT / 'data' / 'com.zorvik.Proxy1.xml').read_text())

    live_interfaces = {i.name: i for i in live.interfaces}
    shipped_interfaces = {i.name: i for i in shipped.interfaces}
    assert sorted(shipped_interfaces) == sorted([BACKEND_IFACE, PROXY_IFACE])
    assert sorted(live_interfaces) == sorted([
        BACKEND_IFACE, PROXY_IFACE, 'org.freedesktop.DBus.Properties',
        'org.freedesktop.DBus.Introspectable', 'org.freedesktop.DBus.Peer'])
    for name, interface in shipped_interfaces.items():
        assert describe(live_interfaces[name]) == describe(interface)
    # Read-only, and no member is missing from the shipped description.
    readable = int(Gio.DBusPropertyInfoFlags.READABLE)
    assert [p[2] for p in describe(shipped_interfaces[PROXY_IFACE])['properties']] == [readable] * 3


def test_what_was_written_reads_back_at_the_next_start(serving):
    world = serving
    client = world.client
    # Nothing stored: the empty text is a change, and it is written as "".
    client.call_ok('SetGlobalHTTPSProxy', string_args(''))
    client.call_ok('SetGlobalHTTPProxy', string_args('http://alice:s3cret@proxy.example:3128'))
    client.call_ok('SetGlobalNoProxy', string_args('.example.com,192.168.0.0/16'))
    assert world.daemon.count_log('Updated global HTTPS proxy') == 1
    world.stop_with_sigterm()

    daemon = world.start_serving()

    assert {p: client.property_value(p) for p in PROPERTY_NAMES} == {
        'GlobalHTTPProxy': 'http://alice:******@proxy.example:3128',
        'GlobalHTTPSProxy': '',
        'GlobalNoProxy': '.example.com,192.168.0.0/16'}
    # The written empty value came back as the empty text, not as absent.
    client.call_ok('SetGlobalHTTPSProxy', string_args(''))
    assert daemon.count_log('Updated global HTTPS proxy') == 0
    assert world.env_variables() == {
        'http_proxy': 'http://alice:s3cret@proxy.example:3128',
        'HTTP_PROXY': 'http://alice:s3cret@proxy.example:3128',
        'no_proxy': '.example.com,192.168.0.0/16',
        'NO_PROXY': '.example.com,192.168.0.0/16'}
