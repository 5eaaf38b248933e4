"""Crash safety: a SIGKILL at any moment of a burst of changes leaves
complete files that the next start reads back, and a full disk loses
nothing that was on it and takes no change that it cannot store."""

import errno
import os
import random
import re
import subprocess
import threading
import time
from collections import Counter
from dataclasses import dataclass

import pytest
from gi.repository import Gio

from harness import (BACKEND_IFACE, BUS_NAME, DEFAULT_TIMEOUT, ENV_NAMES, INFO, IS_ROOT,
                     OBJECT_PATH, PROPERTY_NAMES, PROXY_IFACE, SERVICE_GID, SERVICE_UID, WARNING,
                     BusClient, config_text, is_properties_changed, json_request, string_args)

# A pass where every start is slow (valgrind) asks for fewer; 200 otherwise.
ROUNDS = int(os.environ.get('HARROWD_CRASH_ROUNDS', '200'))
SEED = 5091
CALLS_PER_BURST = 12
JSON_SHARE = 0.35
# The first rounds measure how long a burst takes and are killed only after
# its last reply; the others draw the kill moment from that span, as
# fractions of the longest of them (negative: before the first call).
CALIBRATION_ROUNDS = 3
KILL_SPAN = (-0.1, 1.3)

JSON_MEMBERS = ('globalHttpProxy', 'globalHttpsProxy', 'globalNoProxyList')
CONFIG_FORM = re.compile(
    r'GlobalHTTPProxy=[^\n]*\nGlobalHTTPSProxy=[^\n]*\nGlobalNoProxy=[^\n]*\n')
# The durable write leaves these beside its target when it dies half-way.
TEMP_NAME = {'config': re.compile(r'\.config\.durafile-\w{6}'),
             'env': re.compile(r'\.proxy\.env\.durafile-\w{6}')}
# A call gets one of these errors from the bus once its callee is gone.
GONE = {'org.freedesktop.DBus.Error.NoReply', 'org.freedesktop.DBus.Error.ServiceUnknown',
        'org.freedesktop.DBus.Error.NameHasNoOwner'}


def parse_config(text):
    """The three values the daemon loads from `text`: last occurrence wins."""
    values = dict.fromkeys(PROPERTY_NAMES, '')
    for line in (text or '').split('\n'):
        key, sep, value = line.partition('=')
        if sep and key in values:
            values[key] = value
    return tuple(values.values())


def masked(value):
    """What a read shows of the values sent here: the password as asterisks."""
    return re.sub(r'^(https?://[^:@/]*:)([^@]*)@',
                  lambda m: m[1] + '*' * len(m[2]) + '@', value)


def env_values(world):
    """proxy.env as the three values (empty when unset); AssertionError when
    the file is not complete and consistent."""
    variables = world.env_variables()
    names = ENV_NAMES.values()
    assert set(variables) <= {*names, *(n.upper() for n in names)}, variables
    assert all(variables.get(n) == variables.get(n.upper()) for n in names), variables
    return tuple(variables.get(ENV_NAMES[p], '') for p in PROPERTY_NAMES)


def mode_and_owner(path):
    st = path.stat()
    return st.st_mode & 0o7777, st.st_uid


# ---- SIGKILL during a burst

@dataclass
class Call:
    json: bool
    # (setting index, value) in the order the daemon applies them.
    steps: list
    serial: int = 0
    reply: object = None


def value_for(setting, round_, index):
    return (f'http://r{round_}:pw{index:02d}z@h{round_}-{index}.example:3128',
            f'https://h{round_}-{index}.example:8443',
            f'localhost,.r{round_}-{index}.example.com')[setting]


def make_burst(rng, round_):
    calls = []
    for index in range(CALLS_PER_BURST):
        as_json = rng.random() < JSON_SHARE
        settings = sorted(rng.sample(range(3), rng.randint(1, 3))) if as_json else [
            rng.randrange(3)]
        calls.append(Call(as_json, [(s, value_for(s, round_, index)) for s in settings]))
    return calls


