"""Start, idle exit, SIGTERM and the stop sequence."""

import time

import pytest
from gi.repository import Gio, GLib

from harness import (BACKEND_IFACE, BUS_NAME, ERROR, INFO, OBJECT_PATH, POLKIT_NAME, POLKIT_PATH,
                     PROPERTIES_IFACE, PROXY_IFACE, BusClient, assert_log_well_formed, bus_relay,
                     json_request, scaled, string_args, wait_until)

# GLib fires second-granularity timers on a fixed sub-second mark, up to a
# quarter second early and three quarters late.
IDLE_EXIT = (9.5, 12.0)
SECOND_IDLE_TICK = (19.0, 22.0)
# A busy answer is asked again a second after it came; a request takes
# its own time on top (more under a slow wrapper).
RETRY_INTERVAL = (0.95, 1 + scaled(0.3))


def start_serving_timed(world):
    """Starts the daemon and waits until it owns its name; returns it and
    when it logged Starting, right before it arms the idle timer. The line
    is read as it comes: the name is owned later, a good part of a second
    later under an emulator."""
    daemon = world.start_daemon()
    started = daemon.wait_for_log_line('^Starting$', priority=INFO).time
    world.daemon_owner = world.client.wait_for_name_owner(BUS_NAME, since=world.run_mark)
    return daemon, started


def non_debug_log(daemon):
    return [(line.priority, line.text) for line in daemon.log() if line.priority < 7]


def test_idle_exit_after_ten_seconds_despite_bus_traffic(world):
    # Reads, and a setter call with the stored value, are no activity.
    world.write_config('GlobalHTTPProxy=http://cache.example:3128\n')
    world.allow_all()
    daemon, started = start_serving_timed(world)
    owner = world.daemon_owner
    assert world.client.property_value('GlobalHTTPProxy') == 'http://cache.example:3128'
    world.client.call_ok('SetGlobalHTTPProxy', string_args('http://cache.example:3128'))

    stopped = world.notify.wait_for_notify('STOPPING=1', timeout=15)
    world.client.wait_for_name_released(BUS_NAME, owner)
    assert daemon.wait_for_exit() == 0

    assert IDLE_EXIT[0] <= stopped - started <= IDLE_EXIT[1]
    assert world.notify.count('STOPPING=1') == 1
    assert non_debug_log(daemon) == [(INFO, 'Starting')]
    # Nothing was pending, so nothing was reloaded, ever.
    assert world.reload_calls() == []
    assert_log_well_formed(daemon)


def test_sigterm_when_serving(serving):
    world = serving
    daemon = world.daemon
    owner = world.daemon_owner

    daemon.sigterm()
    world.client.wait_for_name_released(BUS_NAME, owner)
    # STOPPING=1 goes out before the name is released.
    assert 'STOPPING=1' in world.notify.drain()
    assert daemon.wait_for_exit() == 0

    assert world.notify.count('STOPPING=1') == 1
    assert non_debug_log(daemon) == [(INFO, 'Starting'), (INFO, 'Received sigterm, exiting..')]
    assert_log_well_formed(daemon)


def test_sigterm_before_the_bus_connection_is_ready(world):
    # A relay in place of the bus socket holds every connection: the
    # daemon's own and the authorization library's, both opened
    # asynchronously and in no fixed order. The stop comes while neither
    # is ready, and must not wait for them.
    with bus_relay(world, pass_through=0) as relay:
        daemon = world.start_daemon()
        relay.wait_for_held(2)

        daemon.sigterm()
        assert daemon.wait_for_exit() == 0
        # Nothing tried again on the way out.
        assert relay.accepted == 2

    assert world.notify.count('STOPPING=1') == 1
    assert non_debug_log(daemon) == [(INFO, 'Starting'), (INFO, 'Received sigterm, exiting..')]
    # The name was never owned: the stop came before the connection.
    assert world.client.owner_changes(BUS_NAME) == []
    assert_log_well_formed(daemon)


def test_bus_that_cannot_be_reached_after_start_leaves_the_idle_exit(world):
    # No socket where the bus should be: the connection, opened once the
    # start is done, fails; nothing else does.
    world.sandbox_bus_dir = world.socket_root / 'no-bus'
    world.sandbox_bus_dir.mkdir(mode=0o755)
    daemon = world.start_daemon()
    started = daemon.wait_for_log_line('^Starting$', priority=INFO).time

    stopped = world.notify.wait_for_notify('STOPPING=1', timeout=15)
    assert daemon.wait_for_exit() == 0
    assert IDLE_EXIT[0] <= stopped - started <= IDLE_EXIT[1]
    assert world.notify.count('STOPPING=1') == 1
    assert non_debug_log(daemon) == [
        (INFO, 'Starting'),
        (ERROR, 'Could not get connection to the D-Bus system bus: Could not connect: '
                'No such file or directory')]
    # The settings were handed on all the same.
    assert world.run_watch.replacements('proxy.env') == 1
    assert_log_well_formed(daemon)


