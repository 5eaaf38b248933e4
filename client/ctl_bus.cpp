/*
 * Makes harrowctl's D-Bus calls and sorts their failures into the kinds that the exit status
 * needs. A caller obtains the connection from the link first and passes it to the other functions.
 * Requests to the service go through one helper, which tries a running service, starts a stopped
 * one and translates a GLib error into a ctl_bus_error. Watching for changes is separate: a
 * subscription owns a small record with the callback, and a round trip to the bus afterwards
 * confirms that it is in place.
 */
#include "ctl_bus.h"

#include <string.h>

#include <string_view>

#include <jansson.h>

#include "owned.h"
#include "ctl_start.h"
#include "ctl_remote.h"
#include "proxy_names.h"

namespace {

constexpr const char *PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties";

// Long enough for bus activation and the service's own polkit check (3 s).
constexpr int CALL_TIMEOUT_MS = 30000;

// Errors from the bus or from activation that mean nobody is there to
// answer.
bool means_unavailable(std::string_view name)
{
    // Compared as whole names; the two families below are matched by prefix, because the part
    // after it varies with the cause.
    for (const std::string_view unavailable :
         {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
          "org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.TimedOut",
          "org.freedesktop.DBus.Error.Timeout", "org.freedesktop.DBus.Error.Disconnected"}) {
        if (name == unavailable)
            return true;
    }
    // A failed start: dbus-daemon's own launcher, or systemd's answer for
    // the unit behind SystemdService=.
    return name.starts_with("org.freedesktop.DBus.Error.Spawn.") ||
           name.starts_with("org.freedesktop.systemd1.");
}

void fill_error(GError *gerror, ctl_bus_error &error)
{
    // NULL for an error raised on this side, such as GDBus's own timeout; the name then stays
    // empty. It has to be read before the strip below, since for names GLib has no code for it is
    // taken from the message itself.
    g_autofree gchar *remote = g_dbus_error_get_remote_error(gerror);
    if (remote != nullptr)
        g_dbus_error_strip_remote_error(gerror);
    error.name = remote != nullptr ? remote : "";
    error.message = gerror->message;
    // The order matters for AccessDenied: the undecided case shares its name with a plain denial
    // and differs only by the message prefix, so it is tested first. The prefix is then cut off,
    // leaving the text for the reader.
    if (error.name == "org.freedesktop.DBus.Error.InvalidArgs")
        error.kind = ctl_failure::refused;
    else if (error.name == "org.freedesktop.DBus.Error.AccessDenied" &&
             error.message.starts_with(PROXY_UNDECIDED_PREFIX)) {
        error.kind = ctl_failure::undecided;
        error.message.erase(0, PROXY_UNDECIDED_PREFIX.size());
    } else if (error.name == "org.freedesktop.DBus.Error.AccessDenied")
        error.kind = ctl_failure::denied;
    else if (means_unavailable(error.name) ||
             g_error_matches(gerror, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
             g_error_matches(gerror, G_IO_ERROR, G_IO_ERROR_CLOSED))
        error.kind = ctl_failure::unavailable;
    else
        error.kind = ctl_failure::other;
}

GVariant *call(GDBusConnection *bus, const char *interface, const char *method,
               GVariant *parameters, const GVariantType *reply_type, ctl_bus_error &error)
{
    g_autoptr(GError) gerror = nullptr;
    // Two calls may use the parameters, and the first would consume a floating reference. Sinking
    // it here lets both borrow it, and callers can pass a fresh g_variant_new() without releasing
    // it.
    g_autoptr(GVariant) owned_parameters = g_variant_ref_sink(parameters);
    // A running service answers as it is; a stopped one is started with an
    // eye on its unit, whose failure dbus-daemon would not hear of.
    GVariant *reply = g_dbus_connection_call_sync(
        bus, PROXY_BUS_NAME, PROXY_OBJECT_PATH, interface, method, owned_parameters, reply_type,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, &gerror);
    // Only this error leads to a second call: the name had no owner, so the request reached nobody
    // and cannot be carried out twice. After a timeout, by contrast, the service may already have
    // acted.
    if (reply == nullptr && g_dbus_error_is_remote_error(gerror)) {
        g_autofree gchar *remote = g_dbus_error_get_remote_error(gerror);
        if (g_strcmp0(remote, "org.freedesktop.DBus.Error.NameHasNoOwner") == 0) {
            // GLib expects an empty GError for the next call, so the first failure is dropped and
            // only the second can be reported.
            g_clear_error(&gerror);
            reply = ctl_call_starting(bus, PROXY_BUS_NAME, PROXY_OBJECT_PATH, interface, method,
                                      owned_parameters, reply_type, CALL_TIMEOUT_MS, &gerror);
        }
    }
    if (reply == nullptr)
        fill_error(gerror, error);
    return reply;
}

// Allocated for one subscription, which owns it and releases it through free_watch(). `data` is
// only borrowed and must outlive the subscription.
struct change_watch {
    ctl_change_callback on_change;
    void *data;
};

void on_properties_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                           const gchar *, GVariant *parameters, gpointer user_data) noexcept
{
    const auto *watch = static_cast<const change_watch *>(user_data);
    // g_variant_get() requires a value that matches its format, so a signal of any other shape is
    // dropped before it is unpacked.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)")))
        return;
    g_autoptr(GVariantIter) changed = nullptr;
    // The interface name and the list of invalidated properties are skipped: a property named only
    // there, without its value, is not reported.
    g_variant_get(parameters, "(&sa{sv}@as)", nullptr, &changed, nullptr);
    const gchar *property = nullptr;
    GVariant *value = nullptr;
    // The loop releases `value` at each step, so both strings are valid only during the callback,
    // which must copy what it keeps. Leaving the loop early would leak the current value.
    while (g_variant_iter_loop(changed, "{&sv}", &property, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
            watch->on_change(property, g_variant_get_string(value, nullptr), watch->data);
    }
}

void free_watch(gpointer watch) noexcept
{
    delete static_cast<change_watch *>(watch);
}

} // namespace

GDBusConnection *ctl_bus_connect(ctl_bus_link &link, ctl_bus_error &error)
{
    // Later calls get the same connection. After a failure the link stays empty, so the next call
    // tries again.
    if (link.bus)
        return link.bus.get();
    if (link.remote != nullptr) {
        link.bus.reset(ctl_remote_connect(*link.remote, error));
        return link.bus.get();
    }
    g_autoptr(GError) gerror = nullptr;
    link.bus.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &gerror));
    if (!link.bus)
        error = {ctl_failure::no_bus, "", gerror->message};
    return link.bus.get();
}

