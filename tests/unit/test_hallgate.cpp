#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "env_file.h"
#include "hallgate.h"
#include "owned.h"

namespace {

using env_file::assignments;
using env_file::STRAY;

// The parser itself must be right, or the round trips below prove nothing.
TEST(EnvironmentFileParser, FollowsSystemdQuoting)
{
    struct {
        const char *text;
        assignments expected;
    } const cases[] = {
        {"A=\"x\\\"y\\\\z\\`w\\$v\"\n", {{"A", "x\"y\\z`w$v"}}},
        {"A=\"a\\nb\\\nc\"\n", {{"A", "a\\nbc"}}},
        {"A=\"one\ntwo\"\nB=plain  \n", {{"A", "one\ntwo"}, {"B", "plain"}}},
        {"# comment\nA='s \"q\"' \"x\"y\"z\"\n", {{"A", "s \"q\"xy\"z\""}}},
        {"junk\nA=1", {{STRAY, "junk"}, {"A", "1"}}},
        {"A=\"unterminated", {{"A", "unterminated"}}},
        {"A=\"\xff\"\nB=1\n", {{env_file::INVALID_UTF8, "A"}, {"B", "1"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(env_file::parse(c.text), c.expected);
    }
}

TEST(HallgateFormat, FixedOrderAndQuoting)
{
    EXPECT_EQ(hallgate_format_proxy_environment("http://h:1", "http://s:2", "localhost,.lan"),
              "http_proxy=\"http://h:1\"\n"
              "https_proxy=\"http://s:2\"\n"
              "no_proxy=\"localhost,.lan\"\n"
              "HTTP_PROXY=\"http://h:1\"\n"
              "HTTPS_PROXY=\"http://s:2\"\n"
              "NO_PROXY=\"localhost,.lan\"\n");
    EXPECT_EQ(hallgate_format_proxy_environment("", "", ""), "");
    EXPECT_EQ(env_file::parse(hallgate_format_proxy_environment("", "http://s:2", "")),
              (assignments{{"https_proxy", "http://s:2"}, {"HTTPS_PROXY", "http://s:2"}}));
}

// Values a hand-edited config file may hold: anything but NUL.
const std::string nasty_values[] = {
    "http://user:p\"ss@proxy:3128",
    "back\\slash\\\\double\\",
    "\\",
    "\\\n",
    "$HOME ${PATH} $(id) $",
    "`id` ``",
    "a\rb",
    "\r",
    "line\nbreak",
    "trailing newline\n",
    "\n",
    "\"\nHTTP_PROXY=\"x",
    "x\"\nHTTP_PROXY=evil\n#",
    "'single' \\' quotes",
    "# not a comment ; either",
    "  blanks around\t ",
    "a=b=c",
    "http://prøxy.example/€/日本",
    std::string(100000, 'x') + "\"$\\`",
};

TEST(HallgateFormat, NastyValuesRoundTripThroughSystemdRules)
{
    struct slot {
        const char *lower;
        const char *upper;
    } const slots[] = {
        {"http_proxy", "HTTP_PROXY"},
        {"https_proxy", "HTTPS_PROXY"},
        {"no_proxy", "NO_PROXY"},
    };
    for (const std::string &value : nasty_values) {
        for (size_t i = 0; i < std::size(slots); i++) {
            g_autofree gchar *shown = g_strescape(value.substr(0, 60).c_str(), nullptr);
            SCOPED_TRACE(testing::Message() << slots[i].lower << " = \"" << shown << "\"");
            const std::string_view none;
            const std::string text = hallgate_format_proxy_environment(
                i == 0 ? value : none, i == 1 ? value : none, i == 2 ? value : none);
            EXPECT_EQ(env_file::parse(text),
                      (assignments{{slots[i].lower, value}, {slots[i].upper, value}}))
                << text.substr(0, 200);
        }
    }

    // All three at once: no value leaks into a neighbour.
    const std::string text =
        hallgate_format_proxy_environment("\"\nNO_PROXY=\"", "\\", "\n\"https_proxy=x");
    EXPECT_EQ(env_file::parse(text), (assignments{
                                                {"http_proxy", "\"\nNO_PROXY=\""},
                                                {"https_proxy", "\\"},
                                                {"no_proxy", "\n\"https_proxy=x"},
                                                {"HTTP_PROXY", "\"\nNO_PROXY=\""},
                                                {"HTTPS_PROXY", "\\"},
                                                {"NO_PROXY", "\n\"https_proxy=x"},
                                            }));
}

// The same file sourced by a POSIX shell: nothing is expanded or run.
TEST(HallgateFormat, NastyValuesRoundTripThroughShell)
{
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *path = nullptr;
    const int fd = g_file_open_tmp("test-hallgate-env-XXXXXX", &path, &error);
    ASSERT_GE(fd, 0) << error->message;
    close(fd);
    for (const std::string &value : nasty_values) {
        g_autofree gchar *shown = g_strescape(value.substr(0, 60).c_str(), nullptr);
        SCOPED_TRACE(shown);
        const std::string text = hallgate_format_proxy_environment(value, "", "");
        ASSERT_TRUE(g_file_set_contents(path, text.data(), static_cast<gssize>(text.size()),
                                        &error))
            << error->message;
        const gchar *argv[] = {"/bin/sh", "-c",
                               "unset https_proxy; . \"$1\" && printf '%s\\0%s\\0%s' \"$http_proxy\" "
                               "\"$HTTP_PROXY\" \"${https_proxy-unset}\"",
                               "sh", path, nullptr};
        g_autoptr(GSubprocess) shell =
            g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
        ASSERT_NE(shell, nullptr) << error->message;
        g_autoptr(GBytes) out = nullptr;
        ASSERT_TRUE(g_subprocess_communicate(shell, nullptr, nullptr, &out, nullptr, &error))
            << error->message;
        EXPECT_TRUE(g_subprocess_get_successful(shell));
        gsize size = 0;
        const auto *data = static_cast<const char *>(g_bytes_get_data(out, &size));
        EXPECT_EQ(std::string(data, size), value + '\0' + value + '\0' + "unset");
    }
    g_unlink(path);
}

// What ordinary users see: the proxy as the bus shows it to anyone, minus
// the user and password altogether.
TEST(HallgateStripUserinfo, TakesTheUserinfoAndNothingElse)
{
    struct {
        const char *url;
        const char *expected;
    } const cases[] = {
        {"http://ops:s3cret@proxy.example:3128", "http://proxy.example:3128"},
        {"https://ops@proxy.example:3129/", "https://proxy.example:3129/"},
        {"http://:pw@[fd00::1]:3128", "http://[fd00::1]:3128"},
        {"http://a%40b:p%3Aw@10.0.0.1:8080", "http://10.0.0.1:8080"},
        {"http://proxy.example:3128", "http://proxy.example:3128"},
        // A raw "/" in the password ends the authority early for RFC 3986,
        // not for a client that splits at the last "@": all of it goes.
        {"http://ops:Se/cret9@proxy.example:3128", "http://proxy.example:3128"},
        {"http://DOMAIN/ops:pw@proxy.example:3128/", "http://proxy.example:3128/"},
        {"http://ops:a@b/c@proxy.example:3128", "http://proxy.example:3128"},
        // Nothing after the last "@" is trusted to be free of userinfo
        // either; a proxy URL has no path that would hold one.
        {"http://proxy.example:3128/x@y", "http://y"},
        // An "@" before "://" belongs to no userinfo after it.
        {"ht@tp://proxy.example:3128", "ht@tp://proxy.example:3128"},
        // Hand-edited values that a client could still read credentials
        // from are dropped rather than guessed at.
        {"ops:s3cret@proxy.example:3128", ""},
        {"://ops:s3cret@proxy.example:3128", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(hallgate_strip_userinfo(c.url), c.expected);
    }
}

TEST(HallgateFormatAptAuth, OneMachineLinePerProxyWithAUser)
{
    struct {
        const char *name;
        const char *http;
        const char *https;
        const char *expected;
    } const cases[] = {
        {"both", "http://ops:pw1@proxy.example:3128", "https://sec:pw2@[fd00::1]:3129/",
         "machine http://proxy.example:3128 login ops password pw1\n"
         "machine https://[fd00::1]:3129 login sec password pw2\n"},
        // apt sends what the file holds verbatim: decoded here.
        {"percent-encoded", "http://o%40ps:a!$&'()*+,;=~%40%3a%C3%A9@p:1", "",
         "machine http://p:1 login o@ps password a!$&'()*+,;=~@:\xc3\xa9\n"},
        {"user without password", "http://ops@p:1", "", "machine http://p:1 login ops\n"},
        {"no credentials", "http://p:1", "https://p:2", ""},
        {"nothing set", "", "", ""},
        // What one netrc token cannot carry leaves that proxy out, not the
        // other one.
        {"blank in password", "http://ops:a%20b@p:1", "https://ok:pw@p:2",
         "machine https://p:2 login ok password pw\n"},
        {"line feed in user", "http://o%0Aps:pw@p:1", "", ""},
        {"broken escape", "http://ops:pw%4@p:1", "", ""},
        {"empty user", "http://:pw@p:1", "", ""},
        {"no scheme", "ops:pw@p:1", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hallgate_format_apt_auth(c.http, c.https), c.expected);
    }
}

// What the environment file looks like now, to show that a refusal wrote
// nothing: a write replaces the file, so its inode changes.
std::optional<std::pair<ino_t, time_t>> env_file_identity()
{
    struct stat st {};
    if (stat(HALLGATE_PROXY_ENV_PATH, &st) < 0)
        return std::nullopt;
    return std::make_pair(st.st_ino, st.st_ctime);
}

GVariant *dict_of(std::initializer_list<std::pair<const char *, const char *>> entries)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (const auto &[key, value] : entries)
        g_variant_builder_add(&builder, "{ss}", key, value);
    return g_variant_builder_end(&builder);
}

TEST(HallgateSetProxy, RefusesWrongShapeBeforeWriting)
{
    struct {
        const char *name;
        GVariant *(*make)();
        const char *named;
    } const cases[] = {
        {"not a dictionary",
         [] { return g_variant_new_string("http://user:hunter2@proxy:3128"); }, "not s"},
        {"dictionary of variants",
         [] { return g_variant_new_parsed("@a{sv} {'http': <'hunter2'>}"); }, "a{sv}"},
        {"wrapped dictionary",
         [] { return g_variant_new_tuple(std::array{dict_of({{"http", "hunter2"}})}.data(), 1); },
         "(a{ss})"},
        {"unknown key", [] { return dict_of({{"http", "hunter2"}, {"ftp", "hunter3"}}); },
         "“ftp”"},
        {"key in the wrong case", [] { return dict_of({{"HTTP", "hunter2"}}); }, "“HTTP”"},
        {"key given twice", [] { return dict_of({{"https", "hunter2"}, {"https", "hunter3"}}); },
         "“https”"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = env_file_identity();
        g_autoptr(GError) error = nullptr;
        // Floating: the call owns it (a leak shows in the sanitizer build
        // run with G_SLICE=always-malloc).
        EXPECT_FALSE(hallgate_set_proxy(c.make(), &error));
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, HALLGATE_ERROR, HALLGATE_ERROR_INVALID_ARGUMENT))
            << error->message;
        const std::string message = error->message;
        EXPECT_NE(message.find(c.named), std::string::npos) << message;
        EXPECT_EQ(message.find("hunter"), std::string::npos) << message;
        EXPECT_EQ(env_file_identity(), before);
    }
}

TEST(HallgateSetProxy, CallerKeepsItsOwnReference)
{
    GVariant *held = g_variant_ref_sink(dict_of({{"gopher", "hunter2"}}));
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(hallgate_set_proxy(held, &error));
    // Still alive and still ours: the sanitizer build catches an extra unref
    // (with G_SLICE=always-malloc).
    EXPECT_FALSE(g_variant_is_floating(held));
    EXPECT_EQ(g_variant_n_children(held), 1u);
    g_variant_unref(held);
}

TEST(HallgateSetProxy, WriteFailureNamesThePathNotTheValue)
{
    g_autofree gchar *dir = g_path_get_dirname(HALLGATE_PROXY_ENV_PATH);
    if (g_file_test(dir, G_FILE_TEST_EXISTS))
        GTEST_SKIP() << "the environment file's directory exists; not touching it";
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(hallgate_set_proxy(dict_of({{"http", "http://u:hunter2@p:1"}}), &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, HALLGATE_ERROR, HALLGATE_ERROR_WRITE)) << error->message;
    const std::string message = error->message;
    EXPECT_NE(message.find(HALLGATE_PROXY_ENV_PATH), std::string::npos) << message;
    EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
}

constexpr const char *MANAGER_XML = R"(<node>
  <interface name="org.freedesktop.systemd1.Manager">
    <method name="Reload"/>
    <method name="RestartUnit">
      <arg type="s" direction="in"/>
      <arg type="s" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
  </interface>
</node>)";

// Stands in for systemd on the test bus: owns org.freedesktop.systemd1 and
// answers Reload and RestartUnit in its own thread, each as told, noting
// every call in the order it came.
class FakeSystemd {
public:
    struct answer {
        // Empty: success.
        std::string error_name;
        std::string error_text;
        // Keep the call and never answer it.
        bool silent = false;
    };

    explicit FakeSystemd(std::string address)
        : address_(std::move(address)), context_(g_main_context_new())
    {
        std::promise<std::string> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, promise = std::move(ready)]() mutable { run(promise); });
        failure_ = started.get();
    }

