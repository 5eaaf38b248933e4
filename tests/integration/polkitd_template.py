'''polkitd stand-in that asks who is asking, as the real polkitd does.

python-dbusmock's polkitd template answers CheckAuthorization for any
caller. The real one answers a caller about a subject of another user only
when the caller is root or named as an owner of the action
("org.freedesktop.policykit.owner" in the action's policy file); everybody
else gets NotAuthorized. A daemon that runs as its own user depends on that
annotation, so the stand-in enforces the same rule. And as polkitd, it
answers a subject it does not authorize with a challenge (authentication
would be required) when the action's default says so; its callers have no
logind session, so allow_any is the default that counts.

Parameters:
  policy_files: the action policy files to read owners from;
  passwd: the passwd file that resolves "unix-user:NAME" owners.

It also authorizes a subject of uid 0 for every action, whatever SetAllowed
says, as the real polkitd does whatever its rules say.

Its properties are read as polkitd's are, in the same loop as its checks:
a read while it hangs (SimulateHang) hangs too, and is answered by
ReleaseHangingCalls.

SetSlowSubject(name, seconds, whole) makes the checks about one subject
(the bus name a check names) take that long: with `whole`, the stand-in
answers nothing else meanwhile, as polkitd does while its rules engine
runs a slow rule (polkit.spawn, a netgroup lookup) for one subject;
without, it answers the others at once, as a polkit with a backend that
waits for one subject's answer without holding up the rest would.

HangingCallCount tells how many checks hang (SimulateHang); everything else
(SetAllowed, AllowUnknown, SetDelay, SimulateHang, ...) is the dbusmock
template's.
'''

import time
import xml.etree.ElementTree as ElementTree

import dbus
from dbusmock import MOCK_IFACE
from gi.repository import GLib

# The module-level names dbusmock looks for, and the control methods.
from dbusmock.templates.polkitd import (  # noqa: F401
    BUS_NAME, MAIN_IFACE, MAIN_OBJ, SYSTEM_BUS, AllowUnknown, HaveHangingCalls,
    RegisterAuthenticationAgent, ReleaseHangingCalls, SetAllowed, SetDelay, SimulateHang,
    SimulateHangActions)
from dbusmock.templates import polkitd as _base

OWNER_ANNOTATION = 'org.freedesktop.policykit.owner'
AUTHENTICATION_DEFAULTS = ('auth_self', 'auth_self_keep', 'auth_admin', 'auth_admin_keep')
NOT_TRUSTED = ('Only trusted callers (e.g. uid 0 or an action owner) can use '
               'CheckAuthorization() for subjects belonging to other identities')


def load(mock, parameters):
    _base.load(mock, parameters)
    mock.policy_files = [str(p) for p in parameters.get('policy_files', [])]
    mock.passwd_file = str(parameters.get('passwd', '/etc/passwd'))
    # polkitd's own answer.
    mock.props[MAIN_IFACE]['BackendName'] = dbus.String('js', variant_level=1)
    mock.slow_subjects = {}
    mock.hanging_reads = []


def _owner_names(mock, action_id):
    for path in mock.policy_files:
        for action in ElementTree.parse(path).getroot().iter('action'):
            if action.get('id') != action_id:
                continue
            for annotation in action.iter('annotate'):
                if annotation.get('key') == OWNER_ANNOTATION:
                    return (annotation.text or '').split()
    return []


def _default_without_session(mock, action_id):
    for path in mock.policy_files:
        for action in ElementTree.parse(path).getroot().iter('action'):
            if action.get('id') == action_id:
                return (action.findtext('defaults/allow_any') or '').strip()
    return ''


def _uid_of_user(mock, name):
    try:
        with open(mock.passwd_file, encoding='utf-8') as passwd:
            for line in passwd:
                fields = line.rstrip('\n').split(':')
                if len(fields) >= 3 and fields[0] == name:
                    return int(fields[2])
    except OSError:
        pass
    return None


