"""harrowd as the tests see it from inside a machine: busctl and the
in-machine client, its files, its journal lines."""

import json
import re
import secrets

from machine import message_text
from site_setup import GUEST_CALL

UNIT = 'harrowd.service'
BUS_NAME = 'com.zorvik.Proxy1'
OBJECT_PATH = '/com/zorvik/Proxy1'
PROXY_IFACE = 'com.zorvik.Proxy1'
BACKEND_IFACE = 'com.zorvik.Orvane.Backend1'
CONFIG = '/etc/harrowd/config'
ENV_FILE = '/run/harrowd/proxy.env'
ACCESS_DENIED = 'org.freedesktop.DBus.Error.AccessDenied'
INVALID_ARGS = 'org.freedesktop.DBus.Error.InvalidArgs'

PROPERTIES = ('GlobalHTTPProxy', 'GlobalHTTPSProxy', 'GlobalNoProxy')
SETTERS = {'GlobalHTTPProxy': 'SetGlobalHTTPProxy', 'GlobalHTTPSProxy': 'SetGlobalHTTPSProxy',
           'GlobalNoProxy': 'SetGlobalNoProxy'}
JSON_MEMBERS = {'GlobalHTTPProxy': 'globalHttpProxy', 'GlobalHTTPSProxy': 'globalHttpsProxy',
                'GlobalNoProxy': 'globalNoProxyList'}
PROXY_VARIABLES = ('http_proxy', 'https_proxy', 'no_proxy',
                   'HTTP_PROXY', 'HTTPS_PROXY', 'NO_PROXY')

# Every password a test sets, so that the journal can be searched for all.
PASSWORDS = []


def new_password():
    password = 'pw' + secrets.token_hex(8)
    PASSWORDS.append(password)
    return password


def assert_no_password_in_journal(vm):
    """No password that any test set is in any journal entry of any boot
    of the machine, in any field."""
    assert PASSWORDS, 'no test set a password'
    exported = vm.journal_export()
    found = [p for p in PASSWORDS if p.encode() in exported]
    # Where, without the password: the fields of each entry that hold one.
    where = []
    for entry in exported.split(b'\n\n'):
        fields = dict(line.split(b'=', 1) for line in entry.split(b'\n') if b'=' in line)
        holding = [name.decode() for name, value in fields.items()
                   if any(p.encode() in value for p in found)]
        if holding:
            where.append((fields.get(b'_COMM', b'?').decode(),
                          fields.get(b'_SYSTEMD_UNIT', b'?').decode(), holding))
    assert found == [], f'passwords in the journal: {where}'


def masked(url):
    """The URL as harrowd shows it: the password replaced by as many '*'."""
    match = re.match(r'^([a-z]+://[^:@/]*:)([^@]*)(@.*)$', url)
    return match.group(1) + '*' * len(match.group(2)) + match.group(3) if match else url


def json_request(method, data=None):
    request = {'api': 'unified-proxy-configuration', 'version': 1, 'method': method}
    if data is not None:
        request['data'] = data
    return json.dumps(request, separators=(',', ':'))


# ---- through busctl

def get_property(vm, name, user=None):
    out = vm.run('busctl', '--json=short', 'get-property', BUS_NAME, OBJECT_PATH, PROXY_IFACE,
                 name, user=user).stdout
    return json.loads(out)['data']


def properties(vm, user=None):
    return {name: get_property(vm, name, user=user) for name in PROPERTIES}


def busctl_set(vm, prop, value, user=None, check=True):
    # The value goes through standard input, off runuser's command line,
    # which its session log lines show.
    return vm.run('sh', '-c', f'exec busctl call {BUS_NAME} {OBJECT_PATH} {PROXY_IFACE} '
                  f'{SETTERS[prop]} s "$(cat)"', input=value, user=user, check=check)


def busctl_request(vm, request, user=None, check=True):
    """HandleRequest through busctl; the parsed JSON response when it
    succeeded, else the Result."""
    result = vm.run('sh', '-c', f'exec busctl --json=short call {BUS_NAME} {OBJECT_PATH} '
                    f'{BACKEND_IFACE} HandleRequest s "$(cat)"', input=request, user=user,
                    check=check)
    if not result.ok:
        return result
    return json.loads(json.loads(result.stdout)['data'][0])


# ---- through the in-machine client: error names and call times

def call(vm, method, *args, interface=PROXY_IFACE, user=None):
    out = vm.run('python3', GUEST_CALL, 'call', BUS_NAME, OBJECT_PATH, interface, method,
                 input=json.dumps(args), user=user).stdout
    return json.loads(out)


def set_call(vm, prop, value, user=None):
    return call(vm, SETTERS[prop], value, user=user)


def request_call(vm, request, user=None):
    return call(vm, 'HandleRequest', request, interface=BACKEND_IFACE, user=user)


# ---- files

def parse_config(text):
    values = {}
    for line in text.splitlines():
        key, sep, value = line.partition('=')
        if sep:
            values[key] = value
    return values


def read_config(vm):
    return parse_config(vm.read_file(CONFIG))


def parse_env_assignments(text):
    """KEY="value" lines as systemd's EnvironmentFile= reads them (the
    double-quoted form harrowd writes)."""
    values = {}
    for line in text.splitlines():
        key, sep, value = line.partition('=')
        if not sep:
            continue
        if len(value) >= 2 and value[0] == value[-1] == '"':
            value = re.sub(r'\\(.)', r'\1', value[1:-1])
        values[key] = value
    return values


def read_env_file(vm):
    return parse_env_assignments(vm.read_file(ENV_FILE))


def expected_variables(http, https, no_proxy):
    out = {}
    for name, value in (('http_proxy', http), ('https_proxy', https), ('no_proxy', no_proxy)):
        if value:
            out[name] = value
            out[name.upper()] = value
    return out


# ---- the journal

def harrowd_lines(vm, *args):
    """(PRIORITY, MESSAGE) of harrowd's own output in this boot."""
    return [(int(e['PRIORITY']), message_text(e))
            for e in vm.journal_json('_SYSTEMD_UNIT=' + UNIT, '_COMM=harrowd', *args)]


def manager_reloads(vm):
    """How often PID 1 has reloaded in this boot."""
    return sum(1 for e in vm.journal_json('_PID=1') if message_text(e) == 'Reloading.')


def invocation(vm):
    return vm.unit_property(UNIT, 'InvocationID')
