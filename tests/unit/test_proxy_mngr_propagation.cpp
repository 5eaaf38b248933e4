// The setters and the debounced daemon reload of the settings module, with
// the platform layer below it (hallgate, durafile) replaced at link time and
// the reload's timers on a clock of the test's own, which it hands to the
// reload: time moves only when a test says so, and the main context is
// iterated by hand in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "durafile.h"
#include "hallgate.h"
#include "log_capture.h"
#include "logging.h"
#include "proxy_mngr.h"
#include "proxy_mngr_reload.h"

namespace {

using dict = std::map<std::string, std::string>;

// ---- what the fakes saw and do

// Calls of the no-proxy validator, which the linker routes through
// __wrap_ below.
int no_proxy_validations = 0;

struct config_write {
    std::string path;
    std::string text;
    mode_t mode;
};

// One daemon reload request, answered by the test.
struct reload_request {
    GTask *task = nullptr;
    gulong cancel_handler = 0;
    gint64 started_ms = 0;
    bool answered = false;
    bool cancelled = false;
};

struct fakes {
    std::vector<config_write> writes;
    // The reason the next config writes fail with; empty: they succeed.
    std::string write_failure;
    std::vector<dict> propagations;
    std::string propagation_failure;
    // The reason the next renames into place fail with; empty: they succeed.
    std::string commit_failure;
    // Prepared writes neither committed nor discarded.
    int pending = 0;
    std::vector<std::unique_ptr<reload_request>> reloads;
};
fakes fake;

// The module's timers: due on the test's clock, fired by advance().
struct fake_timer {
    guint id;
    gint64 due_ms;
    guint interval_ms;
    GSourceFunc function;
    gpointer data;
};
gint64 now_ms = 0;
std::vector<fake_timer> timers;
guint next_timer_id = 1;
// Removals of a timer id that no longer exists (GLib would warn).
int stale_removals = 0;

int in_flight()
{
    return static_cast<int>(std::count_if(fake.reloads.begin(), fake.reloads.end(),
                                          [](const auto &r) { return !r->answered; }));
}

void finish_request(reload_request &request, GError *error)
{
    request.answered = true;
    GCancellable *cancellable = g_task_get_cancellable(request.task);
    if (cancellable != nullptr)
        g_cancellable_disconnect(cancellable, request.cancel_handler);
    GTask *task = std::exchange(request.task, nullptr);
    if (error != nullptr)
        g_task_return_error(task, error);
    else
        g_task_return_boolean(task, TRUE);
    g_object_unref(task);
}

gboolean return_cancelled(gpointer data) noexcept
{
    auto *request = static_cast<reload_request *>(data);
    if (!request->answered) {
        request->cancelled = true;
        finish_request(*request, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED,
                                                     "Operation was cancelled"));
    }
    return G_SOURCE_REMOVE;
}

} // namespace

// ---- the platform layer

G_DEFINE_QUARK(hallgate-error-quark, hallgate_error)

gboolean hallgate_set_proxy(GVariant *proxies, GError **error)
{
    g_autoptr(GVariant) owned = g_variant_ref_sink(proxies);
    if (!fake.propagation_failure.empty()) {
        g_set_error_literal(error, HALLGATE_ERROR, HALLGATE_ERROR_WRITE,
                            fake.propagation_failure.c_str());
        return FALSE;
    }
    dict entries;
    GVariantIter iter;
    const gchar *key = nullptr;
    const gchar *value = nullptr;
    g_variant_iter_init(&iter, owned);
    while (g_variant_iter_next(&iter, "{&s&s}", &key, &value))
        entries.emplace(key, value);
    fake.propagations.push_back(std::move(entries));
    return TRUE;
}

// Like the real one, a request ends at once (in a later iteration) once
// cancelled; otherwise it waits for the test's answer.
void hallgate_daemon_reload_async(GCancellable *cancellable, GAsyncReadyCallback callback,
                                  gpointer user_data)
{
    auto request = std::make_unique<reload_request>();
    request->task = g_task_new(nullptr, cancellable, callback, user_data);
    request->started_ms = now_ms;
    if (cancellable != nullptr)
        request->cancel_handler = g_cancellable_connect(
            cancellable,
            G_CALLBACK(+[](GCancellable *, gpointer data) noexcept {
                g_idle_add(return_cancelled, data);
            }),
            request.get(), nullptr);
    fake.reloads.push_back(std::move(request));
}