bool ctl_bus_get_values(GDBusConnection *bus, ctl_values &values, ctl_bus_error &error)
{
    g_autoptr(GVariant) reply =
        call(bus, PROPERTIES_INTERFACE, "GetAll", g_variant_new("(s)", PROXY_INTERFACE),
             G_VARIANT_TYPE("(a{sv})"), error);
    if (reply == nullptr)
        return false;
    g_autoptr(GVariant) all = g_variant_get_child_value(reply, 0);
    for (size_t i = 0; i < values.size(); ++i) {
        // The lookup gives NULL for a missing property and for one that is not a string, so both
        // end in the same error. `values` may then be partly overwritten and should not be used.
        g_autoptr(GVariant) value =
            g_variant_lookup_value(all, PROXY_SETTING_NAMES[i].property, G_VARIANT_TYPE_STRING);
        if (value == nullptr) {
            error = {ctl_failure::other, "",
                     std::string("the service did not show ") + PROXY_SETTING_NAMES[i].property};
            return false;
        }
        values[i] = g_variant_get_string(value, nullptr);
    }
    return true;
}

bool ctl_bus_set(GDBusConnection *bus, proxy_setting setting, const char *value,
                 ctl_bus_error &error)
{
    // A D-Bus string is UTF-8; GLib would send a placeholder instead.
    if (!g_utf8_validate(value, -1, nullptr)) {
        error = {ctl_failure::other, "", "the value is not valid UTF-8 text"};
        return false;
    }
    // The setter answers with an empty tuple; a reply of another type counts as a failure.
    g_autoptr(GVariant) reply = call(bus, PROXY_INTERFACE, proxy_names(setting).setter,
                                     g_variant_new("(s)", value), G_VARIANT_TYPE_UNIT, error);
    return reply != nullptr;
}

