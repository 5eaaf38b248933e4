#include "kavro.h"
#include "owned.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *POLKIT_NAME = "org.freedesktop.PolicyKit1";
constexpr const char *POLKIT_PATH = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char *POLKIT_XML = R"(
<node>
  <interface name='org.freedesktop.PolicyKit1.Authority'>
    <method name='CheckAuthorization'>
      <arg type='(sa{sv})' name='subject' direction='in'/>
      <arg type='s' name='action_id' direction='in'/>
      <arg type='a{ss}' name='details' direction='in'/>
      <arg type='u' name='flags' direction='in'/>
      <arg type='s' name='cancellation_id' direction='in'/>
      <arg type='(bba{ss})' name='result' direction='out'/>
    </method>
    <property name='BackendName' type='s' access='read'/>
  </interface>
</node>)";

// The stand-in answers by action id.
constexpr const char *ACTION_ALLOWED = "com.zorvik.test.allowed";
constexpr const char *ACTION_DENIED = "com.zorvik.test.denied";
constexpr const char *ACTION_CHALLENGE = "com.zorvik.test.challenge";
constexpr const char *ACTION_ERROR = "com.zorvik.test.error";
constexpr const char *ACTION_WRONG_TYPE = "com.zorvik.test.wrong-type";
constexpr const char *ACTION_SILENT = "com.zorvik.test.silent";

// Printf directives in it must not be expanded on the way through.
constexpr const char *POLKIT_ERROR_TEXT = "polkit broke: %s %d 100%";

// A name no peer holds, for checks that never get as far as the bus.
constexpr const char *UNUSED_SENDER = ":1.4242";
// The caller the checks are about when it must not be root.
constexpr uid_t NOBODY = 65534;

// A bus that, unlike GTestDBus's, lets peers of every uid connect, so
// that a test run as root can have a caller who is not.
constexpr const char *BUS_CONFIG = R"(<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

struct ReceivedCall {
    std::string member; // CheckAuthorization, or Get for the probe
    owned_variant parameters;
    GDBusMessageFlags message_flags;
    std::string sender; // tells kavro's connections apart
};

// A polkit authority on its own connection, served from its own thread
// because kavro_check_auth() blocks the test thread while it waits. Its
// property reads come to the same handler as its calls (the vtable has no
// getter), so that a silent stand-in holds them too, as a polkitd whose
// loop is busy does.
class PolkitStandIn {
public:
    // Registers the object and owns the name before the thread starts, so
    // no call can arrive unanswered.
    void start(const gchar *address)
    {
        g_autoptr(GError) error = nullptr;
        connection_.reset(g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error));
        ASSERT_TRUE(connection_) << error->message;

        g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(POLKIT_XML, &error);
        ASSERT_NE(node, nullptr) << error->message;

        static const GDBusInterfaceVTable vtable = {handle_call, nullptr, nullptr, {}};
        // Calls are dispatched to the context that is thread-default here.
        g_main_context_push_thread_default(context_.get());
        registration_ = g_dbus_connection_register_object(
            connection_.get(), POLKIT_PATH, node->interfaces[0], &vtable, this, nullptr, &error);
        g_main_context_pop_thread_default(context_.get());
        ASSERT_NE(registration_, 0u) << error->message;

        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", POLKIT_NAME, 4u /* DO_NOT_QUEUE */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_NE(reply, nullptr) << error->message;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        ASSERT_EQ(result, 1u /* PRIMARY_OWNER */);

