"""Who uses the proxies after one change on a booted device, and who never
sees the password: root's sessions and apt however they are started, the
system's services, an ordinary user's login shell and own user services,
through a recording proxy on loopback that notes each request's
credentials (the password only as its hash)."""

import hashlib
import json
import re

import pytest

from machine import REPO_ROOT, wait_until
from site_setup import GUEST_DEBS, GUEST_HELPERS, ORDINARY_USER
import service as s

PROXY = '127.0.0.1:3128'
# Where a client that goes direct arrives; a name for it in /etc/hosts is
# on the no-proxy list.
ORIGIN = '127.1.2.3:8080'
DIRECT_NAME = 'direct.harrowd.test'
PROXY_USER = 'ops'
# The password also holds characters that the URL, the shells and apt's
# credentials file each treat in their own way.
SPECIALS = '$`"\\\'@:!%'
LOGS = '/run/recorded'
RECORDER = f'{GUEST_HELPERS}/recording_proxy.py'
APT_SOURCES = (f'deb [trusted=yes] http://{ORIGIN}/proxied bookworm main\n'
               f'deb [trusted=yes] http://{DIRECT_NAME}:8080/direct bookworm main\n')
# apt-daily's own script updates the lists on every run with this, as a
# device configured for daily updates does once a day.
APT_PERIODIC = 'APT::Periodic::Update-Package-Lists "always";\n'
USER_UNIT_DIR = f'/home/{ORDINARY_USER}/.config/systemd/user'
SYSTEM_PROBE = 'consumer-probe.service'
USER_PROBE = 'consumer-probe.service'
USER_PROBE_ENV = f'/home/{ORDINARY_USER}/probe.env'
# What an ordinary user can read and where a secret could be left for
# them: files there that mention the password are a leak.
READABLE_ROOTS = ('/etc', '/run', '/tmp', '/var/tmp', '/home', '/var/log', '/var/spool')

ALL_SERVICES_DROPINS = (
    '/lib/systemd/system/service.d/harrowd-proxy-env.conf',
    '/lib/systemd/system/user@.service.d/harrowd-proxy-env.conf',
    '/lib/systemd/system/getty@.service.d/harrowd-proxy-env.conf',
)


def curl(path):
    return f'curl -sS -o /dev/null --max-time 20 http://{ORIGIN}/{path}'


def urllib(path):
    return ("python3 -c 'import urllib.request; "
            f"urllib.request.urlopen(\"http://{ORIGIN}/{path}\", timeout=20).read()'")


def uid(vm, user):
    return int(vm.run('id', '-u', user).stdout)


def as_user_manager(vm, *argv):
    """`argv` as the ordinary user, talking to their own manager."""
    runtime = f'XDG_RUNTIME_DIR=/run/user/{uid(vm, ORDINARY_USER)}'
    return vm.run('env', runtime, *argv, user=ORDINARY_USER)


def start_recorder(vm, name, listen):
    ready = f'{LOGS}/{name}.ready'
    vm.run('systemd-run', f'--unit=recorder-{name}', '--quiet', 'python3', RECORDER,
           '--listen', listen, '--log', f'{LOGS}/{name}.log', '--ready', ready)
    wait_until(lambda: vm.run('test', '-e', ready, check=False).ok, 30, f'the {name} to listen')


def recorded(vm, name):
    text = vm.run('sh', '-c', f'cat {LOGS}/{name}.log 2>/dev/null || true').stdout
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def stale_units(vm):
    """Loaded units whose files changed since the manager last read them."""
    out = vm.run('systemctl', 'show', '*', '-p', 'Id,NeedDaemonReload').stdout
    return sorted(block.split('Id=', 1)[1].split('\n', 1)[0]
                  for block in out.split('\n\n') if 'NeedDaemonReload=yes' in block)


# ---- the consumers: how each is started, and what it must send the proxy

