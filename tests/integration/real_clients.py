"""Debian's own HTTP clients, run against a recording proxy and origin on
loopback, to see whether each sends a URL through the proxy or goes direct
for a given environment.

The clients run in a private mount namespace whose /etc/hosts maps the test
names to the origin's address, so a client that goes direct reaches
127.1.2.3 and nothing leaves the machine."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / 'common'))
import recording_proxy  # noqa: E402

ORIGIN_V4 = '127.1.2.3'
ORIGIN_V6 = '::1'
# Every name a case uses; all resolve to the origin. The resolver looks a
# name with a trailing dot up as it is, so those forms are listed too (curl
# goes direct to them); an address with a dot after it is such a name.
NAMES = ['origin.test', 'sub.origin.test', 'deep.sub.origin.test', 'notorigin.test',
         'origin.test.', 'sub.origin.test.', '127.1.2.3.']

# The packages that hold the clients, as scripts/lib/packages.sh installs them.
GO_PROGRAM = r'''package main

import (
	"crypto/tls"
	"net/http"
	"os"
	"time"
)

func main() {
	http.DefaultTransport.(*http.Transport).TLSClientConfig = &tls.Config{InsecureSkipVerify: true}
	client := &http.Client{Timeout: 10 * time.Second}
	response, err := client.Get(os.Args[1])
	if err == nil {
		response.Body.Close()
	}
}
'''

PYTHON_URLLIB = '''
import ssl, sys, urllib.request
context = ssl._create_unverified_context()
try:
    urllib.request.urlopen(sys.argv[1], timeout=10, context=context).read()
except Exception as error:
    print(error, file=sys.stderr)
'''

PYTHON_REQUESTS = '''
import sys, warnings, requests
warnings.simplefilter('ignore')
try:
    requests.get(sys.argv[1], timeout=10, verify=False)
except Exception as error:
    print(error, file=sys.stderr)
'''


class _Origin(recording_proxy.Server):
    """A recording server that also notes every connection, for the TLS
    handshake of an https URL that no request line follows."""
    connections = None

    def process_request(self, request, client_address):
        with self.lock:
            self.connections.append(client_address)
        super().process_request(request, client_address)


class _Origin6(_Origin):
    address_family = socket.AF_INET6


class _Proxy(recording_proxy.Server):
    """The recording proxy; it also counts the TLS handshakes that a client
    speaking TLS to the proxy itself begins with, and drops them."""
    handshakes = 0


class _ProxyRecorder(recording_proxy.Recorder):
    def handle(self):
        # A TLS record of the handshake type comes first from such a client.
        if self.request.recv(1, socket.MSG_PEEK) == b'\x16':
            with self.server.lock:
                self.server.handshakes += 1
            return
        super().handle()


class Arrivals:
    """The proxy on 127.0.0.1 and the origins on 127.1.2.3 and ::1, in this
    process; `route(run)` says where the requests of one client run went."""

    def __init__(self, workdir):
        self.log = Path(workdir) / 'requests.log'
        self.log.touch()
        recording_proxy.Recorder.log_path = str(self.log)
        self.servers = []
        self.proxy = self._serve(_Proxy, '127.0.0.1', _ProxyRecorder)
        self.origin4 = self._serve(_Origin, ORIGIN_V4)
        self.origin6 = self._serve(_Origin6, ORIGIN_V6)
        self.proxy_url = 'http://127.0.0.1:%d' % self.proxy.server_address[1]

    def _serve(self, cls, host, handler=recording_proxy.Recorder):
        server = cls((host, 0), handler)
        server.lock = threading.Lock()
        if issubclass(cls, _Origin):
            server.connections = []
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.servers.append(server)
        return server

    def port(self, v6=False):
        return (self.origin6 if v6 else self.origin4).server_address[1]

    def mark(self):
        return (len(self._records()), len(self.origin4.connections),
                len(self.origin6.connections), self.proxy.handshakes)

    def _records(self):
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def since(self, mark):
        """'proxy', 'direct', or what else happened (nothing, or both)."""
        proxied = [r for r in self._records()[mark[0]:] if r['via'] == 'proxy']
        direct = (len(self.origin4.connections) - mark[1]) + (len(self.origin6.connections) - mark[2])
        if proxied and not direct:
            return 'proxy'
        if direct and not proxied:
            return 'direct'
        return f'{len(proxied)} proxied and {direct} direct arrivals'

    def talk_since(self, mark):
        """What the proxy was sent: 'tls' (a handshake), 'plain' (a
        CONNECT), or what else happened."""
        connects = [r for r in self._records()[mark[0]:] if r['method'] == 'CONNECT']
        handshakes = self.proxy.handshakes - mark[3]
        if handshakes and not connects:
            return 'tls'
        if connects and not handshakes:
            return 'plain'
        return f'{handshakes} TLS handshakes and {len(connects)} CONNECTs'

    def close(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()


class Clients:
    """The clients' command lines, each run in the namespace with the test
    names in its /etc/hosts."""

    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.hosts = self.workdir / 'hosts'
        self.hosts.write_text('127.0.0.1 localhost\n::1 localhost\n' +
                              ''.join(f'{ORIGIN_V4} {name}\n' for name in NAMES))
        # apt's download method drops to _apt, which writes here: outside the
        # test's own directory, which only root may enter.
        self.downloads = Path(tempfile.mkdtemp(prefix='harrowd-apt-'))
        shutil.chown(self.downloads, user='_apt')
        self.go = self.workdir / 'get'
        source = self.workdir / 'get.go'
        source.write_text(GO_PROGRAM)
        env = dict(os.environ, GOCACHE=str(self.workdir / 'go-cache'), GOPATH=str(self.workdir / 'go'),
                   GO111MODULE='off', GOFLAGS='', CGO_ENABLED='0')
        subprocess.run(['go', 'build', '-o', str(self.go), str(source)], env=env, check=True,
                       capture_output=True, timeout=600)

    def close(self):
        shutil.rmtree(self.downloads, ignore_errors=True)

    def argv(self, client, url):
        https = url.startswith('https:')
        if client == 'curl':
            return ['curl', '-sS', '-o', '/dev/null', '--max-time', '10', *(['-k'] if https else []),
                    url]
        if client == 'wget':
            return ['wget', '-q', '-O', '/dev/null', '--tries=1', '--timeout=10',
                    *(['--no-check-certificate'] if https else []), url]
        if client == 'python-urllib':
            return ['/usr/bin/python3', '-c', PYTHON_URLLIB, url]
        if client == 'python-requests':
            return ['/usr/bin/python3', '-c', PYTHON_REQUESTS, url]
        if client == 'go':
            return [str(self.go), url]
        if client == 'apt':
            return ['/usr/lib/apt/apt-helper', '-o', 'Acquire::Retries=0',
                    '-o', 'Acquire::http::Timeout=10', '-o', 'Acquire::https::Timeout=10',
                    '-o', 'Acquire::https::Verify-Peer=false', '-o', 'Acquire::https::Verify-Host=false',
                    'download-file', url, str(self.downloads / 'file')]
        raise ValueError(client)

    def run(self, client, url, env):
        """Runs one client for `url` with `env` added to a bare environment."""
        wrapped = ['unshare', '--mount', '--propagation', 'private', 'sh', '-ec',
                   'mount --bind "$0" /etc/hosts && exec "$@"', str(self.hosts),
                   *self.argv(client, url)]
        full = {'PATH': '/usr/sbin:/usr/bin:/sbin:/bin', 'HOME': str(self.workdir), 'LANG': 'C.UTF-8',
                **env}
        return subprocess.run(wrapped, env=full, capture_output=True, text=True, timeout=60)
