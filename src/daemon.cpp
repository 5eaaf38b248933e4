#include "daemon.h"

#include <cerrno>
#include <csignal>

#include <dlfcn.h>
#include <glib-unix.h>
#include <glib.h>
#include <systemd/sd-daemon.h>

#include "logging.h"
#include "proxy_dbus.h"
#include "proxy_mngr.h"
#include "zvlog.h"

namespace {

constexpr guint IDLE_EXIT_INTERVAL_SECONDS = 10;

GMainLoop *main_loop = nullptr;
bool stopping = false;
guint idle_exit_timer_id = 0;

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
    if (g_main_loop_is_running(main_loop))
        g_main_loop_quit(main_loop);
}

// From step 2 on; the callers have checked `stopping`.
void begin_stop()
{
    stopping = true;
    if (notify_systemd("STOPPING=1") < 0)
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to notify systemd!", "");
    proxy_dbus_shutdown(quit_main_loop);
}

gboolean on_stop_idle(gpointer)
{
    if (!stopping)
        begin_stop();
    return G_SOURCE_REMOVE;
}

gboolean on_sigterm(gpointer)
{
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sReceived sigterm, exiting..", "");
    // Stop from the loop, not from inside the signal source's dispatch.
    g_idle_add(on_stop_idle, nullptr);
    return G_SOURCE_REMOVE;
}

gboolean on_idle_exit_timeout(gpointer)
{
    // Only a pending daemon reload keeps the service alive.
    if (!proxy_mngr_is_idle())
        return G_SOURCE_CONTINUE;
    if (!stopping)
        begin_stop();
    idle_exit_timer_id = 0;
    return G_SOURCE_REMOVE;
}

bool start_and_run()
{
    main_loop = g_main_loop_new(nullptr, FALSE);
    if (main_loop == nullptr) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to create main loop", "");
        return false;
    }
    g_unix_signal_add(SIGTERM, on_sigterm, nullptr);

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
    g_main_loop_run(main_loop);
    return true;
}

} // namespace

bool daemon_main()
{
    zv_log_stdout();
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sStarting", "");

    const bool result = start_and_run();

    if (idle_exit_timer_id != 0) {
        g_source_remove(idle_exit_timer_id);
        idle_exit_timer_id = 0;
    }
    proxy_mngr_cleanup();
    return result;
}
