// Authorization layer: asks polkit whether a bus peer may perform an action.
//
// polkitd authorizes uid 0 for every action whatever its rules say, so a
// caller that the bus knows as uid 0 is answered here, without the round
// trip to polkit. The uid comes from the bus (the credentials it took when
// the peer connected), never from the call. A bus never gives a unique name
// twice and a peer's credentials never change, so the answer is kept for
// the next calls of the same peer.
//
// Talks to the polkit authority over its D-Bus interface on a system-bus
// connection of our own, so that every check can be bounded in time: the
// daemon is single-threaded and waits for the answer.
//
// The connection is opened asynchronously at init, because most
// activations never check anything and none should wait for our handshake
// before its own. Its completion is dispatched in a main context private to
// this layer, iterated only while a check or a release waits for it, so
// nothing of ours ever runs inside the daemon's own main loop. A check's
// own call to polkit is answered there too, so that the caller can wait
// for it and for the probe below at once.
//
// A check that polkit leaves unanswered for half the bound sends polkit a
// probe: a read of its BackendName property, which names no subject and
// costs polkit next to nothing, on the same bus name and object. (Peer.Ping
// would not do: GDBus answers it in polkitd's bus thread without reaching
// the loop that evaluates the rules.) polkitd runs its rules in that one
// loop, so a rule that is slow for one subject (polkit.spawn, a netgroup
// lookup) holds up its answers to every other subject and to the probe for
// as long; a polkit that answers others while one subject is slow answers
// the probe at once. When the check times out, the probe tells which it
// is: answered, and only this caller is refused; unanswered, and polkit
// counts as not answering.
#include "kavro.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <string>

#include "owned.h"

G_DEFINE_QUARK(kavro-error-quark, kavro_error)