        thread_ = std::thread([this] { g_main_loop_run(loop_.get()); });
    }

    void stop()
    {
        if (thread_.joinable()) {
            // Quit from inside the loop: a quit that came before the
            // thread entered g_main_loop_run() would be lost, and the join
            // would wait for ever.
            g_main_context_invoke(
                context_.get(),
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop *>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_.get());
            thread_.join();
        }
        for (GDBusMethodInvocation *invocation : held_)
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                       "Stand-in stopped");
        held_.clear();
        if (registration_ != 0)
            g_dbus_connection_unregister_object(connection_.get(), registration_);
        registration_ = 0;
        if (connection_)
            g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
        connection_.reset();
    }

    std::vector<ReceivedCall> take_calls()
    {
        std::lock_guard lock(mutex_);
        return std::move(calls_);
    }

    size_t call_count()
    {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

    // While silent, every call is held, whatever its action.
    void set_silent(bool silent) { silent_ = silent; }

    // Answers every call held so far as its action says (a silent action
    // with a denial), from the stand-in's thread, and returns once done.
    void answer_held()
    {
        std::atomic<bool> done = false;
        std::pair<PolkitStandIn *, std::atomic<bool> *> data{this, &done};
        g_main_context_invoke(
            context_.get(),
            [](gpointer p) -> gboolean {
                auto *d = static_cast<std::pair<PolkitStandIn *, std::atomic<bool> *> *>(p);
                for (GDBusMethodInvocation *invocation : d->first->held_)
                    answer(invocation);
                d->first->held_.clear();
                *d->second = true;
                return G_SOURCE_REMOVE;
            },
            &data);
        while (!done)
            std::this_thread::yield();
    }

private:
    static void handle_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                            const gchar *method_name, GVariant *parameters,
                            GDBusMethodInvocation *invocation, gpointer user_data)
    {
        auto *self = static_cast<PolkitStandIn *>(user_data);
        {
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(
                {method_name, owned_variant(g_variant_ref(parameters)),
                 g_dbus_message_get_flags(g_dbus_method_invocation_get_message(invocation)),
                 g_dbus_method_invocation_get_sender(invocation)});
        }

        if (self->silent_) {
            self->held_.push_back(invocation);
            return;
        }
        if (std::string_view(method_name) == "Get") {
            answer(invocation);
            return;
        }
        const gchar *action = nullptr;
        g_variant_get_child(parameters, 1, "&s", &action);
        if (std::string_view(action) == ACTION_SILENT)
            // Answered only when the stand-in stops, or by answer_held().
            self->held_.push_back(invocation);
        else
            answer(invocation);
    }

    static void answer(GDBusMethodInvocation *invocation)
    {
        GDBusConnection *connection = g_dbus_method_invocation_get_connection(invocation);
        if (std::string_view(g_dbus_method_invocation_get_method_name(invocation)) == "Get") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", g_variant_new_string("js")));
            return;
        }
        const gchar *action = nullptr;
        g_variant_get_child(g_dbus_method_invocation_get_parameters(invocation), 1, "&s", &action);
        const std::string_view action_id = action;
        if (action_id == ACTION_ALLOWED || action_id == ACTION_DENIED || action_id == ACTION_CHALLENGE ||
            action_id == ACTION_SILENT) {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new_parsed("((%b, %b, @a{ss} {}),)", action_id == ACTION_ALLOWED,
                                                 action_id == ACTION_CHALLENGE));
        } else if (action_id == ACTION_ERROR) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.PolicyKit1.Error.Failed", POLKIT_ERROR_TEXT);
        } else if (action_id == ACTION_WRONG_TYPE) {
            // Sent by hand: the invocation would refuse a reply of the wrong type.
            g_autoptr(GDBusMessage) reply =
                g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
            g_dbus_message_set_body(reply, g_variant_new("(b)", TRUE));
            g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                           nullptr);
            g_object_unref(invocation);
        }
    }

    owned_context context_{g_main_context_new()};
    owned_loop loop_{g_main_loop_new(context_.get(), FALSE)};
    owned_object<GDBusConnection> connection_;
    guint registration_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<ReceivedCall> calls_;
    std::vector<GDBusMethodInvocation *> held_; // touched by the stand-in thread only while it runs
    std::atomic<bool> silent_ = false;
};

// A connection to `address` whose peer credentials are `uid`'s: a root
// test process takes on that identity for the connect, which is when the
// bus reads them. Null with a failure recorded when that cannot be done.
owned_object<GDBusConnection> connect_as(const gchar *address, uid_t uid)
{
    const bool switch_uid = uid != geteuid();
    if (switch_uid && geteuid() != 0) {
        ADD_FAILURE() << "only root can connect as uid " << uid;
        return {};
    }
    if (switch_uid && (setresgid(uid, uid, 0) != 0 || setresuid(uid, uid, 0) != 0)) {
        ADD_FAILURE() << "cannot take uid " << uid << ": " << g_strerror(errno);
        return {};
    }
    g_autoptr(GError) error = nullptr;
    owned_object<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (switch_uid && (setresuid(0, 0, 0) != 0 || setresgid(0, 0, 0) != 0))
        ADD_FAILURE() << "cannot become root again: " << g_strerror(errno);
    if (!connection)
        ADD_FAILURE() << "connect as uid " << uid << ": " << error->message;
    return connection;
}