def run_system_service(vm):
    vm.write_file(f'/etc/systemd/system/{SYSTEM_PROBE}',
                  '[Service]\nType=oneshot\n'
                  f'ExecStart=/bin/sh -c \'{curl("system-service")}\'\n')
    vm.run('systemctl', 'daemon-reload')
    vm.run('systemctl', 'start', SYSTEM_PROBE)


def run_apt_daily(vm):
    vm.run('systemctl', 'start', 'apt-daily.service', timeout=120)


def run_user_service(vm):
    # The manager started after the change, by the user's login or now;
    # lingering keeps it once that login is over.
    vm.run('loginctl', 'enable-linger', ORDINARY_USER)
    vm.wait_for_unit_state(f'user@{uid(vm, ORDINARY_USER)}.service', 'active')
    vm.run('install', '-d', '-o', ORDINARY_USER, '-g', ORDINARY_USER,
           f'/home/{ORDINARY_USER}/.config', f'/home/{ORDINARY_USER}/.config/systemd',
           USER_UNIT_DIR)
    vm.run('sh', '-c', f'cat > {USER_UNIT_DIR}/{USER_PROBE}', user=ORDINARY_USER,
           input='[Service]\nType=oneshot\n'
                 f'ExecStart=/bin/sh -c \'env > {USER_PROBE_ENV}; {curl("user-service")}\'\n')
    as_user_manager(vm, 'systemctl', '--user', 'daemon-reload')
    as_user_manager(vm, 'systemctl', '--user', 'start', USER_PROBE)


def shell(*argv):
    return lambda vm: vm.run(*argv, timeout=120)


def apt_update(*prefix):
    # apt-get fails on what the recorder answers; what it sent is the point.
    return lambda vm: vm.run(*prefix, 'apt-get', 'update', check=False, timeout=120)


def apt_update_in_login_shell(vm):
    vm.run('su', '-l', '-c', 'apt-get update', check=False, timeout=120)


WITH_CREDENTIALS, WITHOUT = 'with credentials', 'without credentials'
# (consumer, how it is started, what reaches the proxy, the request it makes)
CONSUMERS = [
    ('a service started after the change', run_system_service, WITH_CREDENTIALS,
     '/system-service'),
    ('apt run by apt-daily.service', run_apt_daily, WITH_CREDENTIALS, '/proxied/'),
    ("curl in root's login shell", shell('su', '-l', '-c', curl('root-login-curl')),
     WITH_CREDENTIALS, '/root-login-curl'),
    ("python3 urllib in root's login shell",
     shell('su', '-l', '-c', urllib('root-login-python')), WITH_CREDENTIALS,
     '/root-login-python'),
    ('curl under sudo -i', shell('sudo', '-i', 'sh', '-c', curl('sudo-login')),
     WITH_CREDENTIALS, '/sudo-login'),
    ("apt-get in root's login shell", apt_update_in_login_shell, WITH_CREDENTIALS,
     '/proxied/'),
    ('sudo apt-get, its environment reset', apt_update('sudo'), WITH_CREDENTIALS,
     '/proxied/'),
    ('apt-get with a bare environment (cron, ssh)', apt_update('env', '-i'),
     WITH_CREDENTIALS, '/proxied/'),
    ("curl in an ordinary user's login shell",
     shell('runuser', '-l', ORDINARY_USER, '-c', curl('user-login')), WITHOUT, '/user-login'),
    ("an ordinary user's own systemd --user service", run_user_service, WITHOUT,
     '/user-service'),
    ("curl after su - from root's login shell",
     shell('su', '-l', '-c', f"su - {ORDINARY_USER} -c '{curl('su-to-user')}'"), WITHOUT,
     '/su-to-user'),
]
APT_CONSUMERS = [c[0] for c in CONSUMERS if c[3] == '/proxied/']