namespace {

constexpr const gchar *POLKIT_BUS_NAME = "org.freedesktop.PolicyKit1";
constexpr const gchar *POLKIT_OBJECT_PATH = "/org/freedesktop/PolicyKit1/Authority";
constexpr const gchar *POLKIT_INTERFACE = "org.freedesktop.PolicyKit1.Authority";
constexpr const gchar *PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties";
constexpr const gchar *PROBED_PROPERTY = "BackendName";
constexpr const gchar *BUS_DAEMON_NAME = "org.freedesktop.DBus";
constexpr const gchar *BUS_DAEMON_PATH = "/org/freedesktop/DBus";
constexpr const gchar *BUS_DAEMON_INTERFACE = "org.freedesktop.DBus";

// No AllowUserInteraction: nobody is there to answer a password prompt.
constexpr guint32 CHECK_FLAGS = 0;

// The uids the bus told of its last callers, oldest overwritten first.
struct known_peer {
    std::string name;
    guint32 uid = 0;
};
struct known_peers {
    std::array<known_peer, 32> peers;
    size_t next = 0;
};

enum class probe_state { none, in_flight, answered, no_answer };

struct kavro_state {
    owned_object<GCancellable> connect_cancellable;
    owned_object<GDBusConnection> bus_connection;
    // Kept, so that every check after a failed connect reports the same reason.
    owned_error connect_error;
    bool initialised = false;
    bool connecting = false;
    // The "closed" emission holds a reference to the connection and runs in
    // layer_context; a release waits for it so that neither outlives the other.
    bool closed_emitted = false;
    known_peers known;
    // Once a check has timed out with the probe unanswered, polkit (or the
    // bus on the way) counts as not answering, and every check fails at
    // once instead of costing the caller another bound: a single-threaded
    // caller would otherwise wait one bound for each check queued behind
    // the first. It answers again once the connect has completed (after a
    // connect that timed out) or once the probe has had an answer of any
    // kind. The probe has one bound of its own after the check's; its answer
    // is picked up, without waiting, by the next check, and one that got no
    // answer is followed by another at the next check.
    bool not_answering = false;
    probe_state probe = probe_state::none;
    owned_object<GCancellable> probe_cancellable;
    // Last, so that a reset releases it after everything else.
    owned_context layer_context;
};
kavro_state state;

const known_peer *find_known_peer(const gchar *name)
{
    for (const known_peer &peer : state.known.peers) {
        if (peer.name == name)
            return &peer;
    }
    return nullptr;
}

void remember_peer(const gchar *name, guint32 uid)
{
    known_peers &known = state.known;
    known.peers[known.next] = {name, uid};
    known.next = (known.next + 1) % known.peers.size();
}

void on_closed(GDBusConnection *, gboolean, GError *, gpointer) noexcept
{
    state.closed_emitted = true;
}

void on_connected(GObject *, GAsyncResult *result, gpointer) noexcept
{
    GError *error = nullptr;
    owned_object<GDBusConnection> connection(g_dbus_connection_new_for_address_finish(result, &error));
    if (connection) {
        // Losing the bus must not take the whole daemon down with it.
        g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
        g_signal_connect(connection.get(), "closed", G_CALLBACK(on_closed), nullptr);
        state.bus_connection = std::move(connection);
    } else {
        state.connect_error.reset(error);
    }
    state.connecting = false;
}

// Iterates layer_context until the connect has completed or the monotonic
// `deadline` (in microseconds) has passed; TRUE when it has completed.
bool wait_for_connection(gint64 deadline)
{
    if (!state.connecting)
        return true;
    const gint64 left_us = deadline - g_get_monotonic_time();
    if (left_us <= 0)
        return false;

    bool expired = false;
    owned_source timer(g_timeout_source_new(static_cast<guint>((left_us + 999) / 1000)));
    g_source_set_callback(
        timer.get(),
        [](gpointer data) noexcept -> gboolean {
            *static_cast<bool *>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(timer.get(), state.layer_context.get());
    while (state.connecting && !expired)
        g_main_context_iteration(state.layer_context.get(), TRUE);
    return !state.connecting;
}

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

// The milliseconds left until the monotonic `deadline`, at least 1.
gint timeout_until(gint64 deadline)
{
    const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    return static_cast<gint>(std::clamp<gint64>(left_ms, 1, KAVRO_CHECK_TIMEOUT_MS));
}

// Whether the bus knows `sender` as uid 0; FALSE with the error set when
// the bus cannot tell.
bool sender_is_root(const gchar *sender, const gchar *action_id, gint64 deadline, bool &is_root,
                    GError **error)
{
    // Names are unique on one bus only: a closed connection may have been
    // to a bus that has since restarted and names its peers anew.
    if (g_dbus_connection_is_closed(state.bus_connection.get())) {
        state.known = {};
    } else if (const known_peer *peer = find_known_peer(sender)) {
        is_root = peer->uid == 0;
        return true;
    }
    g_autoptr(GError) call_error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        state.bus_connection.get(), BUS_DAEMON_NAME, BUS_DAEMON_PATH, BUS_DAEMON_INTERFACE,
        "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, timeout_until(deadline), nullptr, &call_error);
    if (reply == nullptr) {
        const bool timed_out = g_error_matches(call_error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        g_dbus_error_strip_remote_error(call_error);
        g_set_error(error, KAVRO_ERROR, timed_out ? KAVRO_ERROR_TIMED_OUT : KAVRO_ERROR_FAILED,
                    "Authorization check for action %s failed: the bus could not identify the "
                    "caller: %s",
                    action_id, call_error->message);
        return false;
    }
    guint32 uid = 0;
    g_variant_get(reply, "(u)", &uid);
    remember_peer(sender, uid);
    is_root = uid == 0;
    return true;
}

void on_probe_done(GObject *source, GAsyncResult *result, gpointer) noexcept
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr || !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        state.probe = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                          ? probe_state::none
                          : probe_state::answered;
    else
        state.probe = probe_state::no_answer;
}

// Sends the probe unless one is on its way; it may take `timeout_ms`.
void start_probe(gint timeout_ms)
{
    if (state.probe == probe_state::in_flight)
        return;
    state.probe = probe_state::in_flight;
    state.probe_cancellable.reset(g_cancellable_new());
    // Any answer will do, an error included: it shows that polkit's loop runs.
    g_main_context_push_thread_default(state.layer_context.get());
    g_dbus_connection_call(state.bus_connection.get(), POLKIT_BUS_NAME, POLKIT_OBJECT_PATH,
                           PROPERTIES_INTERFACE, "Get",
                           g_variant_new("(ss)", POLKIT_INTERFACE, PROBED_PROPERTY), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, timeout_ms, state.probe_cancellable.get(),
                           on_probe_done, nullptr);
    g_main_context_pop_thread_default(state.layer_context.get());
}

// While polkit counts as not answering: TRUE when it answers again by now,
// found without waiting.
bool answers_again()
{
    while (g_main_context_iteration(state.layer_context.get(), FALSE))
        continue;
    if (state.connecting || state.probe == probe_state::in_flight)
        return false;
    if (state.probe == probe_state::no_answer) {
        start_probe(KAVRO_CHECK_TIMEOUT_MS);
        return false;
    }
    state.probe = probe_state::none;
    return true;
}

struct pending_check {
    bool done = false;
    GVariant *reply = nullptr;
    GError *error = nullptr;
};

void on_check_done(GObject *source, GAsyncResult *result, gpointer data) noexcept
{
    auto *check = static_cast<pending_check *>(data);
    check->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &check->error);
    check->done = true;
}

// Asks polkit about `sender` and `action_id`, waiting until the monotonic
// `deadline` at most; the probe goes out once half a bound is left
// unanswered. The reply, or NULL with the error set.
GVariant *ask_polkit(const gchar *sender, const gchar *action_id, gint64 deadline, GError **error)
{
    pending_check check;
    g_main_context_push_thread_default(state.layer_context.get());
    // With a reply type given, GDBus rejects a reply body of any other type.
    g_dbus_connection_call(state.bus_connection.get(), POLKIT_BUS_NAME, POLKIT_OBJECT_PATH,
                           POLKIT_INTERFACE, "CheckAuthorization",
                           check_authorization_args(sender, action_id),
                           G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE,
                           timeout_until(deadline), nullptr, on_check_done, &check);
    g_main_context_pop_thread_default(state.layer_context.get());

    // Half a bound before the deadline, or at once when less is left.
    const gint64 probe_at = deadline - gint64{KAVRO_CHECK_TIMEOUT_MS} * 500;
    const gint64 probe_in_us = std::max<gint64>(probe_at - g_get_monotonic_time(), 0);
    owned_source probe_timer(g_timeout_source_new(static_cast<guint>((probe_in_us + 999) / 1000)));
    g_source_set_callback(
        probe_timer.get(),
        [](gpointer data) noexcept -> gboolean {
            start_probe(timeout_until(*static_cast<const gint64 *>(data)) + KAVRO_CHECK_TIMEOUT_MS);
            return G_SOURCE_REMOVE;
        },
        &deadline, nullptr);
    g_source_attach(probe_timer.get(), state.layer_context.get());

    // GDBus's own timeout ends the call at the deadline if polkit does not.
    while (!check.done)
        g_main_context_iteration(state.layer_context.get(), TRUE);
    // A probe answered by now has its answer taken in.
    while (g_main_context_iteration(state.layer_context.get(), FALSE))
        continue;
    if (check.reply == nullptr)
        g_propagate_error(error, check.error);
    return check.reply;
}

} // namespace

gboolean kavro_init(GError **error)
{
    if (state.initialised)
        return TRUE;

    g_autoptr(GError) local_error = nullptr;
    g_autofree gchar *address =
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &local_error);
    if (address == nullptr) {
        g_set_error(error, KAVRO_ERROR, KAVRO_ERROR_FAILED, "Failed to connect to the system bus: %s",
                    local_error->message);
        return FALSE;
    }

