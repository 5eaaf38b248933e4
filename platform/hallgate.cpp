#include "hallgate.h"

#include <memory>
#include <optional>

#include <gio/gio.h>

#include "durafile.h"

G_DEFINE_QUARK(hallgate-error-quark, hallgate_error)

namespace {

constexpr const char *SYSTEMD_BUS_NAME = "org.freedesktop.systemd1";
constexpr const char *SYSTEMD_OBJECT_PATH = "/org/freedesktop/systemd1";
constexpr const char *SYSTEMD_MANAGER_INTERFACE = "org.freedesktop.systemd1.Manager";

constexpr mode_t PROXY_ENV_MODE = 0600;

struct variant_unref {
    void operator()(GVariant *variant) const { g_variant_unref(variant); }
};
using variant_ptr = std::unique_ptr<GVariant, variant_unref>;

// Closes the private connection before dropping it, so that nothing of it
// outlives the call.
struct connection_close {
    void operator()(GDBusConnection *connection) const
    {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
};
using private_connection_ptr = std::unique_ptr<GDBusConnection, connection_close>;

// Inside double quotes systemd (and a POSIX shell) takes a backslash before
// one of these as the character itself; every other character, raw line
// feeds included, is kept as it is, so nothing else needs escaping.
void append_quoted(std::string &out, std::string_view value)
{
    out += '"';
    for (const char c : value) {
        if (c == '"' || c == '\\' || c == '`' || c == '$')
            out += '\\';
        out += c;
    }
    out += '"';
}

void append_assignment(std::string &out, const char *name, std::string_view value)
{
    out += name;
    out += '=';
    append_quoted(out, value);
    out += '\n';
}

bool is_try_again(const GError *error)
{
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
}

} // namespace

std::string hallgate_format_proxy_environment(std::string_view http, std::string_view https,
                                              std::string_view noproxy)
{
    struct variable {
        const char *lower;
        const char *upper;
        std::string_view value;
    };
    const variable variables[] = {
        {"http_proxy", "HTTP_PROXY", http},
        {"https_proxy", "HTTPS_PROXY", https},
        {"no_proxy", "NO_PROXY", noproxy},
    };

    std::string out;
    for (const variable &v : variables) {
        if (!v.value.empty())
            append_assignment(out, v.lower, v.value);
    }
    for (const variable &v : variables) {
        if (!v.value.empty())
            append_assignment(out, v.upper, v.value);
    }
    return out;
}

gboolean hallgate_set_proxy(GVariant *proxies, GError **error)
{
    g_return_val_if_fail(proxies != nullptr, FALSE);
    g_return_val_if_fail(error == nullptr || *error == nullptr, FALSE);

    const variant_ptr dict(g_variant_ref_sink(proxies));

    if (!g_variant_is_of_type(dict.get(), G_VARIANT_TYPE("a{ss}"))) {
        g_set_error(error, HALLGATE_ERROR, HALLGATE_ERROR_INVALID_ARGUMENT,
                    "Proxy settings must be of type a{ss}, not %s",
                    g_variant_get_type_string(dict.get()));
        return FALSE;
    }

    std::optional<std::string_view> http;
    std::optional<std::string_view> https;
    std::optional<std::string_view> noproxy;

    GVariantIter iter;
    g_variant_iter_init(&iter, dict.get());
    const gchar *key = nullptr;
    const gchar *value = nullptr;
    // "&s": the strings stay owned by `dict`, which outlives the views.
    while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) {
        const std::string_view name(key);
        std::optional<std::string_view> *slot = name == "http"    ? &http
                                                : name == "https" ? &https
                                                : name == "noproxy" ? &noproxy
                                                                    : nullptr;
        // The key may come from anywhere: escape it for the message.
        if (slot == nullptr || slot->has_value()) {
            g_autofree gchar *shown = g_strescape(key, nullptr);
            g_set_error(error, HALLGATE_ERROR, HALLGATE_ERROR_INVALID_ARGUMENT,
                        slot == nullptr ? "Unknown proxy setting “%s”"
                                        : "Proxy setting “%s” given more than once",
                        shown);
            return FALSE;
        }
        *slot = value;
    }

    const std::string text = hallgate_format_proxy_environment(
        http.value_or(std::string_view()), https.value_or(std::string_view()),
        noproxy.value_or(std::string_view()));

    g_autoptr(GError) write_error = nullptr;
    if (!durafile_set_file_contents_with_sync_full(
            HALLGATE_PROXY_ENV_PATH, text.data(), static_cast<gssize>(text.size()),
            static_cast<uid_t>(-1), static_cast<gid_t>(-1), PROXY_ENV_MODE, &write_error)) {
        g_set_error_literal(error, HALLGATE_ERROR, HALLGATE_ERROR_WRITE, write_error->message);
        return FALSE;
    }
    return TRUE;
}

gboolean hallgate_daemon_reload(GError **error)
{
    g_return_val_if_fail(error == nullptr || *error == nullptr, FALSE);

    // A connection of our own rather than the shared system-bus singleton,
    // whose exit-on-close would take the daemon down with the bus.
    g_autoptr(GError) local_error = nullptr;
    g_autofree gchar *address =
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &local_error);
    private_connection_ptr connection;
    if (address != nullptr) {
        connection.reset(g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &local_error));
    }
    if (!connection) {
        g_set_error(error, HALLGATE_ERROR, HALLGATE_ERROR_BUS,
                    "Failed to connect to the system bus: %s", local_error->message);
        return FALSE;
    }

    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection.get(), SYSTEMD_BUS_NAME, SYSTEMD_OBJECT_PATH, SYSTEMD_MANAGER_INTERFACE,
        "Reload", nullptr, G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE,
        HALLGATE_RELOAD_TIMEOUT_MS, nullptr, &local_error);
    if (reply != nullptr)
        return TRUE;

    const bool try_again = is_try_again(local_error);
    g_dbus_error_strip_remote_error(local_error);
    if (try_again) {
        g_set_error(error, HALLGATE_ERROR, HALLGATE_ERROR_TRY_AGAIN,
                    "systemd cannot reload now, try again later: %s", local_error->message);
    } else {
        g_set_error(error, HALLGATE_ERROR, HALLGATE_ERROR_BUS, "Failed to reload systemd: %s",
                    local_error->message);
    }
    return FALSE;
}