gboolean hallgate_daemon_reload_finish(GAsyncResult *result, GError **error)
{
    return g_task_propagate_boolean(G_TASK(result), error);
}

// What answer_done_restart_failed() put on the task.
const GError *hallgate_daemon_reload_restart_error(GAsyncResult *result)
{
    return static_cast<const GError *>(g_object_get_data(G_OBJECT(result), "restart-failure"));
}

gboolean durafile_set_file_contents_with_sync_full(const gchar *path, const gchar *contents,
                                                   gssize length, uid_t, gid_t, mode_t mode,
                                                   GError **error)
{
    if (!fake.write_failure.empty()) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOSPC, "%s: %s", path,
                    fake.write_failure.c_str());
        return FALSE;
    }
    fake.writes.push_back(
        {path, std::string(contents, length < 0 ? strlen(contents) : static_cast<size_t>(length)),
         mode});
    return TRUE;
}

struct durafile_pending {
    config_write write;
};

durafile_pending *durafile_prepare_file_contents(const gchar *path, const gchar *contents,
                                                 gssize length, uid_t, gid_t, mode_t mode,
                                                 GError **error)
{
    if (!fake.write_failure.empty()) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOSPC, "%s: %s", path,
                    fake.write_failure.c_str());
        return nullptr;
    }
    ++fake.pending;
    return new durafile_pending{
        {path,
         std::string(contents, length < 0 ? strlen(contents) : static_cast<size_t>(length)),
         mode}};
}

gboolean durafile_commit(durafile_pending *pending, gboolean *replaced, GError **error)
{
    const std::unique_ptr<durafile_pending> owner(pending);
    --fake.pending;
    if (replaced != nullptr)
        *replaced = FALSE;
    if (!fake.commit_failure.empty()) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_IO, "Failed to replace %s: %s",
                    pending->write.path.c_str(), fake.commit_failure.c_str());
        return FALSE;
    }
    if (replaced != nullptr)
        *replaced = TRUE;
    fake.writes.push_back(pending->write);
    return TRUE;
}

void durafile_discard(durafile_pending *pending)
{
    --fake.pending;
    delete pending;
}

gboolean durafile_remove_leftovers(const gchar *, void (*)(const gchar *, gpointer), gpointer,
                                   GError **)
{
    return TRUE;
}

// ---- the reload's timers, on the test's clock

