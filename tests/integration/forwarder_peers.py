"""What the forwarder's tests talk to, on loopback: a recording upstream
proxy, an origin server, and the forwarder itself under
systemd-socket-activate."""
import base64
import os
import shlex
import signal
import socket
import subprocess
import threading
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def forwarder_binary():
    return Path(os.environ.get('HARROWD_FORWARDER_BINARY',
                               REPO / 'build/forwarder/harrowd-forwarder'))


def read_head(conn, buffered=b''):
    """The header block from `conn` and what came after it; (None, b'')
    at a close before it ends."""
    data = buffered
    while b'\r\n\r\n' not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b''
        data += chunk
    head, _, rest = data.partition(b'\r\n\r\n')
    return head.decode('latin-1'), rest


def parse_head(head):
    lines = head.split('\r\n')
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(':')
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    return lines[0], fields


def read_exact(conn, buffered, n):
    data = buffered
    while len(data) < n:
        chunk = conn.recv(65536)
        if not chunk:
            raise EOFError('closed inside a body')
        data += chunk
    return data[:n], data[n:]


def read_line(conn, buffered):
    data = buffered
    while b'\r\n' not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise EOFError('closed inside a chunked body')
        data += chunk
    line, _, rest = data.partition(b'\r\n')
    return line, rest


def read_body(conn, fields, rest, response_to=None):
    """The body the fields announce, decoded, and what follows it."""
    if response_to == 'HEAD':
        return b'', rest
    if 'chunked' in ','.join(fields.get('transfer-encoding', [])).lower():
        body = b''
        while True:
            line, rest = read_line(conn, rest)
            size = int(line.split(b';')[0], 16)
            if size == 0:
                while True:
                    line, rest = read_line(conn, rest)
                    if not line:
                        return body, rest
            data, rest = read_exact(conn, rest, size + 2)
            body += data[:-2]
    if 'content-length' in fields:
        return read_exact(conn, rest, int(fields['content-length'][0]))
    if response_to is None:
        return b'', rest
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return rest, b''
        rest += chunk


