"""The JSON API "unified-proxy-configuration" through HandleRequest: reads,
changes through the same setters, refusals, authorization, and what never
leaks."""

import json
import uuid

import pytest

from harness import (ACCESS_DENIED, ACTIONS, BACKEND_IFACE, BUS_NAME, ERROR, INVALID_ARGS, JSON_API,
                     OBJECT_PATH, PROXY_IFACE, config_text, is_properties_changed, json_request,
                     run_tool, string_args)

FAILED = 'Orvane request failed: '

STORED_VALUES = {'GlobalHTTPProxy': 'http://keep:me@cache.example:3128',
                 'GlobalHTTPSProxy': 'https://cache.example:3129',
                 'GlobalNoProxy': 'localhost,.example.com'}
STORED_DATA = {'globalHttpProxy': 'http://keep:**@cache.example:3128',
               'globalHttpsProxy': 'https://cache.example:3129',
               'globalNoProxyList': ['localhost', '.example.com']}
GET = json_request('get')


STORED = config_text(STORED_VALUES)


def response_text(data):
    """A success response as the daemon writes it: compact, members in
    order."""
    return json.dumps({'api': JSON_API, 'version': 1, 'data': data}, separators=(',', ':'))


def set_request(**data):
    return json_request('set', data)


def changes(client, since=0):
    """What each PropertiesChanged since `since` announced, in order."""
    return [s.args[1] for s in client.matching(is_properties_changed, since)]


def failures(daemon):
    """The messages of the "Orvane request failed" lines, with their level."""
    return [(line.priority, line.text.removeprefix(FAILED)) for line in daemon.log()
            if line.text.startswith(FAILED)]


def updates(daemon):
    return [line.text for line in daemon.log() if line.text.startswith('Updated')]


@pytest.fixture
def stored(world):
    """The daemon serving STORED, polkit granting every action."""
    world.write_config(STORED)
    world.allow_all()
    world.start_serving()
    return world


def assert_nothing_changed(world, shown_before):
    """Nothing stored, written, handed on or logged as an update. A reload
    is only ever armed by handing the values on, so an untouched proxy.env
    (written once, at start) also means no Reload."""
    assert world.read_config() == STORED
    assert world.config_watch.touched('config') == []
    assert world.run_watch.replacements('proxy.env') == 1
    assert world.client.shown() == shown_before
    assert updates(world.daemon) == []


def assert_only_a_later_call_announces(world, since):
    """A later setter call's signal bounds the signals before it: none of
    them may come from the request made after `since`."""
    later = world.client.call('SetGlobalHTTPSProxy', string_args('https://later.example:1'))
    assert later.ok, later.error_message
    world.client.wait_for(is_properties_changed, 5, 'the later call\'s signal', since=since)
    assert changes(world.client, since) == [{'GlobalHTTPSProxy': 'https://later.example:1'}]


# ---- reads

READS = [
    pytest.param('localhost,.example.com,10.0.0.0/8', 'localhost,.example.com,10.0.0.0/8',
                 ['localhost', '.example.com', '10.0.0.0/8'], id='three-entries'),
    pytest.param('localhost', 'localhost', ['localhost'], id='one-entry'),
    pytest.param('', '', [], id='empty'),
    # A hand-edited list that the validator refuses reads as the empty
    # text, for the property and the list alike; the getter never hands out
    # an entry that is empty.
    pytest.param('localhost,,.example.com', '', [], id='refused-by-the-validator'),
]


@pytest.mark.parametrize('stored_no_proxy, property_shows, items', READS)
def test_read_shows_what_the_properties_show(world, stored_no_proxy, property_shows, items):
    world.write_config(config_text(dict(STORED_VALUES, GlobalNoProxy=stored_no_proxy)))
    world.allow_all()
    world.start_serving()
    busctl = ['busctl', f'--address={world.bus.address}']

    prop = run_tool(world, [*busctl, 'get-property', BUS_NAME, OBJECT_PATH, PROXY_IFACE,
                            'GlobalHTTPProxy'])
    read = run_tool(world, [*busctl, '--json=short', 'call', BUS_NAME, OBJECT_PATH, BACKEND_IFACE,
                            'HandleRequest', 's', GET])

    assert prop.stdout == 's "http://keep:**@cache.example:3128"\n'
    reply = json.loads(read.stdout)
    assert reply['type'] == 's'
    # The exact text: compact, members in the order of the records.
    assert reply['data'] == [
        '{"api":"unified-proxy-configuration","version":1,"data":{'
        '"globalHttpProxy":"http://keep:**@cache.example:3128",'
        '"globalHttpsProxy":"https://cache.example:3129",'
        f'"globalNoProxyList":{json.dumps(items, separators=(",", ":"))}}}}}']
    assert world.client.property_value('GlobalNoProxy') == property_shows
    assert failures(world.daemon) == []
    assert changes(world.client) == []
    assert world.config_watch.touched('config') == []


