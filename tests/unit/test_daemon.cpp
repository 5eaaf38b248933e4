// The daemon's start and stop, run for real on a private bus with the
// settings module and the authorization layer replaced at link time, and
// the bus library's object registration and flush watched by interposers.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon.h"
#include "kavro.h"
#include "owned.h"
#include "proxy_mngr.h"

namespace {

// What the fakes do; each test sets what it needs.
struct fakes {
    // Runs inside daemon_main(), before its loop.
    std::function<void()> on_setup;
    // Gets the settings module's part of the stop; by default done at once.
    std::function<void(void (*)())> on_shutdown;
    // Runs at each idle check, which always finds the module idle.
    std::function<void()> on_idle_check;
    bool kavro_init_fails = false;
    int cleanups = 0;
};
fakes fake;

// What the interposers saw of the daemon's connection, in order.
GDBusConnection *daemon_connection = nullptr;
std::vector<guint> registered;
std::vector<std::string> events;
bool connection_finalized = false;

template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

// ---- the settings module

bool proxy_mngr_setup()
{
    if (fake.on_setup)
        fake.on_setup();
    return true;
}

void proxy_mngr_cleanup()
{
    ++fake.cleanups;
}

void proxy_mngr_shutdown(void (*completion)())
{
    if (fake.on_shutdown)
        fake.on_shutdown(completion);
    else
        completion();
}

proxy_mngr_changes proxy_mngr_reread()
{
    return {};
}

bool proxy_mngr_is_idle()
{
    if (fake.on_idle_check)
        fake.on_idle_check();
    return true;
}

GQuark proxy_mngr_error_quark()
{
    return g_quark_from_static_string("test-proxy-mngr-error-quark");
}

std::string proxy_mngr_get_global_http_proxy()
{
    return {};
}

std::string proxy_mngr_get_global_https_proxy()
{
    return {};
}

std::optional<std::string> proxy_mngr_get_global_no_proxy()
{
    return std::string();
}

bool proxy_mngr_set_global_http_proxy(std::optional<std::string_view>, GError **)
{
    return true;
}

bool proxy_mngr_set_global_https_proxy(std::optional<std::string_view>, GError **)
{
    return true;
}

bool proxy_mngr_set_global_no_proxy(std::optional<std::string_view>, GError **)
{
    return true;
}

bool proxy_mngr_edit_global_no_proxy(const std::vector<std::string> &,
                                     const std::vector<std::string> &, std::vector<std::string> &,
                                     GError **)
{
    return true;
}

const char *proxy_mngr_invalid_message(proxy_setting)
{
    return "invalid";
}

// ---- the authorization layer

gboolean kavro_init(GError **error)
{
    if (!fake.kavro_init_fails)
        return TRUE;
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "no polkit for this test");
    return FALSE;
}

gboolean kavro_check_auth(const gchar *, const gchar *, GError **)
{
    return TRUE;
}

void kavro_release(void) {}

GQuark kavro_error_quark(void)
{
    return g_quark_from_static_string("kavro-error-quark");
}

// ---- the bus library, watched

extern "C" guint g_dbus_connection_register_object(GDBusConnection *connection,
                                                   const gchar *object_path,
                                                   GDBusInterfaceInfo *interface_info,
                                                   const GDBusInterfaceVTable *vtable,
                                                   gpointer user_data,
                                                   GDestroyNotify user_data_free_func,
                                                   GError **error)
{
    static const auto call = real<decltype(&g_dbus_connection_register_object)>(
        "g_dbus_connection_register_object");
    const guint id = call(connection, object_path, interface_info, vtable, user_data,
                          user_data_free_func, error);
    if (id != 0) {
        if (daemon_connection != connection) {
            daemon_connection = connection;
            g_object_weak_ref(
                G_OBJECT(connection),
                [](gpointer, GObject *) noexcept { connection_finalized = true; }, nullptr);
        }
        registered.push_back(id);
    }
    return id;
}

extern "C" gboolean g_dbus_connection_unregister_object(GDBusConnection *connection,
                                                        guint registration_id)
{
    static const auto call = real<decltype(&g_dbus_connection_unregister_object)>(
        "g_dbus_connection_unregister_object");
    if (connection == daemon_connection)
        events.push_back("unregister " + std::to_string(registration_id));
    return call(connection, registration_id);
}

extern "C" gboolean g_dbus_connection_flush_sync(GDBusConnection *connection,
                                                 GCancellable *cancellable, GError **error)
{
    static const auto call =
        real<decltype(&g_dbus_connection_flush_sync)>("g_dbus_connection_flush_sync");
    events.push_back(connection != nullptr && connection == daemon_connection
                         ? "flush"
                         : "flush of another connection");
    return call(connection, cancellable, error);
}

