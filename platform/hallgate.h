// System settings layer: hands the proxy settings to the rest of the system
// and asks systemd to reload.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>

// Where the proxy environment file for other services is written.
#define HALLGATE_PROXY_ENV_PATH "/run/harrowd/proxy.env"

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

// Takes a dictionary of type a{ss} with any of the keys "http", "https" and
// "noproxy", each at most once (a floating reference is consumed; a full
// reference the caller holds stays the caller's), and writes HALLGATE_PROXY_ENV_PATH durably with mode 0600
// as formatted by hallgate_format_proxy_environment(); a missing key counts
// as empty. A wrong type or key gives HALLGATE_ERROR_INVALID_ARGUMENT before
// anything is written; a failed write gives HALLGATE_ERROR_WRITE. Messages
// name the path, type or key, never a value.
gboolean hallgate_set_proxy(GVariant *proxies, GError **error);

// Asks systemd to reload: Reload on org.freedesktop.systemd1.Manager over a
// private connection to the system bus, opened for this call and closed
// after it. Nothing blocks: every step runs asynchronously in the
// thread-default main context of the caller, where `callback` runs once at
// the end, and the whole of it (connect, call, close) is bounded by
// HALLGATE_RELOAD_TIMEOUT_MS. hallgate_daemon_reload_finish() then gives
// TRUE on success; otherwise HALLGATE_ERROR_TRY_AGAIN for a busy manager
// (LimitsExceeded), HALLGATE_ERROR_TIMED_OUT when the bus or systemd did not
// answer in time (or the bus says that systemd did not), HALLGATE_ERROR_BUS
// for any other failure (no bus, refused, no such service or method), and
// G_IO_ERROR_CANCELLED once `cancellable` (may be NULL) is cancelled.
void hallgate_daemon_reload_async(GCancellable *cancellable, GAsyncReadyCallback callback,
                                  gpointer user_data);
gboolean hallgate_daemon_reload_finish(GAsyncResult *result, GError **error);

// The same reload, waiting for its end: runs it in a main context of its
// own, so the caller's context is not iterated meanwhile.
gboolean hallgate_daemon_reload(GError **error);
