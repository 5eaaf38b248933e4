"""Runs harrowd for real on a private system bus and walks through a change,
with harrowctl, over the bus interface and over the JSON API.

The same world the integration tests build: a dbus-daemon with our shipped
policy, polkit and systemd stand-ins, and the daemon in its sandbox with a
temporary /etc/harrowd and /run/harrowd. Used by scripts/run.
"""

import argparse
import json
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / 'tests' / 'integration'))

import harness  # noqa: E402
from harness import (BACKEND_IFACE, BUS_NAME, OBJECT_PATH, PROXY_IFACE, World,  # noqa: E402
                     ctl_argv, json_request)

DEMO_PROXY = 'http://demo:s3cret@proxy.example:3128'
DEMO_PASSWORD = 'p@ss:w%rd'
JSON_READ = json_request('get')
JSON_CHANGE = json_request('set', {
    'globalHttpsProxy': 'https://proxy.example:3129',
    'globalNoProxyList': ['localhost', '10.0.0.0/8', '.example.com'],
})


def step(title):
    print(f'\n\033[1m== {title}\033[0m', flush=True)


def show_command(world, argv, stdin=None, status=0):
    """Runs a command as the shell shows it; `stdin` is fed as a here-string."""
    shown = ' '.join(shlex.quote(a) for a in argv)
    if stdin is not None:
        shown += f' <<< {shlex.quote(stdin)}'
    print(f'$ {shown}', flush=True)
    if argv[0] == 'harrowctl':
        result = harness.run_ctl(world, *argv[1:], input=None if stdin is None else stdin + '\n')
    else:
        result = harness.run_tool(world, argv, check=False)
    sys.stdout.write(result.stdout)
    sys.stdout.write(result.stderr)
    if result.returncode != status:
        raise SystemExit(f'{argv[0]} ended with status {result.returncode}, not {status}')
    if status:
        print(f'# exit status {status}')
    return result.stdout


def show_json_request(world, request):
    """HandleRequest through busctl, then its response decoded and indented."""
    out = show_command(world, ['busctl', 'call', BUS_NAME, OBJECT_PATH, BACKEND_IFACE,
                               'HandleRequest', 's', request])
    # busctl shows the string quoted and escaped; one `s` argument, as text.
    kind, _, quoted = out.strip().partition(' ')
    assert kind == 's', out
    print('# the response, indented:')
    print(json.dumps(json.loads(json.loads(quoted)), indent=2))


def show_file(path, shown_as):
    mode = path.stat().st_mode & 0o777
    print(f'$ cat {shown_as}    # mode {mode:04o}')
    sys.stdout.write(path.read_text())


def walk_through(world):
    step('Starting harrowd in its sandbox')
    daemon = world.start_serving()
    print(f'harrowd (pid {daemon.pid}) owns {BUS_NAME}')

    step('Reading the three settings')
    show_command(world, ['harrowctl', 'status'])
    print('# the same, one property over the bus:')
    show_command(world, ['busctl', 'get-property', BUS_NAME, OBJECT_PATH, PROXY_IFACE,
                         'GlobalHTTPProxy'])

    step('Watching the bus for PropertiesChanged')
    monitor = world.add_helper(subprocess.Popen(
        ['dbus-monitor', '--system',
         f"type='signal',sender='{world.daemon_owner}',member='PropertiesChanged'"],
        env=harness.tool_env(world), stdout=subprocess.PIPE, text=True))
    harness.wait_until(lambda: monitor.stdout.readline().startswith('signal'), 5,
                       'dbus-monitor to start')  # it reports its own NameAcquired first
    ctl_monitor = world.add_helper(subprocess.Popen(
        ctl_argv('monitor'), env=harness.tool_env(world), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True))
    harness.wait_until(lambda: 'watching' in ctl_monitor.stderr.readline(), 5,
                       'harrowctl monitor to start')
    mark = world.client.mark()

    step('Setting an HTTP proxy with a user and a password')
    # The password on standard input, never on a command line; harrowctl
    # percent-encodes it into the URL.
    show_command(world, ['harrowctl', 'set-http-proxy', '--user', 'demo', '--password-stdin',
                         'http://proxy.example:3128'], stdin=DEMO_PASSWORD)
    set_at = time.monotonic()

    step('The PropertiesChanged signal (password masked)')
    world.client.wait_for(harness.is_properties_changed, 5, 'PropertiesChanged', since=mark)
    # dbus-monitor's block for the signal: its header line, then the body
    # down to the end of its last field, the empty array of invalidated
    # properties.
    line = monitor.stdout.readline()
    while 'member=PropertiesChanged' not in line:
        line = monitor.stdout.readline()
    block = [line]
    closed_arrays = 0
    while closed_arrays < 2:
        line = monitor.stdout.readline()
        block.append(line)
        if line.rstrip() == '   ]':
            closed_arrays += 1
    sys.stdout.write(''.join(block))
    monitor.terminate()
    print(f'# and what `harrowctl monitor` printed: {ctl_monitor.stdout.readline().strip()}')
    ctl_monitor.terminate()

    step('A value the service refuses, and why')
    show_command(world, ['harrowctl', 'set-https-proxy', 'https://proxy.example'], status=3)
    show_command(world, ['harrowctl', 'add-no-proxy', 'localhost', '*.example.com'], status=3)

    step('What the daemon wrote')
    show_file(world.config_file, '/etc/harrowd/config')
    show_file(world.env_file, '/run/harrowd/proxy.env')

    step('The reload that systemd received, and the restart after it')
    calls = world.wait_for_reload_calls(1)
    print(f'org.freedesktop.systemd1.Manager.Reload() called '
          f'{calls[0] - set_at:.2f} s after the change (debounced by one second)')
    restart = world.wait_for_restart_calls(1)[0]
    print(f'org.freedesktop.systemd1.Manager.RestartUnit({restart[1]!r}, {restart[2]!r}) called '
          f'{restart[0] - calls[0]:.2f} s after it, for the running services that opted in')

    step('The JSON API: a read through HandleRequest (password masked)')
    show_json_request(world, JSON_READ)

    step('The JSON API: a change of the HTTPS proxy and the no-proxy list')
    mark = world.client.mark()
    show_json_request(world, JSON_CHANGE)

    step('The PropertiesChanged signals it caused (sent before its reply)')
    # One setter call per member, in the order HTTP, HTTPS, no-proxy list.
    harness.wait_until(
        lambda: len(world.client.matching(harness.is_properties_changed, mark)) >= 2, 5,
        'the signals of the JSON change')
    for record in world.client.matching(harness.is_properties_changed, mark):
        interface, changed, _ = record.args
        for name, value in changed.items():
            print(f'PropertiesChanged {interface}: {name} = {value!r}')

    step('The settings afterwards')
    show_command(world, ['harrowctl', 'status'])
    show_command(world, ['harrowctl', 'status', '--json'])
    show_file(world.config_file, '/etc/harrowd/config')

    step("The daemon's log")
    daemon.sigterm()
    status = daemon.wait_for_exit()
    sys.stdout.write(daemon.stdout_path.read_text())

    step('SIGTERM sent')
    print(f"harrowd exited with status {status}; systemd was told: "
          f"{', '.join(world.notify.messages) or 'nothing'}")
    return 0 if status == 0 else 1