def call_message(call):
    if call.json:
        data = {JSON_MEMBERS[s]: v.split(',') if s == 2 else v for s, v in call.steps}
        message = Gio.DBusMessage.new_method_call(BUS_NAME, OBJECT_PATH, BACKEND_IFACE,
                                                  'HandleRequest')
        message.set_body(string_args(json_request('set', data)))
    else:
        setting, value = call.steps[0]
        message = Gio.DBusMessage.new_method_call(BUS_NAME, OBJECT_PATH, PROXY_IFACE,
                                                  'Set' + PROPERTY_NAMES[setting])
        message.set_body(string_args(value))
    return message


def fire(client, calls):
    """Sends every call without waiting; returns when the first went out."""
    first = None
    for call in calls:
        _, call.serial = client.conn.send_message(call_message(call),
                                                  Gio.DBusSendMessageFlags.NONE)
        first = first or time.monotonic()
    return first


def collect_replies(client, calls, since):
    for call in calls:
        call.reply = client.wait_for(
            lambda r, serial=call.serial: r.reply_serial == serial and r.type in (
                Gio.DBusMessageType.METHOD_RETURN, Gio.DBusMessageType.ERROR),
            DEFAULT_TIMEOUT, f'the reply to call {call.serial}', since=since)


def reachable(before_text, calls):
    """The file texts (None: no file) the daemon may leave, given what was
    acknowledged: it serves the calls in order and writes after every
    member it applies, so the file holds the state after some step, no
    earlier than the end of the last acknowledged call."""
    states = [parse_config(before_text)]
    ends = []
    for call in calls:
        for setting, value in call.steps:
            state = list(states[-1])
            state[setting] = value
            states.append(tuple(state))
        ends.append(len(states) - 1)
    acknowledged = [end for call, end in zip(calls, ends)
                    if call.reply.type == Gio.DBusMessageType.METHOD_RETURN]
    first = max(acknowledged, default=0)
    texts = [before_text] + [config_text(s) for s in states[1:]]
    return states[first:], texts[first:]


def leftovers(world):
    return {kind: sorted(p for p in directory.iterdir() if TEMP_NAME[kind].fullmatch(p.name))
            for kind, directory in (('config', world.config_dir), ('env', world.run_dir))}


def not_removed(world, pending, where):
    """What the start just made did not remove and log of the temporary
    files the kill before it left."""
    problems = []
    for kind, paths in pending.items():
        for path in paths:
            shown = ('/etc/harrowd/' if kind == 'config' else '/run/harrowd/') + path.name
            if path.exists() or world.daemon.count_log(
                    f'Removed leftover temporary file {shown}', INFO) != 1:
                problems.append(f'{where}: {path.name} was not removed at start, or not logged')
    return problems


def start_and_check_loaded(world, expected_text, where):
    """The next start succeeds and shows what the file holds; proxy.env is
    rewritten from it."""
    try:
        world.start_serving()
    except AssertionError as error:
        raise AssertionError(f'{where}: the daemon did not start: {error}; '
                             f'config {expected_text!r}; log {world.daemon.log_texts()}') from None
    values = parse_config(expected_text)
    shown = tuple(world.client.property_value(p) for p in PROPERTY_NAMES)
    assert shown == (masked(values[0]), masked(values[1]), values[2]), where
    assert env_values(world) == values, where


