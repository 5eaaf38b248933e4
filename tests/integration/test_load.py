"""Load: many clients at once reading and changing the settings over the
bus and the JSON API, some of them denied. Nothing is lost or announced
twice, the files stay whole, and the daemon's memory stays flat."""

import json
import os
import random
import re
import threading
import time
from collections import Counter
from dataclasses import dataclass, field

from gi.repository import GLib

from harness import (ACCESS_DENIED, ACTIONS, ENV_NAMES, INVALID_ARGS, OBJECT_PATH, PROPERTIES_IFACE,
                     PROPERTY_NAMES, PROXY_IFACE, WARNING, BusClient, config_text,
                     is_properties_changed, json_request, string_args)

CLIENTS = 24
CALLS_PER_CLIENT = 300
# Operations per client before the first memory sample.
WARMUP_CALLS = 60
SEED = 7321
CALL_TIMEOUT = 20
# polkit refuses this action to everybody; every DENIED_EVERY-th client
# keeps trying it.
DENIED = 'SetGlobalNoProxy'
DENIED_EVERY = 4
# The only client that changes the HTTP proxy, one call after the other, so
# that its last acknowledged value is the last write.
HTTP_WRITER = 0
RSS_TOLERANCE = (0.10, 512)     # share of the first sample, or kB

INVALID_HTTPS = 'ftp://bad.example:21'
JSON_REFUSED = 'Orvane request failed: Invalid global HTTPS proxy'
HTTP, HTTPS, NO_PROXY = PROPERTY_NAMES
JSON_MEMBERS = {HTTP: 'globalHttpProxy', HTTPS: 'globalHttpsProxy', NO_PROXY: 'globalNoProxyList'}
INITIAL = {HTTP: 'http://init:pw00000@init.example:3128', HTTPS: 'https://init.example:8443',
           NO_PROXY: 'localhost'}
CONFIG_FORM = re.compile(
    r'GlobalHTTPProxy=[^\n]*\nGlobalHTTPSProxy=[^\n]*\nGlobalNoProxy=[^\n]*\n')
GET = json_request('get')

# Each role's mix of operations, by weight.
WRITER_MIX = {'get': 3, 'get-all': 1, 'json-get': 1, 'set-http': 4, 'json-set-http': 2}
GENERAL_MIX = {'get': 25, 'get-all': 10, 'json-get': 15, 'set-https': 15, 'json-set': 15,
               'invalid-set': 5, 'invalid-json': 5, 'files': 3}
DENIED_MIX = dict(GENERAL_MIX, denied=20)


def masked(value):
    """What a read shows of the values sent here: the password as asterisks."""
    return re.sub(r'^(https?://[^:@/]*:)([^@]*)@',
                  lambda m: m[1] + '*' * len(m[2]) + '@', value)


def shown_in_json(data):
    return {HTTP: data['globalHttpProxy'], HTTPS: data['globalHttpsProxy'],
            NO_PROXY: ','.join(data['globalNoProxyList'])}


def own_memory(pid):
    """Whether RSS shows the daemon's own memory: not under a wrapper
    (valgrind) nor with ASan, whose quarantine keeps freed blocks."""
    with open(f'/proc/{pid}/maps') as maps:
        return not os.environ.get('HARROWD_WRAPPER') and 'libasan' not in maps.read()


def rss_kb(pid):
    with open(f'/proc/{pid}/status') as status:
        for line in status:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    raise AssertionError(f'no VmRSS for {pid}')


@dataclass
class Tally:
    """What one client did and got."""
    calls: int = 0
    # (property, value shown) of every change the daemon accepted.
    accepted: Counter = field(default_factory=Counter)
    expected_errors: Counter = field(default_factory=Counter)
    unexpected: list = field(default_factory=list)
    # (property, value shown) of every read.
    reads: list = field(default_factory=list)
    json_failures: int = 0
    last_http: str = None