    ~FakeSystemd()
    {
        stop_ = true;
        g_main_context_wakeup(context_.get());
        thread_.join();
    }

    // Empty when it owns the name and is serving.
    const std::string &failure() const { return failure_; }

    void set_answer(answer value)
    {
        std::lock_guard lock(mutex_);
        answer_ = std::move(value);
    }

    void set_restart_answer(answer value)
    {
        std::lock_guard lock(mutex_);
        restart_answer_ = std::move(value);
    }

    int reload_calls() const { return reload_calls_; }

    // Each call as "Method(arguments)".
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    static void on_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                               const gchar *method, GVariant *parameters,
                               GDBusMethodInvocation *invocation, gpointer user_data)
    {
        auto *self = static_cast<FakeSystemd *>(user_data);
        const bool reload = g_str_equal(method, "Reload");
        if (reload)
            self->reload_calls_++;
        answer now;
        {
            std::lock_guard lock(self->mutex_);
            now = reload ? self->answer_ : self->restart_answer_;
            g_autofree gchar *args = g_variant_print(parameters, FALSE);
            self->calls_.push_back(std::string(method) + args);
        }
        if (now.silent)
            self->held_.push_back(invocation);
        else if (now.error_name.empty())
            g_dbus_method_invocation_return_value(
                invocation, reload ? nullptr
                                   : g_variant_new("(o)", "/org/freedesktop/systemd1/job/42"));
        else
            g_dbus_method_invocation_return_dbus_error(invocation, now.error_name.c_str(),
                                                       now.error_text.c_str());
    }

    static gboolean call_bus(GDBusConnection *connection, const char *method, GVariant *args,
                             guint32 *result, GError **error)
    {
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            method, args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
        if (reply == nullptr)
            return FALSE;
        g_variant_get(reply, "(u)", result);
        return TRUE;
    }

    void run(std::promise<std::string> &ready)
    {
        g_main_context_push_thread_default(context_.get());
        g_autoptr(GError) error = nullptr;
        g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_autoptr(GDBusNodeInfo) info =
            connection ? g_dbus_node_info_new_for_xml(MANAGER_XML, &error) : nullptr;
        static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
        const guint registration =
            info ? g_dbus_connection_register_object(connection, "/org/freedesktop/systemd1",
                                                     info->interfaces[0], &vtable, this, nullptr,
                                                     &error)
                 : 0;
        guint32 request = 0;
        // 4: do not queue; 1: now the primary owner.
        if (registration != 0 &&
            call_bus(connection, "RequestName", g_variant_new("(su)", "org.freedesktop.systemd1", 4),
                     &request, &error) &&
            request == 1) {
            ready.set_value("");
            while (!stop_)
                g_main_context_iteration(context_.get(), TRUE);
            for (GDBusMethodInvocation *invocation : held_)
                g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.DBus.Error.Failed", "The fake is going away");
            // Released for sure before the next test asks for it.
            guint32 released = 0;
            call_bus(connection, "ReleaseName", g_variant_new("(s)", "org.freedesktop.systemd1"),
                     &released, nullptr);
        } else {
            ready.set_value(error ? error->message : "name already owned");
        }
        if (registration != 0)
            g_dbus_connection_unregister_object(connection, registration);
        if (connection)
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_main_context_pop_thread_default(context_.get());
    }

    std::string address_;
    owned_context context_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::string failure_;
    mutable std::mutex mutex_;
    answer answer_;
    answer restart_answer_;
    std::vector<std::string> calls_;
    std::atomic<int> reload_calls_{0};
    // Only touched in the fake's own thread.
    std::vector<GDBusMethodInvocation *> held_;
};

