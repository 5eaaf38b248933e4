"""A catalogue of bad input, as each way into the daemon takes it: setter
values over the bus, JSON requests and hand-edited configuration files.
Each gets its exact answer, and nothing else changes: the stored values,
the configuration file, proxy.env, the signals and the log."""

import json
import os
import socket

import pytest
from gi.repository import Gio

from harness import (BUS_NAME, ERROR, INFO, INVALID_ARGS, JSON_API, OBJECT_PATH, PROXY_IFACE,
                     WARNING, is_properties_changed, json_request, scaled, string_args)

HTTP = ('SetGlobalHTTPProxy', 'Invalid global HTTP proxy')
HTTPS = ('SetGlobalHTTPSProxy', 'Invalid global HTTPS proxy')
NO_PROXY = ('SetGlobalNoProxy', 'Invalid global no_proxy')

STORED = (b'GlobalHTTPProxy=http://keep:me@cache.example:3128\n'
          b'GlobalHTTPSProxy=https://cache.example:3129\n'
          b'GlobalNoProxy=localhost,.example.com\n')
STORED_ENV = (b'http_proxy="http://keep:me@cache.example:3128"\n'
              b'https_proxy="https://cache.example:3129"\n'
              b'no_proxy="localhost,.example.com"\n'
              b'HTTP_PROXY="http://keep:me@cache.example:3128"\n'
              b'HTTPS_PROXY="https://cache.example:3129"\n'
              b'NO_PROXY="localhost,.example.com"\n')
SHOWN = {'GlobalHTTPProxy': 'http://keep:**@cache.example:3128',
         'GlobalHTTPSProxy': 'https://cache.example:3129',
         'GlobalNoProxy': 'localhost,.example.com'}

PROXY_MAX = 2048
NO_PROXY_MAX_ENTRIES = 1000
NO_PROXY_MAX_BYTES = 5000


def proxy_of_length(scheme, length):
    """A URL of the documented form whose password pads it to `length` bytes."""
    head, tail = f'{scheme}://ops:', '@proxy.example:3128'
    value = head + 'p' * (length - len(head) - len(tail)) + tail
    assert len(value) == length
    return value


def no_proxy_of_entries(count):
    return ','.join(f'h{i}' for i in range(count))


def no_proxy_of_length(length):
    """100 valid names, the last one padding the list to `length` bytes."""
    head = ','.join(['x' * 49] * 99) + ','
    value = head + 'y' * (length - len(head))
    assert len(value) == length and len(value.split(',')) == 100
    return value


@pytest.fixture
def stored(world):
    """The daemon serving STORED, polkit granting every action."""
    world.write_config(STORED)
    world.allow_all()
    world.start_serving()
    assert world.client.shown() == SHOWN
    assert world.env_file.read_bytes() == STORED_ENV
    world.config_watch.reset()
    world.run_watch.reset()
    return world


def assert_nothing_else_changed(world, logged=()):
    """Stored values, files, signals and log as before, but for `logged`.
    The stop bounds the signals: whatever the daemon sent went out before
    its name did."""
    assert world.client.shown() == SHOWN
    world.stop_with_sigterm()
    assert world.client.matching(is_properties_changed) == []
    assert world.config_file.read_bytes() == STORED
    assert world.env_file.read_bytes() == STORED_ENV
    # Not even a temporary file was made.
    assert world.config_watch.everything() == []
    assert world.run_watch.everything() == []
    assert world.daemon.log_texts() == [(INFO, 'Starting'), *logged,
                                        (INFO, 'Received sigterm, exiting..')]


# ---- setter values over the bus