// A private dbus-daemon standing in for the system bus, and on it the
// caller whose authorization is checked: not root (nobody when the test
// runs as root).
class KavroBusTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A critical from GLib means kavro misused an API.
        g_log_set_always_fatal(
            static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
        g_autoptr(GError) error = nullptr;
        g_autofree gchar *dir = g_dir_make_tmp("kavro-bus-XXXXXX", &error);
        ASSERT_NE(dir, nullptr) << error->message;
        dir_ = dir;
        config_path_ = dir_ + "/bus.conf";
        ASSERT_TRUE(g_file_set_contents(config_path_.c_str(), BUS_CONFIG, -1, &error))
            << error->message;
        const std::string config_arg = "--config-file=" + config_path_;
        const gchar *argv[] = {"dbus-daemon", "--nofork", "--print-address=1", config_arg.c_str(),
                               nullptr};
        gint out = -1;
        ASSERT_TRUE(g_spawn_async_with_pipes(
            nullptr, const_cast<gchar **>(argv), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
            nullptr, &bus_pid_, nullptr, &out, nullptr, &error))
            << error->message;
        // One line, written once the bus listens.
        std::string line;
        char c = 0;
        while (read(out, &c, 1) == 1 && c != '\n')
            line += c;
        close(out);
        ASSERT_FALSE(line.empty()) << "dbus-daemon printed no address";
        address_ = line;
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), TRUE);
        caller_ = connect_as(address_.c_str(), geteuid() == 0 ? NOBODY : geteuid());
        ASSERT_TRUE(caller_);
        sender_ = g_dbus_connection_get_unique_name(caller_.get());
    }

    void TearDown() override
    {
        kavro_release();
        if (caller_)
            g_dbus_connection_close_sync(caller_.get(), nullptr, nullptr);
        caller_.reset();
        if (bus_pid_ > 0) {
            kill(bus_pid_, SIGTERM);
            waitpid(bus_pid_, nullptr, 0);
            g_spawn_close_pid(bus_pid_);
        }
        g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (!dir_.empty()) {
            g_unlink(config_path_.c_str());
            g_rmdir(dir_.c_str());
        }
    }

    const gchar *bus_address() const { return address_.c_str(); }
    // The caller's unique name.
    const gchar *sender() const { return sender_.c_str(); }

private:
    std::string dir_;
    std::string config_path_;
    std::string address_;
    GPid bus_pid_ = 0;
    owned_object<GDBusConnection> caller_;
    std::string sender_;
};

class KavroPolkitTest : public KavroBusTest {
protected:
    void SetUp() override
    {
        KavroBusTest::SetUp();
        polkit_.start(bus_address());
    }

    void TearDown() override
    {
        kavro_release();
        polkit_.stop();
        KavroBusTest::TearDown();
    }

    PolkitStandIn polkit_;
};

void expect_check_request(const ReceivedCall &call, const char *action_id, const char *sender)
{
    EXPECT_EQ(call.member, "CheckAuthorization");
    GVariant *parameters = call.parameters.get();
    ASSERT_TRUE(g_variant_is_of_type(parameters, G_VARIANT_TYPE("((sa{sv})sa{ss}us)")))
        << g_variant_get_type_string(parameters);

    const gchar *kind = nullptr;
    g_autoptr(GVariant) subject_details = nullptr;
    const gchar *action = nullptr;
    g_autoptr(GVariant) details = nullptr;
    guint32 flags = 1;
    const gchar *cancellation_id = nullptr;
    g_variant_get(parameters, "((&s@a{sv})&s@a{ss}u&s)", &kind, &subject_details, &action, &details,
                  &flags, &cancellation_id);

    EXPECT_STREQ(kind, "system-bus-name");
    g_autoptr(GVariant) name = g_variant_lookup_value(subject_details, "name", G_VARIANT_TYPE_STRING);
    ASSERT_NE(name, nullptr) << "no string \"name\" in the subject";
    EXPECT_STREQ(g_variant_get_string(name, nullptr), sender);
    EXPECT_STREQ(action, action_id);
    EXPECT_EQ(g_variant_n_children(details), 0u);
    EXPECT_EQ(flags, 0u) << "must not ask for user interaction";
    EXPECT_STREQ(cancellation_id, "");
    EXPECT_EQ(call.message_flags & G_DBUS_MESSAGE_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, 0);
}