// A private dbus-daemon plays the system bus for the whole suite; the
// session bus points nowhere, so using it instead would fail.
class HallgateReload : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus);
        address = g_test_dbus_get_bus_address(bus);
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
        g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session-bus", TRUE);
    }

    static void TearDownTestSuite()
    {
        g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        g_test_dbus_down(bus);
        g_clear_object(&bus);
    }

    void start_systemd()
    {
        systemd = std::make_unique<FakeSystemd>(address);
        ASSERT_EQ(systemd->failure(), "");
    }

    static GTestDBus *bus;
    static std::string address;
    std::unique_ptr<FakeSystemd> systemd;
};

GTestDBus *HallgateReload::bus = nullptr;
std::string HallgateReload::address;

TEST_F(HallgateReload, AnswersMapToResults)
{
    ASSERT_NO_FATAL_FAILURE(start_systemd());
    struct {
        const char *name;
        FakeSystemd::answer answer;
        int code;
        const char *message;
    } const cases[] = {
        {"success", {}, 0, nullptr},
        {"busy", {"org.freedesktop.DBus.Error.LimitsExceeded", "Too many jobs"},
         HALLGATE_ERROR_TRY_AGAIN, nullptr},
        // systemd may still be at work: not a reason to ask again.
        {"bus gave up waiting", {"org.freedesktop.DBus.Error.NoReply", "No reply"},
         HALLGATE_ERROR_TIMED_OUT, nullptr},
        {"remote timeout", {"org.freedesktop.DBus.Error.Timeout", "Timed out"},
         HALLGATE_ERROR_TIMED_OUT, nullptr},
        {"access denied", {"org.freedesktop.DBus.Error.AccessDenied", "Not for you"},
         HALLGATE_ERROR_BUS, "Failed to reload systemd: Not for you"},
        {"unknown method", {"org.freedesktop.DBus.Error.UnknownMethod", "No Reload here"},
         HALLGATE_ERROR_BUS, "Failed to reload systemd: No Reload here"},
        {"unregistered error name", {"org.freedesktop.systemd1.ShuttingDown", "Going down"},
         HALLGATE_ERROR_BUS, "Failed to reload systemd: Going down"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        systemd->set_answer(c.answer);
        const int calls_before = systemd->reload_calls();
        const size_t all_before = systemd->calls().size();
        g_autoptr(GError) error = nullptr;
        g_autoptr(GError) restart_error = nullptr;
        const gboolean ok = hallgate_daemon_reload(&error, &restart_error);
        EXPECT_EQ(systemd->reload_calls(), calls_before + 1);
        const std::vector<std::string> calls = systemd->calls();
        const std::vector<std::string> made(calls.begin() + static_cast<long>(all_before),
                                            calls.end());
        EXPECT_EQ(restart_error, nullptr) << restart_error->message;
        if (c.code == 0) {
            EXPECT_TRUE(ok) << error->message;
            // The restart follows the reload, on the same call.
            EXPECT_EQ(made, (std::vector<std::string>{
                                "Reload()", "RestartUnit('harrowd-proxy-change.target', 'fail')"}));
            continue;
        }
        // A reload that failed asks for no restart.
        EXPECT_EQ(made, std::vector<std::string>{"Reload()"});
        EXPECT_FALSE(ok);
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, HALLGATE_ERROR, c.code))
            << error->code << ": " << error->message;
        const std::string message = error->message;
        if (c.message)
            EXPECT_EQ(message, c.message);
        else
            EXPECT_NE(message.find(c.answer.error_text), std::string::npos) << message;
        EXPECT_EQ(message.find("GDBus.Error"), std::string::npos) << message;
    }
}

