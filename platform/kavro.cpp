// Authorization layer: asks polkit whether a bus peer may perform an action.
//
// Talks to the polkit authority over its D-Bus interface on a system-bus
// connection of our own, so that every check can be bounded in time: the
// daemon is single-threaded and waits for the answer.
#include "kavro.h"

#include <gio/gio.h>

#include <memory>

G_DEFINE_QUARK(kavro-error-quark, kavro_error)

namespace {

constexpr const gchar *POLKIT_BUS_NAME = "org.freedesktop.PolicyKit1";
constexpr const gchar *POLKIT_OBJECT_PATH = "/org/freedesktop/PolicyKit1/Authority";
constexpr const gchar *POLKIT_INTERFACE = "org.freedesktop.PolicyKit1.Authority";

// No AllowUserInteraction: nobody is there to answer a password prompt.
constexpr guint32 CHECK_FLAGS = 0;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

ConnectionPtr bus_connection;

// (sa{sv})sa{ss}us: the peer as a "system-bus-name" subject, the action,
// no details, no interaction, no cancellation id.
GVariant *check_authorization_args(const gchar *sender, const gchar *action_id)
{
    GVariant *name_entry = g_variant_new_dict_entry(g_variant_new_string("name"),
                                                    g_variant_new_variant(g_variant_new_string(sender)));
    GVariant *subject_details = g_variant_new_array(G_VARIANT_TYPE("{sv}"), &name_entry, 1);
    GVariant *no_details = g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0);
    return g_variant_new("((s@a{sv})s@a{ss}us)", "system-bus-name", subject_details, action_id,
                         no_details, CHECK_FLAGS, "");
}

} // namespace

gboolean kavro_init(GError **error)
{
    if (bus_connection)
        return TRUE;

    g_autoptr(GError) local_error = nullptr;
    g_autofree gchar *address =
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &local_error);
    ConnectionPtr connection;
    if (address != nullptr)
        connection.reset(g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &local_error));
    if (!connection) {
        g_set_error(error, KAVRO_ERROR, KAVRO_ERROR_FAILED, "Failed to connect to the system bus: %s",
                    local_error->message);
        return FALSE;
    }

    // Losing the bus must not take the whole daemon down with it.
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    bus_connection = std::move(connection);
    return TRUE;
}

gboolean kavro_check_auth(const gchar *sender, const gchar *action_id, GError **error)
{
    if (sender == nullptr || action_id == nullptr || !g_dbus_is_name(sender) ||
        !g_utf8_validate(action_id, -1, nullptr)) {
        g_set_error_literal(error, KAVRO_ERROR, KAVRO_ERROR_FAILED,
                            "Invalid sender or action id for an authorization check");
        return FALSE;
    }
    if (!bus_connection) {
        g_set_error_literal(error, KAVRO_ERROR, KAVRO_ERROR_NOT_INITIALIZED,
                            "Authorization layer is not initialized");
        return FALSE;
    }

    g_autoptr(GError) call_error = nullptr;
    // With a reply type given, GDBus rejects a reply body of any other type.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus_connection.get(), POLKIT_BUS_NAME, POLKIT_OBJECT_PATH, POLKIT_INTERFACE,
        "CheckAuthorization", check_authorization_args(sender, action_id),
        G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, KAVRO_CHECK_TIMEOUT_MS, nullptr,
        &call_error);

    if (reply == nullptr) {
        if (g_error_matches(call_error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            g_set_error(error, KAVRO_ERROR, KAVRO_ERROR_TIMED_OUT,
                        "Authorization check for action %s timed out: polkit did not answer "
                        "within %d ms",
                        action_id, KAVRO_CHECK_TIMEOUT_MS);
            return FALSE;
        }
        // polkit's own words, without GDBus's "GDBus.Error:<name>: " in front.
        g_dbus_error_strip_remote_error(call_error);
        g_set_error(error, KAVRO_ERROR, KAVRO_ERROR_FAILED, "Authorization check for action %s failed: %s",
                    action_id, call_error->message);
        return FALSE;
    }

    gboolean is_authorized = FALSE;
    gboolean is_challenge = FALSE;
    g_variant_get(reply, "((bb@a{ss}))", &is_authorized, &is_challenge, nullptr);
    if (is_authorized)
        return TRUE;

    if (is_challenge)
        g_set_error(error, KAVRO_ERROR, KAVRO_ERROR_NOT_AUTHORIZED,
                    "Not authorized to perform action %s: interactive authentication would be "
                    "required",
                    action_id);
    else
        g_set_error(error, KAVRO_ERROR, KAVRO_ERROR_NOT_AUTHORIZED,
                    "Not authorized to perform action %s", action_id);
    return FALSE;
}

void kavro_release(void)
{
    if (!bus_connection)
        return;
    // An already closed connection reports an error here; nothing is lost.
    g_dbus_connection_close_sync(bus_connection.get(), nullptr, nullptr);
    bus_connection.reset();
}
