// The least a GDBus service can do: one object with one constant string
// property, served on a private system-bus connection made as the daemon
// makes its own, under a bus name. The daemon's reads, memory and start are
// measured against it.
//
//   harrowd-bench-responder [--name NAME] [--value TEXT]
//
// Serves /com/zorvik/BenchResponder1, property com.zorvik.BenchResponder1.Value;
// ends on SIGTERM with status 0.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include <gio/gio.h>

#include "owned.h"
#include <glib-unix.h>

namespace {

constexpr const char *DEFAULT_NAME = "com.zorvik.BenchResponder1";
constexpr const char *OBJECT_PATH = "/com/zorvik/BenchResponder1";
// The property is declared read-only, so GDBus itself turns down an attempt to set it and no
// setter is needed. The interface name must match the one that clients ask for.
constexpr const char *INTROSPECTION_XML =
    "<node>"
    "  <interface name='com.zorvik.BenchResponder1'>"
    "    <property name='Value' type='s' access='read'/>"
    "  </interface>"
    "</node>";

// Shared by the callbacks through their user data, so it lives in main until the loop has ended.
// An id of 0 means that step was not reached; main uses this to undo only what was done.
struct responder {
    std::string name;
    std::string value;
    owned_loop loop;
    owned_object<GDBusConnection> connection;
    guint registration_id = 0;
    guint owner_id = 0;
    bool failed = false;
};

// Needs no check of the property name because the interface declares just one. The new string is
// floating and GDBus takes it over; the text must be valid UTF-8, which main checks beforehand.
GVariant *get_property(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                       const gchar *, GError **, gpointer data)
{
    return g_variant_new_string(static_cast<responder *>(data)->value.c_str());
}

// The empty slots are those for method calls and for setting properties, neither of which the
// interface offers.
const GDBusInterfaceVTable VTABLE = {nullptr, get_property, nullptr, {}};

void stop(responder &self, bool failed)
{
    // A failure sticks: if the name was lost and SIGTERM arrives afterwards, `failed` stays true
    // and the exit status is 1.
    self.failed = self.failed || failed;
    g_main_loop_quit(self.loop.get());
}

// GDBus calls this both when the name could not be had at the start and when it is taken away
// later or the connection closes. Either way the service is of no more use, so the loop ends with
// a failure.
void on_name_lost(GDBusConnection *, const gchar *name, gpointer data)
{
    std::fprintf(stderr, "harrowd-bench-responder: lost or could not own %s\n", name);
    stop(*static_cast<responder *>(data), true);
}

void on_connection_ready(GObject *, GAsyncResult *result, gpointer data)
{
    responder &self = *static_cast<responder *>(data);
    g_autoptr(GError) error = nullptr;
    self.connection.reset(g_dbus_connection_new_for_address_finish(result, &error));
    if (!self.connection) {
        std::fprintf(stderr, "harrowd-bench-responder: cannot connect: %s\n", error->message);
        stop(self, true);
        return;
    }
    // `node` is released at the end of this function; GDBus holds its own reference to the
    // interface description it registers.
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(INTROSPECTION_XML, &error);
    if (node != nullptr)
        self.registration_id = g_dbus_connection_register_object(
            self.connection.get(), OBJECT_PATH, node->interfaces[0], &VTABLE, &self, nullptr,
            &error);
    // One test covers two failures, since bad XML skips the registration and leaves the id at 0.
    // In both cases `error` has been set.
    if (self.registration_id == 0) {
        std::fprintf(stderr, "harrowd-bench-responder: cannot register the object: %s\n",
                     error->message);
        stop(self, true);
        return;
    }
    // The name is requested last, after the object is in place. A client that waits for the name
    // and calls at once will then find the object.
    self.owner_id = g_bus_own_name_on_connection(self.connection.get(), self.name.c_str(),
                                                 G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                                 on_name_lost, &self, nullptr);
}

// GLib runs this from the main loop and not in signal context, so it may do more than a plain
// signal handler could.
gboolean on_sigterm(gpointer data)
{
    stop(*static_cast<responder *>(data), false);
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char **argv)
{
    g_autofree gchar *name = nullptr;
    g_autofree gchar *value = nullptr;
    const GOptionEntry entries[] = {
        {"name", 'n', 0, G_OPTION_ARG_STRING, &name, "Bus name to own", "NAME"},
        {"value", 'v', 0, G_OPTION_ARG_STRING, &value, "Text of the Value property", "TEXT"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
    g_option_context_add_main_entries(context, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    // Leftover arguments are an error too, but GOption sets no GError for them, hence the fallback
    // text. Usage errors return 2, failures at run time 1.
    if (!g_option_context_parse(context, &argc, &argv, &error) || argc != 1) {
        std::fprintf(stderr, "harrowd-bench-responder: %s\n",
                     error != nullptr ? error->message : "no arguments expected");
        return 2;
    }

    responder self;
    self.name = name != nullptr ? name : DEFAULT_NAME;
    self.value = value != nullptr ? value : "";
    if (!g_dbus_is_name(self.name.c_str()) || g_dbus_is_unique_name(self.name.c_str()) ||
        !g_utf8_validate(self.value.c_str(), -1, nullptr)) {
        std::fprintf(stderr, "harrowd-bench-responder: invalid name or value\n");
        return 2;
    }
    self.loop.reset(g_main_loop_new(nullptr, FALSE));
    // Installed before connecting, so that a SIGTERM during the start is handled by the loop as a
    // normal end and does not kill the process outright.
    g_unix_signal_add(SIGTERM, on_sigterm, &self);

    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
        std::fprintf(stderr, "harrowd-bench-responder: no system bus address: %s\n",
                     error->message);
        return 1;
    }
    // Only starts the connection; the rest of the start happens in on_connection_ready once the
    // loop below runs.
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, on_connection_ready, &self);
    g_main_loop_run(self.loop.get());

    // Undoes the start in reverse. The name goes first, so that clients do not find it without its
    // object, and the flush sends what is still queued before the process ends.
    if (self.owner_id != 0)
        g_bus_unown_name(self.owner_id);
    if (self.registration_id != 0)
        g_dbus_connection_unregister_object(self.connection.get(), self.registration_id);
    if (self.connection)
        g_dbus_connection_flush_sync(self.connection.get(), nullptr, nullptr);
    return self.failed ? 1 : 0;
}
