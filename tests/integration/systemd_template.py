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
'''

import dbus
from gi.repository import GLib

# The module-level names dbusmock looks for, and the rest of the template.
from dbusmock.templates.systemd import (  # noqa: F401
    BUS_NAME, MAIN_IFACE, MAIN_OBJ, SYSTEM_BUS, StartUnit)
from dbusmock.templates import systemd as _base

CONTROL_IFACE = 'com.zorvik.Test.ReloadControl'


def load(mock, parameters):
    _base.load(mock, parameters)
    mock.reload_mode = 'succeed'
    mock.reload_count = -1
    mock.reload_delay = 0.0
    mock.open_reloads = 0
    mock.most_open_reloads = 0
    mock.held_reloads = []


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