class LoadClient:
    def __init__(self, world, index, tally):
        self.world = world
        self.index = index
        self.tally = tally
        self.rng = random.Random(SEED * 1000 + index)
        self.bus = BusClient(world.bus.address)
        self.serial = 0
        self.last = {}

    def fresh(self, prop):
        """A value not sent before, now and then the one sent last."""
        if prop in self.last and self.rng.random() < 0.2:
            return self.last[prop]
        self.serial += 1
        n, i = self.serial, self.index
        self.last[prop] = {HTTP: f'http://ops:pw{n:05d}@c{i}-{n}.example:3128',
                           HTTPS: f'https://c{i}-{n}.example:8443',
                           NO_PROXY: f'localhost,.c{i}-{n}.example.com'}[prop]
        return self.last[prop]

    def call(self, method, args, **kwargs):
        self.tally.calls += 1
        return self.bus.call(method, args, timeout=CALL_TIMEOUT, **kwargs)

    def expect_ok(self, what, result):
        if not result.ok:
            self.tally.unexpected.append((what, result.error_name, result.error_message))
        return result.ok

    def expect_error(self, what, result, name, message):
        if result.ok or result.error_name != name or message not in result.error_message:
            self.tally.unexpected.append((what, result.error_name, result.error_message))
        else:
            self.tally.expected_errors[name.rsplit('.', 1)[1]] += 1

    # -- operations

    def op_get(self):
        prop = self.rng.choice(PROPERTY_NAMES)
        result = self.call('Get', GLib.Variant('(ss)', (PROXY_IFACE, prop)),
                           interface=PROPERTIES_IFACE)
        if self.expect_ok('get', result):
            self.tally.reads.append((prop, result.value[0]))

    def op_get_all(self):
        result = self.call('GetAll', GLib.Variant('(s)', (PROXY_IFACE,)),
                           interface=PROPERTIES_IFACE)
        if self.expect_ok('get-all', result):
            values = result.value[0]
            if sorted(values) != sorted(PROPERTY_NAMES):
                self.tally.unexpected.append(('get-all', 'members', sorted(values)))
            self.tally.reads.extend(values.items())

    def op_json_get(self):
        result = self.call('HandleRequest', string_args(GET),
                           interface='com.zorvik.Orvane.Backend1')
        if self.expect_ok('json-get', result):
            self.tally.reads.extend(shown_in_json(json.loads(result.value[0])['data']).items())

    def set_over_bus(self, prop, value):
        result = self.call('Set' + prop, string_args(value))
        if self.expect_ok(f'Set{prop}', result):
            self.tally.accepted[(prop, masked(value))] += 1
        return result.ok

    def set_over_json(self, changes):
        data = {JSON_MEMBERS[p]: v.split(',') if p == NO_PROXY else v for p, v in changes.items()}
        result = self.call('HandleRequest', string_args(json_request('set', data)),
                           interface='com.zorvik.Orvane.Backend1')
        if not self.expect_ok('json-set', result):
            return False
        # The request ran to its end before any other call: the response
        # shows what it set.
        shown = shown_in_json(json.loads(result.value[0])['data'])
        for prop, value in changes.items():
            self.tally.accepted[(prop, masked(value))] += 1
            if shown[prop] != masked(value):
                self.tally.unexpected.append(('json-set', 'response', shown, changes))
        return True

    def op_set_http(self):
        value = self.fresh(HTTP)
        if self.set_over_bus(HTTP, value):
            self.tally.last_http = value

    def op_json_set_http(self):
        value = self.fresh(HTTP)
        if self.set_over_json({HTTP: value}):
            self.tally.last_http = value

    def op_set_https(self):
        self.set_over_bus(HTTPS, self.fresh(HTTPS))

    def op_json_set(self):
        props = self.rng.choice([(HTTPS,), (NO_PROXY,), (HTTPS, NO_PROXY)])
        self.set_over_json({p: self.fresh(p) for p in props})

    def op_denied(self):
        result = self.call(DENIED, string_args(f'localhost,.denied{self.index}.example'))
        self.expect_error('denied', result, ACCESS_DENIED, ACTIONS[DENIED])

    def op_invalid_set(self):
        result = self.call('SetGlobalHTTPSProxy', string_args(INVALID_HTTPS))
        self.expect_error('invalid-set', result, INVALID_ARGS, 'Invalid global HTTPS proxy')

    def op_invalid_json(self):
        request = json_request('set', {'globalHttpsProxy': INVALID_HTTPS})
        result = self.call('HandleRequest', string_args(request),
                           interface='com.zorvik.Orvane.Backend1')
        self.expect_error('invalid-json', result, INVALID_ARGS, 'Invalid global HTTPS proxy')
        self.tally.json_failures += 1

    def op_files(self):
        """The files as another service reads them while they are rewritten."""
        text = self.world.config_file.read_text()
        if not CONFIG_FORM.fullmatch(text):
            self.tally.unexpected.append(('files', 'config', text))
        try:
            variables = self.world.env_variables()
        except AssertionError as error:
            self.tally.unexpected.append(('files', 'proxy.env', str(error)))
            return
        if any(variables.get(n) != variables.get(n.upper()) for n in ENV_NAMES.values()):
            self.tally.unexpected.append(('files', 'proxy.env', variables))

    def run(self, mix, warmed_up):
        names, weights = list(mix), list(mix.values())
        operations = 0
        while self.tally.calls < CALLS_PER_CLIENT:
            if operations == WARMUP_CALLS:
                warmed_up()
            operations += 1
            getattr(self, 'op_' + self.rng.choices(names, weights)[0].replace('-', '_'))()