def test_stop_completes_when_systemd_cannot_be_told(world):
    # A notification socket nobody listens on.
    world.env_changes['NOTIFY_SOCKET'] = '/run/systemd/nobody-listens'
    world.allow_all()
    daemon = world.start_serving()
    owner = world.daemon_owner

    daemon.sigterm()
    world.client.wait_for_name_released(BUS_NAME, owner)
    assert daemon.wait_for_exit() == 0
    assert world.notify.drain() == []
    assert non_debug_log(daemon) == [
        (INFO, 'Starting'), (INFO, 'Received sigterm, exiting..'),
        (ERROR, 'Failed to notify systemd!')]
    assert_log_well_formed(daemon)


def test_sigterm_while_a_reload_is_pending_makes_it_before_the_exit(serving):
    world = serving
    owner = world.daemon_owner
    world.client.call_ok('SetGlobalHTTPProxy', string_args('http://h.example:3128'))

    # The reload is still a second away.
    world.daemon.sigterm()
    assert world.daemon.wait_for_exit() == 0
    exited = time.monotonic()

    # Made at once, off the bus already: after STOPPING=1 and the release.
    assert len(world.reload_calls()) == 1
    released = world.client.wait_for_name_released(BUS_NAME, owner)
    assert released.time <= world.reload_calls()[0] <= exited
    assert world.notify.count('STOPPING=1') == 1
    assert non_debug_log(world.daemon) == [
        (INFO, 'Starting'), (INFO, 'Updated global HTTP proxy'),
        (INFO, 'Received sigterm, exiting..')]
    assert_log_well_formed(world.daemon)


STOP_BOUND = 'Failed to do daemon reload via Hallgate: not done within 2000 ms of the stop'
# (systemd's Reload, whether the request is already in flight at SIGTERM,
# the requests systemd sees in all)
STOP_WITH_A_RELOAD = [
    pytest.param('hang', False, 1, id='waiting-then-never-answered'),
    pytest.param('hang', True, 1, id='in-flight-never-answered'),
    # Asked again a second later, and then the bound has come.
    pytest.param('busy', False, 2, id='waiting-then-busy'),
]


@pytest.mark.parametrize('mode, in_flight, requests', STOP_WITH_A_RELOAD)
def test_sigterm_exits_within_the_bound_whatever_the_reload_does(serving, mode, in_flight,
                                                                  requests):
    world = serving
    world.set_reload_mode(mode)
    world.client.call_ok('SetGlobalHTTPProxy', string_args('http://h.example:3128'))
    if in_flight:
        world.wait_for_reload_calls(1)

    world.daemon.sigterm()
    signalled = time.monotonic()
    assert world.daemon.wait_for_exit() == 0
    # Two seconds for the reload, and the rest of the stop.
    assert time.monotonic() - signalled < scaled(3)

    assert len(world.reload_calls()) == requests
    assert world.notify.count('STOPPING=1') == 1
    assert non_debug_log(world.daemon) == [
        (INFO, 'Starting'), (INFO, 'Updated global HTTP proxy'),
        (INFO, 'Received sigterm, exiting..'), (ERROR, STOP_BOUND)]
    assert_log_well_formed(world.daemon)


def test_refused_reload_at_the_stop_is_logged(serving):
    world = serving
    world.set_reload_mode('fail')
    world.client.call_ok('SetGlobalHTTPProxy', string_args('http://h.example:3128'))

    world.daemon.sigterm()
    assert world.daemon.wait_for_exit() == 0

    assert len(world.reload_calls()) == 1
    assert non_debug_log(world.daemon) == [
        (INFO, 'Starting'), (INFO, 'Updated global HTTP proxy'),
        (INFO, 'Received sigterm, exiting..'),
        (ERROR, 'Failed to do daemon reload via Hallgate: Failed to reload systemd: '
                'Reload refused by the test')]


STOPPING = ('org.freedesktop.DBus.Error.Failed', 'The service is stopping; try again')


