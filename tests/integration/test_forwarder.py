"""harrowd-forwarder, the real binary under systemd-socket-activate, between
real clients and a recording upstream proxy and origin on loopback."""
import os
import socket
import subprocess
import time
import urllib.request

import pytest

from forwarder_peers import (Forwarder, Origin, Upstream, basic, forwarder_binary, free_port,
                             parse_head, read_body, read_head, write_settings)

USER = 'ops'
# "s3cr@t:x" as a URL writes it: the forwarder decodes it for the header.
PASSWORD = 's3cr@t:x'
PASSWORD_IN_URL = 's3cr%40t%3Ax'


@pytest.fixture(scope='module')
def origin():
    server = Origin()
    yield server
    server.close()


@pytest.fixture(scope='module')
def upstream():
    server = Upstream()
    yield server
    server.close()


@pytest.fixture
def peers(origin, upstream):
    origin.taken()
    upstream.taken()
    upstream.demand = (USER, PASSWORD)
    return origin, upstream


@pytest.fixture
def settings(tmp_path):
    return tmp_path / 'proxy.env'


@pytest.fixture
def start(settings):
    """Starts the forwarder once the test wrote its settings; at the end
    it must stop cleanly on SIGTERM, and its output must not hold the
    password."""
    started = []

    def run():
        started.append(Forwarder(settings))
        return started[-1]
    yield run
    for forwarder in started:
        status = forwarder.stop()
        log = forwarder.log()
        assert status == 0, log
        assert PASSWORD not in log and PASSWORD_IN_URL not in log, log


def proxy_url(upstream, credentials=True):
    userinfo = f'{USER}:{PASSWORD_IN_URL}@' if credentials else ''
    return f'http://{userinfo}127.0.0.1:{upstream.port}'


def curl(forwarder, url, *options):
    result = subprocess.run(['curl', '-sS', '--max-time', '30', '-x', forwarder.url,
                             '-w', '\n%{http_code}', *options, url],
                            capture_output=True, text=True, check=False)
    body, _, code = result.stdout.rpartition('\n')
    return int(code or 0), body, result.stderr


def exchange(forwarder, data, responses=1, method=None):
    """Sends `data` at once on one connection; the responses that come, as
    (status line, fields, body)."""
    with forwarder.connect() as conn:
        conn.sendall(data)
        out, rest = [], b''
        for _ in range(responses):
            head, rest = read_head(conn, rest)
            assert head is not None, f'closed after {len(out)} responses'
            line, fields = parse_head(head)
            body, rest = read_body(conn, fields, rest, response_to=method or 'GET')
            out.append((line, fields, body))
        return out


def get(host_port, path='/hello', extra=''):
    return (f'GET http://{host_port}{path} HTTP/1.1\r\nHost: {host_port}\r\n{extra}\r\n').encode()


def urllib_get(forwarder, url):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({'http': forwarder.url}))
    with opener.open(url, timeout=30) as response:
        return response.status, response.read().decode()


@pytest.mark.parametrize('client', ['curl', 'urllib'])
def test_plain_request_goes_through_the_upstream_with_its_credentials(peers, settings, start, client):
    origin, upstream = peers
    write_settings(settings, http=proxy_url(upstream))
    forwarder = start()
    url = f'http://127.0.0.1:{origin.port}/hello?q=1'
    if client == 'curl':
        status, body, _ = curl(forwarder, url)
    else:
        status, body = urllib_get(forwarder, url)
    assert (status, body) == (200, 'GET /hello?q=1 from the origin')
    [seen] = upstream.taken()
    assert (seen['method'], seen['target']) == ('GET', url)
    assert seen['auth'] == basic(USER, PASSWORD)
    [served] = origin.taken()
    assert 'proxy-authorization' not in served['fields']
    assert 'harrowd-forwarder' in served['fields']['via'][0]