namespace {

guint add_fake_timer(guint interval, GSourceFunc function, gpointer data)
{
    const guint id = next_timer_id++;
    timers.push_back({id, now_ms + interval, interval, function, data});
    return id;
}

gboolean remove_fake_timer(guint id)
{
    const auto found =
        std::find_if(timers.begin(), timers.end(), [id](const fake_timer &t) { return t.id == id; });
    if (found == timers.end()) {
        ++stale_removals;
        return FALSE;
    }
    timers.erase(found);
    return TRUE;
}

// Runs whatever the main context has ready, without waiting.
void drain()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Moves the clock on by `ms`, firing each timer at its due time, earliest
// first, with the main context drained after each.
void advance(gint64 ms)
{
    const gint64 until = now_ms + ms;
    drain();
    for (;;) {
        const auto next = std::min_element(timers.begin(), timers.end(),
                                           [](const fake_timer &a, const fake_timer &b) {
                                               return a.due_ms != b.due_ms ? a.due_ms < b.due_ms
                                                                           : a.id < b.id;
                                           });
        if (next == timers.end() || next->due_ms > until)
            break;
        fake_timer timer = *next;
        timers.erase(next);
        now_ms = timer.due_ms;
        if (timer.function(timer.data)) {
            timer.due_ms = now_ms + timer.interval_ms;
            timers.push_back(timer);
        }
        drain();
    }
    now_ms = until;
}

// The reload requests' start times, on the test's clock.
std::vector<gint64> reload_times()
{
    std::vector<gint64> times;
    for (const auto &r : fake.reloads)
        times.push_back(r->started_ms);
    return times;
}

reload_request &open_request()
{
    for (const auto &r : fake.reloads)
        if (!r->answered)
            return *r;
    ADD_FAILURE() << "no reload request in flight";
    static reload_request none;
    return none;
}

void answer(GError *error)
{
    reload_request &request = open_request();
    if (request.task == nullptr) {
        g_clear_error(&error);
        return;
    }
    finish_request(request, error);
    drain();
}

void answer_done()
{
    answer(nullptr);
}

// A reload that was done, whose restart request failed.
void answer_done_restart_failed(const char *reason)
{
    reload_request &request = open_request();
    if (request.task == nullptr)
        return;
    g_object_set_data_full(G_OBJECT(request.task), "restart-failure",
                           g_error_new_literal(HALLGATE_ERROR, HALLGATE_ERROR_BUS, reason),
                           reinterpret_cast<GDestroyNotify>(g_error_free));
    finish_request(request, nullptr);
    drain();
}

void answer_busy()
{
    answer(g_error_new_literal(HALLGATE_ERROR, HALLGATE_ERROR_TRY_AGAIN,
                               "org.freedesktop.DBus.Error.LimitsExceeded: busy"));
}


extern "C" gboolean __real__Z13vetra_noproxyPKc(const gchar *noproxy);
extern "C" gboolean __wrap__Z13vetra_noproxyPKc(const gchar *noproxy)
{
    ++no_proxy_validations;
    return __real__Z13vetra_noproxyPKc(noproxy);
}

constexpr const char *HTTP = "http://ops:s3cret@proxy.example:3128";
constexpr const char *HTTPS = "https://proxy.example:3129";
constexpr const char *NO_PROXY = "localhost,10.0.0.0/8";

int completions = 0;
void count_completion()
{
    ++completions;
}

class Propagation : public ::testing::Test {
protected:
    void SetUp() override
    {
        proxy_mngr_reload_set_clock({add_fake_timer, remove_fake_timer});
        fake = {};
        timers.clear();
        now_ms = 0;
        stale_removals = 0;
        completions = 0;
    }

    void TearDown() override
    {
        proxy_mngr_cleanup();
        // The cleanup leaves no timer and no request behind.
        EXPECT_TRUE(timers.empty());
        EXPECT_EQ(in_flight(), 0);
        EXPECT_TRUE(proxy_mngr_is_idle());
        EXPECT_EQ(stale_removals, 0);
        drain();
    }