SETTER_VALUES = [
    # Length: one byte over the limit, the form otherwise valid.
    pytest.param(HTTP, proxy_of_length('http', PROXY_MAX + 1), id='http-overlong'),
    pytest.param(HTTPS, proxy_of_length('https', PROXY_MAX + 1), id='https-overlong'),
    # Control characters, line ends and blanks anywhere.
    pytest.param(HTTP, 'http://proxy.example:3128\x01', id='control-char-end'),
    pytest.param(HTTP, 'http://pro\x1bxy.example:3128', id='escape-in-host'),
    pytest.param(HTTP, 'http://ops:p\x08w@proxy.example:3128', id='backspace-in-password'),
    pytest.param(HTTP, 'http://proxy.example:3128\x7f', id='delete-char'),
    pytest.param(HTTP, 'http://proxy.example:3128\n', id='line-feed-end'),
    pytest.param(HTTP, 'http://proxy.example:3128\nGlobalHTTPSProxy=https://evil.example:1',
                 id='line-feed-injects-config-line'),
    pytest.param(HTTP, 'http://proxy.example:3128\nLD_PRELOAD=/tmp/x.so',
                 id='line-feed-injects-env-line'),
    pytest.param(HTTP, 'http://proxy.example:3128\r', id='carriage-return'),
    pytest.param(HTTPS, 'https://proxy.example:3128\r\nGlobalNoProxy=*', id='crlf-injection'),
    pytest.param(HTTP, 'http://proxy.example:\t3128', id='tab-before-port'),
    pytest.param(HTTP, ' http://proxy.example:3128', id='leading-blank'),
    pytest.param(HTTP, 'http://proxy example:3128', id='blank-in-host'),
    # Ports.
    pytest.param(HTTP, 'http://proxy.example:0', id='port-0'),
    pytest.param(HTTPS, 'https://proxy.example:0', id='https-port-0'),
    pytest.param(HTTP, 'http://proxy.example:65536', id='port-65536'),
    pytest.param(HTTP, 'http://proxy.example:99999999999999999999', id='port-huge'),
    pytest.param(HTTP, 'http://proxy.example:-1', id='port-negative'),
    pytest.param(HTTP, 'http://proxy.example:+80', id='port-plus-sign'),
    pytest.param(HTTP, 'http://proxy.example:', id='port-empty'),
    pytest.param(HTTP, 'http://proxy.example:080', id='port-leading-zero'),
    pytest.param(HTTP, 'http://proxy.example:0x50', id='port-hex'),
    # IPv6.
    pytest.param(HTTP, 'http://2001:db8::1:3128', id='ipv6-unbracketed'),
    pytest.param(HTTP, 'http://[2001:db8::g]:3128', id='ipv6-bad-digit'),
    pytest.param(HTTP, 'http://[2001:db8::1:3128', id='ipv6-unclosed'),
    pytest.param(HTTP, 'http://[::1]3128', id='ipv6-no-colon-before-port'),
    pytest.param(HTTPS, 'https://[::1]:', id='ipv6-no-port'),
    pytest.param(HTTP, 'http://[fe80::1%25eth0]:3128', id='ipv6-zone'),
    pytest.param(HTTP, 'http://[1.2.3.4]:3128', id='ipv4-in-brackets'),
    pytest.param(HTTP, 'http://[]:3128', id='ipv6-empty'),
    # Hosts.
    pytest.param(HTTP, 'http://:3128', id='host-empty'),
    pytest.param(HTTP, 'http://proxy..example:3128', id='host-empty-label'),
    pytest.param(HTTP, 'http://proxy.example.:3128', id='host-trailing-dot'),
    pytest.param(HTTP, 'http://-proxy.example:3128', id='host-leading-hyphen'),
    pytest.param(HTTP, 'http://pro_xy.example:3128', id='host-underscore'),
    pytest.param(HTTP, f'http://{"a" * 64}.example:3128', id='host-label-64'),
    pytest.param(HTTP, 'http://256.0.0.1:3128', id='ipv4-octet-256'),
    pytest.param(HTTP, 'http://1.2.3:3128', id='host-numeric-last-label'),
    pytest.param(HTTP, 'http://0x7f000001:3128', id='host-hex-number'),
    # Stray or doubled "@", empty user or password.
    pytest.param(HTTP, 'http://@proxy.example:3128', id='at-without-user'),
    pytest.param(HTTP, 'http://ops@@proxy.example:3128', id='double-at'),
    pytest.param(HTTPS, 'https://ops:pw@@proxy.example:3128', id='double-at-after-password'),
    pytest.param(HTTP, 'http://:pw@proxy.example:3128', id='empty-user'),
    pytest.param(HTTP, 'http://ops:@proxy.example:3128', id='empty-password'),
    pytest.param(HTTP, 'http://proxy.example:3128@', id='trailing-at'),
    pytest.param(HTTP, 'http://ops:pw@proxy.example:3128@other.example:1', id='two-hosts'),
    # Broken percent-encoding.
    pytest.param(HTTP, 'http://ops:%@proxy.example:3128', id='percent-alone'),
    pytest.param(HTTP, 'http://ops:%G0@proxy.example:3128', id='percent-not-hex'),
    pytest.param(HTTPS, 'https://ops:%4@proxy.example:3128', id='percent-one-digit'),
    pytest.param(HTTP, 'http://prox%79.example:3128', id='percent-in-host'),
    # Schemes.
    pytest.param(HTTP, 'HTTP://proxy.example:3128', id='scheme-upper-case'),
    pytest.param(HTTPS, 'Https://proxy.example:3128', id='https-scheme-mixed-case'),
    pytest.param(HTTP, 'http:/proxy.example:3128', id='scheme-one-slash'),
    pytest.param(HTTP, 'http//proxy.example:3128', id='scheme-no-colon'),
    pytest.param(HTTP, 'socks5://proxy.example:1080', id='scheme-socks5'),
    pytest.param(HTTPS, 'socks5h://proxy.example:1080', id='https-scheme-socks5h'),
    pytest.param(HTTP, '//proxy.example:3128', id='scheme-missing'),
    pytest.param(HTTP, 'proxy.example:3128', id='bare-host-port'),
    # After the port: at most one "/".
    pytest.param(HTTP, 'http://proxy.example:3128//', id='trailing-double-slash'),
    pytest.param(HTTP, 'http://proxy.example:3128/path', id='path'),
    pytest.param(HTTPS, 'https://proxy.example:3128/?q=1', id='query'),
    pytest.param(HTTP, 'http://proxy.example:3128#frag', id='fragment'),
    # The no-proxy list.
    pytest.param(NO_PROXY, ' localhost', id='no-proxy-leading-blank'),
    pytest.param(NO_PROXY, 'localhost ', id='no-proxy-trailing-blank'),
    pytest.param(NO_PROXY, 'local host', id='no-proxy-inner-blank'),
    pytest.param(NO_PROXY, 'localhost,\t.example.com', id='no-proxy-tab'),
    pytest.param(NO_PROXY, 'localhost\n', id='no-proxy-line-feed'),
    pytest.param(NO_PROXY, ',localhost', id='no-proxy-leading-empty-entry'),
    pytest.param(NO_PROXY, 'localhost,', id='no-proxy-trailing-empty-entry'),
    pytest.param(NO_PROXY, ',', id='no-proxy-only-comma'),
    pytest.param(NO_PROXY, no_proxy_of_entries(NO_PROXY_MAX_ENTRIES + 1),
                 id='no-proxy-1001-entries'),
    pytest.param(NO_PROXY, no_proxy_of_length(NO_PROXY_MAX_BYTES + 1), id='no-proxy-5001-bytes'),
    pytest.param(NO_PROXY, '10.0.0.0/', id='cidr-no-prefix'),
    pytest.param(NO_PROXY, '10.0.0.0/8/8', id='cidr-two-prefixes'),
    pytest.param(NO_PROXY, '10.0.0.0/08', id='cidr-leading-zero'),
    pytest.param(NO_PROXY, '10.0.0.0/-1', id='cidr-negative'),
    pytest.param(NO_PROXY, '::1/129', id='cidr-ipv6-129'),
    pytest.param(NO_PROXY, 'example.com/8', id='cidr-of-a-name'),
    pytest.param(NO_PROXY, '300.0.0.0/8', id='cidr-bad-address'),
    pytest.param(NO_PROXY, '*', id='no-proxy-wildcard'),
    pytest.param(NO_PROXY, '*.example.com', id='no-proxy-wildcard-label'),
    pytest.param(NO_PROXY, '..example.com', id='no-proxy-two-dots'),
    pytest.param(NO_PROXY, 'example.com.', id='no-proxy-trailing-dot'),
    pytest.param(NO_PROXY, '[::1]', id='no-proxy-bracketed-ipv6'),
    pytest.param(NO_PROXY, 'example.com:8080', id='no-proxy-port'),
    pytest.param(NO_PROXY, 'http://example.com', id='no-proxy-url'),
]