def test_hop_by_hop_fields_stop_at_the_forwarder(peers, settings, start):
    origin, upstream = peers
    write_settings(settings, http=proxy_url(upstream))
    forwarder = start()
    hops = ('Connection: X-Private, keep-alive\r\nX-Private: 1\r\nKeep-Alive: timeout=5\r\n'
            'Proxy-Connection: keep-alive\r\nTE: trailers\r\nUpgrade: h2c\r\nTrailer: X-T\r\n'
            'Proxy-Authorization: Basic Y2xpZW50OmNsaWVudA==\r\nX-End-To-End: kept\r\n')
    [(line, fields, body)] = exchange(forwarder, get(f'127.0.0.1:{origin.port}', extra=hops))
    assert line == 'HTTP/1.1 200 OK'
    [seen] = upstream.taken()
    # The client's credentials are not the upstream's to see.
    assert seen['auth'] == basic(USER, PASSWORD)
    [served] = origin.taken()
    for name in ('x-private', 'keep-alive', 'proxy-connection', 'te', 'upgrade', 'trailer'):
        assert name not in served['fields'], name
    assert served['fields']['x-end-to-end'] == ['kept']
    # The origin's own hop-by-hop field does not reach the client.
    assert 'x-hop' not in fields


@pytest.mark.parametrize('client', ['curl', 'raw'])
def test_connect_goes_through_the_upstream_with_its_credentials(peers, settings, start, client):
    origin, upstream = peers
    write_settings(settings, http=proxy_url(upstream, credentials=False), https=proxy_url(upstream))
    forwarder = start()
    target = f'127.0.0.1:{origin.port}'
    if client == 'curl':
        status, body, _ = curl(forwarder, f'http://{target}/hello', '--proxytunnel')
        assert (status, body) == (200, 'GET /hello from the origin')
    else:
        with forwarder.connect() as conn:
            # The first bytes inside the tunnel come with the CONNECT.
            conn.sendall(f'CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n'.encode() +
                         f'GET /hello HTTP/1.1\r\nHost: {target}\r\n\r\n'.encode())
            head, rest = read_head(conn)
            assert head.startswith('HTTP/1.1 200')
            head, rest = read_head(conn, rest)
            line, fields = parse_head(head)
            assert read_body(conn, fields, rest, 'GET')[0] == b'GET /hello from the origin'
    [seen] = upstream.taken()
    assert (seen['method'], seen['target']) == ('CONNECT', target)
    assert seen['auth'] == basic(USER, PASSWORD)


def test_a_no_proxy_host_goes_direct(peers, settings, start):
    origin, upstream = peers
    write_settings(settings, http=proxy_url(upstream), https=proxy_url(upstream),
                   no_proxy='example.invalid,localhost')
    forwarder = start()
    url = f'http://localhost:{origin.port}/hello'
    assert curl(forwarder, url)[:2] == (200, 'GET /hello from the origin')
    assert curl(forwarder, url, '--proxytunnel')[:2] == (200, 'GET /hello from the origin')
    assert upstream.taken() == []
    assert [r['target'] for r in origin.taken()] == ['/hello', '/hello']


@pytest.mark.parametrize('framing', ['chunked', 'expect-100'])
def test_request_bodies_reach_the_origin_whole(peers, settings, start, tmp_path, framing):
    origin, upstream = peers
    write_settings(settings, http=proxy_url(upstream), no_proxy='127.0.0.1')
    forwarder = start()
    payload = tmp_path / 'payload'
    payload.write_bytes(bytes(range(256)) * 1000)
    options = ['--data-binary', f'@{payload}', '-H', 'Content-Type: application/octet-stream', '-v']
    if framing == 'chunked':
        options += ['-H', 'Transfer-Encoding: chunked']
    else:
        # A forwarder that did not pass the 100 on would hold the body
        # back for the whole of this.
        options += ['-H', 'Expect: 100-continue', '--expect100-timeout', '25']
    began = time.monotonic()
    result = subprocess.run(['curl', '-sS', '--max-time', '30', '-x', forwarder.url, *options,
                             '-o', str(tmp_path / 'answer'), f'http://127.0.0.1:{origin.port}/echo'],
                            capture_output=True, text=True, check=True)
    elapsed = time.monotonic() - began
    assert (tmp_path / 'answer').read_bytes() == payload.read_bytes()
    [served] = origin.taken()
    if framing == 'chunked':
        assert served['fields']['transfer-encoding'] == ['chunked']
        assert 'content-length' not in served['fields']
    else:
        assert served['fields']['expect'] == ['100-continue']
        assert '< HTTP/1.1 100 Continue' in result.stderr
        assert elapsed < 10
    assert served['body'] == payload.read_bytes()