// The probe: a read of polkit's BackendName, about nobody.
void expect_probe(const ReceivedCall &call)
{
    EXPECT_EQ(call.member, "Get");
    const gchar *interface = nullptr;
    const gchar *property = nullptr;
    g_variant_get(call.parameters.get(), "(&s&s)", &interface, &property);
    EXPECT_STREQ(interface, "org.freedesktop.PolicyKit1.Authority");
    EXPECT_STREQ(property, "BackendName");
}

struct CheckCase {
    const char *label;
    const char *action_id;
    bool authorized;
    KavroError code;       // when not authorized
    const char *needle;    // must be in the message, or nullptr
    const char *forbidden; // must not be in the message, or nullptr
    bool waits_for_timeout;
};

void PrintTo(const CheckCase &row, std::ostream *out) { *out << row.label; }

const CheckCase CHECK_CASES[] = {
    {"Authorized", ACTION_ALLOWED, true, {}, nullptr, nullptr, false},
    {"Denied", ACTION_DENIED, false, KAVRO_ERROR_NOT_AUTHORIZED,
     "Not authorized to perform action com.zorvik.test.denied", "interactive", false},
    {"DeniedWithChallenge", ACTION_CHALLENGE, false, KAVRO_ERROR_NOT_AUTHORIZED,
     "interactive authentication would be required", nullptr, false},
    {"ErrorReply", ACTION_ERROR, false, KAVRO_ERROR_FAILED, POLKIT_ERROR_TEXT, nullptr, false},
    // A reply of the wrong shape is a failure, never a grant.
    {"WrongReplyType", ACTION_WRONG_TYPE, false, KAVRO_ERROR_FAILED, nullptr, nullptr, false},
    // The stand-in answers everything else, so the probe too.
    {"NoAnswer", ACTION_SILENT, false, KAVRO_ERROR_TIMED_OUT, "timed out", nullptr, true},
};

// kavro_init() only starts the connection, so each of these checks also
// waits for it first.
class KavroCheckTest : public KavroPolkitTest, public testing::WithParamInterface<CheckCase> {
protected:
    void SetUp() override
    {
        KavroPolkitTest::SetUp();
        if (HasFatalFailure())
            return;
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(kavro_init(&error)) << error->message;
    }
};

TEST_P(KavroCheckTest, AnswerBecomesResult)
{
    const CheckCase &row = GetParam();

    g_autoptr(GError) error = nullptr;
    const auto started = std::chrono::steady_clock::now();
    const gboolean authorized = kavro_check_auth(sender(), row.action_id, &error);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();

    if (row.authorized) {
        EXPECT_TRUE(authorized);
        EXPECT_EQ(error, nullptr) << error->message;
    } else {
        EXPECT_FALSE(authorized);
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, KAVRO_ERROR, row.code))
            << "code " << error->code << ": " << error->message;
        const std::string message = error->message;
        EXPECT_NE(message.find(row.action_id), std::string::npos) << message;
        EXPECT_EQ(message.find("GDBus.Error"), std::string::npos) << message;
        if (row.needle != nullptr) {
            EXPECT_NE(message.find(row.needle), std::string::npos) << message;
        }
        if (row.forbidden != nullptr) {
            EXPECT_EQ(message.find(row.forbidden), std::string::npos) << message;
        }
    }

    if (row.waits_for_timeout) {
        EXPECT_GE(waited, KAVRO_CHECK_TIMEOUT_MS - 100);
        EXPECT_LT(waited, KAVRO_CHECK_TIMEOUT_MS + 2000);
    } else {
        EXPECT_LT(waited, KAVRO_CHECK_TIMEOUT_MS);
    }

    // A check left unanswered has polkit probed on the way, and the check
    // is not asked again.
    const std::vector<ReceivedCall> calls = polkit_.take_calls();
    ASSERT_EQ(calls.size(), row.waits_for_timeout ? 2u : 1u);
    expect_check_request(calls[0], row.action_id, sender());
    if (row.waits_for_timeout)
        expect_probe(calls[1]);
}

