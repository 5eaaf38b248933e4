// harrowctl's side of the bus: the connection, the calls it makes to
// com.zorvik.Proxy1 and what their failures mean.
#pragma once

#include <string>
#include <vector>

#include <gio/gio.h>
#include <jansson.h>

#include "ctl_settings.h"
#include "owned.h"

// How a call failed, as far as the exit status is concerned.
enum class ctl_failure {
    none,
    // InvalidArgs: the service refused the value.
    refused,
    // AccessDenied: polkit (or the bus policy) said no.
    denied,
    // AccessDenied because polkit did not answer in time.
    undecided,
    // No connection to the system bus.
    no_bus,
    // No connection to a remote device's system bus over ssh.
    no_remote,
    // No such service, or it could not be started or did not answer.
    unavailable,
    other,
};

struct ctl_bus_error {
    ctl_failure kind = ctl_failure::none;
    // The D-Bus error name; empty for a failure on this side.
    std::string name;
    // Without GDBus's "GDBus.Error:NAME: " in front.
    std::string message;
};

struct ctl_remote;

// The one connection of a run: to this device's system bus, from
// DBUS_SYSTEM_BUS_ADDRESS or its usual socket as GLib finds it, or with
// `remote` to that device's over ssh. Opened by the first
// ctl_bus_connect() and kept for the run.
struct ctl_bus_link {
    const ctl_remote *remote = nullptr;
    owned_object<GDBusConnection> bus;
};

// The link's connection, opened on the first call: the one place harrowctl
// connects. Borrowed from the link; nullptr on failure, then `error` says
// why.
GDBusConnection *ctl_bus_connect(ctl_bus_link &link, ctl_bus_error &error);

// The three properties in one round trip (Properties.GetAll), which starts
// the service by bus activation when it is not running.
bool ctl_bus_get_values(GDBusConnection *bus, ctl_values &values, ctl_bus_error &error);

// The setter of `setting` with `value`; the empty text clears it.
bool ctl_bus_set(GDBusConnection *bus, proxy_setting setting, const char *value,
                 ctl_bus_error &error);

// EditGlobalNoProxy: `add` and `remove` applied by the service to the list
// it holds then, in one call, so that a change made since this side read
// it is kept; `absent` gets the entries of `remove` it did not hold.
bool ctl_bus_edit_no_proxy(GDBusConnection *bus, const std::vector<std::string> &add,
                           const std::vector<std::string> &remove,
                           std::vector<std::string> &absent, ctl_bus_error &error);

// The JSON API's `set` with all three members empty: one call, one
// authorization (PROXY_HANDLE_REQUEST_ACTION).
bool ctl_bus_clear_all(GDBusConnection *bus, ctl_bus_error &error);

// The JSON API's `set` with `data` (an object of the members to change,
// which the call takes over): one call, one authorization. The request text
// is wiped once sent, as it may hold passwords.
bool ctl_bus_json_set(GDBusConnection *bus, json_t *data, ctl_bus_error &error);

// Calls `on_change` for every property in each PropertiesChanged signal of
// the service, whichever process owns its name at the time; runs in the
// thread-default main context. Returns the subscription id. Once
// ctl_bus_sync() has returned, no later signal is missed.
using ctl_change_callback = void (*)(const char *property, const char *value, void *data);
guint ctl_bus_watch_changes(GDBusConnection *bus, ctl_change_callback on_change, void *data);

// A round trip to the bus itself: what was sent before has been handled.
bool ctl_bus_sync(GDBusConnection *bus, ctl_bus_error &error);
