"""What the administrator wrote into the configuration file by hand
survives the daemon's changes and is served from the next call on: lines it
does not own, edits made while it runs (taken by the next read or change,
and by an edit of the list made in between a client's read and its call),
values read by an instance that waited for the bus name, and values that
the validator refuses, which are neither served nor handed on."""

import json

import pytest
from gi.repository import GLib

from harness import (ACCESS_DENIED, BUS_NAME, ERROR, INFO, INVALID_ARGS, WARNING,
                     is_properties_changed, json_request, run_ctl, string_args, wait_until)

BOM = '\ufeff'

# (the file as the administrator left it, the change, the file after it)
KEPT_LINES = [
    pytest.param(
        '# managed by ops, ticket 4711\nGlobalHTTPProxy=http://old.example:3128\n'
        'FutureKey=1\n\nGlobalHTTPSProxy=\nGlobalNoProxy=localhost\n# end\n',
        ('SetGlobalHTTPProxy', 'http://new.example:3128'),
        '# managed by ops, ticket 4711\nGlobalHTTPProxy=http://new.example:3128\n'
        'FutureKey=1\n\nGlobalHTTPSProxy=\nGlobalNoProxy=localhost\n# end\n',
        id='comments-and-unknown-keys'),
    pytest.param(
        f'{BOM}GlobalHTTPProxy=http://bom.example:3128\nGlobalNoProxy=localhost\n',
        ('SetGlobalHTTPSProxy', 'https://new.example:3129'),
        f'{BOM}GlobalHTTPProxy=http://bom.example:3128\nGlobalNoProxy=localhost\n'
        'GlobalHTTPSProxy=https://new.example:3129\n',
        id='byte-order-mark'),
    pytest.param(
        'GlobalNoProxy=first.example\nGlobalHTTPProxy=\nGlobalHTTPSProxy=\n'
        'GlobalNoProxy=second.example\n',
        ('SetGlobalNoProxy', 'third.example'),
        'GlobalNoProxy=first.example\nGlobalHTTPProxy=\nGlobalHTTPSProxy=\n'
        'GlobalNoProxy=third.example\n',
        id='repeated-key'),
]


def read_values(world):
    return tuple(world.client.property_value(name)
                 for name in ('GlobalHTTPProxy', 'GlobalHTTPSProxy', 'GlobalNoProxy'))


@pytest.mark.parametrize('before, change, after', KEPT_LINES)
def test_a_change_rewrites_only_the_line_of_its_key(world, before, change, after):
    world.write_config(before)
    world.allow_all()
    world.start_serving()
    if before.startswith(BOM):
        # The key behind the mark is read.
        assert world.client.property_value('GlobalHTTPProxy') == 'http://bom.example:3128'
        assert world.env_variables()['http_proxy'] == 'http://bom.example:3128'

    world.client.call_ok(change[0], string_args(change[1]))

    assert world.read_config() == after
    assert [line for line in world.daemon.log() if line.priority <= WARNING] == []


def test_a_hand_edit_made_while_the_daemon_runs_is_kept_by_the_next_change(world):
    world.write_config('GlobalHTTPProxy=http://old.example:3128\nGlobalHTTPSProxy=\n'
                       'GlobalNoProxy=localhost\n')
    world.allow_all()
    world.start_serving()
    assert world.client.property_value('GlobalNoProxy') == 'localhost'

    edited = ('# moved to the new proxy by ops\nGlobalHTTPProxy=http://old.example:3128\n'
              'GlobalHTTPSProxy=https://edited.example:3129\nGlobalNoProxy=localhost,.corp\n')
    world.write_config(edited)
    world.client.call_ok('SetGlobalHTTPProxy', string_args('http://new.example:3128'))

    assert world.read_config() == edited.replace('http://old.example', 'http://new.example')
    # The edit is what is served and handed on from now on.
    assert read_values(world) == ('http://new.example:3128', 'https://edited.example:3129',
                                  'localhost,.corp')
    assert world.env_variables()['https_proxy'] == 'https://edited.example:3129'
    assert world.env_variables()['no_proxy'] == 'localhost,.corp'


# A change that finds a hand edit and then stores nothing: the value it
# asks for is already stored, or the validator refuses it.
NOTHING_STORED = [
    pytest.param('http://old.example:3128', None, id='same-value'),
    pytest.param('http://no-port.example', 'Invalid global HTTP proxy', id='refused-value'),
]


@pytest.mark.parametrize('value, refusal', NOTHING_STORED)
def test_a_hand_edit_is_handed_on_by_a_change_that_stores_nothing(world, value, refusal):
    world.write_config('GlobalHTTPProxy=http://old.example:3128\nGlobalHTTPSProxy=\n'
                       'GlobalNoProxy=localhost\n')
    world.allow_all()
    world.start_serving()
    edited = ('GlobalHTTPProxy=http://old.example:3128\n'
              'GlobalHTTPSProxy=https://edited.example:3129\nGlobalNoProxy=localhost\n')
    world.write_config(edited)

    result = world.client.call('SetGlobalHTTPProxy', string_args(value))

    assert (result.error_message if not result.ok else None) == refusal
    assert world.read_config() == edited
    # What is served is what is exported.
    assert world.client.property_value('GlobalHTTPSProxy') == 'https://edited.example:3129'
    assert world.env_variables()['https_proxy'] == 'https://edited.example:3129'