# ---- changes

def test_change_of_one_member_calls_only_its_setter(stored):
    world = stored
    client = world.client
    mark = client.mark()

    result = client.handle_request(set_request(
        globalHttpsProxy='https://ops:t0ps3cret@new.example:8443'))

    assert result.ok, result.error_message
    masked = 'https://ops:*********@new.example:8443'
    assert result.value == (response_text(dict(STORED_DATA, globalHttpsProxy=masked)),)
    signals = client.matching(is_properties_changed, mark)
    assert [s.args for s in signals] == [(PROXY_IFACE, {'GlobalHTTPSProxy': masked}, [])]
    assert signals[0].sender == world.daemon_owner
    assert client.index_of(signals[0]) < client.index_of(result.reply)
    assert updates(world.daemon) == ['Updated global HTTPS proxy']
    assert world.read_config() == config_text(
        dict(STORED_VALUES, GlobalHTTPSProxy='https://ops:t0ps3cret@new.example:8443'))
    assert world.config_watch.replacements('config') == 1
    assert client.property_value('GlobalHTTPSProxy') == masked


def test_change_of_all_members_announces_each_before_the_reply(serving):
    world = serving
    client = world.client

    result = client.handle_request(set_request(
        globalHttpProxy='http://alice:s3cret@proxy.example:3128',
        globalHttpsProxy='https://proxy.example:3129',
        globalNoProxyList=['localhost', '10.0.0.0/8', '.example.com']))

    assert result.ok, result.error_message
    data = {'globalHttpProxy': 'http://alice:******@proxy.example:3128',
            'globalHttpsProxy': 'https://proxy.example:3129',
            'globalNoProxyList': ['localhost', '10.0.0.0/8', '.example.com']}
    assert result.value == (response_text(data),)
    signals = client.matching(is_properties_changed)
    assert [s.args[1] for s in signals] == [
        {'GlobalHTTPProxy': 'http://alice:******@proxy.example:3128'},
        {'GlobalHTTPSProxy': 'https://proxy.example:3129'},
        {'GlobalNoProxy': 'localhost,10.0.0.0/8,.example.com'}]
    assert all(client.index_of(s) < client.index_of(result.reply) for s in signals)
    # Each member is a setter call of its own: stored, written and handed on.
    assert updates(world.daemon) == [
        'Updated global HTTP proxy', 'Updated global HTTPS proxy', 'Updated global no_proxy']
    assert world.config_watch.replacements('config') == 3
    assert world.run_watch.replacements('proxy.env') == 1 + 3
    assert world.read_config() == config_text({
        'GlobalHTTPProxy': 'http://alice:s3cret@proxy.example:3128',
        'GlobalHTTPSProxy': 'https://proxy.example:3129',
        'GlobalNoProxy': 'localhost,10.0.0.0/8,.example.com'})
    # One reload for the whole request.
    world.wait_for_reload_calls(1)


def test_rejected_member_leaves_the_earlier_ones_applied(stored):
    world = stored
    client = world.client
    mark = client.mark()

    result = client.handle_request(set_request(
        globalHttpProxy='http://new.example:8080',
        globalHttpsProxy='ftp://bad.example:21',
        globalNoProxyList=['example.org']))

    assert (result.error_name, result.error_message) == (INVALID_ARGS,
                                                         'Invalid global HTTPS proxy')
    signals = client.matching(is_properties_changed, mark)
    assert [s.args[1] for s in signals] == [{'GlobalHTTPProxy': 'http://new.example:8080'}]
    assert client.index_of(signals[0]) < client.index_of(result.reply)
    # No rollback; the no-proxy list after the failure is never reached.
    assert world.read_config() == config_text(
        dict(STORED_VALUES, GlobalHTTPProxy='http://new.example:8080'))
    assert world.config_watch.replacements('config') == 1
    assert client.shown() == {'GlobalHTTPProxy': 'http://new.example:8080',
                             'GlobalHTTPSProxy': 'https://cache.example:3129',
                             'GlobalNoProxy': 'localhost,.example.com'}
    assert updates(world.daemon) == ['Updated global HTTP proxy']
    assert failures(world.daemon) == [(ERROR, 'Invalid global HTTPS proxy')]


