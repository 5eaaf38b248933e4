#include "ctl_start.h"

#include <string>
#include <string_view>

namespace {

constexpr const char *SYSTEMD_NAME = "org.freedesktop.systemd1";
constexpr const char *SYSTEMD_PATH = "/org/freedesktop/systemd1";
constexpr const char *MANAGER_INTERFACE = "org.freedesktop.systemd1.Manager";
constexpr const char *UNIT_INTERFACE = "org.freedesktop.systemd1.Unit";
constexpr const char *PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties";
constexpr const char *START_FAILED_ERROR = "org.freedesktop.DBus.Error.Spawn.Failed";
// systemd's own calls answer at once; these bound a hung one.
constexpr int SYSTEMD_TIMEOUT_MS = 5000;

struct watch {
    bool replied = false;
    GVariant *reply = nullptr;
    GError *error = nullptr;
    // Set once the start job of the unit has ended.
    bool job_ended = false;
    std::string job_result;
};

void on_job_removed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                    GVariant *parameters, gpointer data) noexcept
{
    auto *state = static_cast<watch *>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uoss)")))
        return;
    const gchar *unit = nullptr;
    const gchar *result = nullptr;
    g_variant_get(parameters, "(u&o&s&s)", nullptr, nullptr, &unit, &result);
    if (g_strcmp0(unit, CTL_SERVICE_UNIT) != 0)
        return;
    state->job_ended = true;
    state->job_result = result;
}

void on_reply(GObject *source, GAsyncResult *result, gpointer data) noexcept
{
    auto *state = static_cast<watch *>(data);
    state->reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &state->error);
    state->replied = true;
}

GVariant *unit_property(GDBusConnection *bus, const char *property)
{
    // systemd's object path for the unit: every byte but [A-Za-z0-9] as _XX.
    std::string path = std::string(SYSTEMD_PATH) + "/unit/";
    for (const unsigned char c : std::string_view(CTL_SERVICE_UNIT)) {
        if (g_ascii_isalnum(c)) {
            path += static_cast<char>(c);
        } else {
            char hex[4];
            g_snprintf(hex, sizeof hex, "_%02x", c);
            path += hex;
        }
    }
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, SYSTEMD_NAME, path.c_str(), PROPERTIES_INTERFACE, "Get",
        g_variant_new("(ss)", UNIT_INTERFACE, property), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, SYSTEMD_TIMEOUT_MS, nullptr, nullptr);
    if (reply == nullptr)
        return nullptr;
    GVariant *value = nullptr;
    g_variant_get(reply, "(v)", &value);
    return value;
}

// The unit's state when nothing is starting it (no job, not active): then
// the name cannot come. Empty while it may still come, or when systemd
// cannot be asked.
std::string stalled_state(GDBusConnection *bus)
{
    g_autoptr(GVariant) job = unit_property(bus, "Job");
    g_autoptr(GVariant) active = unit_property(bus, "ActiveState");
    if (job == nullptr || active == nullptr ||
        !g_variant_is_of_type(job, G_VARIANT_TYPE("(uo)")) ||
        !g_variant_is_of_type(active, G_VARIANT_TYPE_STRING))
        return "";
    guint32 job_id = 0;
    g_variant_get(job, "(u&o)", &job_id, nullptr);
    const std::string state = g_variant_get_string(active, nullptr);
    if (job_id != 0 || state == "active" || state == "activating" || state == "reloading")
        return "";
    return state;
}

bool subscribe(GDBusConnection *bus)
{
    g_autoptr(GError) gerror = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, SYSTEMD_NAME, SYSTEMD_PATH, MANAGER_INTERFACE, "Subscribe", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, SYSTEMD_TIMEOUT_MS, nullptr, &gerror);
    if (reply != nullptr)
        return true;
    g_autofree gchar *remote = g_dbus_error_get_remote_error(gerror);
    return g_strcmp0(remote, "org.freedesktop.systemd1.AlreadySubscribed") == 0;
}

} // namespace

GVariant *ctl_call_starting(GDBusConnection *bus, const char *name, const char *path,
                            const char *interface, const char *method, GVariant *parameters,
                            const GVariantType *reply_type, int timeout_ms, GError **error)
{
    g_autoptr(GVariant) owned_parameters =
        parameters != nullptr ? g_variant_ref_sink(parameters) : nullptr;
    g_autoptr(GMainContext) context = g_main_context_new();
    g_main_context_push_thread_default(context);

    watch state;
    // Subscribed before the call, so that the end of the job it starts is heard.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, SYSTEMD_NAME, MANAGER_INTERFACE, "JobRemoved", SYSTEMD_PATH, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_job_removed, &state, nullptr);
    const bool watched = subscribe(bus);

    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    g_dbus_connection_call(bus, name, path, interface, method, owned_parameters, reply_type,
                           G_DBUS_CALL_FLAGS_NONE, timeout_ms, cancellable, on_reply, &state);
    // systemd sees the activation request before this question: an answer
    // of no job and not active means that an earlier, failed activation is
    // what dbus-daemon is still waiting on.
    std::string failed = watched ? stalled_state(bus) : "";
    while (!state.replied && failed.empty()) {
        g_main_context_iteration(context, TRUE);
        if (state.job_ended && !state.replied) {
            state.job_ended = false;
            // "done" for a unit that is not active: its condition was not met.
            failed = state.job_result != "done" ? state.job_result : stalled_state(bus);
        }
    }
    if (!state.replied) {
        g_cancellable_cancel(cancellable);
        while (!state.replied)
            g_main_context_iteration(context, TRUE);
    }
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    while (g_main_context_iteration(context, FALSE))
        continue;
    g_main_context_pop_thread_default(context);

    if (!failed.empty() && g_error_matches(state.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_clear_error(&state.error);
        g_autoptr(GVariant) load_state = unit_property(bus, "LoadState");
        const bool masked = load_state != nullptr &&
                            g_variant_is_of_type(load_state, G_VARIANT_TYPE_STRING) &&
                            g_strcmp0(g_variant_get_string(load_state, nullptr), "masked") == 0;
        // The bus keeps waiting on a failed start for a while and answers
        // every call meanwhile with this; a start by hand ends that.
        g_autofree gchar *message =
            masked ? g_strdup_printf("Unit %s is masked.", CTL_SERVICE_UNIT)
                   : g_strdup_printf("%s did not start (%s); see \"journalctl -u harrowd\"; once "
                                     "the cause is mended, \"systemctl start harrowd\" starts it "
                                     "at once",
                                     CTL_SERVICE_UNIT, failed.c_str());
        g_propagate_error(error, g_dbus_error_new_for_dbus_error(START_FAILED_ERROR, message));
        return nullptr;
    }
    if (state.reply == nullptr)
        g_propagate_error(error, state.error);
    return state.reply;
}