@pytest.fixture(scope='module')
def world(machine, debs):
    """The recorders listening, apt's sources on loopback, one change that
    sets a proxy with credentials, and the every-service package installed
    on the running system after it."""
    vm = machine
    vm.write_file(RECORDER, (REPO_ROOT / 'tests/common/recording_proxy.py').read_text(),
                  mode=0o755)
    vm.run('install', '-d', '-m', '700', LOGS)
    vm.run('sh', '-c', f'echo "127.1.2.3 {DIRECT_NAME}" >> /etc/hosts')
    vm.run('sh', '-c', 'rm -f /etc/apt/sources.list.d/* /etc/apt/sources.list')
    vm.write_file('/etc/apt/sources.list', APT_SOURCES)
    vm.write_file('/etc/apt/apt.conf.d/99consumer-test', APT_PERIODIC)
    start_recorder(vm, 'proxy', PROXY)
    start_recorder(vm, 'origin', ORIGIN)

    # No manager of the user runs yet: theirs starts after the change.
    assert vm.unit_property(f'user@{uid(vm, ORDINARY_USER)}.service', 'ActiveState') != 'active'
    password = s.new_password() + SPECIALS
    s.PASSWORDS.append(password)
    vm.run('harrowctl', '--user', PROXY_USER, '--password-stdin', 'set-http-proxy',
           f'http://{PROXY}', input=password + '\n')
    vm.run('harrowctl', 'set-no-proxy', f'localhost,{DIRECT_NAME}')

    deb = debs['all-services']
    assert deb is not None, 'the every-service package was not built'
    vm.run('dpkg', '-i', f'{GUEST_DEBS}/{deb.name}', timeout=120)
    return {'password': password, 'deb': deb,
            'password_sha256': hashlib.sha256(password.encode()).hexdigest(),
            'stale_after_install': stale_units(vm)}


@pytest.fixture(scope='module')
def traffic(machine, world):
    """Each consumer run in turn: what reached the proxy and the origin
    while it ran."""
    seen = {}
    for name, start, _, _ in CONSUMERS:
        before = {log: len(recorded(machine, log)) for log in ('proxy', 'origin')}
        start(machine)
        seen[name] = {log: recorded(machine, log)[before[log]:] for log in before}
    return seen


@pytest.mark.parametrize('name,expected,target', [(c[0], c[2], c[3]) for c in CONSUMERS],
                         ids=[c[0] for c in CONSUMERS])
def test_consumer_reaches_the_proxy(world, traffic, name, expected, target):
    sent = [r for r in traffic[name]['proxy'] if target in r['target']]
    assert sent, f'{name}: nothing reached the proxy: {traffic[name]}'
    for request in sent:
        assert request['via'] == 'proxy', request
        if expected == WITH_CREDENTIALS:
            assert (request['auth'], request['user'], request['password_sha256']) == \
                (True, PROXY_USER, world['password_sha256']), request
        else:
            assert (request['auth'], request['user']) == (False, None), request
    # Nothing of it went around the proxy.
    assert [r for r in traffic[name]['origin'] if target in r['target']] == []


@pytest.mark.parametrize('name', APT_CONSUMERS)
def test_apt_goes_direct_for_the_no_proxy_list(traffic, name):
    direct = traffic[name]['origin']
    assert direct and all(r['host'].startswith(DIRECT_NAME) and '/direct/' in r['target']
                          for r in direct), traffic[name]
    assert [r for r in traffic[name]['proxy'] if DIRECT_NAME in (r['host'] or '')] == []


def test_user_sessions_see_the_proxy_without_its_userinfo(machine, world, traffic):
    stripped = {'http_proxy': f'http://{PROXY}', 'HTTP_PROXY': f'http://{PROXY}',
                'no_proxy': f'localhost,{DIRECT_NAME}', 'NO_PROXY': f'localhost,{DIRECT_NAME}'}
    login = machine.run('runuser', '-l', ORDINARY_USER, '-c', 'env').stdout
    service = machine.read_file(USER_PROBE_ENV)
    manager = as_user_manager(machine, 'systemctl', '--user', 'show-environment').stdout
    for where, text in (('login shell', login), ('user service', service),
                        ('user manager', manager)):
        variables = dict(line.split('=', 1) for line in text.splitlines() if '=' in line)
        assert {k: v for k, v in variables.items() if k in s.PROXY_VARIABLES} == stripped, where