def test_pipelined_requests_are_answered_in_order(peers, settings, start):
    origin, upstream = peers
    write_settings(settings, http=proxy_url(upstream))
    forwarder = start()
    host = f'127.0.0.1:{origin.port}'
    # A Content-Length, a chunked and a close-delimited response, then one
    # more: the forwarder frames each so the connection stays usable.
    requests = b''.join(get(host, path) for path in ('/hello', '/chunked', '/close', '/other'))
    answers = exchange(forwarder, requests, responses=4)
    assert [line for line, _, _ in answers] == ['HTTP/1.1 200 OK'] * 4
    assert [body for _, _, body in answers] == [
        b'GET /hello from the origin', b'first second', b'until the close', b'GET /other from the origin']
    assert answers[1][1]['transfer-encoding'] == ['chunked']
    assert [r['target'] for r in upstream.taken()] == [
        f'http://{host}{path}' for path in ('/hello', '/chunked', '/close', '/other')]


def test_the_upstreams_407_reaches_the_client(peers, settings, start):
    origin, upstream = peers
    write_settings(settings, http=proxy_url(upstream, credentials=False),
                   https=proxy_url(upstream, credentials=False))
    forwarder = start()
    host = f'127.0.0.1:{origin.port}'
    [(line, fields, body)] = exchange(forwarder, get(host))
    assert line == 'HTTP/1.1 407 Proxy Authentication Required'
    assert fields['proxy-authenticate'] == ['Basic realm="test"']
    assert body == b'credentials, please'
    [(line, fields, _)] = exchange(forwarder, f'CONNECT {host} HTTP/1.1\r\nHost: {host}\r\n\r\n'.encode())
    assert line.startswith('HTTP/1.1 407')
    assert [r['auth'] for r in upstream.taken()] == [None, None]
    assert origin.taken() == []


def test_a_settings_change_counts_from_the_next_request_and_open_tunnels_stay(peers, settings, start):
    origin, upstream = peers
    write_settings(settings, http=proxy_url(upstream), https=proxy_url(upstream))
    forwarder = start()
    host = f'127.0.0.1:{origin.port}'
    with forwarder.connect() as tunnel:
        tunnel.sendall(f'CONNECT {host} HTTP/1.1\r\nHost: {host}\r\n\r\n'.encode())
        head, rest = read_head(tunnel)
        assert head.startswith('HTTP/1.1 200')
        assert [r['method'] for r in upstream.taken()] == ['CONNECT']

        write_settings(settings, no_proxy='127.0.0.1')
        [(line, _, _)] = exchange(forwarder, get(host))
        assert line == 'HTTP/1.1 200 OK'
        assert upstream.taken() == []
        assert [r['target'] for r in origin.taken()] == ['/hello']

        tunnel.sendall(f'GET /other HTTP/1.1\r\nHost: {host}\r\n\r\n'.encode())
        head, rest = read_head(tunnel, rest)
        line, fields = parse_head(head)
        assert read_body(tunnel, fields, rest, 'GET')[0] == b'GET /other from the origin'

    write_settings(settings, http=proxy_url(upstream))
    assert curl(forwarder, f'http://{host}/hello')[0] == 200
    assert [r['target'] for r in upstream.taken()] == [f'http://{host}/hello']
    assert 'Settings from' in forwarder.log()