INSTANTIATE_TEST_SUITE_P(Answers, KavroCheckTest, testing::ValuesIn(CHECK_CASES),
                         [](const testing::TestParamInfo<CheckCase> &param_info) {
                             return param_info.param.label;
                         });

// Who the caller is comes from the bus: uid 0 is authorized for any action
// without polkit, as polkit itself would, and a caller the bus no longer
// knows is refused, also without polkit; neither outcome depends on what
// polkit would say.
TEST_F(KavroPolkitTest, RootByTheBusNeedsNoPolkit)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a caller of uid 0 needs a test run as root";
    g_autoptr(GError) error = nullptr;
    owned_object<GDBusConnection> root = connect_as(bus_address(), 0);
    ASSERT_TRUE(root);
    owned_object<GDBusConnection> gone = connect_as(bus_address(), NOBODY);
    ASSERT_TRUE(gone);
    const std::string gone_name = g_dbus_connection_get_unique_name(gone.get());
    ASSERT_TRUE(g_dbus_connection_close_sync(gone.get(), nullptr, &error)) << error->message;
    // After the connects as another uid: the uid is the whole process's,
    // and the layer's own connect would otherwise authenticate as nobody.
    ASSERT_TRUE(kavro_init(&error)) << error->message;
    // Gone once the bus has noticed the hang-up.
    for (bool has_owner = true; has_owner;) {
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            root.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", gone_name.c_str()), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_NE(reply, nullptr) << error->message;
        gboolean owned_now = FALSE;
        g_variant_get(reply, "(b)", &owned_now);
        has_owner = owned_now;
    }

    const struct {
        const char *label;
        std::string sender;
        bool authorized;
    } rows[] = {
        {"root", g_dbus_connection_get_unique_name(root.get()), true},
        {"caller gone", gone_name, false},
    };
    for (const auto &row : rows) {
        for (const char *action : {ACTION_ALLOWED, ACTION_DENIED, ACTION_SILENT}) {
            SCOPED_TRACE(testing::Message() << row.label << ", " << action);
            g_clear_error(&error);
            const auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(kavro_check_auth(row.sender.c_str(), action, &error), row.authorized);
            // Even polkit's silence costs nothing here.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
            if (row.authorized) {
                EXPECT_EQ(error, nullptr) << error->message;
                continue;
            }
            ASSERT_NE(error, nullptr);
            EXPECT_TRUE(g_error_matches(error, KAVRO_ERROR, KAVRO_ERROR_FAILED)) << error->message;
            const std::string message = error->message;
            EXPECT_NE(message.find(action), std::string::npos) << message;
            EXPECT_NE(message.find("could not identify the caller"), std::string::npos) << message;
            EXPECT_EQ(message.find("GDBus.Error"), std::string::npos) << message;
        }
    }
    EXPECT_TRUE(polkit_.take_calls().empty());

    // More callers than the layer keeps in mind: each still polkit's, and
    // root, forgotten meanwhile, still root.
    g_clear_error(&error);
    std::vector<owned_object<GDBusConnection>> others;
    for (int i = 0; i < 40; ++i) {
        others.push_back(connect_as(bus_address(), NOBODY));
        ASSERT_TRUE(others.back());
        EXPECT_TRUE(kavro_check_auth(g_dbus_connection_get_unique_name(others.back().get()),
                                     ACTION_ALLOWED, &error));
    }
    EXPECT_EQ(polkit_.take_calls().size(), others.size());
    EXPECT_TRUE(kavro_check_auth(rows[0].sender.c_str(), ACTION_DENIED, &error));
    EXPECT_TRUE(polkit_.take_calls().empty());
    for (owned_object<GDBusConnection> &other : others)
        g_dbus_connection_close_sync(other.get(), nullptr, nullptr);

    // A caller who is not root is still polkit's to decide.
    g_clear_error(&error);
    EXPECT_FALSE(kavro_check_auth(sender(), ACTION_DENIED, &error));
    g_clear_error(&error);
    EXPECT_TRUE(kavro_check_auth(sender(), ACTION_ALLOWED, &error));
    const std::vector<ReceivedCall> calls = polkit_.take_calls();
    ASSERT_EQ(calls.size(), 2u);
    expect_check_request(calls[0], ACTION_DENIED, sender());
    expect_check_request(calls[1], ACTION_ALLOWED, sender());
    g_dbus_connection_close_sync(root.get(), nullptr, nullptr);
}