def queued_owners(client):
    return list(client.bus_call('ListQueuedOwners', string_args(BUS_NAME))[0])


def test_an_instance_that_gets_the_name_late_reads_the_file_then(world):
    world.write_config('GlobalHTTPProxy=http://old.example:3128\nGlobalHTTPSProxy=\n'
                       'GlobalNoProxy=localhost\n')
    world.allow_all()
    first = world.start_serving()
    # A second instance reads the file at its start and waits for the name.
    second = world.start_daemon()
    wait_until(lambda: len(queued_owners(world.client)) == 2, 5, 'the second in the queue')

    # The first takes a change, then stops; the second gets the name.
    world.client.call_ok('SetGlobalHTTPProxy', string_args('http://first.example:3128'))
    first.sigterm()
    assert first.wait_for_exit() == 0
    wait_until(lambda: queued_owners(world.client) == [world.client.name_owner(BUS_NAME)]
               and second.running(), 5, 'the second owning the name')

    assert world.client.property_value('GlobalHTTPProxy') == 'http://first.example:3128'
    world.client.call_ok('SetGlobalNoProxy', string_args('localhost,.example.com'))
    assert world.read_config() == ('GlobalHTTPProxy=http://first.example:3128\n'
                                   'GlobalHTTPSProxy=\nGlobalNoProxy=localhost,.example.com\n')
    assert world.env_variables()['http_proxy'] == 'http://first.example:3128'
    second.sigterm()
    assert second.wait_for_exit() == 0


REFUSED_LIST = 'localhost, .corp.example'


def test_a_refused_no_proxy_list_is_not_handed_on_nor_lost(world):
    world.write_config(f'GlobalHTTPProxy=\nGlobalHTTPSProxy=\nGlobalNoProxy={REFUSED_LIST}\n')
    world.allow_all()
    world.start_serving()

    # The service shows it as unset, and so does not export it at all.
    assert world.client.property_value('GlobalNoProxy') == ''
    assert 'no_proxy' not in world.env_variables()
    warned = [line for line in world.daemon.log() if 'GlobalNoProxy' in line.text]
    assert [(line.priority, line.text) for line in warned] == [
        (WARNING, 'Config file /etc/harrowd/config: the value of GlobalNoProxy is not valid; it '
                  'is shown and handed on as empty')]

    # The client's edit keeps the administrator's line, and says so.
    result = run_ctl(world, 'add-no-proxy', '10.0.0.0/8')
    assert result.returncode == 0, result.stderr
    assert world.read_config() == ('GlobalHTTPProxy=\nGlobalHTTPSProxy=\n'
                                   f'#GlobalNoProxy={REFUSED_LIST}\nGlobalNoProxy=10.0.0.0/8\n')
    assert world.daemon.count_log(
        'Config file /etc/harrowd/config: kept the line of GlobalNoProxy that was not valid as a '
        'comment', WARNING) == 1
    assert world.env_variables()['no_proxy'] == '10.0.0.0/8'
    # A list is never a secret, but the log names keys, not values.
    assert REFUSED_LIST not in world.daemon.stdout_path.read_text()
    assert [line for line in world.daemon.log() if line.priority <= ERROR] == []


# Hand-edited proxies that the setters refuse; clients could read each
# otherwise than the service does, so none is served, handed on or
# published (a raw "/" ends the authority early for the public copy's
# reader, and masking would miss what lies before it).
REFUSED_PROXIES = [
    pytest.param('GlobalHTTPProxy', 'http://ops:Se/cret9@proxy.example:3128', 'Se/cret9',
                 id='slash-in-password'),
    pytest.param('GlobalHTTPSProxy', 'https://CORP/ops:pw1x@proxy.example:3129', 'pw1x',
                 id='domain-login'),
    pytest.param('GlobalHTTPProxy', 'http://ops:a@b9z@proxy.example:3128', 'a@b9z',
                 id='raw-at-in-password'),
]


@pytest.mark.parametrize('key, value, secret', REFUSED_PROXIES)
def test_a_refused_proxy_is_neither_served_nor_handed_on_nor_published(world, key, value,
                                                                      secret):
    world.write_config(f'{key}={value}\nGlobalNoProxy=localhost\n')
    world.allow_all()
    world.start_serving()

    assert world.client.property_value(key) == ''
    read = world.client.handle_request(json_request('get'))
    assert read.ok, read.error_message
    assert secret not in read.value[0]
    for written in sorted(world.run_dir.iterdir()):
        assert secret not in written.read_text(errors='replace'), written.name
    assert world.env_variables() == {'no_proxy': 'localhost', 'NO_PROXY': 'localhost'}
    warned = [line for line in world.daemon.log() if key in line.text]
    assert [(line.priority, line.text) for line in warned] == [
        (WARNING, f'Config file /etc/harrowd/config: the value of {key} is not valid; it is '
                  'shown and handed on as empty')]
    assert secret not in world.daemon.stdout_path.read_text()

    # A change of it keeps the administrator's line as a comment.
    method = 'SetGlobalHTTPProxy' if key == 'GlobalHTTPProxy' else 'SetGlobalHTTPSProxy'
    scheme = 'http' if key == 'GlobalHTTPProxy' else 'https'
    world.client.call_ok(method, string_args(f'{scheme}://new.example:3128'))
    assert f'#{key}={value}\n{key}={scheme}://new.example:3128\n' in world.read_config()
    assert world.client.property_value(key) == f'{scheme}://new.example:3128'


