#!/usr/bin/python3
"""A recording HTTP proxy and origin server for tests, on loopback only.

    recording_proxy.py --listen 127.0.0.1:3128 --log FILE [--ready FILE]

Every request that arrives is appended to FILE as one JSON line:

    {"via": "proxy" | "direct", "method": "GET", "target": "...", "host": "...",
     "auth": false, "user": null, "password_sha256": null, "user_agent": "..."}

"via" is "proxy" for a request in absolute form or a CONNECT (what a client
sends to a proxy) and "direct" for one in origin form (what a client sends to
the server itself), so one instance serves as the proxy and another, on the
address a test's URL names, as the origin that a client going direct reaches.
A Proxy-Authorization of the Basic scheme is decoded: the user is noted, the
password only as its SHA-256, so that a log never holds a password.

A GET, HEAD or POST is answered 200 with a short body; a CONNECT is refused
with 403 after it is noted (nothing is tunnelled, nothing leaves the
machine). With --ready, the bound address is written to that file once the
socket listens, so a test waits for the file instead of sleeping.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import socketserver
import sys
import threading


class Recorder(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    log_lock = threading.Lock()
    log_path = None

    def _note(self):
        auth = self.headers.get('Proxy-Authorization')
        user = digest = None
        if auth and auth.split(' ', 1)[0].lower() == 'basic' and ' ' in auth:
            try:
                decoded = base64.b64decode(auth.split(' ', 1)[1].strip()).decode('utf-8', 'replace')
            except ValueError:
                decoded = ''
            user, _, password = decoded.partition(':')
            digest = hashlib.sha256(password.encode()).hexdigest()
        absolute = self.command == 'CONNECT' or '://' in self.path
        record = {
            'via': 'proxy' if absolute else 'direct',
            'method': self.command,
            'target': self.path,
            'host': self.headers.get('Host'),
            'auth': auth is not None,
            'user': user,
            'password_sha256': digest,
            'user_agent': self.headers.get('User-Agent'),
        }
        line = json.dumps(record) + '\n'
        with self.log_lock, open(self.log_path, 'a', encoding='utf-8') as log:
            log.write(line)

    def _answer(self, status, body=b''):
        self.send_response(status)
        self.send_header('Content-Type', 'text/plain')
        self.send_header('Content-Length', str(len(body)))
        self.send_header('Connection', 'close')
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)
        self.close_connection = True

    def _serve(self):
        self._note()
        length = int(self.headers.get('Content-Length') or 0)
        if length:
            self.rfile.read(length)
        self._answer(200, b'recorded\n')

    do_GET = do_HEAD = do_POST = _serve

    def do_CONNECT(self):
        self._note()
        self._answer(403)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--listen', required=True, help='ADDRESS:PORT on loopback')
    parser.add_argument('--log', required=True)
    parser.add_argument('--ready')
    args = parser.parse_args()
    host, _, port = args.listen.rpartition(':')
    if not (host.startswith('127.') or host in ('::1', '[::1]', 'localhost')):
        sys.exit(f'{host}: not a loopback address')
    Recorder.log_path = args.log
    server = Server((host.strip('[]'), int(port)), Recorder)
    if args.ready:
        tmp = args.ready + '.tmp'
        with open(tmp, 'w', encoding='utf-8') as ready:
            ready.write('%s:%d\n' % server.server_address[:2])
        os.rename(tmp, args.ready)
    server.serve_forever()


if __name__ == '__main__':
    main()