class Server:
    """A threaded TCP server on 127.0.0.1; `serve(conn)` runs per
    connection."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(('127.0.0.1', 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.records = []
        self.threads = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            thread = threading.Thread(target=self._run, args=(conn,), daemon=True)
            thread.start()

    def _run(self, conn):
        try:
            self.serve(conn)
        except (OSError, EOFError):
            pass
        finally:
            conn.close()

    def note(self, record):
        with self.lock:
            self.records.append(record)

    def taken(self):
        with self.lock:
            records, self.records = self.records, []
        return records

    def close(self):
        self.sock.close()


class Origin(Server):
    """HTTP/1.1 with keep-alive. GET /hello and /other answer with a
    Content-Length, /chunked chunked, /close delimited by the close; POST
    /echo answers the body it got (after a 100 Continue when asked)."""

    def serve(self, conn):
        rest = b''
        while True:
            head, rest = read_head(conn, rest)
            if head is None:
                return
            line, fields = parse_head(head)
            method, target, _ = line.split(' ')
            if 'expect' in fields:
                conn.sendall(b'HTTP/1.1 100 Continue\r\n\r\n')
            body, rest = read_body(conn, fields, rest)
            self.note({'method': method, 'target': target, 'fields': fields, 'body': body})
            close = 'close' in ','.join(fields.get('connection', [])).lower()
            if target == '/chunked':
                conn.sendall(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n'
                             b'5\r\nfirst\r\n7;x=y\r\n second\r\n0\r\nX-Trailer: 1\r\n\r\n')
            elif target == '/close':
                conn.sendall(b'HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the close')
                return
            else:
                answer = body if method == 'POST' else f'{method} {target} from the origin'.encode()
                conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-Hop: dropped\r\n'
                             b'Connection: X-Hop\r\n\r\n' % len(answer) + answer)
            if close:
                return


class Upstream(Server):
    """A proxy that notes each request line and Proxy-Authorization;
    with `demand` set it answers 407 unless the credentials are those.
    CONNECT is tunnelled and absolute-form requests go on to their server,
    both only to loopback."""

    demand = None

    def serve(self, conn):
        head, rest = read_head(conn)
        if head is None:
            return
        line, fields = parse_head(head)
        method, target, _ = line.split(' ')
        auth = fields.get('proxy-authorization', [None])[0]
        self.note({'method': method, 'target': target, 'auth': auth, 'fields': fields})
        if self.demand is not None and auth != basic(*self.demand):
            body = b'credentials, please'
            conn.sendall(b'HTTP/1.1 407 Proxy Authentication Required\r\n'
                         b'Proxy-Authenticate: Basic realm="test"\r\n'
                         b'Content-Length: %d\r\nConnection: close\r\n\r\n' % len(body) + body)
            return
        if method == 'CONNECT':
            host, _, port = target.rpartition(':')
        else:
            authority = target.split('/')[2]
            host, _, port = authority.partition(':')
        assert host in ('127.0.0.1', 'localhost'), host
        onward = socket.create_connection((host, int(port or 80)))
        if method == 'CONNECT':
            conn.sendall(b'HTTP/1.1 200 Tunnel open\r\n\r\n')
        else:
            path = '/' + target.split('/', 3)[3] if target.count('/') >= 3 else '/'
            kept = [l for l in head.split('\r\n')[1:]
                    if not l.lower().startswith('proxy-authorization:')]
            onward.sendall(f'{method} {path} HTTP/1.1\r\n'.encode() +
                           '\r\n'.join(kept).encode('latin-1') + b'\r\n\r\n')
        onward.sendall(rest)
        relay(conn, onward)


def relay(a, b):
    def copy(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    other = threading.Thread(target=copy, args=(b, a), daemon=True)
    other.start()
    copy(a, b)
    other.join()
    b.close()


def basic(user, password):
    return 'Basic ' + base64.b64encode(f'{user}:{password}'.encode()).decode()


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def write_settings(path, http='', https='', no_proxy=''):
    """The file as harrowd writes proxy.env, replaced by a rename."""
    def quoted(value):
        return '"' + ''.join('\\' + c if c in '"\\`$' else c for c in value) + '"'
    lines = [f'{name}={quoted(value)}\n'
             for name, value in (('http_proxy', http), ('https_proxy', https), ('no_proxy', no_proxy))
             if value]
    lines += [f'{name.upper()}={quoted(value)}\n'
              for name, value in (('http_proxy', http), ('https_proxy', https), ('no_proxy', no_proxy))
              if value]
    temporary = path.with_suffix('.new')
    temporary.write_text(''.join(lines))
    os.rename(temporary, path)


class Forwarder:
    """The forwarder under systemd-socket-activate on a free loopback port,
    HARROWD_WRAPPER (valgrind, qemu) in front of it."""

    def __init__(self, settings):
        self.port = free_port()
        self.output = []
        self.settings = settings
        argv = ['systemd-socket-activate', '-l', f'127.0.0.1:{self.port}',
                *shlex.split(os.environ.get('HARROWD_WRAPPER', '')),
                str(forwarder_binary()), str(settings)]
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        # systemd-socket-activate says so once it listens; connections
        # wait in the backlog from then on.
        for line in self.process.stdout:
            self.output.append(line.decode(errors='replace'))
            if line.startswith(b'Listening on'):
                break
        else:
            raise RuntimeError('systemd-socket-activate did not listen:\n' + ''.join(self.output))
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        for line in self.process.stdout:
            self.output.append(line.decode(errors='replace'))

    @property
    def url(self):
        return f'http://127.0.0.1:{self.port}'

    def connect(self):
        return socket.create_connection(('127.0.0.1', self.port), timeout=30)

    def stop(self):
        """SIGTERM; the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=60)
        self.reader.join(timeout=10)
        return status

    def log(self):
        return ''.join(self.output)