    log_capture log;
};

bool set_http(const char *value, GError **error = nullptr)
{
    return proxy_mngr_set_global_http_proxy(std::string_view(value), error);
}

TEST_F(Propagation, ThreeChangesInASecondGiveThreePropagationsAndOneReload)
{
    ASSERT_TRUE(proxy_mngr_set_global_http_proxy(std::string_view(HTTP), nullptr));
    advance(400);
    ASSERT_TRUE(proxy_mngr_set_global_https_proxy(std::string_view(HTTPS), nullptr));
    advance(400);
    ASSERT_TRUE(proxy_mngr_set_global_no_proxy(std::string_view(NO_PROXY), nullptr));

    // Each change hands on all three values as they stand after it, raw.
    const std::vector<dict> handed_on = {
        {{"http", HTTP}, {"https", ""}, {"noproxy", ""}},
        {{"http", HTTP}, {"https", HTTPS}, {"noproxy", ""}},
        {{"http", HTTP}, {"https", HTTPS}, {"noproxy", NO_PROXY}},
    };
    EXPECT_EQ(fake.propagations, handed_on);
    ASSERT_EQ(fake.writes.size(), 3u);
    EXPECT_EQ(fake.writes[2].path, "/etc/harrowd/config");
    EXPECT_EQ(fake.writes[2].text, std::string("GlobalHTTPProxy=") + HTTP + "\nGlobalHTTPSProxy=" +
                                       HTTPS + "\nGlobalNoProxy=" + NO_PROXY + "\n");
    EXPECT_EQ(fake.writes[2].mode, 0640u);

    // One second after the last change, not before.
    advance(999);
    EXPECT_TRUE(fake.reloads.empty());
    EXPECT_FALSE(proxy_mngr_is_idle());
    advance(1);
    EXPECT_EQ(reload_times(), std::vector<gint64>{1800});
    answer_done();
    EXPECT_TRUE(proxy_mngr_is_idle());
    advance(60000);
    EXPECT_EQ(fake.reloads.size(), 1u);
    EXPECT_EQ(fake.propagations.size(), 3u);
    EXPECT_TRUE(log.errors().empty());
    EXPECT_EQ(log.at(G_LOG_LEVEL_INFO),
              (std::vector<std::string>{"Updated global HTTP proxy", "Updated global HTTPS proxy",
                                        "Updated global no_proxy"}));
}

TEST_F(Propagation, SeparateBurstsGetAReloadEach)
{
    ASSERT_TRUE(set_http(HTTP));
    advance(1000);
    answer_done();
    advance(5000);
    ASSERT_TRUE(set_http("http://proxy.example:8080"));
    advance(1000);
    answer_done();
    EXPECT_EQ(reload_times(), (std::vector<gint64>{1000, 7000}));
    EXPECT_EQ(fake.propagations.size(), 2u);
}

// A read serves what was decided when the value was set: the whole list
// is not validated again for every read.
TEST_F(Propagation, ReadsDoNotValidateTheListAgain)
{
    ASSERT_TRUE(proxy_mngr_set_global_no_proxy(std::string_view(NO_PROXY), nullptr));
    const int at_set = no_proxy_validations;
    EXPECT_GE(at_set, 1);

    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(proxy_mngr_get_global_no_proxy(), std::optional<std::string>(NO_PROXY));
    EXPECT_EQ(no_proxy_validations, at_set);
}

TEST_F(Propagation, TheStoredValueAgainIsNoChange)
{
    ASSERT_TRUE(set_http(HTTP));
    advance(1000);
    answer_done();

    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(set_http(HTTP));
    advance(10000);
    EXPECT_EQ(fake.writes.size(), 1u);
    EXPECT_EQ(fake.propagations.size(), 1u);
    EXPECT_EQ(fake.reloads.size(), 1u);
    EXPECT_EQ(log.at(G_LOG_LEVEL_INFO).size(), 1u);
}

// A refused change leaves everything as it was: the stored value, the file,
// the hand-over and a reload already waiting for its time. A change counts
// only once both the config and proxy.env have it.
struct refusal_case {
    const char *name;
    bool (*set)(std::optional<std::string_view>, GError **);
    const char *value;
    // All empty: the value is invalid. Otherwise the step that fails: the
    // config's temporary file, proxy.env, or the config's rename.
    const char *write_failure;
    const char *propagation_failure;
    const char *commit_failure;
    gint code;
    const char *message;
};

const refusal_case REFUSALS[] = {
    {"invalid HTTP proxy", proxy_mngr_set_global_http_proxy, "ftp://proxy.example:21", "", "", "",
     PROXY_MNGR_ERROR_INVALID, "Invalid global HTTP proxy"},
    {"HTTPS proxy without port", proxy_mngr_set_global_https_proxy, "https://proxy.example", "",
     "", "", PROXY_MNGR_ERROR_INVALID, "Invalid global HTTPS proxy"},
    {"no-proxy list with a blank", proxy_mngr_set_global_no_proxy, "localhost, example.com", "",
     "", "", PROXY_MNGR_ERROR_INVALID, "Invalid global no_proxy"},
    {"HTTP proxy, disk full", proxy_mngr_set_global_http_proxy, "http://other.example:1",
     "No space left on device", "", "", PROXY_MNGR_ERROR_STORE,
     "Failed to store the global HTTP proxy: /etc/harrowd/config: No space left on device"},
    {"no-proxy list, disk full", proxy_mngr_set_global_no_proxy, ".example.com",
     "No space left on device", "", "", PROXY_MNGR_ERROR_STORE,
     "Failed to store the global no_proxy: /etc/harrowd/config: No space left on device"},
    {"HTTPS proxy, proxy.env not writable", proxy_mngr_set_global_https_proxy,
     "https://other.example:2", "", "/run/harrowd/proxy.env: Read-only file system", "",
     PROXY_MNGR_ERROR_STORE,
     "Failed to hand on the global HTTPS proxy: /run/harrowd/proxy.env: Read-only file system"},
    {"no-proxy list, config rename fails", proxy_mngr_set_global_no_proxy, ".example.com", "", "",
     "Input/output error", PROXY_MNGR_ERROR_STORE,
     "Failed to store the global no_proxy: Failed to replace /etc/harrowd/config: "
     "Input/output error"},
};

TEST_F(Propagation, ARefusedChangeChangesNothing)
{
    const dict before = {{"http", HTTP}, {"https", ""}, {"noproxy", NO_PROXY}};
    for (const refusal_case &c : REFUSALS) {
        SCOPED_TRACE(c.name);
        proxy_mngr_cleanup();
        fake = {};
        timers.clear();
        now_ms = 0;
        ASSERT_TRUE(set_http(HTTP));
        ASSERT_TRUE(proxy_mngr_set_global_no_proxy(std::string_view(NO_PROXY), nullptr));
        advance(500);
        const std::vector<config_write> writes = fake.writes;

        fake.write_failure = c.write_failure;
        fake.propagation_failure = c.propagation_failure;
        fake.commit_failure = c.commit_failure;
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(c.set(std::string_view(c.value), &error));
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, PROXY_MNGR_ERROR, c.code)) << error->message;
        EXPECT_STREQ(error->message, c.message);
        fake.write_failure.clear();
        fake.propagation_failure.clear();
        fake.commit_failure.clear();