// However the restart request goes, the reload stays done; only the
// restart's own outcome tells why it failed.
TEST_F(HallgateReload, RestartAnswersNeverChangeTheReload)
{
    ASSERT_NO_FATAL_FAILURE(start_systemd());
    struct {
        const char *name;
        FakeSystemd::answer answer;
        int code;
        const char *message;
    } const cases[] = {
        {"taken", {}, 0, nullptr},
        {"not authorized",
         {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
          "Interactive authentication required."},
         HALLGATE_ERROR_BUS, "Interactive authentication required."},
        {"no such unit",
         {"org.freedesktop.systemd1.NoSuchUnit", "Unit harrowd-proxy-change.target not found."},
         HALLGATE_ERROR_BUS, "Unit harrowd-proxy-change.target not found."},
        {"destructive transaction",
         {"org.freedesktop.systemd1.TransactionIsDestructive",
          "Transaction for harrowd-proxy-change.target/restart is destructive."},
         HALLGATE_ERROR_BUS, "Transaction for harrowd-proxy-change.target/restart is destructive."},
        {"busy", {"org.freedesktop.DBus.Error.LimitsExceeded", "Too many jobs"},
         HALLGATE_ERROR_BUS, "Too many jobs"},
        {"bus gave up waiting", {"org.freedesktop.DBus.Error.NoReply", "No reply"},
         HALLGATE_ERROR_TIMED_OUT, "No reply"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        systemd->set_restart_answer(c.answer);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GError) restart_error = nullptr;
        EXPECT_TRUE(hallgate_daemon_reload(&error, &restart_error)) << error->message;
        if (c.code == 0) {
            EXPECT_EQ(restart_error, nullptr) << restart_error->message;
            continue;
        }
        ASSERT_NE(restart_error, nullptr);
        EXPECT_TRUE(g_error_matches(restart_error, HALLGATE_ERROR, c.code))
            << restart_error->code << ": " << restart_error->message;
        EXPECT_STREQ(restart_error->message, c.message);
    }
    EXPECT_EQ(systemd->calls().size(), 2 * std::size(cases));
}

