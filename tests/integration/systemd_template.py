'''systemd stand-in whose Reload answers as the test says.

dbusmock announces every Reload with MethodCalled, as it does for the
methods it adds; the answer comes asynchronously, so a slow or silent
Reload never holds the stand-in's other calls.

Modes (SetReloadMode on com.zorvik.Test.ReloadControl, "sid": mode, count,
delay in seconds):
  succeed: answer at once;
  fail:    AccessDenied;
  busy:    LimitsExceeded `count` more times (forever when negative), then
           success;
  delay:   success after `delay` seconds;
  hang:    never answer.

ReloadStats gives how many Reload calls are open now and the most that
were ever open at once.

RestartUnit answers as the real manager does for a caller that polkit lets
through: the job's path at once, without waiting for the job; a job mode
that systemd does not know is InvalidArgs, a unit it does not know
NoSuchUnit. It knows the target that the package ships (restarting it
restarts every mock unit that is part of it and active, as systemd hands
the restart on as a try-restart) and the units added with AddMockUnit.
SetRestartMode ("s") makes the next calls answer otherwise:
  succeed: as above;
  refuse:  InteractiveAuthorizationRequired, as when polkit says no;
  hang:    never answer.
SetPartOf ("ss": unit, target) makes a mock unit part of a target;
RestartedUnits lists the units restarted so far, in order.
'''

import dbus
from dbusmock import mockobject
from gi.repository import GLib

# The module-level names dbusmock looks for, and the rest of the template.
from dbusmock.templates.systemd import (  # noqa: F401
    BUS_NAME, MAIN_IFACE, MAIN_OBJ, SYSTEM_BUS, AddMockUnit, GetUnit, StartUnit, StopUnit)
from dbusmock.templates import systemd as _base

CONTROL_IFACE = 'com.zorvik.Test.ReloadControl'
UNIT_IFACE = _base.UNIT_IFACE
CHANGE_TARGET = 'harrowd-proxy-change.target'
# systemd's job modes (job_mode_from_string()).
JOB_MODES = ('fail', 'replace', 'replace-irreversibly', 'isolate', 'flush',
             'ignore-dependencies', 'ignore-requirements', 'triggering')


def load(mock, parameters):
    _base.load(mock, parameters)
    mock.reload_mode = 'succeed'
    mock.reload_count = -1
    mock.reload_delay = 0.0
    mock.open_reloads = 0
    mock.most_open_reloads = 0
    mock.held_reloads = []
    mock.restart_mode = 'succeed'
    mock.held_restarts = []
    mock.part_of = {}
    mock.restarted = []
    mock.AddMockUnit(CHANGE_TARGET)


def _answered(mock):
    mock.open_reloads -= 1


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='',
                     async_callbacks=('ok_cb', 'err_cb'))
def Reload(self, ok_cb, err_cb):
    self.open_reloads += 1
    self.most_open_reloads = max(self.most_open_reloads, self.open_reloads)

    def succeed():
        _answered(self)
        ok_cb()
        return False

    def refuse(name, text):
        _answered(self)
        err_cb(dbus.exceptions.DBusException(text, name=name))

    mode = self.reload_mode
    if mode == 'fail':
        refuse('org.freedesktop.DBus.Error.AccessDenied', 'Reload refused by the test')
    elif mode == 'busy' and self.reload_count != 0:
        self.reload_count -= 1
        refuse('org.freedesktop.DBus.Error.LimitsExceeded', 'Too many reloads')
    elif mode == 'delay':
        GLib.timeout_add(int(self.reload_delay * 1000), succeed)
    elif mode == 'hang':
        self.held_reloads.append(ok_cb)
    else:
        succeed()


@dbus.service.method(CONTROL_IFACE, in_signature='sid', out_signature='')
def SetReloadMode(self, mode, count, delay):
    self.reload_mode = str(mode)
    self.reload_count = int(count)
    self.reload_delay = float(delay)


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='uu')
def ReloadStats(self):
    return dbus.UInt32(self.open_reloads), dbus.UInt32(self.most_open_reloads)


@dbus.service.method(_base.MAIN_IFACE, in_signature='ss', out_signature='o',
                     async_callbacks=('ok_cb', 'err_cb'))
def RestartUnit(self, name, mode, ok_cb, err_cb):
    name, mode = str(name), str(mode)
    if self.restart_mode == 'refuse':
        err_cb(dbus.exceptions.DBusException(
            'Interactive authentication required.',
            name='org.freedesktop.DBus.Error.InteractiveAuthorizationRequired'))
        return
    if self.restart_mode == 'hang':
        self.held_restarts.append(ok_cb)
        return
    if mode not in JOB_MODES:
        err_cb(dbus.exceptions.DBusException(
            f'Job mode {mode} invalid', name='org.freedesktop.DBus.Error.InvalidArgs'))
        return
    if name not in self.units:
        err_cb(dbus.exceptions.DBusException(
            f'Unit {name} not found.', name='org.freedesktop.systemd1.NoSuchUnit'))
        return
    if mode == 'isolate':
        # Only a target that allows it may be isolated, never by a restart.
        err_cb(dbus.exceptions.DBusException(
            'Isolate is only valid for start.', name='org.freedesktop.DBus.Error.InvalidArgs'))
        return
    job_id = self.next_job_id
    self.next_job_id += 1
    job_path = f'{_base.PATH_PREFIX}/Job/{job_id}'
    GLib.idle_add(lambda: _base.emit_job_new_remove(self, job_id, job_path, name))
    # A restart starts the unit itself whatever its state, and try-restarts
    # what is part of it: only the active ones.
    self.restarted.append(name)
    mockobject.objects[self.units[name]].UpdateProperties(UNIT_IFACE, {'ActiveState': 'active'})
    for unit, target in self.part_of.items():
        state = mockobject.objects[self.units[unit]].Get(UNIT_IFACE, 'ActiveState')
        if target == name and state == 'active':
            self.restarted.append(unit)
    ok_cb(job_path)


@dbus.service.method(CONTROL_IFACE, in_signature='s', out_signature='')
def SetRestartMode(self, mode):
    self.restart_mode = str(mode)


@dbus.service.method(CONTROL_IFACE, in_signature='ss', out_signature='')
def SetPartOf(self, unit, target):
    self.part_of[str(unit)] = str(target)


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='as')
def RestartedUnits(self):
    return dbus.Array(self.restarted, signature='s')