        EXPECT_EQ(proxy_mngr_get_global_http_proxy(), "http://ops:******@proxy.example:3128");
        EXPECT_EQ(proxy_mngr_get_global_https_proxy(), "");
        EXPECT_EQ(proxy_mngr_get_global_no_proxy(), std::optional<std::string>(NO_PROXY));
        // The config as it was, no temporary file of it left, and proxy.env
        // as it was (written back when the rename failed after it).
        ASSERT_EQ(fake.writes.size(), writes.size());
        EXPECT_EQ(fake.writes.back().text, writes.back().text);
        EXPECT_EQ(fake.pending, 0);
        EXPECT_EQ(fake.propagations.back(), before);
        EXPECT_EQ(fake.propagations.size(), *c.commit_failure != '\0' ? 4u : 2u);
        // The reload of the changes before comes at its own time.
        advance(499);
        EXPECT_TRUE(fake.reloads.empty());
        advance(1);
        EXPECT_EQ(reload_times(), std::vector<gint64>{1000});
        answer_done();
        // Nothing more: the refused change armed no reload of its own.
        advance(5000);
        EXPECT_EQ(fake.reloads.size(), 1u);
    }
}

TEST_F(Propagation, ABusySystemdIsAskedOnceASecondWithoutLimitAndSilently)
{
    ASSERT_TRUE(set_http(HTTP));
    advance(1000);
    // Far past any count a limit would have: a rate-limit window of
    // minutes.
    constexpr int BUSY_ANSWERS = 120;
    std::vector<gint64> want;
    for (int i = 0; i < BUSY_ANSWERS; ++i) {
        ASSERT_EQ(in_flight(), 1);
        want.push_back(fake.reloads.back()->started_ms);
        // A second after each busy answer, not before.
        advance(250);
        answer_busy();
        EXPECT_FALSE(proxy_mngr_is_idle());
        advance(999);
        ASSERT_EQ(fake.reloads.size(), static_cast<size_t>(i + 1));
        advance(1);
    }
    ASSERT_EQ(fake.reloads.size(), static_cast<size_t>(BUSY_ANSWERS + 1));
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(want[i], 1000 + static_cast<gint64>(i) * 1250);
    answer_done();
    EXPECT_TRUE(proxy_mngr_is_idle());
    advance(60000);
    EXPECT_EQ(fake.reloads.size(), static_cast<size_t>(BUSY_ANSWERS + 1));
    EXPECT_TRUE(log.errors().empty());
    EXPECT_EQ(log.at(G_LOG_LEVEL_WARNING), std::vector<std::string>{});
}

TEST_F(Propagation, ABusyAnswerThenSuccessEndsTheRetries)
{
    ASSERT_TRUE(set_http(HTTP));
    advance(1000);
    answer_busy();
    advance(1000);
    answer_done();
    advance(30000);
    EXPECT_EQ(reload_times(), (std::vector<gint64>{1000, 2000}));
    EXPECT_TRUE(log.errors().empty());
}

