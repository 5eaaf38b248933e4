"""Loading /etc/harrowd/config at start, seen through the properties and
proxy.env."""

import pytest

from harness import (ERROR, WARNING, PROPERTIES_IFACE, PROPERTY_NAMES, PROXY_IFACE,
                     is_properties_changed, string_args)


def shown(http='', https='', no_proxy=''):
    return {'GlobalHTTPProxy': http, 'GlobalHTTPSProxy': https, 'GlobalNoProxy': no_proxy}


LOADING_RULES = [
    pytest.param(b'GlobalHTTPProxy=http://first.example:1\nGlobalHTTPProxy=http://last.example:2\n',
                 shown(http='http://last.example:2'), id='last-occurrence-wins'),
    pytest.param(b'GlobalHTTPProxy=http://u:a=b@h.example:8080\n',
                 shown(http='http://u:***@h.example:8080'), id='value-holds-equals'),
    pytest.param(b'globalhttpproxy=http://a.example:1\n GlobalHTTPProxy=http://b.example:2\n'
                 b'GlobalHTTPProxy =http://c.example:3\n'
                 b'GlobalHTTPSProxy=https://kept.example:443\n',
                 shown(https='https://kept.example:443'), id='key-case-and-blanks-count'),
    pytest.param(b'GlobalHTTPProxy\nGlobalHTTPSProxy https://x.example:1\n'
                 b'GlobalNoProxy=.example.com\n',
                 shown(no_proxy='.example.com'), id='line-without-equals-ignored'),
    pytest.param(b'GlobalHTTPProxy=http://h.example:3128\r\n'
                 b'GlobalHTTPSProxy=https://h.example:3129\r\n'
                 b'GlobalNoProxy=localhost\r\n',
                 # With its carriage return no value is valid: each reads empty.
                 shown(), id='carriage-return-kept'),
    pytest.param(b'', shown(), id='empty-file'),
    pytest.param(b'GlobalHTTPSProxy=https://h.example:443', shown(https='https://h.example:443'),
                 id='no-final-line-feed'),
    pytest.param(b'GlobalHTTPProxy=http://a.example:1\n\0GlobalHTTPSProxy=https://b.example:2\n',
                 shown(http='http://a.example:1'), id='text-ends-at-nul'),
    pytest.param(b'GlobalNoProxy=not a list\n', shown(), id='invalid-no-proxy-reads-empty'),
    pytest.param(b'Unknown=1\n\n=\nGlobalNoProxy=::1,fe80::/10\n', shown(no_proxy='::1,fe80::/10'),
                 id='other-lines-ignored'),
]


@pytest.mark.parametrize('content, expected', LOADING_RULES)
def test_loading_rules(world, content, expected):
    world.write_config(content)
    world.start_serving()

    assert {p: world.client.property_value(p) for p in PROPERTY_NAMES} == expected


def test_loaded_values_reach_proxy_env_raw_and_properties_masked(world):
    world.write_config('GlobalHTTPProxy=http://alice:s3cret@proxy.example:3128\n'
                       'GlobalHTTPSProxy=https://bob:t0ps3cret@proxy.example:3129\n'
                       'GlobalNoProxy=localhost,.example.com\n')
    world.start_serving()

    assert world.env_variables() == {
        'http_proxy': 'http://alice:s3cret@proxy.example:3128',
        'https_proxy': 'https://bob:t0ps3cret@proxy.example:3129',
        'no_proxy': 'localhost,.example.com',
        'HTTP_PROXY': 'http://alice:s3cret@proxy.example:3128',
        'HTTPS_PROXY': 'https://bob:t0ps3cret@proxy.example:3129',
        'NO_PROXY': 'localhost,.example.com'}
    assert {p: world.client.property_value(p) for p in PROPERTY_NAMES} == shown(
        http='http://alice:******@proxy.example:3128',
        https='https://bob:*********@proxy.example:3129',
        no_proxy='localhost,.example.com')


# Values from a hand-edited file: those a setter would take show masked and
# are handed on raw; the forms no setter would accept (masking could not be
# trusted with them, nor could clients) show empty and are not handed on.
MASKING = [
    pytest.param('http://user@host:8080', 'http://user@host:8080', id='user-without-password'),
    pytest.param('http://host:8080', 'http://host:8080', id='no-credentials'),
    pytest.param('http://a:b:c@host:1', 'http://a:***@host:1', id='colon-in-password'),
    pytest.param('http://u:p@ss@host:8080', '', id='raw-at-in-password'),
    pytest.param('http://u:Se/cret@host:8080', '', id='raw-slash-in-password'),
    pytest.param('http://user:@host:8080', '', id='empty-password'),
    pytest.param('http://host:8080/path@x', '', id='at-in-path'),
    pytest.param('user:pw@host:8080', '', id='at-without-scheme'),
]


@pytest.mark.parametrize('stored, expected', MASKING)
def test_masking_of_stored_values(world, stored, expected):
    world.write_config(f'GlobalHTTPProxy={stored}\n')
    world.start_serving()

    assert world.client.property_value('GlobalHTTPProxy') == expected
    if expected:
        assert len(expected) == len(stored)
        assert world.env_variables()['http_proxy'] == stored
    else:
        assert 'http_proxy' not in world.env_variables()


def test_stored_value_with_at_but_no_scheme_is_refused_once_not_at_every_read(world):
    world.write_config('GlobalHTTPSProxy=user@host:8080\n')
    world.start_serving()
    client = world.client

    assert client.property_value('GlobalHTTPSProxy') == ''
    assert client.property_value('GlobalHTTPSProxy') == ''
    all_ = client.call('GetAll', string_args(PROXY_IFACE),
                       interface=PROPERTIES_IFACE)
    assert all_.value[0]['GlobalHTTPSProxy'] == ''

    assert world.daemon.count_log('Invalid proxy stored!', ERROR) == 0
    assert world.daemon.count_log('Config file /etc/harrowd/config: the value of '
                                  'GlobalHTTPSProxy is not valid; it is shown and handed on as '
                                  'empty', WARNING) == 1


def test_bytes_that_are_not_utf8(world):
    world.write_config(b'GlobalHTTPProxy=http://h\xff:1\nGlobalNoProxy=h\xffst\n')
    world.allow_all()
    world.start_serving()
    client = world.client

    # Neither is a value the setters would take.
    assert client.property_value('GlobalHTTPProxy') == ''
    assert client.property_value('GlobalNoProxy') == ''
    client.call_ok('SetGlobalHTTPSProxy', string_args('https://h.example:443'))
    client.wait_for(is_properties_changed, 5, 'PropertiesChanged')
    # The file keeps the raw bytes of the lines it did not change; the key
    # it lacked is added at the end.
    assert world.config_file.read_bytes() == (
        b'GlobalHTTPProxy=http://h\xff:1\nGlobalNoProxy=h\xffst\n'
        b'GlobalHTTPSProxy=https://h.example:443\n')