def test_stored_value_again_is_announced_not_written(stored):
    world = stored
    client = world.client
    before = world.config_file.stat()

    result = client.handle_request(set_request(globalHttpProxy=STORED_VALUES['GlobalHTTPProxy']))

    assert result.ok, result.error_message
    assert result.value == (response_text(STORED_DATA),)
    signals = client.matching(is_properties_changed)
    assert [s.args[1] for s in signals] == [{'GlobalHTTPProxy': STORED_DATA['globalHttpProxy']}]
    assert client.index_of(signals[0]) < client.index_of(result.reply)
    assert updates(world.daemon) == []
    assert world.read_config() == STORED
    after = world.config_file.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert world.config_watch.touched('config') == []
    assert world.run_watch.replacements('proxy.env') == 1


# Items -> the text the no-proxy setter gets: a separator only after a
# non-empty joined text. None: the validator refuses the joined text.
JOINS = [
    pytest.param(['localhost', '10.0.0.0/8'], 'localhost,10.0.0.0/8', id='two'),
    pytest.param(['', 'localhost'], 'localhost', id='leading-empty'),
    pytest.param(['', '', 'localhost'], 'localhost', id='two-leading-empty'),
    # "localhost,,.example.com", which SetGlobalNoProxy refuses as well.
    pytest.param(['localhost', '', '.example.com'], None, id='inner-empty'),
    # "localhost,"
    pytest.param(['localhost', ''], None, id='trailing-empty'),
    pytest.param(['', ''], '', id='only-empty'),
    pytest.param([], '', id='no-items'),
    pytest.param([f'h{i}' for i in range(1000)], ','.join(f'h{i}' for i in range(1000)),
                 id='item-cap'),
]


@pytest.mark.parametrize('items, joined', JOINS)
def test_no_proxy_items_are_joined_for_the_setter(stored, items, joined):
    world = stored
    client = world.client
    shown_before = client.shown()

    result = client.handle_request(set_request(globalNoProxyList=items))

    if joined is None:
        assert (result.error_name, result.error_message) == (INVALID_ARGS,
                                                             'Invalid global no_proxy')
        assert failures(world.daemon) == [(ERROR, 'Invalid global no_proxy')]
        assert_nothing_changed(world, shown_before)
        return
    assert result.ok, result.error_message
    assert result.value == (response_text(
        dict(STORED_DATA, globalNoProxyList=joined.split(',') if joined else [])),)
    assert changes(client) == [{'GlobalNoProxy': joined}]
    assert world.read_config() == config_text(dict(STORED_VALUES, GlobalNoProxy=joined))
    assert client.property_value('GlobalNoProxy') == joined
    assert updates(world.daemon) == ['Updated global no_proxy']


# ---- refusals

def envelope(**members):
    return json.dumps(members, separators=(',', ':'))


TRUNCATED = GET[:-1]
REFUSED = [
    pytest.param(TRUNCATED, 'Request is not valid JSON: unexpected end of input at line 1, '
                 f'column {len(TRUNCATED)} (byte {len(TRUNCATED)})', id='not-json'),
    pytest.param('[]', 'Request must be a JSON object but got array', id='not-an-object'),
    pytest.param(envelope(api='other-api', version=1, method='get'),
                 'Request: Unknown API (this handler serves unified-proxy-configuration)',
                 id='wrong-api'),
    pytest.param(envelope(api=JSON_API, version=2, method='get'),
                 'Request: Unknown version of API unified-proxy-configuration (served: 1)',
                 id='unknown-version'),
    pytest.param(envelope(api=JSON_API, version=1, method='delete'),
                 'Request: Unknown method (expected "get" or "set")', id='unknown-method'),
    pytest.param(envelope(api=JSON_API, version=1, method='get', extra=1),
                 'Request: Unexpected member "extra"', id='envelope-member'),
    pytest.param(json_request('set'), 'Request: Method "set" needs member "data"',
                 id='set-without-data'),
    pytest.param(json_request('set', ['http://a.example:1']),
                 'Set root: Expected JSON object but got array', id='data-not-an-object'),
    # The valid members beside a refused one are not applied either: the
    # whole object is read before anything is set.
    pytest.param(set_request(globalHttpProxy='http://a.example:1', globalProxy='x'),
                 'Set root: Unexpected member "globalProxy"', id='fourth-member'),
    pytest.param(set_request(globalHttpProxy='http://a.example:1', globalHttpsProxy=None),
                 'globalHttpsProxy: Expected JSON string but got null', id='null-member'),
    pytest.param(set_request(globalHttpProxy='http://a.example:1', globalNoProxyList='localhost'),
                 'globalNoProxyList: Expected JSON array but got string', id='wrong-type'),
    pytest.param(set_request(globalHttpProxy='http://a.example:1',
                             globalNoProxyList=['localhost', 8080]),
                 'globalNoProxyList[1]: Expected JSON string but got integer',
                 id='wrong-item-type'),
    pytest.param(set_request(globalNoProxyList=[f'h{i}' for i in range(1001)]),
                 'globalNoProxyList: Has 1001 items, at most 1000 are allowed',
                 id='too-many-items'),
]


