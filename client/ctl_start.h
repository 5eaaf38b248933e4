// A call that starts the service by bus activation, with an eye on its
// systemd unit. dbus-daemon hands the start to systemd, and systemd tells
// it only when the start job could not be queued: a unit that fails once
// started (a refused configuration) leaves dbus-daemon waiting for the name
// until its activation timeout. systemd does announce the job's end to its
// subscribers, so the client watches for that itself.
#pragma once

#include <gio/gio.h>

// The unit behind the activation file's SystemdService=.
constexpr const char *CTL_SERVICE_UNIT = "harrowd.service";

// As g_dbus_connection_call_sync() with auto-start, for a destination that
// had no owner. Fails at once, with a D-Bus error of the Spawn family that
// names the unit and points to its journal, when the unit's start failed or
// nothing is starting it. Where systemd cannot be asked (no systemd on the
// bus), it is the plain call.
GVariant *ctl_call_starting(GDBusConnection *bus, const char *name, const char *path,
                            const char *interface, const char *method, GVariant *parameters,
                            const GVariantType *reply_type, int timeout_ms, GError **error);