TEST_F(Propagation, OnlyABusyAnswerIsAskedAgain)
{
    struct failure {
        gint code;
        const char *message;
        // A value of its own for each case, so that each is a change.
        const char *value;
    };
    const failure failures[] = {
        {HALLGATE_ERROR_BUS, "org.freedesktop.DBus.Error.AccessDenied: refused",
         "http://a.example:1"},
        {HALLGATE_ERROR_TIMED_OUT, "systemd did not answer within 5000 ms", "http://b.example:2"},
        {HALLGATE_ERROR_FAILED, "something else", "http://c.example:3"},
    };
    size_t requests = 0;
    for (const failure &f : failures) {
        SCOPED_TRACE(f.message);
        log.lines.clear();
        ASSERT_TRUE(set_http(f.value));
        advance(1000);
        ASSERT_EQ(fake.reloads.size(), ++requests);
        answer(g_error_new_literal(HALLGATE_ERROR, f.code, f.message));
        EXPECT_TRUE(proxy_mngr_is_idle());
        advance(30000);
        EXPECT_EQ(fake.reloads.size(), requests);
        EXPECT_EQ(log.errors(), std::vector<std::string>{
                                    std::string("Failed to do daemon reload via Hallgate: ") +
                                    f.message});
        // A request still open would keep the next case from starting clean.
        ASSERT_EQ(in_flight(), 0);
    }
}

// The restart is the reload's last step: its failure is logged, and the
// reload counts as done, so nothing is asked again and nothing waits.
TEST_F(Propagation, AFailedRestartAfterADoneReloadIsLoggedAndEndsTheBurst)
{
    ASSERT_TRUE(set_http(HTTP));
    advance(1000);
    answer_done_restart_failed("Interactive authentication required.");
    EXPECT_TRUE(proxy_mngr_is_idle());
    advance(30000);
    EXPECT_EQ(reload_times(), std::vector<gint64>{1000});
    EXPECT_EQ(log.errors(), std::vector<std::string>{
                                "Failed to restart the opted-in services via Hallgate: "
                                "Interactive authentication required."});
    // The next burst gets its reload as ever.
    ASSERT_TRUE(set_http("http://proxy.example:8080"));
    advance(1000);
    answer_done();
    EXPECT_EQ(reload_times(), (std::vector<gint64>{1000, 32000}));
    EXPECT_EQ(log.errors().size(), 1u);
}

TEST_F(Propagation, AChangeDuringARequestGetsOneMoreAfterIt)
{
    ASSERT_TRUE(set_http(HTTP));
    advance(1000);
    ASSERT_EQ(in_flight(), 1);
    advance(200);
    ASSERT_TRUE(proxy_mngr_set_global_https_proxy(std::string_view(HTTPS), nullptr));
    // The wait of the later change ends while the first request is open:
    // never a second one beside it.
    advance(1000);
    EXPECT_EQ(fake.reloads.size(), 1u);
    EXPECT_FALSE(proxy_mngr_is_idle());
    advance(800);
    answer_done();
    // The one more follows at once, and nothing after it.
    EXPECT_EQ(reload_times(), (std::vector<gint64>{1000, 3000}));
    answer_done();
    EXPECT_TRUE(proxy_mngr_is_idle());
    advance(30000);
    EXPECT_EQ(fake.reloads.size(), 2u);
}

TEST_F(Propagation, ABusyAnswerAfterANewerChangeLeavesItsWaitAlone)
{
    ASSERT_TRUE(set_http(HTTP));
    advance(1000);
    advance(300);
    ASSERT_TRUE(proxy_mngr_set_global_https_proxy(std::string_view(HTTPS), nullptr));
    advance(200);
    // Busy, but the newer change has armed a wait of its own (due at 2300):
    // no retry at 2500 beside it.
    answer_busy();
    advance(3000);
    EXPECT_EQ(reload_times(), (std::vector<gint64>{1000, 2300}));
    answer_done();
    EXPECT_TRUE(log.errors().empty());
}