// Waits the full HALLGATE_RELOAD_TIMEOUT_MS: the restart shares the
// reload's bound, and the reload stays done.
TEST_F(HallgateReload, SilenceToTheRestartEndsAtTheBound)
{
    ASSERT_NO_FATAL_FAILURE(start_systemd());
    systemd->set_restart_answer({.silent = true});
    const auto start = std::chrono::steady_clock::now();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GError) restart_error = nullptr;
    EXPECT_TRUE(hallgate_daemon_reload(&error, &restart_error)) << error->message;
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_NE(restart_error, nullptr);
    EXPECT_TRUE(g_error_matches(restart_error, HALLGATE_ERROR, HALLGATE_ERROR_TIMED_OUT))
        << restart_error->code << ": " << restart_error->message;
    EXPECT_STREQ(restart_error->message, "No answer from systemd within 5000 ms");
    EXPECT_EQ(systemd->calls().size(), 2u);
    EXPECT_GE(waited, std::chrono::milliseconds(HALLGATE_RELOAD_TIMEOUT_MS - 100));
    EXPECT_LT(waited, std::chrono::milliseconds(HALLGATE_RELOAD_TIMEOUT_MS + 1000));
}

TEST_F(HallgateReload, NobodyOwningTheNameIsABusError)
{
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(hallgate_daemon_reload(&error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, HALLGATE_ERROR, HALLGATE_ERROR_BUS)) << error->message;
    EXPECT_EQ(std::string(error->message).rfind("Failed to reload systemd: ", 0), 0u)
        << error->message;
}