TEST_F(KavroPolkitTest, ChecksOnlyWhileInitialized)
{
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(kavro_check_auth(sender(), ACTION_ALLOWED, &error));
    EXPECT_TRUE(g_error_matches(error, KAVRO_ERROR, KAVRO_ERROR_NOT_INITIALIZED));
    g_clear_error(&error);

    ASSERT_TRUE(kavro_init(&error));
    ASSERT_TRUE(kavro_init(&error)) << "init while initialised must succeed";
    EXPECT_TRUE(kavro_check_auth(sender(), ACTION_ALLOWED, &error));
    EXPECT_TRUE(kavro_check_auth(sender(), ACTION_ALLOWED, &error));

    kavro_release();
    EXPECT_FALSE(kavro_check_auth(sender(), ACTION_ALLOWED, &error));
    EXPECT_TRUE(g_error_matches(error, KAVRO_ERROR, KAVRO_ERROR_NOT_INITIALIZED));
    g_clear_error(&error);
    kavro_release();

    ASSERT_TRUE(kavro_init(&error));
    EXPECT_TRUE(kavro_check_auth(sender(), ACTION_ALLOWED, &error));

    const std::vector<ReceivedCall> calls = polkit_.take_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].sender, calls[1].sender) << "one connection per init, not per check";
    EXPECT_NE(calls[1].sender, calls[2].sender) << "a release closes the connection";
}

long long elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

// One polkit that does not answer costs one bound, not one per check: the
// checks after a timeout fail at once until polkit answers again, which
// the next check finds without waiting.
TEST_F(KavroPolkitTest, AfterATimeoutChecksFailAtOnceUntilPolkitAnswersAgain)
{
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(kavro_init(&error));
    ASSERT_TRUE(kavro_check_auth(sender(), ACTION_ALLOWED, &error)) << error->message;
    ASSERT_EQ(polkit_.take_calls().size(), 1u);
    polkit_.set_silent(true);

    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(kavro_check_auth(sender(), ACTION_ALLOWED, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, KAVRO_ERROR, KAVRO_ERROR_TIMED_OUT)) << error->message;
    EXPECT_GE(elapsed_ms(started), KAVRO_CHECK_TIMEOUT_MS - 100);
    g_clear_error(&error);

    // Ten queued checks cost nothing more, and say why they fail. Polkit
    // is not asked for each of them.
    started = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(kavro_check_auth(sender(), ACTION_ALLOWED, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, KAVRO_ERROR, KAVRO_ERROR_TIMED_OUT)) << error->message;
        EXPECT_NE(std::string(error->message).find("polkit is not answering"), std::string::npos)
            << error->message;
        EXPECT_NE(std::string(error->message).find(ACTION_ALLOWED), std::string::npos)
            << error->message;
        g_clear_error(&error);
    }
    EXPECT_LT(elapsed_ms(started), 500);
    std::vector<ReceivedCall> calls = polkit_.take_calls();
    ASSERT_EQ(calls.size(), 2u) << "the check and one probe";
    expect_check_request(calls[0], ACTION_ALLOWED, sender());
    expect_probe(calls[1]);

    // A probe without an answer within its bound is followed by another.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (polkit_.call_count() < 1 && std::chrono::steady_clock::now() < deadline) {
        EXPECT_FALSE(kavro_check_auth(sender(), ACTION_ALLOWED, &error));
        g_clear_error(&error);
        std::this_thread::yield();
    }
    calls = polkit_.take_calls();
    ASSERT_EQ(calls.size(), 1u);
    expect_probe(calls[0]);

    // Polkit answers again: the next checks find the probe's answer and ask
    // as before.
    polkit_.set_silent(false);
    polkit_.answer_held();
    bool authorized = false;
    while (!authorized && std::chrono::steady_clock::now() < deadline) {
        started = std::chrono::steady_clock::now();
        authorized = kavro_check_auth(sender(), ACTION_ALLOWED, &error);
        EXPECT_LT(elapsed_ms(started), 500);
        g_clear_error(&error);
    }
    EXPECT_TRUE(authorized);
    EXPECT_FALSE(kavro_check_auth(sender(), ACTION_DENIED, &error));
    EXPECT_TRUE(g_error_matches(error, KAVRO_ERROR, KAVRO_ERROR_NOT_AUTHORIZED)) << error->message;
    g_clear_error(&error);

    // A release with a probe in flight comes back at once.
    polkit_.set_silent(true);
    EXPECT_FALSE(kavro_check_auth(sender(), ACTION_ALLOWED, &error));
    started = std::chrono::steady_clock::now();
    kavro_release();
    EXPECT_LT(elapsed_ms(started), 1000);
    polkit_.set_silent(false);
}