TEST_F(Propagation, AChangeAmidBusyAnswersKeepsOneRequestAtATime)
{
    ASSERT_TRUE(set_http(HTTP));
    advance(1000);
    for (int i = 0; i < 12; ++i) {
        answer_busy();
        advance(1000);
    }
    ASSERT_EQ(fake.reloads.size(), 13u);
    // A change while the thirteenth is open: its wait ends beside it, so
    // one more follows it, and the busy answers go on being retried.
    ASSERT_TRUE(proxy_mngr_set_global_https_proxy(std::string_view(HTTPS), nullptr));
    advance(1000);
    EXPECT_EQ(in_flight(), 1);
    answer_busy();
    EXPECT_EQ(fake.reloads.size(), 14u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(in_flight(), 1);
        answer_busy();
        advance(1000);
    }
    answer_done();
    advance(30000);
    EXPECT_EQ(fake.reloads.size(), 19u);
    EXPECT_TRUE(proxy_mngr_is_idle());
    EXPECT_TRUE(log.errors().empty());
}

// ---- the stop

TEST_F(Propagation, AtTheStopNothingPendingCompletesAtOnce)
{
    ASSERT_TRUE(set_http(HTTP));
    advance(1000);
    answer_done();
    proxy_mngr_shutdown(count_completion);
    EXPECT_EQ(completions, 1);
    advance(5000);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(fake.reloads.size(), 1u);
}

TEST_F(Propagation, AReloadWaitingAtTheStopIsMadeAtOnce)
{
    ASSERT_TRUE(set_http(HTTP));
    advance(300);
    proxy_mngr_shutdown(count_completion);
    EXPECT_EQ(reload_times(), std::vector<gint64>{300});
    EXPECT_EQ(completions, 0);
    advance(500);
    answer_done();
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(proxy_mngr_is_idle());
    // The stop's bound does not fire later.
    advance(5000);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(log.errors().empty());
}

TEST_F(Propagation, AtTheStopARequestInFlightIsWaitedForAndAWaitingOneFollows)
{
    ASSERT_TRUE(set_http(HTTP));
    advance(1000);
    advance(100);
    ASSERT_TRUE(proxy_mngr_set_global_https_proxy(std::string_view(HTTPS), nullptr));
    advance(100);
    proxy_mngr_shutdown(count_completion);
    // Not beside the open one.
    EXPECT_EQ(fake.reloads.size(), 1u);
    advance(300);
    answer_done();
    EXPECT_EQ(reload_times(), (std::vector<gint64>{1000, 1500}));
    EXPECT_EQ(completions, 0);
    answer_done();
    EXPECT_EQ(completions, 1);
}

TEST_F(Propagation, AReloadNotDoneWithinTwoSecondsOfTheStopIsCancelledAndLogged)
{
    ASSERT_TRUE(set_http(HTTP));
    advance(300);
    proxy_mngr_shutdown(count_completion);
    ASSERT_EQ(in_flight(), 1);
    advance(1999);
    EXPECT_EQ(completions, 0);
    EXPECT_TRUE(log.errors().empty());
    advance(1);
    EXPECT_TRUE(fake.reloads[0]->cancelled);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(proxy_mngr_is_idle());
    // The cancellation is the bound's doing, logged once by it.
    EXPECT_EQ(log.errors(), std::vector<std::string>{
                                "Failed to do daemon reload via Hallgate: "
                                "not done within 2000 ms of the stop"});
}

TEST_F(Propagation, ABusySystemdAtTheStopIsAskedAgainWithinTheBound)
{
    ASSERT_TRUE(set_http(HTTP));
    advance(300);
    proxy_mngr_shutdown(count_completion);
    advance(100);
    answer_busy();
    EXPECT_EQ(completions, 0);
    advance(1000);
    EXPECT_EQ(reload_times(), (std::vector<gint64>{300, 1400}));
    answer_done();
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(log.errors().empty());
}

TEST_F(Propagation, TheCleanupEndsARequestInFlight)
{
    ASSERT_TRUE(set_http(HTTP));
    advance(1000);
    ASSERT_EQ(in_flight(), 1);
    proxy_mngr_cleanup();
    EXPECT_TRUE(fake.reloads[0]->cancelled);
    EXPECT_TRUE(proxy_mngr_is_idle());
    // The cancellation the cleanup asked for is not a failure to log.
    EXPECT_TRUE(log.errors().empty());
}

} // namespace
