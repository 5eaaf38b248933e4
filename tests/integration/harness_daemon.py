"""The daemon in its sandbox and what the tests watch it by: its log, the
notification socket and the files of its directories."""

import ctypes
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import time
from dataclasses import dataclass, field

from harness_base import DEFAULT_TIMEOUT, WaitTimeout, scaled, wait_until


# ------------------------------------------------------------ notify socket

class NotifySocket:
    """The socket that NOTIFY_SOCKET names; every datagram is kept."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        self.sock.bind(str(path))
        os.chmod(path, 0o777)
        self._received = []

    def _receive(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(4096)
        except (socket.timeout, BlockingIOError):
            return False
        self._received.extend(m for m in data.decode().split('\n') if m)
        return True

    def drain(self):
        """Everything received so far."""
        while self._receive(0):
            pass
        return list(self._received)

    @property
    def messages(self):
        return self.drain()

    def forget(self):
        self.drain()
        self._received.clear()

    def wait_for_notify(self, text, timeout=DEFAULT_TIMEOUT):
        """Waits for the notification `text`; returns when it arrived."""
        deadline = time.monotonic() + scaled(timeout)
        while text not in self._received:
            left = deadline - time.monotonic()
            if left <= 0 or not self._receive(left):
                raise WaitTimeout(f'timed out waiting for notification {text!r}')
        return time.monotonic()

    def count(self, text):
        return self.drain().count(text)

    def close(self):
        self.sock.close()


# ---------------------------------------------------------------- inotify

_IN_CLOSE_WRITE = 0x008
_IN_MOVED_TO = 0x080
_IN_CREATE = 0x100
_IN_NONBLOCK = os.O_NONBLOCK
_IN_CLOEXEC = os.O_CLOEXEC
_libc = ctypes.CDLL(None, use_errno=True)


class DirWatch:
    """What happens to the files of a directory (inotify). A durable
    replace shows as one rename into it."""

    def __init__(self, path):
        self.fd = _libc.inotify_init1(_IN_NONBLOCK | _IN_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        wd = _libc.inotify_add_watch(self.fd, os.fsencode(path),
                                     _IN_CLOSE_WRITE | _IN_MOVED_TO | _IN_CREATE)
        assert wd >= 0, os.strerror(ctypes.get_errno())
        self.events = []

    def _read(self):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return
            offset = 0
            while offset < len(data):
                _wd, mask, _cookie, length = struct.unpack_from('iIII', data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b'\0').decode()
                self.events.append((mask, name))
                offset += 16 + length

    def replacements(self, name):
        """How many times `name` was put in place by a rename."""
        self._read()
        return sum(1 for mask, n in self.events if n == name and mask & _IN_MOVED_TO)

    def touched(self, name):
        """Any write, creation or rename of `name`."""
        self._read()
        return [(mask, n) for mask, n in self.events if n == name]

    def reset(self):
        """Forgets what happened so far."""
        self._read()
        self.events.clear()

    def close(self):
        os.close(self.fd)

    def everything(self):
        """Every event since the last reset, of any file: temporary files
        that a write creates count too."""
        self._read()
        return list(self.events)


# ------------------------------------------------------------------- log

LOG_LINE = re.compile(r'^<(\d)>(.*)$')
INFO, WARNING, ERROR = 6, 4, 3


@dataclass
class LogLine:
    priority: int
    text: str
    time: float = field(default=0.0, compare=False)


# ----------------------------------------------------------------- daemon

class Daemon:
    """harrowd in its sandbox; its stdout is the log the tests read."""

    def __init__(self, argv, env, workdir, run):
        self.stdout_path = workdir / f'harrowd-{run}.stdout'
        self.stderr_path = workdir / f'harrowd-{run}.stderr'
        stdout = open(self.stdout_path, 'wb')
        stderr = open(self.stderr_path, 'wb')
        info_read, info_write = os.pipe()
        argv = [a.replace('@INFO_FD@', str(info_write)) for a in argv]
        # The daemon gets the unit's UMask=.
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                                     stderr=stderr, pass_fds=[info_write], umask=0o027)
        os.close(info_write)
        stdout.close()
        stderr.close()
        try:
            info = b''
            deadline = time.monotonic() + scaled(DEFAULT_TIMEOUT)
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([info_read], [], [], left)[0]:
                    raise WaitTimeout('timed out waiting for bwrap to report the pid')
                chunk = os.read(info_read, 4096)
                if not chunk:
                    break
                info += chunk
        finally:
            os.close(info_read)
        if not info:
            raise AssertionError(f'bwrap did not start the daemon: {self.stderr()}')
        self.pid = json.loads(info)['child-pid']
        self._seen = {}
        self.exit_status = None

    # -- log

    def log(self):
        """The log so far, one LogLine per line (the time it was first seen)."""
        text = self.stdout_path.read_bytes().decode('utf-8', errors='replace')
        lines = text.split('\n')
        if lines and lines[-1] == '':
            lines.pop()
        else:
            # The last line is still being written.
            lines = lines[:-1]
        result = []
        now = time.monotonic()
        for index, line in enumerate(lines):
            match = LOG_LINE.match(line)
            seen = self._seen.setdefault(index, now)
            if match:
                result.append(LogLine(int(match.group(1)), match.group(2), seen))
            else:
                result.append(LogLine(-1, line, seen))
        return result

    def log_texts(self):
        return [(line.priority, line.text) for line in self.log()]

    def wait_for_log_line(self, regex, timeout=DEFAULT_TIMEOUT, priority=None):
        pattern = re.compile(regex)

        def found():
            for line in self.log():
                if pattern.search(line.text) and (priority is None or line.priority == priority):
                    return line
            if self.proc.poll() is not None:
                raise AssertionError(f'the daemon exited ({self.proc.returncode}) before logging '
                                     f'{regex!r}; log: {self.log_texts()}')
            return None

        return wait_until(found, timeout, f'log line {regex!r}')

    def count_log(self, text, priority=None):
        return sum(1 for line in self.log()
                   if line.text == text and (priority is None or line.priority == priority))

    def stderr(self):
        return self.stderr_path.read_text(errors='replace')

    # -- process

    def sigterm(self):
        os.kill(self.pid, signal.SIGTERM)

    def running(self):
        return self.proc.poll() is None

    def wait_for_exit(self, timeout=DEFAULT_TIMEOUT):
        """The exit status (bwrap hands on the daemon's)."""
        try:
            self.exit_status = self.proc.wait(timeout=scaled(timeout))
        except subprocess.TimeoutExpired:
            raise WaitTimeout(f'timed out after {scaled(timeout):.1f} s waiting for the daemon '
                              f'to exit; log: {self.log_texts()}') from None
        return self.exit_status

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.kill()
            self.proc.wait()


def assert_log_well_formed(daemon):
    """Every line carries a journal priority; nothing else reached stdout,
    and nothing at all stderr (where sanitizers and valgrind report)."""
    assert [line.text for line in daemon.log() if line.priority < 0] == []
    assert daemon.stderr() == ''
