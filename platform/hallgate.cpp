#include "hallgate.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <gio/gio.h>

#include "durafile.h"
#include "owned.h"

G_DEFINE_QUARK(hallgate-error-quark, hallgate_error)

namespace {

constexpr const char *SYSTEMD_BUS_NAME = "org.freedesktop.systemd1";
constexpr const char *SYSTEMD_OBJECT_PATH = "/org/freedesktop/systemd1";
constexpr const char *SYSTEMD_MANAGER_INTERFACE = "org.freedesktop.systemd1.Manager";

constexpr mode_t PROXY_ENV_MODE = 0600;
constexpr mode_t PUBLIC_ENV_MODE = 0644;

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

// The bus, or systemd through it, says that no answer came in time.
bool is_timed_out(const GError *error)
{
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
}

// One daemon reload in progress, the task data of its GTask.
struct reload_call {
    // Cancels every step: the caller's cancellable and the deadline both
    // cancel it.
    owned_object<GCancellable> cancellable{g_cancellable_new()};
    owned_object<GCancellable> caller_cancellable;
    gulong caller_handler = 0;
    owned_source deadline;
    bool timed_out = false;
    // Where the call stood when the deadline came.
    const char *waiting_for = "the system bus";
    owned_object<GDBusConnection> connection;
    // The outcome, held while the connection closes; empty for success.
    owned_error failure;
    // How the restart request went, when it failed.
    owned_error restart_failure;

    reload_call() = default;
    reload_call(const reload_call &) = delete;
    reload_call &operator=(const reload_call &) = delete;
    ~reload_call()
    {
        if (caller_handler != 0)
            g_cancellable_disconnect(caller_cancellable.get(), caller_handler);
    }
};

gboolean on_reload_deadline(gpointer data) noexcept
{
    auto *call = static_cast<reload_call *>(data);
    call->timed_out = true;
    g_cancellable_cancel(call->cancellable.get());
    return G_SOURCE_REMOVE;
}

// A failed step as the caller sees it; `what` says which step failed.
GError *reload_failure(const reload_call &call, GError *error, const char *what)
{
    if (call.timed_out)
        return g_error_new(HALLGATE_ERROR, HALLGATE_ERROR_TIMED_OUT,
                           "No answer from %s within %d ms", call.waiting_for,
                           HALLGATE_RELOAD_TIMEOUT_MS);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return g_error_copy(error);
    const bool busy = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED);
    const bool timed_out = is_timed_out(error);
    g_dbus_error_strip_remote_error(error);
    if (busy)
        return g_error_new(HALLGATE_ERROR, HALLGATE_ERROR_TRY_AGAIN,
                           "systemd cannot reload now, try again later: %s", error->message);
    if (timed_out)
        return g_error_new(HALLGATE_ERROR, HALLGATE_ERROR_TIMED_OUT,
                           "systemd did not answer the reload in time: %s", error->message);
    return g_error_new(HALLGATE_ERROR, HALLGATE_ERROR_BUS, "%s: %s", what, error->message);
}

void finish_reload(GTask *task)
{
    auto *call = static_cast<reload_call *>(g_task_get_task_data(task));
    call->deadline.reset();
    if (call->failure)
        g_task_return_error(task, call->failure.release());
    else
        g_task_return_boolean(task, TRUE);
    g_object_unref(task);
}

void on_reload_closed(GObject *, GAsyncResult *result, gpointer data) noexcept
{
    auto *task = static_cast<GTask *>(data);
    auto *call = static_cast<reload_call *>(g_task_get_task_data(task));
    // The outcome is already known; a close that fails or is cut short
    // changes nothing of it.
    g_dbus_connection_close_finish(call->connection.get(), result, nullptr);
    finish_reload(task);
}

// Within the same deadline.
void close_reload_connection(GTask *task)
{
    auto *call = static_cast<reload_call *>(g_task_get_task_data(task));
    g_dbus_connection_close(call->connection.get(), call->cancellable.get(), on_reload_closed,
                            task);
}