namespace {

// Returns a floating reference, which "@as" in the caller's g_variant_new() takes over.
GVariant *new_string_array(const std::vector<std::string> &strings)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
    for (const std::string &text : strings)
        g_variant_builder_add(&builder, "s", text.c_str());
    return g_variant_builder_end(&builder);
}

bool all_utf8(const std::vector<std::string> &strings)
{
    for (const std::string &text : strings) {
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
            return false;
    }
    return true;
}

} // namespace

bool ctl_bus_edit_no_proxy(GDBusConnection *bus, const std::vector<std::string> &add,
                           const std::vector<std::string> &remove,
                           std::vector<std::string> &absent, ctl_bus_error &error)
{
    // Checked before the call, as a GVariant string has to be UTF-8; one bad entry stops the whole
    // edit, so nothing is applied in part.
    if (!all_utf8(add) || !all_utf8(remove)) {
        error = {ctl_failure::other, "", "an entry is not valid UTF-8 text"};
        return false;
    }
    g_autoptr(GVariant) reply =
        call(bus, PROXY_INTERFACE, PROXY_EDIT_NO_PROXY,
             g_variant_new("(@as@as)", new_string_array(add), new_string_array(remove)),
             G_VARIANT_TYPE("(as)"), error);
    if (reply == nullptr)
        return false;
    // Replaced, not added to, and only after a successful call: on failure the caller's list is
    // left as it was.
    absent.clear();
    g_autoptr(GVariantIter) iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const gchar *entry = nullptr;
    // "&s" borrows each text from the reply, which lives until the function returns;
    // emplace_back() makes the copy that outlasts it.
    while (g_variant_iter_next(iter, "&s", &entry))
        absent.emplace_back(entry);
    return true;
}

bool ctl_bus_clear_all(GDBusConnection *bus, ctl_bus_error &error)
{
    json_t *data = json_object();
    // Each member is named with an empty value of its own type, an empty array for the list and an
    // empty string for the others, because a member left out would not be cleared.
    for (const proxy_setting_names &names : PROXY_SETTING_NAMES)
        json_object_set_new(data, names.json_member,
                            names.setting == proxy_setting::no_proxy ? json_array()
                                                                     : json_string(""));
    return ctl_bus_json_set(bus, data, error);
}

bool ctl_bus_json_set(GDBusConnection *bus, json_t *data, ctl_bus_error &error)
{
    // "o" hands the caller's reference to the request, so `data` is released with it and must not
    // be used afterwards.
    const owned_json request(json_pack("{s:s, s:i, s:s, s:o}", "api", PROXY_JSON_API, "version",
                                       PROXY_JSON_API_VERSION, "method", "set", "data", data));
    char *text = json_dumps(request.get(), JSON_COMPACT);
    if (text == nullptr) {
        error = {ctl_failure::other, "", "the request could not be written"};
        return false;
    }
    g_autoptr(GVariant) reply = call(bus, PROXY_BACKEND_INTERFACE, PROXY_HANDLE_REQUEST,
                                     g_variant_new("(s)", text), G_VARIANT_TYPE("(s)"), error);
    // Done whether or not the call succeeded, and before free(), after which the bytes could no
    // longer be reached.
    explicit_bzero(text, strlen(text));
    free(text);
    return reply != nullptr;
}

guint ctl_bus_watch_changes(GDBusConnection *bus, ctl_change_callback on_change, void *data)
{
    // The well-known name as sender: the service is started on demand and
    // exits when idle, and each start is a new unique name. Only the name's
    // owner can send what this matches.
    return g_dbus_connection_signal_subscribe(
        bus, PROXY_BUS_NAME, PROPERTIES_INTERFACE, "PropertiesChanged", PROXY_OBJECT_PATH,
        PROXY_INTERFACE, G_DBUS_SIGNAL_FLAGS_NONE, on_properties_changed,
        new change_watch{on_change, data}, free_watch);
}

bool ctl_bus_sync(GDBusConnection *bus, ctl_bus_error &error)
{
    g_autoptr(GError) gerror = nullptr;
    // Addressed to the bus itself, so it neither needs nor starts the service. The bus handles one
    // connection's messages in order, so once this answer is here an earlier subscription's match
    // rule is in force.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &gerror);
    if (reply == nullptr)
        fill_error(gerror, error);
    return reply != nullptr;
}