def test_refusals_of_the_forwarder_itself(peers, settings, start):
    origin, upstream = peers
    write_settings(settings, http=proxy_url(upstream), no_proxy='127.0.0.1,localhost')
    forwarder = start()
    own = f'127.0.0.1:{forwarder.port}'
    unused = f'127.0.0.1:{free_port()}'
    cases = [
        # What would loop back to the forwarder.
        (get(own, '/'), '508'),
        (get(f'localhost:{forwarder.port}', '/'), '508'),
        (f'CONNECT {own} HTTP/1.1\r\nHost: {own}\r\n\r\n'.encode(), '508'),
        # A header block beyond the bound.
        (get(f'127.0.0.1:{origin.port}', extra='X-Big: ' + 'a' * 70000 + '\r\n'), '431'),
        # What a forwarder cannot read or pass on safely.
        (b'GET /hello HTTP/1.1\r\nHost: x\r\n\r\n', '400'),
        (b'CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n', '400'),
        (f'POST http://127.0.0.1:{origin.port}/echo HTTP/1.1\r\nContent-Length: 3\r\n'
         'Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n'.encode(), '400'),
        (f'POST http://127.0.0.1:{origin.port}/echo HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\n'.encode(), '400'),
        (f'POST http://127.0.0.1:{origin.port}/echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n'.encode(), '400'),
        # Nothing listens there.
        (get(unused), '502'),
    ]
    for request, status in cases:
        [(line, _, body)] = exchange(forwarder, request)
        assert line.split(' ')[1] == status, (request[:80], line, body)
    assert origin.taken() == []
    assert upstream.taken() == []


def test_a_broken_chunked_body_never_reaches_the_origin_as_a_whole_one(peers, settings, start):
    origin, upstream = peers
    write_settings(settings, no_proxy='127.0.0.1')
    forwarder = start()
    host = f'127.0.0.1:{origin.port}'
    with forwarder.connect() as conn:
        conn.sendall(f'POST http://{host}/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n'
                     '3\r\nabc\r\nzz\r\n'.encode())
        head, _ = read_head(conn)
        assert head is None or not head.startswith('HTTP/1.1 200')
    # The origin saw at most an unfinished body, never a request it served.
    assert origin.taken() == []


def test_beyond_the_connection_limit_the_answer_is_503(peers, settings, start):
    origin, upstream = peers
    write_settings(settings, no_proxy='127.0.0.1')
    forwarder = start()
    limit = 128
    held = [forwarder.connect() for _ in range(limit)]
    try:
        [(line, fields, _)] = exchange(forwarder, get(f'127.0.0.1:{origin.port}'))
        assert line == 'HTTP/1.1 503 Service Unavailable'
        assert fields['connection'] == ['close']
        # The connections within the limit are served all the same.
        held[0].sendall(get(f'127.0.0.1:{origin.port}'))
        head, _ = read_head(held[0])
        assert head.startswith('HTTP/1.1 200')
    finally:
        for conn in held:
            conn.close()


def test_it_refuses_to_run_without_socket_activation(settings):
    write_settings(settings)
    env = {k: v for k, v in os.environ.items() if not k.startswith('LISTEN_')}
    result = subprocess.run([str(forwarder_binary()), str(settings)], capture_output=True,
                            text=True, env=env, timeout=30, check=False)
    assert result.returncode == 1
    assert 'socket activation' in result.stderr


def test_a_server_that_does_not_take_the_connection_in_time_gives_504(peers, settings, start):
    """Waits out the connect bound of ten seconds: a loopback listener
    whose backlog is full lets further handshakes hang."""
    write_settings(settings, no_proxy='127.0.0.1')
    forwarder = start()
    with socket.socket() as full:
        full.bind(('127.0.0.1', 0))
        full.listen(0)
        port = full.getsockname()[1]
        waiting = []
        try:
            for _ in range(4):
                pending = socket.socket()
                pending.setblocking(False)
                pending.connect_ex(('127.0.0.1', port))
                waiting.append(pending)
            began = time.monotonic()
            [(line, _, body)] = exchange(forwarder, get(f'127.0.0.1:{port}'))
            assert line == 'HTTP/1.1 504 Gateway Timeout', body
            assert 9 <= time.monotonic() - began < 25
        finally:
            for pending in waiting:
                pending.close()
