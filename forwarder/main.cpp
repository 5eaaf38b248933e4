// harrowd-forwarder: a local forwarding proxy for the device's programs.
//
//   harrowd-forwarder SETTINGS-FILE
//
// It serves the listening sockets that systemd passes (socket activation;
// it refuses to run without them) and reads its upstream proxies and
// no-proxy list from SETTINGS-FILE, in the form of harrowd's proxy.env,
// taking a change of the file for every request that starts after it. It
// exits when no connection was open for FWD_IDLE_EXIT_S; systemd starts it
// again at the next connection.
//
// Each request goes direct when its host is on the no-proxy list
// (no_proxy_match.h) and otherwise through the upstream proxy for its
// kind: plain HTTP requests through http_proxy, in absolute form, CONNECT
// tunnels through https_proxy, as CONNECT. The forwarder adds the
// upstream's Proxy-Authorization (Basic, from the URL's user and password)
// itself and never passes on a client's. With https_proxy unset, CONNECT
// goes direct, as curl, wget, Go and Python's clients do; an upstream
// that cannot be used (an https:// proxy, a URL the service refuses) fails
// its requests with 502 rather than sending them direct.
//
// Header blocks are parsed with libsoup 3 (soup_headers_parse_request and
// _response): maintained with GNOME, GLib-native, and strict where it
// matters (one request line, versions, folded lines joined, bad lines
// dropped) while every field is written anew on the next hop. http-parser
// would have parsed bodies too, but it is no longer maintained upstream.
// What stays the forwarder's own (the end of a header block, request
// targets, Content-Length, the chunked coding) is in fwd_http and fuzzed.
#include <fcntl.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gio/gio.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fwd_activation.h"
#include "fwd_proxy.h"
#include "fwd_settings.h"
#include "owned.h"

namespace {

// As harrowd does, it runs only while it is needed.
constexpr unsigned FWD_IDLE_EXIT_S = 30;
// How long the stop waits for the cancelled connections' callbacks.
constexpr gint64 STOP_WAIT_US = 2 * G_USEC_PER_SEC;

owned_loop loop;
guint idle_exit = 0;

void on_connections_changed(unsigned connections)
{
    if (connections > 0) {
        if (idle_exit != 0)
            g_source_remove(std::exchange(idle_exit, 0u));
        return;
    }
    if (idle_exit == 0) {
        idle_exit = g_timeout_add_seconds(
            FWD_IDLE_EXIT_S,
            [](gpointer) noexcept -> gboolean {
                idle_exit = 0;
                g_message("No connection for %u seconds: exiting", FWD_IDLE_EXIT_S);
                g_main_loop_quit(loop.get());
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
}

gboolean on_stop_signal(gpointer) noexcept
{
    g_main_loop_quit(loop.get());
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char **argv)
{
    // GLib's own writer: messages to the journal (or stderr), and GIO's
    // debug lines for each connection only when G_MESSAGES_DEBUG asks.
    if (argc != 2 || argv[1][0] == '\0') {
        g_printerr("Usage: %s SETTINGS-FILE\n", argc > 0 ? argv[0] : "harrowd-forwarder");
        return 2;
    }

    std::string error;
    const std::optional<int> count =
        fwd_listen_fds_count(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), getpid(), error);
    if (!count) {
        g_printerr("harrowd-forwarder: %s\n", error.c_str());
        return 1;
    }
    // Not for the programs it might start, nor read twice.
    g_unsetenv("LISTEN_PID");
    g_unsetenv("LISTEN_FDS");
    g_unsetenv("LISTEN_FDNAMES");

    owned_object<GSocketService> service(g_socket_service_new());
    std::vector<owned_object<GSocketAddress>> own;
    for (int fd = FWD_LISTEN_FDS_START; fd < FWD_LISTEN_FDS_START + *count; ++fd) {
        if (!fwd_is_listening_stream(fd, error)) {
            g_printerr("harrowd-forwarder: %s\n", error.c_str());
            return 1;
        }
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        g_autoptr(GError) gerror = nullptr;
        g_autoptr(GSocket) socket = g_socket_new_from_fd(fd, &gerror);
        if (socket == nullptr ||
            !g_socket_listener_add_socket(G_SOCKET_LISTENER(service.get()), socket, nullptr, &gerror)) {
            g_printerr("harrowd-forwarder: descriptor %d cannot be served: %s\n", fd, gerror->message);
            return 1;
        }
        GSocketAddress *address = g_socket_get_local_address(socket, nullptr);
        if (address != nullptr) {
            g_autofree gchar *shown =
                g_socket_connectable_to_string(G_SOCKET_CONNECTABLE(address));
            g_message("Listening on %s", shown);
            own.emplace_back(address);
        }
    }

    loop.reset(g_main_loop_new(nullptr, FALSE));
    fwd_settings_watch(argv[1]);
    fwd_proxy_serve(service.get(), std::move(own), on_connections_changed);
    on_connections_changed(0);
    g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
    g_unix_signal_add(SIGINT, on_stop_signal, nullptr);

    g_main_loop_run(loop.get());

    g_socket_service_stop(service.get());
    g_socket_listener_close(G_SOCKET_LISTENER(service.get()));
    fwd_proxy_stop();
    const gint64 until = g_get_monotonic_time() + STOP_WAIT_US;
    while (fwd_proxy_open() > 0 && g_get_monotonic_time() < until)
        g_main_context_iteration(nullptr, TRUE);
    return 0;
}