def test_stop_with_polkit_hung_answers_queued_changes_at_once(world):
    world.write_config('GlobalHTTPProxy=http://old.example:3128\n')
    world.allow_all()
    world.start_serving()
    world.mock_call(POLKIT_NAME, POLKIT_PATH, 'SimulateHang', GLib.Variant('(b)', (True,)))
    queued = BusClient(world.bus.address)

    def hanging():
        return world.mock_call(POLKIT_NAME, POLKIT_PATH, 'HangingCallCount', None)[0]

    def send(method, interface, argument):
        message = Gio.DBusMessage.new_method_call(BUS_NAME, OBJECT_PATH, interface, method)
        message.set_body(argument)
        return queued.conn.send_message(message, Gio.DBusSendMessageFlags.NONE)[1]

    try:
        # While the daemon waits for polkit about a first change, fifteen
        # more and a read queue up, so that the loop then runs them in one
        # go; SIGTERM comes while the first check still waits.
        serials = [send('SetGlobalHTTPProxy', PROXY_IFACE, string_args('http://h.example:3128'))]
        wait_until(lambda: hanging() == 1, 5, 'a hanging authorization check')
        serials += [send('SetGlobalHTTPProxy', PROXY_IFACE,
                         string_args(f'http://h{i}.example:3128')) for i in range(12)]
        serials += [send('HandleRequest', BACKEND_IFACE, string_args(
            json_request('set', {'globalNoProxyList': [f'n{i}.example']}))) for i in range(3)]
        read_serial = send('Get', PROPERTIES_IFACE,
                           GLib.Variant('(ss)', (PROXY_IFACE, 'GlobalHTTPProxy')))
        # GDBus answers a ping outside the blocked loop, after it has taken
        # in everything sent before it.
        queued.call_ok('Ping', interface='org.freedesktop.DBus.Peer', dest=world.daemon_owner)

        world.daemon.sigterm()
        signalled = time.monotonic()
        assert world.daemon.wait_for_exit() == 0
        # The check under way has its three seconds, and nothing else waits.
        assert time.monotonic() - signalled < scaled(4.5)

        def reply(serial):
            return queued.wait_for(lambda r: r.reply_serial == serial, 5, f'reply {serial}')

        replies = [reply(serial) for serial in serials]
        assert replies[0].error_name == 'org.freedesktop.DBus.Error.AccessDenied'
        assert [(r.error_name, r.args[0]) for r in replies[1:]] == [STOPPING] * 15
        answered = reply(read_serial)
        assert answered.type == Gio.DBusMessageType.METHOD_RETURN
        assert answered.args == ('http://old.example:3128',)
    finally:
        queued.close()
    assert world.read_config() == 'GlobalHTTPProxy=http://old.example:3128\n'
    assert [line.text for line in world.daemon.log() if line.text.startswith('Updated')] == []
    assert world.notify.count('STOPPING=1') == 1


def test_busy_reload_postpones_the_idle_exit_for_as_long_as_it_lasts(world):
    world.allow_all()
    daemon, started = start_serving_timed(world)
    world.set_reload_mode('busy')
    world.client.call_ok('SetGlobalHTTPProxy', string_args('http://h.example:3128'))
    # Three busy answers, then a change starts a burst of its own.
    world.wait_for_reload_calls(3, timeout=6)
    # The change restarts the wait: the next request comes a second after
    # it, however late after the third answer it arrived.
    sent = time.monotonic()
    world.client.call_ok('SetGlobalHTTPSProxy', string_args('https://h.example:3129'))
    answered = time.monotonic()

    # Busy past the second idle tick: asked once a second all the while,
    # the daemon running and nothing logged.
    calls = world.wait_for_reload_calls(3 + 20, timeout=30)
    assert calls[-1] - started > SECOND_IDLE_TICK[1]
    assert daemon.running()
    assert world.notify.drain() == []
    assert calls[3] - sent >= RETRY_INTERVAL[0] and calls[3] - answered <= RETRY_INTERVAL[1]
    intervals = [b - a for a, b in zip(calls, calls[1:])]
    del intervals[2]
    assert all(RETRY_INTERVAL[0] <= i <= RETRY_INTERVAL[1] for i in intervals), intervals

    # Done at last: nothing is pending, and the next tick stops the daemon.
    world.set_reload_mode('succeed')
    done = len(world.wait_for_reload_calls(len(world.reload_calls()) + 1, timeout=5))
    stopped = world.notify.wait_for_notify('STOPPING=1', timeout=15)
    assert daemon.wait_for_exit() == 0
    assert stopped - world.reload_calls()[done - 1] <= IDLE_EXIT[1]
    assert len(world.reload_calls()) == done
    assert world.notify.count('STOPPING=1') == 1
    assert non_debug_log(daemon) == [
        (INFO, 'Starting'), (INFO, 'Updated global HTTP proxy'),
        (INFO, 'Updated global HTTPS proxy')]


def test_reload_in_flight_postpones_the_idle_exit(world):
    world.allow_all()
    daemon, started = start_serving_timed(world)
    # Each request takes systemd four seconds; a change that comes while
    # one is open gets one more after it, so three changes, each made as
    # the previous request arrives, keep one open from about 1 s to 13 s.
    world.set_reload_mode('delay', delay=4)
    for count, (method, value) in enumerate([
            ('SetGlobalHTTPProxy', 'http://h.example:3128'),
            ('SetGlobalHTTPSProxy', 'https://h.example:3129'),
            ('SetGlobalNoProxy', 'localhost')]):
        if count:
            world.wait_for_reload_calls(count, timeout=6)
        world.client.call_ok(method, string_args(value))
    calls = world.wait_for_reload_calls(3, timeout=6)
    assert all(b - a >= 3.95 for a, b in zip(calls, calls[1:])), calls

    stopped = world.notify.wait_for_notify('STOPPING=1', timeout=25)
    assert daemon.wait_for_exit() == 0
    assert SECOND_IDLE_TICK[0] <= stopped - started <= SECOND_IDLE_TICK[1]
    assert len(world.reload_calls()) == 3
    assert world.reload_stats()[1] == 1
    assert non_debug_log(daemon) == [
        (INFO, 'Starting'), (INFO, 'Updated global HTTP proxy'),
        (INFO, 'Updated global HTTPS proxy'), (INFO, 'Updated global no_proxy')]