def write_activation_file(world, service_dir):
    """Bus activation as on a device, the sandbox standing in for systemd."""
    argv = world.sandbox_argv(die_with_parent=False)
    info = argv.index('--info-fd')
    del argv[info:info + 2]
    launcher = world.workdir / 'start-harrowd'
    env = ' '.join(f'{k}={shlex.quote(v)}' for k, v in world.daemon_env().items())
    launcher.write_text(
        '#!/bin/sh\n'
        f'exec env -i {env} {" ".join(shlex.quote(a) for a in argv)} '
        f'>>{shlex.quote(str(world.workdir / "harrowd.log"))} 2>&1\n')
    launcher.chmod(0o755)
    (service_dir / f'{BUS_NAME}.service').write_text(
        f'[D-BUS Service]\nName={BUS_NAME}\nExec={launcher}\n')


def open_shell(world):
    log = world.workdir / 'harrowd.log'
    print(f'''
A private system bus is up, with polkit granting every harrowd action and a
systemd stand-in answering Reload and RestartUnit. The first call starts harrowd by bus
activation; it exits ten seconds after start (or after the last reload).

  harrowctl status
  harrowctl set-http-proxy --user demo http://proxy.example:3128
  harrowctl add-no-proxy localhost 10.0.0.0/8
  harrowctl --json
  harrowctl monitor
  busctl introspect {BUS_NAME} {OBJECT_PATH}
  busctl get-property {BUS_NAME} {OBJECT_PATH} {PROXY_IFACE} GlobalHTTPProxy
  busctl call {BUS_NAME} {OBJECT_PATH} {PROXY_IFACE} SetGlobalHTTPProxy s '{DEMO_PROXY}'
  busctl call {BUS_NAME} {OBJECT_PATH} {BACKEND_IFACE} HandleRequest s '{JSON_READ}'
  busctl call {BUS_NAME} {OBJECT_PATH} {BACKEND_IFACE} HandleRequest s '{JSON_CHANGE}'
  gdbus monitor --system --dest {BUS_NAME}
  cat {world.config_file} {world.env_file}
  cat {log}

Leave the shell to take the bus down.''')
    env = harness.tool_env(world)
    env['PATH'] = f'{harness.ctl_binary().parent}:{env["PATH"]}'
    env['PS1'] = '(harrowd) \\w \\$ '
    shell = os.environ.get('SHELL', '/bin/bash')
    subprocess.run([shell, '-i'], env=env)
    if log.exists():
        print(f'\nharrowd log:\n{log.read_text()}')
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('--shell', action='store_true',
                        help='keep the bus up and open a shell on it')
    args = parser.parse_args()
    signal.signal(signal.SIGINT, signal.default_int_handler)

    with tempfile.TemporaryDirectory(prefix='harrowd-run-') as tmp:
        workdir = Path(tmp)
        service_dir = workdir / 'system-services'
        service_dir.mkdir()
        world = World(workdir, service_dir=service_dir if args.shell else None)
        try:
            world.start_mocks()
            world.allow_all()
            if args.shell:
                write_activation_file(world, service_dir)
                world.bus.reload_config()
                return open_shell(world)
            return walk_through(world)
        finally:
            world.close()


if __name__ == '__main__':
    sys.exit(main())