// A failed restart request as the caller sees it: only the reason.
GError *restart_failure(const reload_call &call, GError *error)
{
    if (call.timed_out)
        return g_error_new(HALLGATE_ERROR, HALLGATE_ERROR_TIMED_OUT,
                           "No answer from systemd within %d ms", HALLGATE_RELOAD_TIMEOUT_MS);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return g_error_copy(error);
    const int code = is_timed_out(error) ? HALLGATE_ERROR_TIMED_OUT : HALLGATE_ERROR_BUS;
    g_dbus_error_strip_remote_error(error);
    return g_error_new_literal(HALLGATE_ERROR, code, error->message);
}

void on_restart_answered(GObject *, GAsyncResult *result, gpointer data) noexcept
{
    auto *task = static_cast<GTask *>(data);
    auto *call = static_cast<reload_call *>(g_task_get_task_data(task));
    g_autoptr(GError) error = nullptr;
    // The job's path: nothing waits for the job itself.
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(call->connection.get(), result, &error);
    if (reply == nullptr)
        call->restart_failure.reset(restart_failure(*call, error));
    close_reload_connection(task);
}

void on_reload_answered(GObject *, GAsyncResult *result, gpointer data) noexcept
{
    auto *task = static_cast<GTask *>(data);
    auto *call = static_cast<reload_call *>(g_task_get_task_data(task));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(call->connection.get(), result, &error);
    if (reply == nullptr) {
        call->failure.reset(reload_failure(*call, error, "Failed to reload systemd"));
        close_reload_connection(task);
        return;
    }
    // systemd answers Reload once it has read the units again, so the
    // restarted services start from what is on disk now.
    g_dbus_connection_call(call->connection.get(), SYSTEMD_BUS_NAME, SYSTEMD_OBJECT_PATH,
                           SYSTEMD_MANAGER_INTERFACE, "RestartUnit",
                           g_variant_new("(ss)", HALLGATE_CHANGE_TARGET, "fail"),
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                           HALLGATE_RELOAD_TIMEOUT_MS, call->cancellable.get(),
                           on_restart_answered, task);
}

void on_reload_connected(GObject *, GAsyncResult *result, gpointer data) noexcept
{
    auto *task = static_cast<GTask *>(data);
    auto *call = static_cast<reload_call *>(g_task_get_task_data(task));
    g_autoptr(GError) error = nullptr;
    call->connection.reset(g_dbus_connection_new_for_address_finish(result, &error));
    if (!call->connection) {
        call->failure.reset(
            reload_failure(*call, error, "Failed to connect to the system bus"));
        finish_reload(task);
        return;
    }
    call->waiting_for = "systemd";
    // The deadline ends the call, and GDBus's own timeout never comes later.
    g_dbus_connection_call(call->connection.get(), SYSTEMD_BUS_NAME, SYSTEMD_OBJECT_PATH,
                           SYSTEMD_MANAGER_INTERFACE, "Reload", nullptr, G_VARIANT_TYPE_UNIT,
                           G_DBUS_CALL_FLAGS_NONE, HALLGATE_RELOAD_TIMEOUT_MS,
                           call->cancellable.get(), on_reload_answered, task);
}

// Where the authority of a URL begins (after "://") and ends (at the first
// '/' after it, or the end); nullopt when there is no "://".
std::optional<std::pair<size_t, size_t>> authority_span(std::string_view url)
{
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0)
        return std::nullopt;
    const size_t begin = sep + 3;
    const size_t end = url.find('/', begin);
    return std::make_pair(begin, end == std::string_view::npos ? url.size() : end);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decodes `text` into one netrc token; nullopt when a %-escape is
// broken or the result holds a blank or a control character, which the
// token cannot carry.
std::optional<std::string> netrc_token(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            c = static_cast<unsigned char>(high * 16 + low);
            i += 2;
        }
        if (c <= 0x20 || c == 0x7f)
            return std::nullopt;
        out += static_cast<char>(c);
    }
    return out;
}

void append_apt_auth(std::string &out, std::string_view url)
{
    const auto span = authority_span(url);
    if (!span)
        return;
    const std::string_view authority = url.substr(span->first, span->second - span->first);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos)
        return;
    const std::string_view userinfo = authority.substr(0, at);
    const std::string_view host = authority.substr(at + 1);
    const size_t colon = userinfo.find(':');
    const auto user = netrc_token(userinfo.substr(0, colon));
    const auto password = colon == std::string_view::npos
                              ? std::optional<std::string>(std::string())
                              : netrc_token(userinfo.substr(colon + 1));
    const auto machine = netrc_token(std::string(url.substr(0, span->first)) + std::string(host));
    if (!user || user->empty() || !password || !machine)
        return;
    out += "machine " + *machine + " login " + *user;
    if (!password->empty())
        out += " password " + *password;
    out += '\n';
}