TEST_F(HallgateReload, NoBusIsABusError)
{
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system-bus", TRUE);
    g_autoptr(GError) error = nullptr;
    const gboolean ok = hallgate_daemon_reload(&error);
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
    EXPECT_FALSE(ok);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, HALLGATE_ERROR, HALLGATE_ERROR_BUS)) << error->message;
}

// Waits the full HALLGATE_RELOAD_TIMEOUT_MS.
TEST_F(HallgateReload, SilenceTimesOutAtTheBound)
{
    ASSERT_NO_FATAL_FAILURE(start_systemd());
    systemd->set_answer({.silent = true});
    const auto start = std::chrono::steady_clock::now();
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(hallgate_daemon_reload(&error));
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, HALLGATE_ERROR, HALLGATE_ERROR_TIMED_OUT))
        << error->code << ": " << error->message;
    EXPECT_STREQ(error->message, "No answer from systemd within 5000 ms");
    EXPECT_EQ(systemd->reload_calls(), 1);
    EXPECT_GE(waited, std::chrono::milliseconds(HALLGATE_RELOAD_TIMEOUT_MS - 100));
    EXPECT_LT(waited, std::chrono::milliseconds(HALLGATE_RELOAD_TIMEOUT_MS + 1000));
}

// A listening socket that nobody accepts from: the connect itself gets no
// answer.
class SilentSocket {
public:
    SilentSocket()
    {
        g_autoptr(GError) error = nullptr;
        g_autofree gchar *dir = g_dir_make_tmp("test-hallgate-XXXXXX", &error);
        EXPECT_NE(dir, nullptr) << error->message;
        dir_ = dir;
        path_ = dir_ + "/bus";
        g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path_.c_str());
        socket_.reset(g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM,
                                   G_SOCKET_PROTOCOL_DEFAULT, &error));
        EXPECT_TRUE(socket_ && g_socket_bind(socket_.get(), address, FALSE, &error) &&
                    g_socket_listen(socket_.get(), &error))
            << error->message;
    }
    ~SilentSocket()
    {
        socket_.reset();
        g_unlink(path_.c_str());
        g_rmdir(dir_.c_str());
    }
    std::string address() const { return "unix:path=" + path_; }

