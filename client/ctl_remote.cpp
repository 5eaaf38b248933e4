#include "ctl_remote.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>
#include <optional>

#include "decimal.h"

namespace {

// How long ssh may take to end once the connection over it has failed and
// its input is closed; then it is killed.
constexpr guint SSH_END_TIMEOUT_MS = 5000;
// ssh's own failures (a refused login, a host it cannot reach).
constexpr int SSH_FAILED = 255;

// SIGPIPE blocked in this thread while the connection is set up, and so in
// the threads GLib starts meanwhile (the bus worker among them): a write
// to an ssh that has ended must fail with EPIPE, not end the process.
class sigpipe_blocked {
public:
    sigpipe_blocked()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
    }
    ~sigpipe_blocked()
    {
        // A SIGPIPE that a failed write left pending here would strike as
        // soon as the mask is back.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const struct timespec now = {0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    sigpipe_blocked(const sigpipe_blocked &) = delete;
    sigpipe_blocked &operator=(const sigpipe_blocked &) = delete;

private:
    sigset_t previous_;
};

// In the child before exec: ssh gets the signal mask it would have had.
void unblock_sigpipe(gpointer) noexcept
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

struct ending {
    bool ended = false;
    bool timed_out = false;
};

void on_ssh_ended(GObject *, GAsyncResult *, gpointer data) noexcept
{
    static_cast<ending *>(data)->ended = true;
}

gboolean on_ssh_slow(gpointer data) noexcept
{
    static_cast<ending *>(data)->timed_out = true;
    return G_SOURCE_REMOVE;
}

// Waits for ssh to end, for a while, on a main context of its own.
void wait_for_end(GSubprocess *ssh)
{
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    ending state;
    g_subprocess_wait_async(ssh, nullptr, on_ssh_ended, &state);
    GSource *timeout = g_timeout_source_new(SSH_END_TIMEOUT_MS);
    g_source_set_callback(timeout, on_ssh_slow, &state, nullptr);
    g_source_attach(timeout, context);
    while (!state.ended && !state.timed_out)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
    if (!state.ended) {
        g_subprocess_force_exit(ssh);
        g_subprocess_wait(ssh, nullptr, nullptr);
    }
    // The wait's callback, if it has not run yet, runs here.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

std::string shown_name(const ctl_remote &remote)
{
    std::string name = remote.user.empty() ? std::string() : remote.user + "@";
    if (remote.port.empty())
        return name + remote.host;
    const bool bracketed = remote.host.find(':') != std::string::npos;
    return name + (bracketed ? "[" + remote.host + "]" : remote.host) + ":" + remote.port;
}

bool is_port(std::string_view text)
{
    return !text.starts_with('0') && parse_decimal(text, 5, 65535).has_value();
}

// HOST[:PORT] of --host: FALSE when the brackets do not close or more than
// a port follows them.
bool split_port(std::string_view text, std::string_view &host,
                std::optional<std::string_view> &port)
{
    port.reset();
    if (text.starts_with('[')) {
        const size_t close = text.find(']');
        if (close == std::string_view::npos)
            return false;
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty())
            return true;
        if (!rest.starts_with(':'))
            return false;
        port = rest.substr(1);
        return true;
    }
    host = text;
    const size_t colon = text.find(':');
    // Two colons or more: an IPv6 address, which takes a port in brackets only.
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    return true;
}

} // namespace

bool ctl_parse_remote(std::string_view text, ctl_remote &remote, std::string &error)
{
    const size_t at = text.rfind('@');
    const std::string_view user = at == std::string_view::npos ? "" : text.substr(0, at);
    std::string_view host;
    std::optional<std::string_view> port;
    if (at != std::string_view::npos && user.empty()) {
        error = "the user before \"@\" in --host is empty";
        return false;
    }
    if (!split_port(at == std::string_view::npos ? text : text.substr(at + 1), host, port)) {
        error = "--host takes [USER@]HOST[:PORT], an IPv6 address with a port in brackets";
        return false;
    }
    if (host.empty()) {
        error = "--host needs a host: [USER@]HOST[:PORT]";
        return false;
    }
    if (port && !is_port(*port)) {
        error = "the port in --host must be a number from 1 to 65535";
        return false;
    }
    if (user.starts_with('-') || host.starts_with('-')) {
        error = "a --host user or host may not start with \"-\"";
        return false;
    }
    remote = {std::string(user), std::string(host), std::string(port.value_or(""))};
    return true;
}

std::vector<std::string> ctl_remote_ssh_argv(const ctl_remote &remote)
{
    std::vector<std::string> argv = {"ssh", "-xT"};
    if (!remote.user.empty())
        argv.insert(argv.end(), {"-l", remote.user});
    if (!remote.port.empty())
        argv.insert(argv.end(), {"-p", remote.port});
    argv.insert(argv.end(), {"--", remote.host, "systemd-stdio-bridge"});
    return argv;
}

GDBusConnection *ctl_remote_connect(const ctl_remote &remote, ctl_bus_error &error)
{
    const std::string where = "the system bus of " + shown_name(remote) + " over ssh";
    const std::vector<std::string> words = ctl_remote_ssh_argv(remote);
    std::vector<const char *> argv;
    for (const std::string &word : words)
        argv.push_back(word.c_str());
    argv.push_back(nullptr);

    const sigpipe_blocked quiet;
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                      G_SUBPROCESS_FLAGS_STDOUT_PIPE));
    g_subprocess_launcher_set_child_setup(launcher, unblock_sigpipe, nullptr, nullptr);
    g_autoptr(GError) gerror = nullptr;
    g_autoptr(GSubprocess) ssh = g_subprocess_launcher_spawnv(launcher, argv.data(), &gerror);
    if (ssh == nullptr) {
        error = {ctl_failure::no_remote, "", where + ": " + gerror->message};
        return nullptr;
    }
    g_autoptr(GIOStream) stream = g_simple_io_stream_new(g_subprocess_get_stdout_pipe(ssh),
                                                         g_subprocess_get_stdin_pipe(ssh));
    GDBusConnection *bus = g_dbus_connection_new_sync(
        stream, nullptr,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &gerror);
    if (bus != nullptr)
        return bus;

    // ssh ends once its input does. A failure of ssh itself (255) says
    // more than the connection's, and its own message is already out;
    // any other status may only follow from the input closed here.
    g_io_stream_close(stream, nullptr, nullptr);
    wait_for_end(ssh);
    std::string why;
    if (g_subprocess_get_if_exited(ssh) && g_subprocess_get_exit_status(ssh) == SSH_FAILED)
        why = "ssh ended with status " + std::to_string(SSH_FAILED);
    else if (g_subprocess_get_if_signaled(ssh))
        why = "ssh ended by signal " + std::to_string(g_subprocess_get_term_sig(ssh));
    else if (g_subprocess_get_if_exited(ssh) && g_subprocess_get_exit_status(ssh) != 0)
        why = std::string("no D-Bus connection over it: ") + gerror->message +
              " (ssh ended with status " + std::to_string(g_subprocess_get_exit_status(ssh)) +
              ")";
    else
        why = std::string("no D-Bus connection over it: ") + gerror->message;
    error = {ctl_failure::no_remote, "", where + ": " + why};
    return nullptr;
}