@pytest.mark.parametrize('setter, value', SETTER_VALUES)
def test_bad_setter_value_is_refused(stored, setter, value):
    method, message = setter

    result = stored.client.call(method, string_args(value))

    assert (result.error_name, result.error_message) == (INVALID_ARGS, message)
    assert_nothing_else_changed(stored)


# The limits themselves hold: what the overlong values above exceed by one
# byte is accepted.
AT_THE_LIMIT = [
    pytest.param('SetGlobalHTTPProxy', 'GlobalHTTPProxy', proxy_of_length('http', PROXY_MAX),
                 id='http-2048-bytes'),
    pytest.param('SetGlobalHTTPSProxy', 'GlobalHTTPSProxy', proxy_of_length('https', PROXY_MAX),
                 id='https-2048-bytes'),
    pytest.param('SetGlobalNoProxy', 'GlobalNoProxy', no_proxy_of_length(NO_PROXY_MAX_BYTES),
                 id='no-proxy-5000-bytes'),
]


@pytest.mark.parametrize('method, prop, value', AT_THE_LIMIT)
def test_value_at_the_limit_is_accepted(stored, method, prop, value):
    world = stored

    result = world.client.call(method, string_args(value))

    assert result.ok, result.error_message
    world.client.wait_for(is_properties_changed, 5, 'PropertiesChanged')
    stored_text = world.read_config()
    assert f'{prop}={value}\n' in stored_text


