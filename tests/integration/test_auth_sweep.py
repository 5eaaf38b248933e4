"""Authorization sweep: with polkit denying one action and granting the
other three, every change path that needs the denied action is refused and
changes nothing (no file write, no hand-over, no reload, no signal), and
every other path still works in the same run."""

import json
from dataclasses import dataclass

import pytest

from harness import (ACCESS_DENIED, ACTIONS, BUS_NAME, ENV_NAMES, INFO, PROPERTY_NAMES,
                     SYSTEMD_PATH, config_text, is_properties_changed, json_request, string_args)

STORED_VALUES = {'GlobalHTTPProxy': 'http://keep:me@cache.example:3128',
                 'GlobalHTTPSProxy': 'https://cache.example:3129',
                 'GlobalNoProxy': 'localhost'}
STORED_SHOWN = dict(STORED_VALUES, GlobalHTTPProxy='http://keep:**@cache.example:3128')
JSON_MEMBERS = {'GlobalHTTPProxy': 'globalHttpProxy', 'GlobalHTTPSProxy': 'globalHttpsProxy',
                'GlobalNoProxy': 'globalNoProxyList'}
UPDATED = {'GlobalHTTPProxy': 'Updated global HTTP proxy',
           'GlobalHTTPSProxy': 'Updated global HTTPS proxy',
           'GlobalNoProxy': 'Updated global no_proxy'}


@dataclass(frozen=True)
class ChangePath:
    name: str
    action: str
    prop: str
    value: str      # what gets stored
    shown: str      # what the property and the signal show

    def send(self, client):
        if self.action != 'HandleRequest':
            return client.call(self.action, string_args(self.value))
        member = JSON_MEMBERS[self.prop]
        data = self.value.split(',') if member == 'globalNoProxyList' else self.value
        return client.handle_request(json_request('set', {member: data}))


PATHS = [
    ChangePath('setter-http', 'SetGlobalHTTPProxy', 'GlobalHTTPProxy',
               'http://alice:s3cret@setter.example:3128',
               'http://alice:******@setter.example:3128'),
    ChangePath('setter-https', 'SetGlobalHTTPSProxy', 'GlobalHTTPSProxy',
               'https://bob:hunter2@setter.example:3129',
               'https://bob:*******@setter.example:3129'),
    ChangePath('setter-no-proxy', 'SetGlobalNoProxy', 'GlobalNoProxy',
               'setter.example,10.0.0.0/8', 'setter.example,10.0.0.0/8'),
    ChangePath('json-http', 'HandleRequest', 'GlobalHTTPProxy',
               'http://carol:pa55@json.example:8080', 'http://carol:****@json.example:8080'),
    ChangePath('json-https', 'HandleRequest', 'GlobalHTTPSProxy',
               'https://dave:w0rd@json.example:8443', 'https://dave:****@json.example:8443'),
    ChangePath('json-no-proxy', 'HandleRequest', 'GlobalNoProxy',
               'json.example,192.168.0.0/16', 'json.example,192.168.0.0/16'),
]

# The paths each denied action refuses: 4 denials x 6 paths. A JSON change
# is authorized as HandleRequest, whichever member it sets, so denying a
# setter's action leaves the JSON change of the same member open.
REFUSED = {
    'SetGlobalHTTPProxy': {'setter-http'},
    'SetGlobalHTTPSProxy': {'setter-https'},
    'SetGlobalNoProxy': {'setter-no-proxy'},
    'HandleRequest': {'json-http', 'json-https', 'json-no-proxy'},
}


def env_of(values):
    env = {}
    for upper in (False, True):
        for prop in PROPERTY_NAMES:
            if values[prop]:
                name = ENV_NAMES[prop]
                env[name.upper() if upper else name] = values[prop]
    return env


def updates(daemon):
    return [line.text for line in daemon.log() if line.text.startswith('Updated')]


def is_reload(record):
    return (record.member == 'MethodCalled' and record.path == SYSTEMD_PATH
            and record.args[0] == 'Reload')


def files(world):
    return world.config_file.read_bytes(), world.env_file.read_bytes()


@pytest.mark.parametrize('denied', list(REFUSED))
def test_denied_action_refuses_its_paths_and_changes_nothing(world, denied):
    world.write_config(config_text(STORED_VALUES))
    world.allow(*[method for method in ACTIONS if method != denied])
    world.start_serving()
    client = world.client
    owner = world.daemon_owner
    refused = [p for p in PATHS if p.name in REFUSED[denied]]
    allowed = [p for p in PATHS if p.name not in REFUSED[denied]]
    assert refused and all(p.action == denied for p in refused)

    # The granted paths work in the same run.
    values, shown_values = dict(STORED_VALUES), dict(STORED_SHOWN)
    start = client.mark()
    for path in allowed:
        result = path.send(client)
        assert result.ok, f'{path.name}: {result.error_name}: {result.error_message}'
        values[path.prop], shown_values[path.prop] = path.value, path.shown
        if path.action == 'HandleRequest':
            no_proxy = shown_values['GlobalNoProxy']
            assert json.loads(result.value[0])['data'] == {
                'globalHttpProxy': shown_values['GlobalHTTPProxy'],
                'globalHttpsProxy': shown_values['GlobalHTTPSProxy'],
                'globalNoProxyList': no_proxy.split(',')}
    settled = client.mark()
    # One reload, a second after the last granted change; none is pending
    # once it has come.
    client.wait_for(is_reload, 5, 'the Reload after the granted changes', since=settled)
    assert [s.args[1] for s in client.matching(is_properties_changed, start)] == [
        {p.prop: p.shown} for p in allowed]
    assert updates(world.daemon) == [UPDATED[p.prop] for p in allowed]
    assert world.read_config() == config_text(values)
    assert world.env_variables() == env_of(values)
    assert world.config_watch.replacements('config') == len(allowed)
    assert world.run_watch.replacements('proxy.env') == 1 + len(allowed)
    assert client.shown() == shown_values

    # The refused paths.
    before = files(world)
    world.config_watch.reset()
    world.run_watch.reset()
    refusals = client.mark()
    for path in refused:
        result = path.send(client)
        assert (result.error_name, result.error_message) == (
            ACCESS_DENIED, f'Not authorized to perform action {ACTIONS[denied]}: '
            'interactive authentication would be required'), path.name
        # Writes and the hand-over happen before the reply, if at all.
        assert world.config_watch.everything() == [], path.name
        assert world.run_watch.everything() == [], path.name
        assert files(world) == before, path.name
    assert client.shown() == shown_values

    # The idle exit bounds the rest: a reload armed by a refused call would
    # have been made (and put the exit off), and every signal sent, before
    # the name goes.
    assert world.daemon.wait_for_exit(timeout=25) == 0
    client.wait_for_name_released(BUS_NAME, owner)
    assert client.matching(is_properties_changed, refusals) == []
    assert len(client.matching(is_reload, settled)) == 1
    assert updates(world.daemon) == [UPDATED[p.prop] for p in allowed]
    assert files(world) == before
    assert world.config_watch.everything() == []
    assert world.run_watch.everything() == []
    # Nothing failed along the way either.
    assert [line.text for line in world.daemon.log() if line.priority != INFO] == []