@pytest.mark.parametrize('request_, message', REFUSED)
def test_refused_request_is_logged_once_and_changes_nothing(stored, request_, message):
    world = stored
    client = world.client
    shown_before = client.shown()
    mark = client.mark()

    result = client.handle_request(request_)

    assert (result.error_name, result.error_message) == (INVALID_ARGS, message)
    assert failures(world.daemon) == [(ERROR, message)]
    assert_nothing_changed(world, shown_before)
    assert_only_a_later_call_announces(world, mark)


# ---- authorization

def test_caller_without_the_grant_may_read_but_not_change(world):
    world.write_config(STORED)
    world.allow(*[m for m in ACTIONS if m != 'HandleRequest'])
    world.start_serving()
    client = world.client
    shown_before = client.shown()
    mark = client.mark()

    # A read shows only what the properties show to anyone.
    read = client.handle_request(GET)
    assert read.ok, read.error_message
    assert read.value == (response_text(STORED_DATA),)

    # Anything that is not a plain read is authorized first, also a request
    # that the framework would refuse anyway.
    for request in (set_request(globalHttpProxy='http://new.example:8080'),
                    GET[:-1] + ',"data":{"globalHttpProxy":"http://new.example:8080"}}',
                    GET.replace('"get"', '"set"'),
                    'not json'):
        change = client.handle_request(request)
        assert change.error_name == ACCESS_DENIED, request
        assert ACTIONS['HandleRequest'] in change.error_message
    assert failures(world.daemon) == []
    assert_nothing_changed(world, shown_before)
    # The same caller's setter calls are granted.
    assert_only_a_later_call_announces(world, mark)


# ---- secrets

def test_submitted_password_never_shows(stored):
    world = stored
    client = world.client
    secret = f'pw{uuid.uuid4().hex[:12]}'
    http = f'http://ops:{secret}@proxy.example:3128'
    requests = [
        set_request(globalHttpProxy=http),
        # Rejected by the validator (no port), and refused in each way the
        # framework can refuse a value or a member.
        set_request(globalHttpsProxy=f'https://ops:{secret}@proxy.example'),
        set_request(globalHttpProxy=[http]),
        set_request(globalNoProxyList=[http, 1]),
        set_request(globalHttpProxy=http, globalProxy=http),
        json_request('set', http),
        set_request(globalHttpProxy=http)[:-3],
        GET.replace('"get"', f'"{http}"'),
        GET[:-1] + f',"data":"{http}"}}',
        GET,
    ]

    results = [client.handle_request(r) for r in requests]

    assert [r.ok for r in results] == [True] + [False] * (len(requests) - 2) + [True]
    replies = [r.error_message for r in results if not r.ok] + [r.value[0] for r in results
                                                                if r.ok]
    assert all(secret not in text for text in replies), replies
    assert results[-1].value == (response_text(
        dict(STORED_DATA, globalHttpProxy='http://ops:**************@proxy.example:3128')),)
    assert all(secret not in repr(s.args) for s in client.matching(is_properties_changed))
    assert len(failures(world.daemon)) == len(requests) - 2
    assert secret not in world.daemon.stdout_path.read_text()
    assert world.daemon.stderr() == ''
    # It did get through: stored raw, where it belongs.
    assert f'GlobalHTTPProxy={http}\n' in world.read_config()