def test_no_process_of_the_user_holds_the_password(machine, world, traffic):
    token = world['password'][:18].encode()   # 'pw' and the random part, in every encoding
    user_id = uid(machine, ORDINARY_USER)
    # The user's manager lingers, so their processes are there to look at.
    assert machine.unit_property(f'user@{user_id}.service', 'ActiveState') == 'active'
    holders, looked = [], 0
    for pid in machine.run('pgrep', '-u', str(user_id)).stdout.split():
        environ = machine.run('cat', f'/proc/{pid}/environ', check=False, text=False)
        if environ.returncode != 0:
            continue   # gone meanwhile
        looked += 1
        if token in environ.stdout:
            holders.append(machine.run('ps', '-o', 'pid,args', '-p', pid, check=False).stdout)
    assert looked >= 2   # the manager and its (sd-pam) at least
    assert holders == []


def test_no_file_the_user_can_read_holds_the_password(machine, world, traffic):
    token = world['password'][:18]
    # The token comes on standard input: a command line shows in the
    # journal's session lines.
    finder = ('import os, sys\n'
              'token = sys.stdin.readline().strip().encode()\n'
              'for top in sys.argv[1:]:\n'
              '    for root, dirs, files in os.walk(top):\n'
              '        for name in files:\n'
              '            path = os.path.join(root, name)\n'
              '            try:\n'
              '                if not os.path.isfile(path): continue\n'
              '                with open(path, "rb") as f: data = f.read()\n'
              '            except OSError: continue\n'
              '            if token in data: print(path)\n')
    found = machine.run('python3', '-c', finder, *READABLE_ROOTS, input=token + '\n',
                        user=ORDINARY_USER).stdout.split()
    assert found == []
    # The files that hold it are there, for root: the check above looked
    # at something that matters.
    for path in (s.ENV_FILE, '/etc/apt/auth.conf.d/harrowd.conf'):
        assert token in machine.read_file(path), path


def test_root_started_apt_reads_its_credentials_and_users_read_apt_quietly(machine, world):
    # The credentials file is root's (and harrowd's) alone; an ordinary
    # user's apt reads its configuration without a warning.
    mode = machine.run('stat', '-L', '-c', '%a %U', '/etc/apt/auth.conf.d/harrowd.conf').stdout
    assert mode.split() == ['600', 'harrowd']
    policy = machine.run('apt-cache', 'policy', user=ORDINARY_USER)
    assert policy.stderr == ''
    dump = machine.run('apt-config', 'dump', user=ORDINARY_USER)
    assert dump.stderr == '' and world['password'][:18] not in dump.stdout


def test_no_password_in_the_journal(machine, traffic):
    s.assert_no_password_in_journal(machine)


def test_which_units_get_which_file(machine, world):
    """The every-service drop-in, and the units that must not hand it on."""
    user_manager = f'user@{uid(machine, ORDINARY_USER)}.service'
    expected = {
        'apt-daily.service': '/run/harrowd/proxy.env',
        user_manager: '/run/harrowd/proxy-public.env',
        'getty@tty1.service': '',
        'serial-getty@ttyS0.service': '',
        'console-getty.service': '',
        'container-getty@1.service': '',
    }
    for unit, path in expected.items():
        shown = machine.unit_property(unit, 'EnvironmentFiles')
        files = re.findall(r'/run/harrowd/[^ ]+', shown)
        assert files == ([path] if path else []), (unit, shown)


def test_option_package_install_and_remove_reload_systemd(machine, world):
    assert world['stale_after_install'] == []
    machine.run('dpkg', '-r', 'harrowd-all-services', timeout=120)
    assert stale_units(machine) == []
    assert machine.unit_property('apt-daily.service', 'EnvironmentFiles') == ''
    machine.run('dpkg', '-i', f'{GUEST_DEBS}/{world["deb"].name}', timeout=120)
    assert stale_units(machine) == []
    assert '/run/harrowd/proxy.env' in machine.unit_property('apt-daily.service',
                                                             'EnvironmentFiles')