private:
    std::string dir_;
    std::string path_;
    owned_object<GSocket> socket_;
};

TEST_F(HallgateReload, ConnectWithoutAnswerTimesOutAtTheBound)
{
    SilentSocket silent;
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", silent.address().c_str(), TRUE);
    const auto start = std::chrono::steady_clock::now();
    g_autoptr(GError) error = nullptr;
    const gboolean ok = hallgate_daemon_reload(&error);
    const auto waited = std::chrono::steady_clock::now() - start;
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
    EXPECT_FALSE(ok);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, HALLGATE_ERROR, HALLGATE_ERROR_TIMED_OUT))
        << error->code << ": " << error->message;
    EXPECT_STREQ(error->message, "No answer from the system bus within 5000 ms");
    EXPECT_GE(waited, std::chrono::milliseconds(HALLGATE_RELOAD_TIMEOUT_MS - 100));
    EXPECT_LT(waited, std::chrono::milliseconds(HALLGATE_RELOAD_TIMEOUT_MS + 1000));
}

// What an asynchronous reload gave, once its callback ran.
struct async_outcome {
    bool done = false;
    gboolean ok = FALSE;
    GError *error = nullptr;
    std::chrono::steady_clock::time_point when;
    ~async_outcome() { g_clear_error(&error); }

    static void collect(GObject *, GAsyncResult *result, gpointer data) noexcept
    {
        auto *self = static_cast<async_outcome *>(data);
        self->ok = hallgate_daemon_reload_finish(result, &self->error);
        self->when = std::chrono::steady_clock::now();
        self->done = true;
    }
};

// While systemd sits on the call, the caller's context keeps running its
// other sources; a cancel ends the call at once.
TEST_F(HallgateReload, AsyncLeavesTheContextFreeAndEndsOnCancel)
{
    ASSERT_NO_FATAL_FAILURE(start_systemd());
    systemd->set_answer({.silent = true});
    owned_context context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    owned_object<GCancellable> cancellable(g_cancellable_new());
    async_outcome outcome;
    hallgate_daemon_reload_async(cancellable.get(), async_outcome::collect, &outcome);

    // 200 ms on: the other source has run, the call is still open.
    bool ticked = false;
    owned<GSource, g_source_unref> tick(g_timeout_source_new(200));
    g_source_set_callback(
        tick.get(),
        [](gpointer flag) noexcept -> gboolean {
            *static_cast<bool *>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &ticked, nullptr);
    g_source_attach(tick.get(), context.get());
    while (!ticked)
        g_main_context_iteration(context.get(), TRUE);
    EXPECT_FALSE(outcome.done);
    while (systemd->reload_calls() == 0 && !outcome.done)
        g_main_context_iteration(context.get(), FALSE);
    EXPECT_EQ(systemd->reload_calls(), 1);

    const auto cancelled = std::chrono::steady_clock::now();
    g_cancellable_cancel(cancellable.get());
    while (!outcome.done)
        g_main_context_iteration(context.get(), TRUE);
    g_main_context_pop_thread_default(context.get());

    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(g_error_matches(outcome.error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        << (outcome.error ? outcome.error->message : "no error");
    EXPECT_LT(outcome.when - cancelled, std::chrono::milliseconds(500));
    EXPECT_EQ(systemd->reload_calls(), 1);
}

TEST_F(HallgateReload, AsyncCancelledBeforeItStartsAsksNothing)
{
    ASSERT_NO_FATAL_FAILURE(start_systemd());
    owned_context context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    owned_object<GCancellable> cancellable(g_cancellable_new());
    g_cancellable_cancel(cancellable.get());
    async_outcome outcome;
    hallgate_daemon_reload_async(cancellable.get(), async_outcome::collect, &outcome);
    while (!outcome.done)
        g_main_context_iteration(context.get(), TRUE);
    g_main_context_pop_thread_default(context.get());

    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(g_error_matches(outcome.error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
    EXPECT_EQ(systemd->reload_calls(), 0);
}

} // namespace
