"""harrowctl apply against the real daemon: a document in the form that
status --json prints, checked whole before anything is sent, and then only
the members that differ, in one JSON API call."""

import json
import subprocess

import pytest

from harness import (CALLER_UID, ctl_argv, is_properties_changed, run_ctl, scaled, string_args,
                     tool_env)

OK, FAILED, USAGE, REFUSED, DENIED = 0, 1, 2, 3, 4

HTTP = 'http://ops:hunter2@proxy.example:3128'
HTTP_SHOWN = 'http://ops:*******@proxy.example:3128'


def ran(result, status=OK):
    assert result.returncode == status, (result.returncode, result.stdout, result.stderr)
    return result


def apply(world, document, *options, status=OK, uid=None):
    """apply on standard input; a document given as bytes is sent as it is."""
    if isinstance(document, bytes):
        result = subprocess.run(ctl_argv('apply', *options, '-'), input=document,
                                env=tool_env(world), capture_output=True, timeout=scaled(20))
        return ran(subprocess.CompletedProcess(result.args, result.returncode,
                                               result.stdout.decode(), result.stderr.decode()),
                   status)
    text = document if isinstance(document, str) else json.dumps(document)
    return ran(run_ctl(world, 'apply', *options, '-', input=text, uid=uid), status)


def preset(world, **values):
    """Sets properties by their setters and waits for each announcement, so
    that a mark taken afterwards sees only what comes later."""
    for name, value in values.items():
        since = world.client.mark()
        world.client.call_ok('Set' + name, string_args(value))
        world.client.wait_for(lambda r: is_properties_changed(r) and name in r.args[1], 5,
                              f'{name} to be announced', since=since)


def announced(world, since):
    """The properties the service announced since `since`: those it was sent."""
    return [name for record in world.client.matching(is_properties_changed, since)
            for name in record.args[1]]


def stored(world):
    return dict(line.split('=', 1) for line in world.read_config().split('\n') if '=' in line)


def test_a_document_is_applied_once_and_then_is_no_change(serving, tmp_path):
    world = serving
    document = {'globalHttpProxy': HTTP, 'globalHttpsProxy': 'https://proxy.example:3129',
                'globalNoProxyList': ['localhost', '10.0.0.0/8']}
    path = tmp_path / 'proxy.json'
    path.write_text(json.dumps(document))

    first = ran(run_ctl(world, 'apply', '--json', str(path)))
    mark = world.client.mark()
    second = ran(run_ctl(world, 'apply', '--json', str(path)))
    text = ran(run_ctl(world, 'apply', str(path)))

    assert json.loads(first.stdout) == {
        'changed': True,
        'globalHttpProxy': {'state': 'changed', 'from': '', 'to': HTTP_SHOWN},
        'globalHttpsProxy': {'state': 'changed', 'from': '',
                             'to': 'https://proxy.example:3129'},
        'globalNoProxyList': {'state': 'changed', 'from': [], 'to': ['localhost', '10.0.0.0/8']},
    }
    assert stored(world) == {'GlobalHTTPProxy': HTTP,
                             'GlobalHTTPSProxy': 'https://proxy.example:3129',
                             'GlobalNoProxy': 'localhost,10.0.0.0/8'}
    # The same password again: the service alone can compare it, so that
    # member is sent, but nothing counts as changed.
    assert json.loads(second.stdout) == {
        'changed': False, 'globalHttpProxy': {'state': 'unverified'},
        'globalHttpsProxy': {'state': 'unchanged'}, 'globalNoProxyList': {'state': 'unchanged'}}
    assert text.stdout == ('sent HTTP proxy again: it looks the same, and only the service can '
                           'compare its password\n')
    assert announced(world, mark) == ['GlobalHTTPProxy', 'GlobalHTTPProxy']
    for out in (first.stdout + first.stderr, second.stdout, text.stdout):
        assert 'hunter2' not in out


def test_what_status_json_prints_applies_as_no_change(serving):
    """Masked passwords included: they stand for the stored ones."""
    world = serving
    preset(world, GlobalHTTPProxy=HTTP, GlobalNoProxy='localhost')
    shown = ran(run_ctl(world, '--json')).stdout
    mark = world.client.mark()

    result = apply(world, shown, '--json')
    text = apply(world, shown)

    assert json.loads(result.stdout) == {
        'changed': False, 'globalHttpProxy': {'state': 'unchanged'},
        'globalHttpsProxy': {'state': 'unchanged'}, 'globalNoProxyList': {'state': 'unchanged'}}
    assert text.stdout == 'nothing to change\n'
    assert announced(world, mark) == []
    assert stored(world)['GlobalHTTPProxy'] == HTTP


def test_only_the_members_that_differ_are_sent(serving):
    world = serving
    preset(world, GlobalHTTPProxy=HTTP, GlobalNoProxy='localhost')
    mark = world.client.mark()

    # The document keeps the masked HTTP proxy as it is, changes the list
    # and leaves HTTPS out.
    result = apply(world, {'globalHttpProxy': HTTP_SHOWN,
                           'globalNoProxyList': ['localhost', '.example.com']})

    assert result.stdout == 'changed No proxy: localhost -> localhost,.example.com\n'
    assert announced(world, mark) == ['GlobalNoProxy']
    assert stored(world) == {'GlobalHTTPProxy': HTTP, 'GlobalHTTPSProxy': '',
                             'GlobalNoProxy': 'localhost,.example.com'}