def _is_owner(mock, action_id, uid):
    for identity in _owner_names(mock, action_id):
        kind, _, value = identity.partition(':')
        if kind != 'unix-user':
            continue
        owner = int(value) if value.isdigit() else _uid_of_user(mock, value)
        if owner == uid:
            return True
    return False


def _uid_of_bus_name(name):
    bus = dbus.SystemBus()
    return int(bus.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                 'org.freedesktop.DBus', 'GetConnectionUnixUser', 's', (name,)))


def _subject_uid(subject):
    kind, details = subject
    if kind == 'system-bus-name':
        return _uid_of_bus_name(str(details['name']))
    if kind == 'unix-process' and 'uid' in details:
        return int(details['uid'])
    raise dbus.exceptions.DBusException(f'Unsupported subject kind {kind}',
                                        name='org.freedesktop.PolicyKit1.Error.Failed')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='u')
def HangingCallCount(self):
    '''How many CheckAuthorization calls hang now'''
    return dbus.UInt32(len(self.hanging_calls))


@dbus.service.method(MOCK_IFACE, in_signature='sdb', out_signature='')
def SetSlowSubject(self, name, seconds, whole):
    '''Checks about the bus name `name` take `seconds`; with `whole`, nothing
    else is answered meanwhile'''
    self.slow_subjects[str(name)] = (float(seconds), bool(whole))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def ReleaseHangingCalls(self):
    '''Answers every hanging check and property read'''
    for (cb, ret) in self.hanging_calls + self.hanging_reads:
        cb(ret)
    self.hanging_calls = []
    self.hanging_reads = []


@dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v',
                     async_callbacks=('ok_cb', 'err_cb'))
def Get(self, interface_name, property_name, ok_cb, err_cb):
    '''A property read, held while the stand-in hangs'''
    try:
        value = self.GetAll(interface_name or MAIN_IFACE)[property_name]
    except KeyError:
        err_cb(dbus.exceptions.DBusException(f'no such property {property_name}',
                                             name='org.freedesktop.DBus.Error.InvalidArgs'))
        return
    if self.simulate_hang:
        self.hanging_reads.append((ok_cb, value))
    else:
        ok_cb(value)


@dbus.service.method(MAIN_IFACE,
                     in_signature='(sa{sv})sa{ss}us',
                     out_signature='(bba{ss})',
                     sender_keyword='sender',
                     async_callbacks=('ok_cb', 'err_cb'))
def CheckAuthorization(self, subject, action_id, details, flags, cancellation_id,
                       ok_cb, err_cb, sender=None):
    kind, subject_details = subject
    slow, whole = (self.slow_subjects.get(str(subject_details.get('name', '')), (0, False))
                   if kind == 'system-bus-name' else (0, False))
    if slow and whole:
        time.sleep(slow)
    elif slow:
        def answer_late():
            _check(self, subject, action_id, ok_cb, err_cb, sender)
            return GLib.SOURCE_REMOVE
        GLib.timeout_add(int(slow * 1000), answer_late)
        return
    _check(self, subject, action_id, ok_cb, err_cb, sender)


def _check(self, subject, action_id, ok_cb, err_cb, sender):
    try:
        caller = _uid_of_bus_name(sender)
        subject_uid = _subject_uid(subject)
    except dbus.exceptions.DBusException as error:
        # A caller or subject gone by now, as polkitd would find.
        err_cb(error)
        return
    if caller != 0 and subject_uid != caller and not _is_owner(self, action_id, caller):
        err_cb(dbus.exceptions.DBusException(
            NOT_TRUSTED, name='org.freedesktop.PolicyKit1.Error.NotAuthorized'))
        return
    # The dbusmock template's answer, with polkitd's own rule for uid 0, and
    # a challenge where the action's default asks for authentication.
    time.sleep(self.delay)
    allowed = subject_uid == 0 or action_id in self.allowed or self.allow_unknown
    challenge = not allowed and _default_without_session(self, action_id) in AUTHENTICATION_DEFAULTS
    ret = (allowed, challenge, {'test': 'test'})
    if self.simulate_hang or action_id in self.hanging_actions:
        self.hanging_calls.append((ok_cb, ret))
    else:
        ok_cb(ret)
