// System settings layer: hands the proxy settings to the rest of the system,
// asks systemd to reload and then to restart the services that opted in.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>

// Where the proxy environment file for other services is written, with
// the passwords: readable by the daemon's user (and root) only.
#define HALLGATE_PROXY_ENV_PATH "/run/harrowd/proxy.env"
// The same variables with the user and password taken out of each proxy
// URL, readable by everyone: for the sessions and user managers of other
// users.
#define HALLGATE_PUBLIC_PROXY_ENV_PATH "/run/harrowd/proxy-public.env"
// The proxies' user names and passwords in apt's auth.conf format, which
// root's apt reads and no one else may.
#define HALLGATE_APT_AUTH_PATH "/run/harrowd/apt-auth.conf"

// Every file hallgate_set_proxy() writes, in the order it writes them:
// what a start looks for when a write was cut short.
inline constexpr const char *HALLGATE_WRITTEN_PATHS[] = {
    HALLGATE_PROXY_ENV_PATH, HALLGATE_APT_AUTH_PATH, HALLGATE_PUBLIC_PROXY_ENV_PATH};

#define HALLGATE_ERROR (hallgate_error_quark())
GQuark hallgate_error_quark(void);

typedef enum {
    // Anything not covered below.
    HALLGATE_ERROR_FAILED = 1,
    // The settings dictionary has the wrong type, unknown or repeated keys.
    HALLGATE_ERROR_INVALID_ARGUMENT = 2,
    // systemd answered that it is busy (LimitsExceeded): ask again later.
    HALLGATE_ERROR_TRY_AGAIN = 3,
    // The proxy environment file could not be written.
    HALLGATE_ERROR_WRITE = 4,
    // The system bus could not be reached or systemd refused the reload.
    HALLGATE_ERROR_BUS = 5,
    // The bus or systemd did not answer within HALLGATE_RELOAD_TIMEOUT_MS.
    // systemd may still be working on the request, so asking again is no
    // remedy.
    HALLGATE_ERROR_TIMED_OUT = 6,
} HallgateError;

// How long one daemon reload may take in all, from the connect to the
// answer.
#define HALLGATE_RELOAD_TIMEOUT_MS 5000

// The text of the proxy environment file: for each non-empty value an
// assignment NAME="value", in the order http_proxy, https_proxy, no_proxy,
// HTTP_PROXY, HTTPS_PROXY, NO_PROXY, one per line. Inside the quotes
// `"`, `\`, `` ` `` and `$` get a backslash, and every other character is
// written as it is: systemd's EnvironmentFile= (and a POSIX shell) keeps
// raw line feeds and carriage returns inside double quotes, so they stay
// part of the value and cannot start another assignment.
std::string hallgate_format_proxy_environment(std::string_view http, std::string_view https,
                                              std::string_view noproxy);

// A proxy URL without its userinfo: "scheme://user:pass@host:port/" gives
// "scheme://host:port/". Everything after "://" up to the last "@" goes,
// wherever it stands, so that no spelling of a userinfo survives (a raw "/"
// in a password included). A value that is not of the form scheme://…
// gives the empty text, since a client might still read credentials from
// it.
std::string hallgate_strip_userinfo(std::string_view url);

// The text of the apt credentials file: for each proxy URL with a user, one
// line "machine SCHEME://HOST:PORT login USER password PASS" (HTTP first),
// user and password percent-decoded, as apt takes them verbatim. A proxy
// whose user or password cannot be written as one such token (a blank, a
// control character, a broken %-escape) gets no line.
std::string hallgate_format_apt_auth(std::string_view http, std::string_view https);

// Takes a dictionary of type a{ss} with any of the keys "http", "https" and
// "noproxy", each at most once (a floating reference is consumed; a full
// reference the caller holds stays the caller's), and writes, each replaced
// atomically by a rename but not synced (they are made anew at every start):
// HALLGATE_PROXY_ENV_PATH (mode 0600) as formatted by
// hallgate_format_proxy_environment(), HALLGATE_APT_AUTH_PATH (0600) as
// formatted by hallgate_format_apt_auth(), and HALLGATE_PUBLIC_PROXY_ENV_PATH
// (0644) like the first with each proxy passed through
// hallgate_strip_userinfo(); a missing key counts as empty. A file that
// already is what its write would make (the contents, the mode, this
// process's user and group, no ACL, no other link) is left as it is. A
// wrong type or key gives HALLGATE_ERROR_INVALID_ARGUMENT before anything
// is written; a
// failed write gives HALLGATE_ERROR_WRITE after the files already replaced
// got their earlier contents back (or were removed when they had none), as
// far as that can be done. TRUE only when all three are up to date. Messages
// name the path, type or key, never a value.
gboolean hallgate_set_proxy(GVariant *proxies, GError **error);

// The target that services opt in to with PartOf=: restarting it makes
// systemd try-restart each of them, so only the running ones restart.
#define HALLGATE_CHANGE_TARGET "harrowd-proxy-change.target"

// Asks systemd to reload: Reload on org.freedesktop.systemd1.Manager over a
// private connection to the system bus, opened for this call and closed
// after it. Once the reload is done, the same connection asks systemd to
// restart HALLGATE_CHANGE_TARGET (RestartUnit, job mode "fail", so that a
// stop someone else queued for one of its services is never overridden),
// without waiting for the job; how that request went never changes the
// reload's result: hallgate_daemon_reload_restart_error() tells it.
// Nothing blocks: every step runs asynchronously in the
// thread-default main context of the caller, where `callback` runs once at
// the end, and the whole of it (connect, calls, close) is bounded by
// HALLGATE_RELOAD_TIMEOUT_MS. hallgate_daemon_reload_finish() then gives
// TRUE on success; otherwise HALLGATE_ERROR_TRY_AGAIN for a busy manager
// (LimitsExceeded), HALLGATE_ERROR_TIMED_OUT when the bus or systemd did not
// answer in time (or the bus says that systemd did not), HALLGATE_ERROR_BUS
// for any other failure (no bus, refused, no such service or method), and
// G_IO_ERROR_CANCELLED once `cancellable` (may be NULL) is cancelled.
void hallgate_daemon_reload_async(GCancellable *cancellable, GAsyncReadyCallback callback,
                                  gpointer user_data);
gboolean hallgate_daemon_reload_finish(GAsyncResult *result, GError **error);

// After a successful reload: why the restart request failed (owned by
// `result`), or NULL when systemd took it. NULL too when the reload itself
// failed, since then nothing was asked. HALLGATE_ERROR_TIMED_OUT when no
// answer came within the reload's bound, G_IO_ERROR_CANCELLED once
// cancelled, HALLGATE_ERROR_BUS for a refusal; the message is the reason.
const GError *hallgate_daemon_reload_restart_error(GAsyncResult *result);

// The same reload, waiting for its end: runs it in a main context of its
// own, so the caller's context is not iterated meanwhile. `restart_error`
// (may be NULL) receives what hallgate_daemon_reload_restart_error() tells.
gboolean hallgate_daemon_reload(GError **error, GError **restart_error = nullptr);