// A polkit that leaves one check unanswered but answers the probe refuses
// that caller alone: the next check is asked at once, and each later slow
// one costs its own bound, without asking the slow one again.
TEST_F(KavroPolkitTest, ACheckLeftUnansweredAloneRefusesOnlyItself)
{
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(kavro_init(&error));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(kavro_check_auth(sender(), ACTION_SILENT, &error));
        EXPECT_GE(elapsed_ms(started), KAVRO_CHECK_TIMEOUT_MS - 100);
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, KAVRO_ERROR, KAVRO_ERROR_TIMED_OUT)) << error->message;
        EXPECT_NE(std::string(error->message).find("it answers other checks"), std::string::npos)
            << error->message;
        g_clear_error(&error);

        const auto next = std::chrono::steady_clock::now();
        EXPECT_TRUE(kavro_check_auth(sender(), ACTION_ALLOWED, &error))
            << (error != nullptr ? error->message : "");
        g_clear_error(&error);
        EXPECT_FALSE(kavro_check_auth(sender(), ACTION_DENIED, &error));
        EXPECT_TRUE(g_error_matches(error, KAVRO_ERROR, KAVRO_ERROR_NOT_AUTHORIZED))
            << error->message;
        g_clear_error(&error);
        EXPECT_LT(elapsed_ms(next), 500);

        const std::vector<ReceivedCall> calls = polkit_.take_calls();
        ASSERT_EQ(calls.size(), 4u);
        expect_check_request(calls[0], ACTION_SILENT, sender());
        expect_probe(calls[1]);
        expect_check_request(calls[2], ACTION_ALLOWED, sender());
        expect_check_request(calls[3], ACTION_DENIED, sender());
    }
}

// What a layer leaks shows in the descriptor table: each leaked main
// context keeps its wakeup descriptor open.
size_t open_descriptor_count()
{
    g_autoptr(GDir) dir = g_dir_open("/proc/self/fd", 0, nullptr);
    size_t count = 0;
    while (dir != nullptr && g_dir_read_name(dir) != nullptr)
        ++count;
    return count;
}

// Releases right after init, wherever the handshake has got to, and some
// after a check: each must come back quickly, leave nothing behind and
// let the next init start afresh.
TEST_F(KavroPolkitTest, ReleaseLeavesNothingBehind)
{
    g_autoptr(GError) error = nullptr;
    // The first connects start GDBus's shared worker and GLib's thread pool
    // for good; the pool may still grow by a thread or two under load.
    constexpr int WARM_UP = 3;
    for (int round = 0; round < WARM_UP; ++round) {
        ASSERT_TRUE(kavro_init(&error));
        ASSERT_TRUE(kavro_check_auth(sender(), ACTION_ALLOWED, &error)) << error->message;
        kavro_release();
    }
    const size_t descriptors = open_descriptor_count();

    constexpr int ROUNDS = 20;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        ASSERT_TRUE(kavro_init(&error)) << error->message;
        if (round % 2 == 1) {
            EXPECT_TRUE(kavro_check_auth(sender(), ACTION_ALLOWED, &error)) << error->message;
        }
        const auto started = std::chrono::steady_clock::now();
        kavro_release();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        EXPECT_FALSE(kavro_check_auth(sender(), ACTION_ALLOWED, &error));
        EXPECT_TRUE(g_error_matches(error, KAVRO_ERROR, KAVRO_ERROR_NOT_INITIALIZED));
        g_clear_error(&error);
    }
    // A descriptor kept per connection would show as one per round.
    EXPECT_LT(open_descriptor_count(), descriptors + ROUNDS / 2);

    ASSERT_TRUE(kavro_init(&error));
    EXPECT_TRUE(kavro_check_auth(sender(), ACTION_ALLOWED, &error)) << error->message;
    EXPECT_EQ(polkit_.take_calls().size(), size_t{WARM_UP} + ROUNDS / 2 + 1);
}