def test_check_says_what_would_change_and_changes_nothing(serving):
    world = serving
    preset(world, GlobalNoProxy='localhost')
    before = world.read_config()
    world.allow()  # nothing is sent, so nothing needs authorization
    mark = world.client.mark()
    document = {'globalHttpProxy': HTTP, 'globalHttpsProxy': '', 'globalNoProxyList': []}

    text = apply(world, document, '--check')
    scripted = apply(world, document, '--check', '--json')

    assert text.stdout == ('would change HTTP proxy: (not set) -> ' + HTTP_SHOWN + '\n'
                           'would change No proxy: localhost -> (not set)\n')
    assert json.loads(scripted.stdout) == {
        'changed': True,
        'globalHttpProxy': {'state': 'changed', 'from': '', 'to': HTTP_SHOWN},
        'globalHttpsProxy': {'state': 'unchanged'},
        'globalNoProxyList': {'state': 'changed', 'from': ['localhost'], 'to': []}}
    assert announced(world, mark) == []
    assert world.read_config() == before


def test_a_password_of_the_same_length_is_still_sent(serving):
    """A new password that masks the same as the stored one."""
    world = serving
    preset(world, GlobalHTTPProxy=HTTP)

    result = apply(world, {'globalHttpProxy': 'http://ops:s3cr3t!@proxy.example:3128'},
                   '--json')

    assert json.loads(result.stdout)['globalHttpProxy'] == {'state': 'unverified'}
    assert stored(world)['GlobalHTTPProxy'] == 'http://ops:s3cr3t!@proxy.example:3128'


# A document and what harrowctl says is wrong with it, after "harrowctl: ".
REFUSED_DOCUMENTS = [
    ('{"globalHttpProxy": ', ['the document ends too early (line 1, column 20)']),
    ('{"globalHttpProxy": hunter2}', ['the document is not valid JSON (line 1, column 26)']),
    ('["http://proxy.example:3128"]', ['the document is not a JSON object']),
    ('{"globalHttpProxy": "", "globalHttpProxy": ""}',
     ['the document names a member twice (line 1, column 41)']),
    (b'{"globalNoProxyList": ["\xff"]}', ['the document is not valid UTF-8 (line 1, column 24)']),
    ({'globalHttpProxy': 'http://proxy.example:3128', 'globalFtpProxy': 'x', 'http': 'y'},
     ['unknown member "globalFtpProxy"', 'unknown member "http"']),
    ({'globalHttpProxy': None, 'globalHttpsProxy': 3129, 'globalNoProxyList': 'localhost'},
     ['globalHttpProxy: not a string', 'globalHttpsProxy: not a string',
      'globalNoProxyList: not an array of strings']),
    ({'globalHttpProxy': 'http://ops:s3cr3t@proxy.example', 'globalNoProxyList': ['localhost']},
     ['globalHttpProxy: the port is missing: write HOST:PORT']),
    ({'globalHttpsProxy': 'https://ops:******@other.example:3129'},
     ['globalHttpsProxy: the password is masked (only "*", as status shows it) but the value '
      'is not the current one: give the password itself (a password of "*" is written %2A)']),
    ({'globalNoProxyList': ['localhost', 'a.example,b.example', 7, '*.example.com']},
     ['globalNoProxyList: entry 2 ("a.example,b.example") holds a ",": give each entry as an '
      'item of its own', 'globalNoProxyList: entry 3 is not a string']),
    ({'globalNoProxyList': ['localhost', '*.example.com']},
     ['globalNoProxyList: entry 2 ("*.example.com") holds a "*": write .example.com for a '
      'domain and all its sub-domains']),
    ({'globalNoProxyList': ['localhost', '']},
     ['globalNoProxyList: entry 2 is empty (two commas in a row, or one at an end)']),
]


@pytest.mark.parametrize('document, problems', REFUSED_DOCUMENTS)
def test_a_refused_document_changes_nothing_and_says_why(serving, document, problems):
    world = serving
    preset(world, GlobalHTTPSProxy='https://ops:pw@proxy.example:3129')
    before = world.read_config()
    mark = world.client.mark()
    stderr = apply(world, document, status=REFUSED).stderr

    assert stderr.split('\n') == [
        'harrowctl: the document is refused, nothing was changed:',
        *[f'harrowctl: {problem}' for problem in problems], '']
    assert 's3cr3t' not in stderr and 'hunter2' not in stderr
    assert announced(world, mark) == []
    assert world.read_config() == before


def test_a_faulty_document_is_refused_before_the_service_is_asked(world):
    """No service on the bus, which would be status 5 once asked."""
    result = apply(world, {'globalHttpProxy': 'http://proxy.example'}, status=REFUSED)

    assert result.stderr == ('harrowctl: the document is refused, nothing was changed:\n'
                             'harrowctl: globalHttpProxy: the port is missing: write HOST:PORT\n')


def test_a_denied_apply_names_the_action(serving):
    world = serving
    world.allow()
    # Root is authorized whatever polkit says: the denial is for another user.
    result = apply(world, {'globalNoProxyList': ['localhost']}, status=DENIED, uid=CALLER_UID)

    assert 'com.zorvik.proxy1.HandleRequest' in result.stderr
    assert result.stdout == ''
    assert world.client.shown()['GlobalNoProxy'] == ''


def test_a_file_that_cannot_be_read(serving, tmp_path):
    result = ran(run_ctl(serving, 'apply', str(tmp_path / 'missing.json')), FAILED)

    assert result.stderr == (f'harrowctl: cannot open {tmp_path}/missing.json: '
                             'No such file or directory\n')