namespace {

class Daemon : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus);
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", g_test_dbus_get_bus_address(bus), TRUE);
        g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session-bus", TRUE);

        g_autoptr(GError) error = nullptr;
        g_autofree gchar *made = g_dir_make_tmp("test-daemon-XXXXXX", &error);
        ASSERT_NE(made, nullptr) << error->message;
        dir = made;
        const std::string notify_path = dir + "/notify";
        notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(notify_path.size(), sizeof address.sun_path);
        notify_path.copy(address.sun_path, notify_path.size());
        ASSERT_EQ(bind(notify_fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        g_setenv("NOTIFY_SOCKET", notify_path.c_str(), TRUE);
    }

    static void TearDownTestSuite()
    {
        close(notify_fd);
        g_unlink((dir + "/notify").c_str());
        g_rmdir(dir.c_str());
        g_test_dbus_down(bus);
        g_clear_object(&bus);
    }

    void SetUp() override
    {
        fake = {};
        daemon_connection = nullptr;
        registered.clear();
        events.clear();
        connection_finalized = false;
        notifications();

        g_autoptr(GError) error = nullptr;
        watcher.reset(g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error));
        ASSERT_TRUE(watcher) << error->message;
    }

    void TearDown() override
    {
        if (watch_id != 0)
            g_bus_unwatch_name(watch_id);
        watch_id = 0;
        g_dbus_connection_close_sync(watcher.get(), nullptr, nullptr);
        watcher.reset();
        while (g_main_context_iteration(nullptr, FALSE))
            continue;
        g_unlink(log_path().c_str());
    }

    static std::string log_path() { return dir + "/log"; }

    // Runs `action` once the daemon owns its name.
    void when_serving(void (*action)())
    {
        static void (*pending)() = nullptr;
        pending = action;
        fake.on_setup = [this] {
            watch_id = g_bus_watch_name_on_connection(
                watcher.get(), "com.zorvik.Proxy1", G_BUS_NAME_WATCHER_FLAGS_NONE,
                [](GDBusConnection *, const gchar *, const gchar *, gpointer) noexcept {
                    pending();
                },
                nullptr, nullptr, nullptr);
        };
    }

    // daemon_main() with its log (standard output) going to a file.
    bool run_daemon()
    {
        fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        const int log_fd = open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(log_fd, STDOUT_FILENO);
        close(log_fd);
        const bool ok = daemon_main();
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        // What the finished run left queued.
        while (g_main_context_iteration(nullptr, FALSE))
            continue;
        return ok;
    }

    std::vector<std::string> log_lines() const
    {
        std::ifstream in(log_path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    int count_log(const std::string &line) const
    {
        const std::vector<std::string> lines = log_lines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }

    // What reached the notification socket since the last look.
    static std::vector<std::string> notifications()
    {
        std::vector<std::string> received;
        char buffer[256];
        for (ssize_t n; (n = recv(notify_fd, buffer, sizeof buffer, 0)) > 0;)
            received.emplace_back(buffer, static_cast<size_t>(n));
        return received;
    }

    static GTestDBus *bus;
    static std::string dir;
    static int notify_fd;
    owned_object<GDBusConnection> watcher;
    guint watch_id = 0;
};

GTestDBus *Daemon::bus = nullptr;
std::string Daemon::dir;
int Daemon::notify_fd = -1;

const std::string SIGTERM_LINE = "<6>Received sigterm, exiting..";

TEST_F(Daemon, BusInterfaceThatCannotBeSetUpEndsTheStartWithFailure)
{
    fake.kavro_init_fails = true;

    EXPECT_FALSE(run_daemon());

    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "<6>Starting",
                               "<3>Could not initialize KAVRO library: no polkit for this test",
                               "<3>Error setting up D-Bus interface",
                           }));
    EXPECT_EQ(fake.cleanups, 1);
    EXPECT_EQ(notifications(), std::vector<std::string>{});
    EXPECT_EQ(registered, std::vector<guint>{});
}

TEST_F(Daemon, TeardownUnregistersBothObjectsAndFlushesBeforeDroppingTheConnection)
{
    when_serving([] { raise(SIGTERM); });

    EXPECT_TRUE(run_daemon());

    ASSERT_EQ(registered.size(), 2u);
    std::vector<std::string> unregistered(events.begin(),
                                          events.begin() + std::min<size_t>(events.size(), 2));
    std::sort(unregistered.begin(), unregistered.end());
    std::vector<std::string> both = {"unregister " + std::to_string(registered[0]),
                                     "unregister " + std::to_string(registered[1])};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(unregistered, both);
    ASSERT_EQ(events.size(), 3u) << testing::PrintToString(events);
    EXPECT_EQ(events[2], "flush");
    EXPECT_TRUE(connection_finalized);
    EXPECT_EQ(notifications(), std::vector<std::string>{"STOPPING=1"});
}

// Each waits for the idle exit's first check, ten seconds after the start.
TEST_F(Daemon, StopRunsOnceWhenSigtermComesFirstAndTheIdleExitMeetsIt)
{
    // The stop is held until the idle check has come and gone.
    static void (*held)() = nullptr;
    fake.on_shutdown = [](void (*completion)()) { held = completion; };
    fake.on_idle_check = [] {
        g_idle_add(
            [](gpointer) noexcept -> gboolean {
                if (held != nullptr)
                    std::exchange(held, nullptr)();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    };
    when_serving([] { raise(SIGTERM); });

    EXPECT_TRUE(run_daemon());

    EXPECT_EQ(notifications(), std::vector<std::string>{"STOPPING=1"});
    EXPECT_EQ(count_log(SIGTERM_LINE), 1);
    EXPECT_EQ(fake.cleanups, 1);
    EXPECT_EQ(held, nullptr);
}

TEST_F(Daemon, StopRunsOnceWhenTheIdleExitComesFirstAndSigtermMeetsIt)
{
    // The idle exit's stop is held until SIGTERM has been handled.
    static void (*held)() = nullptr;
    fake.on_shutdown = [](void (*completion)()) {
        held = completion;
        raise(SIGTERM);
        g_timeout_add(
            10,
            [](gpointer) noexcept -> gboolean {
                std::ifstream in(log_path());
                const std::string text{std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>()};
                if (text.find(SIGTERM_LINE + "\n") == std::string::npos)
                    return G_SOURCE_CONTINUE;
                std::exchange(held, nullptr)();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    };

    EXPECT_TRUE(run_daemon());

    EXPECT_EQ(notifications(), std::vector<std::string>{"STOPPING=1"});
    EXPECT_EQ(count_log(SIGTERM_LINE), 1);
    EXPECT_EQ(fake.cleanups, 1);
    EXPECT_EQ(held, nullptr);
}

} // namespace