def test_sigkill_during_a_burst_leaves_complete_files_and_loses_no_acknowledged_change(world):
    world.allow_all()
    rng = random.Random(SEED)
    burst = BusClient(world.bus.address)
    torn = Counter()
    problems = []
    moments = Counter()
    replies = Counter()
    durations = []
    before_text = None
    # These hold what the last kill left; the next start removes it.
    pending_leftovers = {'config': [], 'env': []}
    left_by_kills = Counter()
    began = time.monotonic()
    try:
        for round_ in range(ROUNDS):
            where = f'round {round_} (seed {SEED})'
            start_and_check_loaded(world, before_text, where)
            problems.extend(not_removed(world, pending_leftovers, where))
            owner = world.daemon_owner
            calls = make_burst(rng, round_)
            mark = burst.mark()
            killed = []

            def kill():
                killed.append(time.monotonic())
                world.daemon.kill()

            if round_ < CALIBRATION_ROUNDS:
                first = fire(burst, calls)
                collect_replies(burst, calls, mark)
                durations.append(max(c.reply.time for c in calls) - first)
                kill()
                delay = None
            else:
                delay = rng.uniform(*KILL_SPAN) * max(durations)
                if delay < 0:
                    kill()
                    fire(burst, calls)
                else:
                    timer = threading.Timer(delay, kill)
                    timer.start()
                    fire(burst, calls)
                    timer.join()
                collect_replies(burst, calls, mark)
            where += (', killed after the last reply' if delay is None
                      else f', killed at {delay * 1000:+.1f} ms from the first call')
            world.client.wait_for_name_released(BUS_NAME, owner)

            outcome = Counter('ok' if c.reply.type == Gio.DBusMessageType.METHOD_RETURN
                              else c.reply.error_name for c in calls)
            replies.update(outcome)
            if set(outcome) - {'ok'} - GONE:
                problems.append(f'{where}: unexpected replies {dict(outcome)}')
            answered_before_kill = sum(1 for c in calls if c.reply.time < killed[0])
            moments['before any reply' if answered_before_kill == 0 else
                    'after the last reply' if answered_before_kill == len(calls) else
                    'mid-burst'] += 1
            if world.daemon.stderr():
                problems.append(f'{where}: stderr {world.daemon.stderr()!r}')

            states, texts = reachable(before_text, calls)
            text = world.read_config() if world.config_file.exists() else None
            if text is not None:
                if not CONFIG_FORM.fullmatch(text):
                    torn['config'] += 1
                    problems.append(f'{where}: torn config {text!r}')
                if mode_and_owner(world.config_file) != (0o640, SERVICE_UID):
                    problems.append(f'{where}: config mode/owner '
                                    f'{mode_and_owner(world.config_file)}')
            if text not in texts:
                problems.append(f'{where}: config {text!r} is none of the states after the last '
                                f'acknowledged change {texts!r}')
            try:
                env = env_values(world)
            except AssertionError as error:
                torn['env'] += 1
                problems.append(f'{where}: torn proxy.env: {error}')
            else:
                if env not in states:
                    problems.append(f'{where}: proxy.env {env} is none of the states after '
                                    f'the last acknowledged change {states}')
            if mode_and_owner(world.env_file)[0] != 0o600:
                problems.append(f'{where}: proxy.env mode {mode_and_owner(world.env_file)}')

            # One write at a time: a kill leaves at most one temporary file
            # per directory, never more open than the file it was to become.
            for kind, paths in leftovers(world).items():
                limit = 0o640 if kind == 'config' else 0o600
                if len(paths) > 1 or any(mode_and_owner(p)[0] & ~limit for p in paths):
                    problems.append(f'{where}: {kind} temporary files {paths}')
                left_by_kills[kind] += len(paths)
                pending_leftovers[kind] = paths
            before_text = text
        where = f'after round {ROUNDS - 1} (seed {SEED})'
        start_and_check_loaded(world, before_text, where)
        problems.extend(not_removed(world, pending_leftovers, where))
        world.stop_with_sigterm()
    finally:
        burst.close()

    left = {kind: left_by_kills[kind] for kind in ('config', 'env')}
    summary = (f'{ROUNDS} rounds of {CALLS_PER_BURST} calls in {time.monotonic() - began:.1f} s '
               f'(seed {SEED}, longest calibration burst {max(durations) * 1000:.1f} ms); '
               f'kills {dict(moments)}; replies {dict(replies)}; torn config {torn["config"]}, '
               f'torn proxy.env {torn["env"]}; temporary files left by the kills {left}, '
               'each removed at the next start')
    print(summary)
    assert problems == [], f'{summary}\n' + '\n'.join(problems[:20])
    # Each part of the burst was hit.
    assert set(moments) == {'before any reply', 'mid-burst', 'after the last reply'}, summary
    # A file gets its name only once its contents are on disk, so only a
    # kill between naming and renaming leaves one: rare, where a named
    # temporary file written in place left one in five kills or more.
    assert all(count <= max(2, ROUNDS // 20) for count in left.values()), summary


# ---- full disk

TMPFS_SIZE = '64k'
OLD_VALUES = ('http://old:0ldPa55@old.example:3128', 'https://old.example:8443', 'localhost')
WRITE_FAILED = 'Failed to write proxy config file: '

# (interface, method, argument, the changes it makes as (setting, raw value))
FULL_DISK_CHANGES = [
    pytest.param(PROXY_IFACE, 'SetGlobalHTTPProxy', 'http://ops:Fu11D1sk@new.example:3128',
                 [(0, 'http://ops:Fu11D1sk@new.example:3128')], id='setter'),
    pytest.param(BACKEND_IFACE, 'HandleRequest', json_request('set', {
        'globalHttpsProxy': 'https://ops:Fu11D1sk@new.example:8443',
        'globalNoProxyList': ['localhost', '.new.example']}),
        [(1, 'https://ops:Fu11D1sk@new.example:8443'), (2, 'localhost,.new.example')],
        id='json-set'),
]


@pytest.fixture
def small_config_fs(world):
    """A small tmpfs over the config directory, holding the old file."""
    if not IS_ROOT:
        pytest.skip('mounting a tmpfs needs root')
    mounted = subprocess.run(
        ['mount', '-t', 'tmpfs', '-o',
         f'size={TMPFS_SIZE},mode=0755,uid={SERVICE_UID},gid={SERVICE_GID}',
         'harrowd-full', str(world.config_dir)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f'cannot mount a tmpfs here: {mounted.stderr.strip()}')
    try:
        world.write_config(config_text(OLD_VALUES))
        yield world
    finally:
        subprocess.run(['umount', str(world.config_dir)], check=True)


def fill_up(directory):
    with open(directory / 'fill', 'wb', buffering=0) as filler:
        while True:
            try:
                filler.write(b'\0' * 4096)
            except OSError as error:
                assert error.errno == errno.ENOSPC, error
                break
    assert os.statvfs(directory).f_bavail == 0


@pytest.mark.parametrize('interface, method, argument, changes', FULL_DISK_CHANGES)
def test_full_disk_keeps_the_old_file_and_refuses_the_change(small_config_fs, interface, method,
                                                             argument, changes):
    world = small_config_fs
    client = world.client
    old_bytes = world.config_file.read_bytes()
    old_stat = world.config_file.stat()
    fill_up(world.config_dir)
    world.allow_all()
    world.start_serving()
    shown = tuple(client.property_value(p) for p in PROPERTY_NAMES)
    mark = client.mark()

    result = client.call(method, string_args(argument), interface=interface)

    # The first member that cannot be stored ends the request; nothing of
    # it is taken.
    setting = ('global HTTP proxy', 'global HTTPS proxy', 'global no_proxy')[changes[0][0]]
    assert result.error_name == 'org.freedesktop.DBus.Error.Failed'
    assert result.error_message.startswith(f'Failed to store the {setting}: ')
    assert result.error_message.endswith(os.strerror(errno.ENOSPC)), result.error_message
    assert tuple(client.property_value(p) for p in PROPERTY_NAMES) == shown
    assert env_values(world) == OLD_VALUES
    assert world.config_file.read_bytes() == old_bytes
    new_stat = world.config_file.stat()
    assert (new_stat.st_ino, new_stat.st_mtime_ns) == (old_stat.st_ino, old_stat.st_mtime_ns)
    assert sorted(p.name for p in world.config_dir.iterdir()) == ['config', 'fill']
    warnings = [line for line in world.daemon.log() if line.text.startswith(WRITE_FAILED)]
    assert [line.priority for line in warnings] == [WARNING], world.daemon.log_texts()
    assert '/etc/harrowd/config' in warnings[0].text
    assert os.strerror(errno.ENOSPC) in warnings[0].text
    log = world.daemon.stdout_path.read_text()
    for secret in ('Fu11D1sk', '0ldPa55', 'new.example', 'old.example'):
        assert secret not in log, log
        assert secret not in result.error_message

    # Room again: the next change is stored with what was there before.
    (world.config_dir / 'fill').unlink()
    client.call_ok('SetGlobalNoProxy', string_args('localhost,.room.example'))
    expected = [*OLD_VALUES[:2], 'localhost,.room.example']
    assert world.read_config() == config_text(expected)
    assert mode_and_owner(world.config_file) == (0o640, SERVICE_UID)
    assert sorted(p.name for p in world.config_dir.iterdir()) == ['config']
    # Only the later change was announced, and only it is reloaded.
    client.wait_for(is_properties_changed, 5, 'the later change\'s signal', since=mark)
    assert [r.args[1] for r in client.matching(is_properties_changed, mark)] == [
        {'GlobalNoProxy': 'localhost,.room.example'}]
    world.wait_for_reload_calls(1)
    world.stop_with_sigterm()
    assert len(world.reload_calls()) == 1