// The bus shows itself unreachable only at the first check, and every
// later check says the same.
TEST_F(KavroPolkitTest, UnreachableBusFailsEveryCheck)
{
    const struct {
        const char *label;
        const char *address;
    } rows[] = {
        {"no socket", "unix:path=/nonexistent/kavro-test/bus"},
        {"malformed address", "kavro-test:no-such-transport"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", row.address, TRUE);

        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(kavro_init(&error)) << error->message;
        std::string first_message;
        for (int check = 0; check < 2; ++check) {
            g_clear_error(&error);
            EXPECT_FALSE(kavro_check_auth(sender(), ACTION_ALLOWED, &error));
            ASSERT_NE(error, nullptr);
            EXPECT_TRUE(g_error_matches(error, KAVRO_ERROR, KAVRO_ERROR_FAILED)) << error->message;
            EXPECT_TRUE(g_str_has_prefix(error->message, "Failed to connect to the system bus: "))
                << error->message;
            if (check == 0)
                first_message = error->message;
            else
                EXPECT_EQ(first_message, error->message);
        }
        kavro_release();
    }
    EXPECT_TRUE(polkit_.take_calls().empty());
}

// A bus that takes the connection but never says a word: the connect hangs
// in its handshake until cancelled.
class KavroSilentBusTest : public testing::Test {
protected:
    void SetUp() override
    {
        g_autoptr(GError) error = nullptr;
        g_autofree gchar *dir = g_dir_make_tmp("kavro-test-XXXXXX", &error);
        ASSERT_NE(dir, nullptr) << error->message;
        dir_ = dir;
        socket_path_ = dir_ + "/bus";

        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        ASSERT_LT(socket_path_.size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, socket_path_.c_str());
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        ASSERT_EQ(bind(listener_, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        // Never accepted: the kernel completes the connect from the backlog,
        // and nobody ever reads or writes on the other end.
        ASSERT_EQ(listen(listener_, 16), 0);

        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket_path_).c_str(), TRUE);
    }

    void TearDown() override
    {
        kavro_release();
        g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (listener_ >= 0)
            close(listener_);
        if (!dir_.empty()) {
            g_unlink(socket_path_.c_str());
            g_rmdir(dir_.c_str());
        }
    }

private:
    std::string dir_;
    std::string socket_path_;
    int listener_ = -1;
};

TEST_F(KavroSilentBusTest, CheckTimesOutAndReleaseCancels)
{
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(kavro_init(&error)) << error->message;

    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(kavro_check_auth(UNUSED_SENDER, ACTION_ALLOWED, &error));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, KAVRO_ERROR, KAVRO_ERROR_TIMED_OUT))
        << "code " << error->code << ": " << error->message;
    const std::string message = error->message;
    EXPECT_NE(message.find(ACTION_ALLOWED), std::string::npos) << message;
    EXPECT_NE(message.find("timed out"), std::string::npos) << message;
    EXPECT_GE(waited, KAVRO_CHECK_TIMEOUT_MS - 100);
    EXPECT_LT(waited, KAVRO_CHECK_TIMEOUT_MS + 2000);

    // The connect is still stuck: the next check fails at once.
    g_clear_error(&error);
    started = std::chrono::steady_clock::now();
    EXPECT_FALSE(kavro_check_auth(UNUSED_SENDER, ACTION_ALLOWED, &error));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, KAVRO_ERROR, KAVRO_ERROR_TIMED_OUT)) << error->message;
    EXPECT_NE(std::string(error->message).find("polkit is not answering"), std::string::npos)
        << error->message;

    // Only the cancel ends the handshake.
    started = std::chrono::steady_clock::now();
    kavro_release();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

} // namespace
