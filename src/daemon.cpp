#include "daemon.h"

#include <cerrno>
#include <csignal>

#include <dlfcn.h>
#include <glib-unix.h>
#include <glib.h>
#include <systemd/sd-daemon.h>

#include "logging.h"
#include "owned.h"
#include "proxy_dbus.h"
#include "proxy_mngr.h"
#include "zvlog.h"

namespace {

constexpr guint IDLE_EXIT_INTERVAL_SECONDS = 10;

owned<GMainLoop, g_main_loop_unref> main_loop;
bool stopping = false;
guint idle_exit_timer_id = 0;
guint sigterm_source_id = 0;

// libsystemd serves the one notification at stop. Linking it would load it,
// and the compression and crypto libraries it depends on, at every start of
// a service that often serves a single call.
int notify_systemd(const char *state)
{
    void *libsystemd = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (libsystemd == nullptr)
        return -ENOSYS;
    auto notify = reinterpret_cast<decltype(&sd_notify)>(dlsym(libsystemd, "sd_notify"));
    const int result = notify != nullptr ? notify(/* unset_environment= */ 0, state) : -ENOSYS;
    dlclose(libsystemd);
    return result;
}

void quit_main_loop()
{
    if (g_main_loop_is_running(main_loop.get()))
        g_main_loop_quit(main_loop.get());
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
// refused from here on, also those queued behind this very dispatch; the
// rest of the stop follows from a source of its own, ahead of anything
// else that is ready.
void begin_stop()
{
    if (stopping)
        return;
    stopping = true;
    proxy_dbus_refuse_changes();
    g_idle_add_full(G_PRIORITY_HIGH, on_stop_idle, nullptr, nullptr);
}

gboolean on_sigterm(gpointer) noexcept
{
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sReceived sigterm, exiting..", "");
    sigterm_source_id = 0;
    begin_stop();
    return G_SOURCE_REMOVE;
}

gboolean on_idle_exit_timeout(gpointer) noexcept
{
    // Only a pending daemon reload keeps the service alive.
    if (!proxy_mngr_is_idle())
        return G_SOURCE_CONTINUE;
    idle_exit_timer_id = 0;
    begin_stop();
    return G_SOURCE_REMOVE;
}

bool start_and_run()
{
    main_loop.reset(g_main_loop_new(nullptr, FALSE));
    if (!main_loop) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to create main loop", "");
        return false;
    }
    sigterm_source_id = g_unix_signal_add(SIGTERM, on_sigterm, nullptr);

    if (!proxy_mngr_setup()) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sError setting up manager", "");
        return false;
    }
    if (!proxy_dbus_setup()) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sError setting up D-Bus interface", "");
        return false;
    }
    idle_exit_timer_id = g_timeout_add_seconds(IDLE_EXIT_INTERVAL_SECONDS, on_idle_exit_timeout,
                                               nullptr);
    g_main_loop_run(main_loop.get());
    return true;
}

} // namespace

bool daemon_main()
{
    zv_log_stdout();
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sStarting", "");

    stopping = false;
    const bool result = start_and_run();

    for (guint *id : {&idle_exit_timer_id, &sigterm_source_id}) {
        if (*id != 0)
            g_source_remove(*id);
        *id = 0;
    }
    proxy_mngr_cleanup();
    main_loop.reset();
    return result;
}