// The old contents of a file that a set of writes replaces, to put back
// when a later write of the set fails.
struct replaced_file {
    const char *path;
    bool existed;
    std::string contents;
    mode_t mode;
};

// Reads the file that a write of `text` with `mode` would replace into
// `old`, as far as it can be read; TRUE when that write would change
// nothing: a regular file without other links, of this process's user and
// group, with exactly `mode`, no ACL and `text` as its contents.
bool read_replaced(replaced_file &old, const std::string &text)
{
    // Without following a link: a link is replaced by the write.
    const owned_fd fd(open(old.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // What a link or anything else holds, to put back after a failure.
        g_autofree gchar *contents = nullptr;
        gsize length = 0;
        if (g_file_get_contents(old.path, &contents, &length, nullptr)) {
            old.existed = true;
            old.contents.assign(contents, length);
        }
        return false;
    }
    std::string contents(static_cast<size_t>(st.st_size), '\0');
    size_t length = 0;
    for (;;) {
        if (length == contents.size())
            contents.resize(contents.size() + 256);
        const ssize_t n = read(fd.fd, contents.data() + length, contents.size() - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        length += static_cast<size_t>(n);
    }
    contents.resize(length);
    old.existed = true;
    old.contents = std::move(contents);
    // The process never changes its ids: asked once.
    static const uid_t user = geteuid();
    static const gid_t group = getegid();
    if (old.contents != text || (st.st_mode & 07777) != old.mode || st.st_nlink != 1 ||
        st.st_uid != user || st.st_gid != group)
        return false;
    return fgetxattr(fd.fd, "system.posix_acl_access", nullptr, 0) < 0 &&
           (errno == ENODATA || errno == ENOTSUP);
}

// The files live under /run and are written anew from the config at every
// start, the one at boot included: a sync would buy nothing, while the
// rename still keeps every reader from a half-written file.
gboolean replace_runtime_file(const char *path, const std::string &text, mode_t mode,
                              GError **error)
{
    return durafile_replace_file_contents(path, text.data(), static_cast<gssize>(text.size()),
                                          static_cast<uid_t>(-1), static_cast<gid_t>(-1), mode,
                                          error);
}

void restore(const replaced_file &file)
{
    if (file.existed)
        replace_runtime_file(file.path, file.contents, file.mode, nullptr);
    else
        g_unlink(file.path);
}

} // namespace

std::string hallgate_strip_userinfo(std::string_view url)
{
    if (url.empty())
        return std::string();
    const auto span = authority_span(url);
    if (!span)
        return std::string();
    // Up to the last "@" of all, not of the authority as RFC 3986 ends it:
    // a raw "/" in a hand-written password would end it early, and a
    // client that splits at the last "@" would still find the userinfo.
    const size_t at = url.rfind('@');
    if (at == std::string_view::npos || at < span->first)
        return std::string(url);
    return std::string(url.substr(0, span->first)) + std::string(url.substr(at + 1));
}

std::string hallgate_format_apt_auth(std::string_view http, std::string_view https)
{
    std::string out;
    append_apt_auth(out, http);
    append_apt_auth(out, https);
    return out;
}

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

    const owned_variant dict(g_variant_ref_sink(proxies));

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

    const std::string_view http_url = http.value_or(std::string_view());
    const std::string_view https_url = https.value_or(std::string_view());
    const std::string_view noproxy_list = noproxy.value_or(std::string_view());
    struct output {
        const char *path;
        std::string text;
        mode_t mode;
    };
    // The files with the passwords first: the public one is what ordinary
    // users see, and it follows only once the others hold the same values.
    const output outputs[] = {
        {HALLGATE_PROXY_ENV_PATH,
         hallgate_format_proxy_environment(http_url, https_url, noproxy_list), PROXY_ENV_MODE},
        {HALLGATE_APT_AUTH_PATH, hallgate_format_apt_auth(http_url, https_url), PROXY_ENV_MODE},
        {HALLGATE_PUBLIC_PROXY_ENV_PATH,
         hallgate_format_proxy_environment(hallgate_strip_userinfo(http_url),
                                           hallgate_strip_userinfo(https_url), noproxy_list),
         PUBLIC_ENV_MODE},
    };

    std::vector<replaced_file> done;
    for (const output &out : outputs) {
        replaced_file old{out.path, false, std::string(), out.mode};
        // A file that already is what the write would make stays as it is;
        // a change of one value often leaves one of the three alone.
        if (read_replaced(old, out.text))
            continue;
        g_autoptr(GError) write_error = nullptr;
        if (!replace_runtime_file(out.path, out.text, out.mode, &write_error)) {
            for (auto it = done.rbegin(); it != done.rend(); ++it)
                restore(*it);
            g_set_error_literal(error, HALLGATE_ERROR, HALLGATE_ERROR_WRITE, write_error->message);
            return FALSE;
        }
        done.push_back(std::move(old));
    }
    return TRUE;
}