def test_a_read_serves_hands_on_and_announces_a_hand_edit(world):
    world.write_config('GlobalHTTPProxy=http://old.example:3128\nGlobalHTTPSProxy=\n'
                       'GlobalNoProxy=localhost\n')
    world.start_serving()
    assert world.client.shown() == {'GlobalHTTPProxy': 'http://old.example:3128',
                                    'GlobalHTTPSProxy': '', 'GlobalNoProxy': 'localhost'}
    start = world.client.mark()

    world.write_config('GlobalHTTPProxy=http://ops:s3cret@edited.example:3128\n'
                       'GlobalHTTPSProxy=\nGlobalNoProxy=localhost,.corp.example\n')

    # The first read after the edit already serves it, whichever read it is.
    read = world.client.handle_request(json_request('get'))
    assert read.ok, read.error_message
    assert json.loads(read.value[0])['data'] == {
        'globalHttpProxy': 'http://ops:******@edited.example:3128', 'globalHttpsProxy': '',
        'globalNoProxyList': ['localhost', '.corp.example']}
    assert world.env_variables()['http_proxy'] == 'http://ops:s3cret@edited.example:3128'
    assert world.env_variables()['no_proxy'] == 'localhost,.corp.example'
    # Announced once, each property it changed, and followed by a reload.
    announced = [s.args[1] for s in world.client.matching(is_properties_changed, start)]
    assert announced == [{'GlobalHTTPProxy': 'http://ops:******@edited.example:3128'},
                         {'GlobalNoProxy': 'localhost,.corp.example'}]
    world.client.wait_for(lambda r: r.member == 'MethodCalled' and r.args[0] == 'Reload', 5,
                          'the reload after the edit', since=start)
    assert world.client.shown()['GlobalNoProxy'] == 'localhost,.corp.example'
    assert len(world.client.matching(is_properties_changed, start)) == 2
    assert world.daemon.count_log(
        'Config file /etc/harrowd/config changed since it was read; took it anew', INFO) == 1


def edit(client, add=(), remove=()):
    return client.call('EditGlobalNoProxy', GLib.Variant('(asas)', (list(add), list(remove))))


def test_an_edit_of_the_list_keeps_what_changed_since_the_caller_read_it(world):
    world.write_config('GlobalHTTPProxy=\nGlobalHTTPSProxy=\nGlobalNoProxy=localhost\n')
    world.allow_all()
    world.start_serving()
    assert world.client.property_value('GlobalNoProxy') == 'localhost'
    # Between the caller's read and its edit, the administrator adds one.
    world.write_config('GlobalHTTPProxy=\nGlobalHTTPSProxy=\nGlobalNoProxy=localhost,.corp\n')
    start = world.client.mark()

    result = edit(world.client, add=['10.0.0.0/8,.corp'], remove=['localhost', 'absent.example'])

    assert result.ok, result.error_message
    assert result.value == (['absent.example'],)
    assert world.read_config().endswith('GlobalNoProxy=.corp,10.0.0.0/8\n')
    assert world.env_variables()['no_proxy'] == '.corp,10.0.0.0/8'
    # The edit found by hand is announced first, then the result.
    world.client.wait_for(lambda r: is_properties_changed(r) and r.args[1] == {
        'GlobalNoProxy': '.corp,10.0.0.0/8'}, 5, 'the announcement of the edit', since=start)
    assert [s.args[1] for s in world.client.matching(is_properties_changed, start)] == [
        {'GlobalNoProxy': 'localhost,.corp'}, {'GlobalNoProxy': '.corp,10.0.0.0/8'}]


def test_an_edit_of_the_list_is_authorized_and_refused_as_its_setter(world):
    stored = 'GlobalHTTPProxy=\nGlobalHTTPSProxy=\nGlobalNoProxy=localhost\n'
    world.write_config(stored)
    world.allow('SetGlobalHTTPProxy', 'SetGlobalHTTPSProxy', 'HandleRequest')
    world.start_serving()

    denied = edit(world.client, add=['.corp'])
    assert denied.error_name == ACCESS_DENIED
    assert denied.error_message.startswith(
        'Not authorized to perform action com.zorvik.proxy1.SetGlobalNoProxy')

    world.allow_all()
    world.config_watch.reset()
    refused = edit(world.client, add=['bad entry'])
    assert (refused.error_name, refused.error_message) == (INVALID_ARGS,
                                                           'Invalid global no_proxy')
    # An edit that changes nothing stores nothing.
    assert edit(world.client, add=['localhost']).value == ([],)
    assert world.read_config() == stored
    assert world.config_watch.everything() == []