class RawBusConnection:
    """A bus connection that speaks the wire protocol itself, to send bytes
    no D-Bus library would put in a message."""

    def __init__(self, socket_path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        self.sock.settimeout(scaled(5))
        self.sock.connect(str(socket_path))
        uid = str(os.getuid()).encode().hex()
        self.sock.sendall(b'\0AUTH EXTERNAL ' + uid.encode() + b'\r\n')
        assert self._line().startswith(b'OK '), 'the bus refused EXTERNAL authentication'
        self.sock.sendall(b'BEGIN\r\n')
        self.serial = 0
        self.buffer = b''
        self.send(Gio.DBusMessage.new_method_call('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                                  'org.freedesktop.DBus', 'Hello'))

    def _line(self):
        data = b''
        while not data.endswith(b'\r\n'):
            chunk = self.sock.recv(1)
            assert chunk, 'the bus closed the connection during authentication'
            data += chunk
        return data

    def blob(self, message):
        """The message as bytes, with the next serial."""
        self.serial += 1
        message.set_serial(self.serial)
        return bytearray(message.to_blob(Gio.DBusCapabilityFlags.NONE))

    def send(self, message_or_blob):
        blob = (message_or_blob if isinstance(message_or_blob, (bytes, bytearray))
                else self.blob(message_or_blob))
        self.sock.sendall(blob)

    def replies_until(self, serial):
        """Reads until the reply to `serial` or the end of the connection;
        returns that reply (None at the end) and whether the bus closed."""
        while True:
            while len(self.buffer) >= 16:
                size = Gio.DBusMessage.bytes_needed(self.buffer[:16])
                if len(self.buffer) < size:
                    break
                message = Gio.DBusMessage.new_from_blob(self.buffer[:size],
                                                        Gio.DBusCapabilityFlags.NONE)
                self.buffer = self.buffer[size:]
                if message.get_reply_serial() == serial:
                    return message, False
            chunk = self.sock.recv(65536)
            if not chunk:
                return None, True
            self.buffer += chunk

    def close(self):
        self.sock.close()


PLACEHOLDER = b'QQQ'


# dbus-daemon checks every string it routes; GDBus in the daemon would
# refuse these as well, but they never get that far.
NOT_DBUS_STRINGS = [
    pytest.param(b'\xff', id='invalid-utf8-byte'),
    pytest.param(b'\xc0\xaf', id='overlong-utf8'),
    pytest.param(b'\xed\xa0\x80', id='utf16-surrogate'),
    pytest.param(b'\x00', id='nul'),
]


@pytest.mark.parametrize('bad_bytes', NOT_DBUS_STRINGS)
def test_string_that_is_no_dbus_string_never_reaches_the_daemon(stored, bad_bytes):
    raw = RawBusConnection(stored.bus.socket_path)
    try:
        def setter_call(filler):
            call = Gio.DBusMessage.new_method_call(BUS_NAME, OBJECT_PATH, PROXY_IFACE,
                                                   'SetGlobalHTTPProxy')
            call.set_body(string_args('http://proxy.example:3128' + filler))
            return raw.blob(call)

        # The same connection and message with harmless bytes is answered
        # by the daemon (the validator refuses the trailing text).
        control = setter_call(PLACEHOLDER.decode()[:len(bad_bytes)])
        raw.send(control)
        reply, closed = raw.replies_until(raw.serial)
        assert not closed
        assert (reply.get_error_name(), reply.get_body().unpack()[0]) == (INVALID_ARGS,
                                                                          HTTP[1])

        bad = setter_call(PLACEHOLDER.decode()[:len(bad_bytes)])
        at = bad.rindex(PLACEHOLDER[:len(bad_bytes)])
        bad[at:at + len(bad_bytes)] = bad_bytes
        raw.send(bad)
        reply, closed = raw.replies_until(raw.serial)
    finally:
        raw.close()

    # The bus drops the sender; no answer comes, from anyone.
    assert (reply, closed) == (None, True)
    assert_nothing_else_changed(stored)


# ---- JSON requests

GET = json_request('get')
SET_HEAD = json_request('set', {'globalHttpProxy': None})[:-len('null}}')]


def envelope(**members):
    return json.dumps(members, separators=(',', ':'))


def set_data(data):
    return envelope(api=JSON_API, version=1, method='set', data=data)


def set_members(**members):
    return set_data(members)


def syntax(fault, column, byte=None):
    return (f'Request is not valid JSON: {fault} at line 1, column {column} '
            f'(byte {column if byte is None else byte})')


BEFORE_LINE_FEED = SET_HEAD + '"http://a.example:1'
DUPLICATE_API = GET[:-1] + ',"api"'
DUPLICATE_MEMBER = SET_HEAD + '"http://a.example:1","globalHttpProxy"'

REQUEST_MAX = 1024 * 1024


def http_set_of_length(length):
    """A change of the HTTP proxy, the value padding the request to `length` bytes."""
    text = set_members(globalHttpProxy='x' * (length - len(set_members(globalHttpProxy=''))))
    assert len(text) == length
    return text


# jansson takes up to 2048 nested arrays and objects; the request and its
# "data" object are two of them.
NESTING_LIMIT = 2048
DEEP = 5000

JSON_REQUESTS = [
    # Not JSON at all, or not all of it.
    pytest.param('', syntax('unexpected end of input', 0), id='empty-text'),
    pytest.param(' ', syntax('unexpected end of input', 1), id='only-blank'),
    pytest.param('hello', syntax('invalid syntax', 5), id='word'),
    pytest.param('{', syntax('unexpected end of input', 1), id='open-brace'),
    pytest.param("{'api':1}", syntax('invalid syntax', 2), id='single-quotes'),
    pytest.param('/*c*/' + GET, syntax('invalid syntax', 1), id='comment'),
    pytest.param(SET_HEAD + 'NaN}}', syntax('invalid syntax', len(SET_HEAD) + 3), id='nan'),
    pytest.param(SET_HEAD + '"a\\x"}}', syntax('invalid syntax', len(SET_HEAD) + 4),
                 id='bad-escape'),
    # jansson points at the last character before the raw line feed.
    pytest.param(BEFORE_LINE_FEED + '\n"}}', syntax('invalid syntax', len(BEFORE_LINE_FEED)),
                 id='raw-line-feed-in-string'),
    pytest.param(SET_HEAD + '"http://a\\u0000.example:1"}}',
                 syntax('NUL character', len(SET_HEAD) + 26), id='escaped-nul'),
    pytest.param(SET_HEAD + '"\\ud800"}}', syntax('invalid syntax', len(SET_HEAD) + 8),
                 id='lone-surrogate'),
    pytest.param(GET.replace(':1,', ':99999999999999999999,'),
                 syntax('number out of range', GET.index(':1,') + 21), id='integer-overflow'),
    pytest.param(GET.replace(':1,', ':1e400,'), syntax('number out of range',
                                                       GET.index(':1,') + 6),
                 id='real-overflow'),
    pytest.param(GET + ' x', syntax('unexpected text after the JSON value', len(GET) + 2),
                 id='trailing-text'),
    pytest.param(GET + GET, syntax('unexpected text after the JSON value', len(GET) + 1),
                 id='two-requests'),
    # A UTF-8 BOM: one character of three bytes.
    pytest.param('\ufeff' + GET, syntax('invalid syntax', 1, 3), id='byte-order-mark'),
    pytest.param('[' * DEEP + ']' * DEEP, syntax('nesting too deep', NESTING_LIMIT + 1),
                 id='deep-arrays'),
    pytest.param('{"a":' * DEEP + '1' + '}' * DEEP,
                 syntax('nesting too deep', 5 * NESTING_LIMIT + 1), id='deep-objects'),
    pytest.param(SET_HEAD + '[' * DEEP + ']' * DEEP + '}}',
                 syntax('nesting too deep', len(SET_HEAD) + NESTING_LIMIT - 1),
                 id='deep-member-value'),
    # jansson points at the end of the repeated key.
    pytest.param(DUPLICATE_API + ':"x"}', syntax('duplicate object key', len(DUPLICATE_API)),
                 id='duplicate-envelope-key'),
    pytest.param(DUPLICATE_MEMBER + ':"http://b.example:2"}}',
                 syntax('duplicate object key', len(DUPLICATE_MEMBER)), id='duplicate-member'),
    pytest.param(http_set_of_length(REQUEST_MAX + 1), 'Request is larger than 1048576 bytes',
                 id='over-1-mib'),
    # The request itself: a JSON object.
    pytest.param('null', 'Request must be a JSON object but got null', id='null'),
    pytest.param('"get"', 'Request must be a JSON object but got string', id='string'),
    pytest.param('42', 'Request must be a JSON object but got integer', id='integer'),
    pytest.param('true', 'Request must be a JSON object but got boolean', id='boolean'),
    pytest.param(f'[{GET}]', 'Request must be a JSON object but got array', id='array-of-requests'),
    # Its members.
    pytest.param('{}', 'Request: Missing member "api"', id='empty-object'),
    pytest.param(envelope(version=1, method='get'), 'Request: Missing member "api"',
                 id='missing-api'),
    pytest.param(envelope(api=JSON_API, method='get'), 'Request: Missing member "version"',
                 id='missing-version'),
    pytest.param(envelope(api=JSON_API, version=1), 'Request: Missing member "method"',
                 id='missing-method'),
    pytest.param(envelope(api=1, version=1, method='get'),
                 'Request: Member "api" must be a JSON string but got integer', id='api-integer'),
    pytest.param(envelope(api=JSON_API, version='1', method='get'),
                 'Request: Member "version" must be a JSON integer but got string',
                 id='version-string'),
    pytest.param(envelope(api=JSON_API, version=1.0, method='get'),
                 'Request: Member "version" must be a JSON integer but got real',
                 id='version-real'),
    pytest.param(envelope(api=JSON_API, version=True, method='get'),
                 'Request: Member "version" must be a JSON integer but got boolean',
                 id='version-boolean'),
    pytest.param(envelope(api=JSON_API, version=1, method=None),
                 'Request: Member "method" must be a JSON string but got null', id='method-null'),
    pytest.param(envelope(api=JSON_API.upper(), version=1, method='get'),
                 f'Request: Unknown API (this handler serves {JSON_API})', id='api-upper-case'),
    pytest.param(envelope(api=JSON_API, version=0, method='get'),
                 f'Request: Unknown version of API {JSON_API} (served: 1)', id='version-0'),
    pytest.param(envelope(api=JSON_API, version=1, method='GET'),
                 'Request: Unknown method (expected "get" or "set")', id='method-upper-case'),
    pytest.param(envelope(api=JSON_API, version=1, method='get', data={}),
                 'Request: Method "get" takes no member "data"', id='get-with-data'),
    pytest.param(envelope(api=JSON_API, version=1, method='get', Data={}),
                 'Request: Unexpected member "Data"', id='envelope-member-case'),
    # The data object and its members.
    pytest.param(set_data(None), 'Set root: Expected JSON object but got null', id='data-null'),
    pytest.param(set_data('http://a.example:1'), 'Set root: Expected JSON object but got string',
                 id='data-string'),
    pytest.param(set_members(globalhttpproxy='http://a.example:1'),
                 'Set root: Unexpected member "globalhttpproxy"', id='member-lower-case'),
    pytest.param(set_members(GlobalHTTPProxy='http://a.example:1'),
                 'Set root: Unexpected member "GlobalHTTPProxy"', id='member-bus-spelling'),
    # Only plain names are named; any other key may be a value typed where
    # a key belongs, so only its length is told.
    pytest.param(set_members(**{'glöbal': 1}),
                 'Set root: Unexpected member (not shown: a key of 7 bytes that is not a plain name)',
                 id='member-non-ascii'),
    pytest.param(set_members(**{'a"b': 1}),
                 'Set root: Unexpected member (not shown: a key of 3 bytes that is not a plain name)',
                 id='member-with-quote'),
    pytest.param(set_members(**{'k' * 100: 1}),
                 'Set root: Unexpected member (not shown: a key of 100 bytes that is not a plain '
                 'name)', id='member-long-name'),
    pytest.param(set_members(**{'': 1}),
                 'Set root: Unexpected member (not shown: a key of 0 bytes that is not a plain name)',
                 id='member-empty-name'),
    pytest.param(set_members(globalHttpProxy=None),
                 'globalHttpProxy: Expected JSON string but got null', id='http-null'),
    pytest.param(set_members(globalHttpProxy=3128),
                 'globalHttpProxy: Expected JSON string but got integer', id='http-integer'),
    pytest.param(set_members(globalHttpsProxy=True),
                 'globalHttpsProxy: Expected JSON string but got boolean', id='https-boolean'),
    pytest.param(set_members(globalHttpProxy={}),
                 'globalHttpProxy: Expected JSON string but got object', id='http-object'),
    pytest.param(set_members(globalHttpsProxy=1.5),
                 'globalHttpsProxy: Expected JSON string but got real', id='https-real'),
    pytest.param(set_members(globalHttpProxy=['http://a.example:1']),
                 'globalHttpProxy: Expected JSON string but got array', id='http-array'),
    pytest.param(set_members(globalNoProxyList=None),
                 'globalNoProxyList: Expected JSON array but got null', id='list-null'),
    pytest.param(set_members(globalNoProxyList={}),
                 'globalNoProxyList: Expected JSON array but got object', id='list-object'),
    pytest.param(set_members(globalNoProxyList=[None]),
                 'globalNoProxyList[0]: Expected JSON string but got null', id='list-item-null'),
    pytest.param(set_members(globalNoProxyList=[['localhost']]),
                 'globalNoProxyList[0]: Expected JSON string but got array',
                 id='list-item-array'),
    # The count is checked before any item.
    pytest.param(set_members(globalNoProxyList=[None] * 1001),
                 'globalNoProxyList: Has 1001 items, at most 1000 are allowed',
                 id='list-1001-null-items'),
    pytest.param(set_members(globalNoProxyList=['localhost'] * 5000),
                 'globalNoProxyList: Has 5000 items, at most 1000 are allowed',
                 id='list-5000-items'),
    # Well-formed requests whose values the validators refuse.
    pytest.param(set_members(globalHttpProxy='http://ops:pw@proxy.example'),
                 'Invalid global HTTP proxy', id='http-no-port'),
    pytest.param(set_members(globalHttpsProxy='https://proxy.example:443\nGlobalNoProxy=*'),
                 'Invalid global HTTPS proxy', id='https-line-feed'),
    # Just within the size limit: the framework reads it, the validator
    # refuses a value that long.
    pytest.param(http_set_of_length(REQUEST_MAX), 'Invalid global HTTP proxy',
                 id='http-huge-text'),
    pytest.param(set_members(globalNoProxyList=['y' * 100000]),
                 'Invalid global no_proxy', id='list-huge-item'),
    pytest.param(set_members(globalNoProxyList=['localhost', ' .example.com']),
                 'Invalid global no_proxy', id='list-item-blank'),
    pytest.param(set_members(globalNoProxyList=['localhost,']),
                 'Invalid global no_proxy', id='list-item-trailing-comma'),
]


@pytest.mark.parametrize('request_, message', JSON_REQUESTS)
def test_bad_json_request_is_refused(stored, request_, message):
    result = stored.client.handle_request(request_)

    assert (result.error_name, result.error_message) == (INVALID_ARGS, message)
    assert_nothing_else_changed(stored, logged=[(ERROR, f'Orvane request failed: {message}')])


# ---- hand-edited configuration files

def loaded(http='', https='', no_proxy=''):
    return {'GlobalHTTPProxy': http, 'GlobalHTTPSProxy': https, 'GlobalNoProxy': no_proxy}


LONG_PROXY = proxy_of_length('http', 9000)
# 180 valid names, 8999 bytes: refused for its length alone.
LONG_NO_PROXY = ','.join(['x' * 49] * 180)
ALL_HIGH_BYTES = bytes(range(0x80, 0x100))
# Every byte but the line feed and "=", so the file is one line without a key.
NO_KEY_BYTES = bytes(b for b in range(1, 0x100) if b not in b'\n=')

CONFIG_FILES = [
    # Bytes that are no UTF-8 reach the bus as U+FFFD, one for each byte.
    # Values the setters would refuse show empty, with a warning.
    pytest.param(b'GlobalHTTPSProxy=' + ALL_HIGH_BYTES + b'\n', loaded(), id='binary-value'),
    pytest.param(NO_KEY_BYTES, loaded(), id='binary-without-key'),
    pytest.param(b'\x01\x02=\x03\n\xff\xfe=\n\x7f=GlobalHTTPProxy\n', loaded(),
                 id='binary-lines'),
    # The text ends at the first NUL byte.
    pytest.param(b'GlobalHTTPProxy=http://a.example:1\x00ample:1\nGlobalNoProxy=localhost\n',
                 loaded(http='http://a.example:1'), id='nul-in-value'),
    pytest.param(b'\x00GlobalHTTPProxy=http://a.example:1\n', loaded(), id='nul-first'),
    # Long lines load: the limit is the file's size. A proxy or a list that
    # the validator refuses shows empty.
    pytest.param(f'GlobalHTTPProxy={LONG_PROXY}\n'.encode(), loaded(), id='9000-byte-proxy'),
    pytest.param(f'GlobalNoProxy={LONG_NO_PROXY}\n'.encode(), loaded(), id='9000-byte-no-proxy'),
    pytest.param(b'#' * 9000 + b'\nGlobalHTTPSProxy=https://b.example:2\n',
                 loaded(https='https://b.example:2'), id='9000-byte-comment'),
    # Carriage returns and blanks belong to the value, which is then
    # refused: a client would not read it as the service does.
    pytest.param(b'GlobalHTTPProxy=http://a.example:1\rGlobalHTTPSProxy=https://b.example:2\r',
                 loaded(), id='cr-only-line-ends'),
    pytest.param(b'GlobalHTTPProxy=http://ops:pw@a.example:1\r\n', loaded(), id='crlf'),
    pytest.param(b'GlobalHTTPSProxy=https://b.example:2\t\n', loaded(), id='trailing-tab'),
    # Keys match byte for byte.
    pytest.param(b'GLOBALHTTPPROXY=http://a.example:1\nGLOBALNOPROXY=localhost\n', loaded(),
                 id='keys-upper-case'),
    pytest.param(b'globalHttpProxy=http://a.example:1\nglobalHttpsProxy=https://b.example:2\n'
                 b'globalNoProxyList=localhost\n', loaded(), id='keys-json-spelling'),
    pytest.param(b'GlobalHttpsProxy=https://b.example:2\nGlobalNoproxy=localhost\n', loaded(),
                 id='keys-mixed-case'),
    # A BOM at the start is an editor's, none of the first key's.
    pytest.param(b'\xef\xbb\xbfGlobalHTTPProxy=http://a.example:1\n'
                 b'GlobalHTTPSProxy=https://b.example:2\n',
                 loaded(http='http://a.example:1', https='https://b.example:2'),
                 id='utf8-bom-before-first-key'),
    # Anywhere else it is part of the key.
    pytest.param(b'\n\xef\xbb\xbfGlobalHTTPProxy=http://a.example:1\n', loaded(),
                 id='utf8-bom-on-a-later-line'),
    pytest.param(b'GlobalHTTPProxy: http://a.example:1\nexport GlobalHTTPSProxy=https://b:2\n'
                 b'# GlobalNoProxy=localhost\n', loaded(), id='other-syntaxes'),
    # Quotes are part of the value.
    pytest.param(b'GlobalHTTPProxy="http://a.example:1"\n', loaded(), id='quoted-value'),
]


@pytest.mark.parametrize('content, expected', CONFIG_FILES)
def test_hand_edited_file_loads_as_the_reading_rules_say(world, content, expected):
    world.write_config(content)
    world.start_serving()
    client = world.client

    assert client.shown() == expected
    read = client.handle_request(GET)
    assert read.ok, read.error_message
    no_proxy = expected['GlobalNoProxy']
    assert json.loads(read.value[0])['data'] == {
        'globalHttpProxy': expected['GlobalHTTPProxy'],
        'globalHttpsProxy': expected['GlobalHTTPSProxy'],
        'globalNoProxyList': no_proxy.split(',') if no_proxy else []}
    world.stop_with_sigterm()
    # Loading rewrites nothing and announces nothing.
    assert world.config_file.read_bytes() == content
    assert world.config_watch.everything() == []
    assert client.matching(is_properties_changed) == []
    # A stored value that the validator refuses is shown empty, and said so.
    lines = content.split(b'\0')[0].removeprefix(b'\xef\xbb\xbf').split(b'\n')
    refused = []
    for key in ('GlobalHTTPProxy', 'GlobalHTTPSProxy', 'GlobalNoProxy'):
        stored = [line[len(key) + 1:] for line in lines if line.startswith(key.encode() + b'=')]
        if stored and stored[-1] and not expected[key]:
            refused.append((WARNING, f'Config file /etc/harrowd/config: the value of {key} is '
                                     'not valid; it is shown and handed on as empty'))
    assert world.daemon.log_texts() == [
        (INFO, 'Starting'), *refused, (INFO, 'Received sigterm, exiting..')]


def test_file_of_three_lines_one_byte_too_long_is_refused(world):
    head = b'GlobalHTTPProxy=http://a.example:1\nGlobalHTTPSProxy=https://b.example:2\n'
    head += b'GlobalNoProxy='
    content = head + b'x' * (10001 - len(head) - 1) + b'\n'
    assert len(content) == 10001
    world.write_config(content)

    daemon = world.start_daemon()

    assert daemon.wait_for_exit() == 1
    assert daemon.log_texts() == [
        (INFO, 'Starting'),
        (ERROR, 'Config file /etc/harrowd/config is larger than allowed: 10001'),
        (ERROR, 'Error setting up manager')]
    assert world.client.owner_changes(BUS_NAME) == []
    assert world.config_file.read_bytes() == content
    assert world.config_watch.everything() == []
    assert world.run_watch.everything() == []