    state.layer_context.reset(g_main_context_new());
    state.connect_cancellable.reset(g_cancellable_new());
    // The completion goes to the context that is thread-default here.
    g_main_context_push_thread_default(state.layer_context.get());
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, state.connect_cancellable.get(), on_connected, nullptr);
    g_main_context_pop_thread_default(state.layer_context.get());
    state.initialised = true;
    state.connecting = true;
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
    if (!state.initialised) {
        g_set_error_literal(error, KAVRO_ERROR, KAVRO_ERROR_NOT_INITIALIZED,
                            "Authorization layer is not initialized");
        return FALSE;
    }

    if (state.not_answering && !answers_again()) {
        // Root needs no polkit: with the connection up, the bus's word for
        // the caller's uid is enough.
        bool is_root = false;
        if (state.bus_connection && !state.connecting &&
            sender_is_root(sender, action_id,
                           g_get_monotonic_time() + gint64{KAVRO_CHECK_TIMEOUT_MS} * 1000,
                           is_root, nullptr) &&
            is_root)
            return TRUE;
        g_set_error(error, KAVRO_ERROR, KAVRO_ERROR_TIMED_OUT,
                    "Authorization check for action %s failed: polkit is not answering (an "
                    "earlier check timed out after %d ms)",
                    action_id, KAVRO_CHECK_TIMEOUT_MS);
        return FALSE;
    }
    state.not_answering = false;

    // One bound for the whole check: waiting for the connection and the call.
    const gint64 deadline = g_get_monotonic_time() + gint64{KAVRO_CHECK_TIMEOUT_MS} * 1000;
    if (!wait_for_connection(deadline)) {
        state.not_answering = true;
        g_set_error(error, KAVRO_ERROR, KAVRO_ERROR_TIMED_OUT,
                    "Authorization check for action %s timed out: the system bus did not answer "
                    "within %d ms",
                    action_id, KAVRO_CHECK_TIMEOUT_MS);
        return FALSE;
    }
    if (!state.bus_connection) {
        g_set_error(error, KAVRO_ERROR, KAVRO_ERROR_FAILED, "Failed to connect to the system bus: %s",
                    state.connect_error->message);
        return FALSE;
    }
    bool is_root = false;
    if (!sender_is_root(sender, action_id, deadline, is_root, error))
        return FALSE;
    if (is_root)
        return TRUE;

    g_autoptr(GError) call_error = nullptr;
    g_autoptr(GVariant) reply = ask_polkit(sender, action_id, deadline, &call_error);
    if (reply == nullptr) {
        if (g_error_matches(call_error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            // The probe says whether polkit answers anyone, or only not
            // about this caller.
            const bool others_answered = state.probe == probe_state::answered;
            state.not_answering = !others_answered;
            g_set_error(error, KAVRO_ERROR, KAVRO_ERROR_TIMED_OUT,
                        "Authorization check for action %s timed out: polkit did not answer "
                        "within %d ms%s",
                        action_id, KAVRO_CHECK_TIMEOUT_MS,
                        others_answered ? " (it answers other checks)" : "");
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
    if (!state.initialised)
        return;

    if (state.connecting) {
        // Interrupts the connect in its handshake; the completion still runs.
        g_cancellable_cancel(state.connect_cancellable.get());
        while (state.connecting)
            g_main_context_iteration(state.layer_context.get(), TRUE);
    }
    if (state.probe == probe_state::in_flight) {
        g_cancellable_cancel(state.probe_cancellable.get());
        while (state.probe == probe_state::in_flight)
            g_main_context_iteration(state.layer_context.get(), TRUE);
    }
    if (state.bus_connection) {
        // An already closed connection reports an error here; nothing is lost.
        g_dbus_connection_close_sync(state.bus_connection.get(), nullptr, nullptr);
        while (!state.closed_emitted)
            g_main_context_iteration(state.layer_context.get(), TRUE);
        state.bus_connection.reset();
    }
    // Whatever else still holds on to the context.
    while (g_main_context_iteration(state.layer_context.get(), FALSE))
        continue;

    // The known peers go too: another connection may be to another bus,
    // which names its peers anew.
    state = {};
}