def test_concurrent_clients_lose_nothing_and_memory_stays_flat(world):
    world.write_config(config_text(INITIAL))
    world.allow(*[m for m in ACTIONS if m != DENIED])
    # A reload stays pending until the end, so the idle exit waits.
    world.set_reload_mode('busy')
    world.start_serving()
    daemon = world.daemon
    monitor = BusClient(world.bus.address)
    monitor.add_match(f"type='signal',sender='{world.daemon_owner}',path='{OBJECT_PATH}',"
                      f"interface='{PROPERTIES_IFACE}',member='PropertiesChanged'")

    tallies = [Tally() for _ in range(CLIENTS)]
    clients = [LoadClient(world, i, tallies[i]) for i in range(CLIENTS)]
    mixes = [WRITER_MIX if i == HTTP_WRITER else DENIED_MIX if i % DENIED_EVERY == DENIED_EVERY - 1
             else GENERAL_MIX for i in range(CLIENTS)]
    # All clients pause after their warm-up, so that the first sample is
    # taken with nothing in flight.
    arrived = threading.Barrier(CLIENTS + 1, timeout=120)
    resume = threading.Barrier(CLIENTS + 1, timeout=120)
    failures = []
    rss_start = None

    def work(client, mix):
        def warmed_up():
            arrived.wait()
            resume.wait()
        try:
            client.run(mix, warmed_up)
        except Exception as error:     # reported by the main thread
            failures.append((client.index, repr(error)))
            arrived.abort()
            resume.abort()

    threads = [threading.Thread(target=work, args=(c, m)) for c, m in zip(clients, mixes)]
    began = time.monotonic()
    try:
        for thread in threads:
            thread.start()
        try:
            arrived.wait()
            rss_start = rss_kb(daemon.pid)
            resume.wait()
        except threading.BrokenBarrierError:
            pass
        for thread in threads:
            thread.join()
        wall = time.monotonic() - began
        assert failures == [], failures
        rss_end = rss_kb(daemon.pid)
        # The daemon sends in order: once this reply is here, so is every
        # signal before it.
        monitor.property_value(HTTP)
        signals = monitor.matching(is_properties_changed)
    finally:
        for client in clients:
            client.bus.close()
        monitor.close()

    calls = sum(t.calls for t in tallies)
    accepted = sum((t.accepted for t in tallies), Counter())
    expected_errors = sum((t.expected_errors for t in tallies), Counter())
    unexpected = [u for t in tallies for u in t.unexpected]
    unexpected_kinds = Counter(f'{u[0]}: {u[1]}' for u in unexpected)
    summary = (f'{CLIENTS} clients x {CALLS_PER_CLIENT} calls = {calls} calls in {wall:.1f} s; '
               f'{sum(accepted.values())} changes accepted, {len(signals)} announced; '
               f'expected errors {dict(expected_errors)}; unexpected {dict(unexpected_kinds)}; '
               f'RSS {rss_start} kB after warm-up, {rss_end} kB at the end')
    print(summary)

    assert unexpected == [], f'{summary}\n{unexpected[:20]}'
    assert expected_errors[ACCESS_DENIED.rsplit('.', 1)[1]] > 0, summary
    assert expected_errors[INVALID_ARGS.rsplit('.', 1)[1]] > 0, summary
    # Every accepted change announced exactly once, a value already stored
    # included; nothing refused announced at all.
    assert all(s.args[0] == PROXY_IFACE and len(s.args[1]) == 1 and s.args[2] == []
               for s in signals), summary
    announced = Counter(next(iter(s.args[1].items())) for s in signals)
    assert announced == accepted, (f'{summary}\nannounced, not accepted: {announced - accepted}\n'
                                   f'accepted, not announced: {accepted - announced}')
    # Every read showed a value that was in place at some point.
    seen = {(p, masked(v)) for p, v in INITIAL.items()} | set(announced)
    assert [r for t in tallies for r in t.reads if r not in seen] == [], summary
    # The refused JSON requests are the only trouble the daemon logged.
    assert daemon.count_log(JSON_REFUSED) == sum(t.json_failures for t in tallies)
    assert [line for line in daemon.log()
            if line.priority <= WARNING and line.text != JSON_REFUSED] == []

    # The last write of each setting is what stays: for the HTTP proxy the
    # one writer's last acknowledged value, for the others the last in the
    # order the daemon served them, which its signals show.
    last_shown = {}
    for s in signals:
        last_shown.update(s.args[1])
    final = {HTTP: tallies[HTTP_WRITER].last_http, HTTPS: last_shown[HTTPS],
             NO_PROXY: last_shown[NO_PROXY]}
    assert last_shown[HTTP] == masked(final[HTTP])
    assert world.read_config() == config_text(final)
    assert world.config_file.stat().st_mode & 0o777 == 0o640
    assert {p: world.client.property_value(p) for p in PROPERTY_NAMES} == {
        p: masked(v) for p, v in final.items()}
    assert world.env_variables() == {
        **{ENV_NAMES[p]: v for p, v in final.items()},
        **{ENV_NAMES[p].upper(): v for p, v in final.items()}}

    limit = max(rss_start * RSS_TOLERANCE[0], RSS_TOLERANCE[1])
    if own_memory(daemon.pid):
        assert rss_end - rss_start <= limit, summary
    else:
        print('RSS growth not judged: a sanitizer or wrapper holds memory of its own')
    # Every change re-armed the reload, so it is still pending: it comes a
    # second after the last change, is refused as busy and keeps the daemon
    # up. A SIGTERM stops it as always; then Reload answers as usual again.
    world.wait_for_reload_calls(1)
    assert daemon.running()
    world.stop_with_sigterm()
    world.set_reload_mode('succeed')
