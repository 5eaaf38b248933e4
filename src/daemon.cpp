#include "daemon.h"

#include <cerrno>
#include <csignal>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "logging.h"
#include "owned.h"
#include "proxy_dbus.h"
#include "proxy_mngr.h"
#include "zvlog.h"

namespace {

constexpr guint IDLE_EXIT_INTERVAL_SECONDS = 10;

struct daemon_state {
    owned_loop main_loop;
    // Set once the stop has begun, by SIGTERM or the idle exit.
    bool stopping = false;
    bool sigterm_handled = false;
    guint idle_exit_timer_id = 0;
    guint sigterm_watch_id = 0;
};
daemon_state state;

// SIGTERM has a handler of our own rather than g_unix_signal_add(): the
// loop hears of a signal only between dispatches, and one dispatch may run
// many queued calls, each of which may wait for polkit. The handler's flag
// is seen by the next of them at once; the pipe wakes the loop. Both stay
// out of the state: the handler reaches them.
volatile sig_atomic_t sigterm_received = 0;
int sigterm_pipe[2] = {-1, -1};

// libsystemd serves the one notification at stop. Linking it would load it,
// and the compression and crypto libraries it depends on, at every start of
// a service that often serves a single call.
int notify_systemd(const char *notification)
{
    void *libsystemd = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (libsystemd == nullptr)
        return -ENOSYS;
    auto notify = reinterpret_cast<decltype(&sd_notify)>(dlsym(libsystemd, "sd_notify"));
    const int result =
        notify != nullptr ? notify(/* unset_environment= */ 0, notification) : -ENOSYS;
    dlclose(libsystemd);
    return result;
}

void quit_main_loop()
{
    if (g_main_loop_is_running(state.main_loop.get()))
        g_main_loop_quit(state.main_loop.get());
}

// The service is off the bus: a daemon reload still pending is made
// before the loop ends.
void on_service_down()
{
    proxy_mngr_shutdown(quit_main_loop);
}

gboolean on_stop_idle(gpointer) noexcept
{
    if (notify_systemd("STOPPING=1") < 0)
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to notify systemd!", "");
    proxy_dbus_shutdown(on_service_down);
    return G_SOURCE_REMOVE;
}

// Once, whichever of SIGTERM and the idle exit comes first. Changes are
// refused from here on (stop_begun() says so); the rest of the stop
// follows from a source of its own, ahead of anything else that is ready.
void begin_stop()
{
    if (std::exchange(state.stopping, true))
        return;
    g_idle_add_full(G_PRIORITY_HIGH, on_stop_idle, nullptr, nullptr);
}

void on_sigterm_signal(int) noexcept
{
    const int saved_errno = errno;
    sigterm_received = 1;
    if (sigterm_pipe[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = write(sigterm_pipe[1], &byte, 1);
    }
    errno = saved_errno;
}

void handle_sigterm()
{
    if (std::exchange(state.sigterm_handled, true))
        return;
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sReceived sigterm, exiting..", "");
    begin_stop();
}

gboolean on_sigterm_pipe(gint fd, GIOCondition, gpointer) noexcept
{
    char bytes[16];
    while (read(fd, bytes, sizeof bytes) > 0)
        continue;
    handle_sigterm();
    return G_SOURCE_CONTINUE;
}

// Asked before a change is authorized: a SIGTERM that the loop has not
// handled yet begins the stop right here.
bool stop_begun()
{
    if (sigterm_received != 0)
        handle_sigterm();
    return state.stopping;
}

bool catch_sigterm()
{
    if (pipe2(sigterm_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to catch SIGTERM: %s", "", g_strerror(errno));
        return false;
    }
    struct sigaction action {};
    action.sa_handler = on_sigterm_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    state.sigterm_watch_id = g_unix_fd_add(sigterm_pipe[0], G_IO_IN, on_sigterm_pipe, nullptr);
    return true;
}

void release_sigterm()
{
    g_clear_handle_id(&state.sigterm_watch_id, g_source_remove);
    if (sigterm_pipe[0] < 0)
        return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    for (int &fd : sigterm_pipe) {
        close(fd);
        fd = -1;
    }
}

gboolean on_idle_exit_timeout(gpointer) noexcept
{
    // Only a pending daemon reload keeps the service alive.
    if (!proxy_mngr_is_idle())
        return G_SOURCE_CONTINUE;
    state.idle_exit_timer_id = 0;
    begin_stop();
    return G_SOURCE_REMOVE;
}

bool start_and_run()
{
    state.main_loop.reset(g_main_loop_new(nullptr, FALSE));
    if (!state.main_loop) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to create main loop", "");
        return false;
    }
    if (!catch_sigterm())
        return false;

    if (!proxy_mngr_setup()) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sError setting up manager", "");
        return false;
    }
    if (!proxy_dbus_setup(stop_begun)) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sError setting up D-Bus interface", "");
        return false;
    }
    state.idle_exit_timer_id = g_timeout_add_seconds(IDLE_EXIT_INTERVAL_SECONDS,
                                                     on_idle_exit_timeout, nullptr);
    g_main_loop_run(state.main_loop.get());
    return true;
}

// The end of every run, a failed start's too. The flags stay as they are
// until the next run: whatever the run left queued still finds the stop
// begun.
void release()
{
    g_clear_handle_id(&state.idle_exit_timer_id, g_source_remove);
    release_sigterm();
    proxy_mngr_cleanup();
    state.main_loop.reset();
}

} // namespace

bool daemon_main()
{
    zv_log_stdout();
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sStarting", "");

    // What the last run left, release() aside.
    state = {};
    sigterm_received = 0;
    const bool result = start_and_run();
    release();
    return result;
}