void hallgate_daemon_reload_async(GCancellable *cancellable, GAsyncReadyCallback callback,
                                  gpointer user_data)
{
    GTask *task = g_task_new(nullptr, cancellable, callback, user_data);
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(hallgate_daemon_reload_async));
    // The outcome is told here, cancellation included.
    g_task_set_check_cancellable(task, FALSE);
    auto *call = new reload_call;
    g_task_set_task_data(task, call, [](gpointer data) noexcept { delete static_cast<reload_call *>(data); });

    g_autoptr(GError) error = nullptr;
    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
        g_task_return_new_error(task, HALLGATE_ERROR, HALLGATE_ERROR_BUS,
                                "Failed to connect to the system bus: %s", error->message);
        g_object_unref(task);
        return;
    }

    if (cancellable != nullptr) {
        call->caller_cancellable.reset(G_CANCELLABLE(g_object_ref(cancellable)));
        // Runs at once when the caller's is already cancelled.
        call->caller_handler = g_cancellable_connect(
            cancellable, G_CALLBACK(+[](GCancellable *, gpointer own) noexcept {
                g_cancellable_cancel(static_cast<GCancellable *>(own));
            }),
            call->cancellable.get(), nullptr);
    }
    // GIO's connect has no time limit of its own.
    call->deadline.reset(g_timeout_source_new(HALLGATE_RELOAD_TIMEOUT_MS));
    g_source_set_callback(call->deadline.get(), on_reload_deadline, call, nullptr);
    g_source_attach(call->deadline.get(), g_task_get_context(task));

    // A connection of our own rather than the shared system-bus singleton,
    // whose exit-on-close would take the daemon down with the bus.
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, call->cancellable.get(), on_reload_connected, task);
}

gboolean hallgate_daemon_reload_finish(GAsyncResult *result, GError **error)
{
    g_return_val_if_fail(g_task_is_valid(result, nullptr), FALSE);
    return g_task_propagate_boolean(G_TASK(result), error);
}

const GError *hallgate_daemon_reload_restart_error(GAsyncResult *result)
{
    g_return_val_if_fail(g_task_is_valid(result, nullptr), nullptr);
    const auto *call = static_cast<reload_call *>(g_task_get_task_data(G_TASK(result)));
    return call->restart_failure.get();
}

gboolean hallgate_daemon_reload(GError **error, GError **restart_error)
{
    g_return_val_if_fail(error == nullptr || *error == nullptr, FALSE);
    g_return_val_if_fail(restart_error == nullptr || *restart_error == nullptr, FALSE);

    const owned_context context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    GAsyncResult *result = nullptr;
    hallgate_daemon_reload_async(
        nullptr,
        [](GObject *, GAsyncResult *done, gpointer slot) noexcept {
            *static_cast<GAsyncResult **>(slot) = G_ASYNC_RESULT(g_object_ref(done));
        },
        &result);
    while (result == nullptr)
        g_main_context_iteration(context.get(), TRUE);
    const gboolean ok = hallgate_daemon_reload_finish(result, error);
    if (const GError *restart = hallgate_daemon_reload_restart_error(result);
        restart != nullptr && restart_error != nullptr)
        *restart_error = g_error_copy(restart);
    g_object_unref(result);
    // What the closed connection still has queued here, so that nothing of
    // it outlives the call.
    while (g_main_context_iteration(context.get(), FALSE))
        continue;
    g_main_context_pop_thread_default(context.get());
    return ok;
}
