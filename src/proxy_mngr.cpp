#include "proxy_mngr.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "durafile.h"
#include "hallgate.h"
#include "logging.h"
#include "owned.h"
#include "utf8_variant.h"
#include "vetra.h"

namespace {

constexpr const char *CONFIG_OWNER = "harrowd";
constexpr const char *CONFIG_DIR = "/etc/harrowd";
constexpr const char *CONFIG_FILE = "/etc/harrowd/config";
constexpr mode_t CONFIG_DIR_MODE = 0755;
constexpr mode_t CONFIG_FILE_MODE = 0640;
constexpr off_t CONFIG_FILE_MAX_SIZE = 10000;

// The raw stored values, passwords in clear. Absent until setup loads them.
std::optional<std::string> global_http_proxy;
std::optional<std::string> global_https_proxy;
std::optional<std::string> global_no_proxy;

// The three settings as this module keeps them, one row each, in the order
// of the configuration file and of the dictionary handed to the system.
struct setting_row {
    std::optional<std::string> *stored;
    std::optional<std::string> proxy_values::*field;
    // Its line in the configuration file and its key for the system.
    std::string_view config_key;
    const char *system_key;
    gboolean (*validate)(const gchar *);
    // An absent value is valid without asking the validator.
    bool absent_is_valid;
    // As the messages name it; never with its value.
    const char *name;
    const char *invalid_message;
    void (*log_updated)();
};

constexpr setting_row SETTINGS[] = {
    {&global_http_proxy, &proxy_values::http, "GlobalHTTPProxy", "http", vetra_proxy, false,
     "global HTTP proxy", "Invalid global HTTP proxy",
     [] { g_log(nullptr, G_LOG_LEVEL_INFO, "%sUpdated global HTTP proxy", ""); }},
    {&global_https_proxy, &proxy_values::https, "GlobalHTTPSProxy", "https", vetra_proxy, false,
     "global HTTPS proxy", "Invalid global HTTPS proxy",
     [] { g_log(nullptr, G_LOG_LEVEL_INFO, "%sUpdated global HTTPS proxy", ""); }},
    {&global_no_proxy, &proxy_values::no_proxy, "GlobalNoProxy", "noproxy", vetra_noproxy, true,
     "global no_proxy", "Invalid global no_proxy",
     [] { g_log(nullptr, G_LOG_LEVEL_INFO, "%sUpdated global no_proxy", ""); }},
};
constexpr const setting_row &HTTP_SETTING = SETTINGS[0];
constexpr const setting_row &HTTPS_SETTING = SETTINGS[1];
constexpr const setting_row &NO_PROXY_SETTING = SETTINGS[2];

// The daemon reload. A change burst asks systemd once, a second after its
// last change; only a busy answer is followed by another request, at most
// one a second and RELOAD_MAX_REQUESTS in all. One request at a time.
constexpr guint RELOAD_DELAY_MS = 1000;
constexpr guint RELOAD_RETRY_MS = 1000;
constexpr unsigned RELOAD_MAX_REQUESTS = 10;

// The wait before the next request (after a change or a busy answer); 0 =
// none armed.
guint daemon_reload_timer_id = 0;
// Set while a request is in flight.
owned<GCancellable, g_object_unref> daemon_reload_in_flight;
// The wait ended while a request was in flight: one more follows it.
bool daemon_reload_again = false;
// Requests of the current burst.
unsigned daemon_reload_requests = 0;

// The stop makes a pending reload at once and waits this long for it.
constexpr guint SHUTDOWN_RELOAD_BOUND_MS = 2000;
// Set from proxy_mngr_shutdown() until nothing is pending any more.
void (*shutdown_completion)() = nullptr;
guint shutdown_deadline_id = 0;

proxy_values current_values()
{
    proxy_values values;
    for (const setting_row &row : SETTINGS)
        values.*row.field = *row.stored;
    return values;
}

// Absent equals only absent; the empty text is a value like any other.
bool same_value(const std::optional<std::string> &stored, std::optional<std::string_view> value)
{
    if (!stored || !value)
        return !stored && !value;
    return *stored == *value;
}

void start_daemon_reload();

void remove_daemon_reload_timer()
{
    if (daemon_reload_timer_id != 0 && !g_source_remove(daemon_reload_timer_id))
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed reset timer for daemon reload", "");
    daemon_reload_timer_id = 0;
}

// Once the stop waits for it and nothing is pending any more.
void complete_shutdown_when_idle()
{
    if (shutdown_completion == nullptr || !proxy_mngr_is_idle())
        return;
    if (shutdown_deadline_id != 0) {
        g_source_remove(shutdown_deadline_id);
        shutdown_deadline_id = 0;
    }
    std::exchange(shutdown_completion, nullptr)();
}

gboolean on_shutdown_deadline(gpointer) noexcept
{
    shutdown_deadline_id = 0;
    g_log(nullptr, LOG_LEVEL_APP_ERROR,
          "%sFailed to do daemon reload via Hallgate: not done within %u ms of the stop", "",
          SHUTDOWN_RELOAD_BOUND_MS);
    remove_daemon_reload_timer();
    daemon_reload_again = false;
    // A request in flight ends at once; its callback completes the stop.
    if (daemon_reload_in_flight)
        g_cancellable_cancel(daemon_reload_in_flight.get());
    else
        complete_shutdown_when_idle();
    return G_SOURCE_REMOVE;
}

gboolean on_daemon_reload_timeout(gpointer) noexcept
{
    daemon_reload_timer_id = 0;
    if (daemon_reload_in_flight)
        daemon_reload_again = true;
    else
        start_daemon_reload();
    return G_SOURCE_REMOVE;
}

void after_failed_daemon_reload(const GError *error)
{
    // Cancelled only at the stop's bound, which says so, or by the
    // cleanup, which wants nothing more.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    // Only a busy systemd is asked again; after a timeout it may still be
    // at work on the request.
    if (!g_error_matches(error, HALLGATE_ERROR, HALLGATE_ERROR_TRY_AGAIN)) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to do daemon reload via Hallgate: %s", "",
              error->message);
        return;
    }
    // A change since the request has armed a wait of its own.
    if (daemon_reload_timer_id != 0 || daemon_reload_again)
        return;
    if (daemon_reload_requests >= RELOAD_MAX_REQUESTS) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR,
              "%sFailed to do daemon reload via Hallgate: %s (gave up after %u requests)", "",
              error->message, daemon_reload_requests);
        return;
    }
    daemon_reload_timer_id = g_timeout_add(RELOAD_RETRY_MS, on_daemon_reload_timeout, nullptr);
}

void on_daemon_reload_done(GObject *, GAsyncResult *result, gpointer) noexcept
{
    g_autoptr(GError) error = nullptr;
    const bool done = hallgate_daemon_reload_finish(result, &error);
    daemon_reload_in_flight.reset();
    if (!done)
        after_failed_daemon_reload(error);
    if (daemon_reload_again) {
        daemon_reload_again = false;
        start_daemon_reload();
    }
    complete_shutdown_when_idle();
}

void start_daemon_reload()
{
    ++daemon_reload_requests;
    daemon_reload_in_flight.reset(g_cancellable_new());
    hallgate_daemon_reload_async(daemon_reload_in_flight.get(), on_daemon_reload_done, nullptr);
}

// `values` are the stored ones.
void apply_system_proxies(const proxy_values &values, bool reload)
{
    g_autoptr(GError) error = nullptr;
    // hallgate_set_proxy() consumes the floating dictionary.
    if (!hallgate_set_proxy(build_propagation_dict(values), &error)) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to set proxies via Hallgate: %s", "",
              error->message);
        return;
    }
    if (!reload)
        return;
    // Every accepted change restarts the wait and the count, so a burst
    // gives one reload.
    remove_daemon_reload_timer();
    daemon_reload_requests = 0;
    daemon_reload_timer_id = g_timeout_add(RELOAD_DELAY_MS, on_daemon_reload_timeout, nullptr);
}

// TRUE once `values` are on disk; otherwise the warning is logged and
// `error` holds its reason.
bool write_config_file(const proxy_values &values, GError **error)
{
    const std::string text = format_config_text(values);
    g_autoptr(GError) local_error = nullptr;
    // The values of a hand-edited file may be longer than the setters
    // allow: never write what the next start would refuse.
    if (text.size() > static_cast<size_t>(CONFIG_FILE_MAX_SIZE))
        g_set_error(&local_error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                    "Config file %s would be larger than allowed: %zu", CONFIG_FILE, text.size());
    else
        // The daemon's own group, whatever a set-group-ID directory gives.
        durafile_set_file_contents_with_sync_full(CONFIG_FILE, text.c_str(),
                                                  static_cast<gssize>(text.size()),
                                                  static_cast<uid_t>(-1), getegid(),
                                                  CONFIG_FILE_MODE, &local_error);
    if (local_error != nullptr) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to write proxy config file: %s", "",
              local_error->message);
        g_propagate_error(error, g_steal_pointer(&local_error));
        return false;
    }
    return true;
}

// A change is written before it is taken: one that cannot be stored is
// refused, and everything stays as it was.
bool set_value(const setting_row &row, std::optional<std::string_view> value, GError **error)
{
    if (same_value(*row.stored, value))
        return true;
    std::optional<std::string> copy;
    if (value)
        copy.emplace(*value);
    if (copy ? !row.validate(copy->c_str()) : !row.absent_is_valid && !row.validate(nullptr)) {
        g_set_error_literal(error, PROXY_MNGR_ERROR, PROXY_MNGR_ERROR_INVALID,
                            row.invalid_message);
        return false;
    }
    proxy_values next = current_values();
    next.*row.field = std::move(copy);
    g_autoptr(GError) write_error = nullptr;
    if (!write_config_file(next, &write_error)) {
        g_set_error(error, PROXY_MNGR_ERROR, PROXY_MNGR_ERROR_STORE, "Failed to store the %s: %s",
                    row.name, write_error->message);
        return false;
    }
    row.log_updated();
    *row.stored = next.*row.field;
    apply_system_proxies(next, true);
    return true;
}

std::string masked_or_empty(const std::optional<std::string> &value)
{
    std::optional<std::string> masked = mask_proxy_credentials(value);
    return masked ? std::move(*masked) : std::string();
}

// The kernel keeps a POSIX access ACL only when it says more than the mode;
// a directory's default ACL is handed to every file made in it.
constexpr const char *ACCESS_ACL = "system.posix_acl_access";
constexpr const char *DEFAULT_ACL = "system.posix_acl_default";

enum class acl_state { absent, present, error };

// errno tells the reason of an error.
acl_state acl_of(ssize_t size)
{
    if (size >= 0)
        return acl_state::present;
    // ENOTSUP: a file system without ACLs.
    return errno == ENODATA || errno == ENOTSUP ? acl_state::absent : acl_state::error;
}

acl_state path_acl(const char *path, const char *name)
{
    return acl_of(lgetxattr(path, name, nullptr, 0));
}

// The start-up checks of the directory; FALSE once one fails, its message
// logged. Only harrowd and its group may read the passwords: the mode must
// say so, and no ACL may say more.
bool check_config_dir(uid_t owner)
{
    struct stat st;
    if (lstat(CONFIG_DIR, &st) != 0) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to get file information for %s: %s", "",
              CONFIG_DIR, g_strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sPath %s is not a directory!", "", CONFIG_DIR);
        return false;
    }
    if (st.st_uid != owner) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sConfig directory %s has wrong uid (%d, should be %d)!",
              "", CONFIG_DIR, static_cast<int>(st.st_uid), static_cast<int>(owner));
        return false;
    }
    if ((st.st_mode & 0777) != CONFIG_DIR_MODE) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sConfig directory %s has wrong mode (%o)!", "",
              CONFIG_DIR, static_cast<unsigned>(st.st_mode & 0777));
        return false;
    }
    acl_state acl = path_acl(CONFIG_DIR, ACCESS_ACL);
    if (acl == acl_state::present)
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sConfig directory %s has an access control list!",
              "", CONFIG_DIR);
    if (acl == acl_state::absent) {
        acl = path_acl(CONFIG_DIR, DEFAULT_ACL);
        if (acl == acl_state::present)
            g_log(nullptr, LOG_LEVEL_APP_ERROR,
                  "%sConfig directory %s has a default access control list!", "", CONFIG_DIR);
    }
    if (acl == acl_state::error)
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to get file information for %s: %s", "",
              CONFIG_DIR, g_strerror(errno));
    return acl == acl_state::absent;
}

// The checks of the file's status; FALSE once one fails, its message
// logged.
bool check_config_file(const struct stat &st, uid_t owner)
{
    if (!S_ISREG(st.st_mode)) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sConfig file %s is not a regular file!", "",
              CONFIG_FILE);
        return false;
    }
    if (st.st_uid != owner) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sConfig file %s has wrong uid (%d, should be %d)!", "",
              CONFIG_FILE, static_cast<int>(st.st_uid), static_cast<int>(owner));
        return false;
    }
    if ((st.st_mode & 0777) != CONFIG_FILE_MODE) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sConfig file %s has wrong mode (%o)!", "",
              CONFIG_FILE, static_cast<unsigned>(st.st_mode & 0777));
        return false;
    }
    if (st.st_size > CONFIG_FILE_MAX_SIZE) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sConfig file %s is larger than allowed: %jd", "",
              CONFIG_FILE, static_cast<intmax_t>(st.st_size));
        return false;
    }
    return true;
}

bool check_config_file_acl(acl_state access)
{
    if (access == acl_state::error) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to get owner status for %s: %s", "",
              CONFIG_FILE, g_strerror(errno));
        return false;
    }
    if (access == acl_state::present) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sConfig file %s has an access control list!", "",
              CONFIG_FILE);
        return false;
    }
    return true;
}

// Reads the open file to its end; FALSE once the read fails or the file
// has grown past the limit since the check, its message logged.
bool read_config_text(int fd, std::string &text)
{
    // One byte more than allowed tells a file that grew.
    text.assign(static_cast<size_t>(CONFIG_FILE_MAX_SIZE) + 1, '\0');
    size_t length = 0;
    while (length < text.size()) {
        const ssize_t n = read(fd, text.data() + length, text.size() - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            g_log(nullptr, LOG_LEVEL_APP_ERROR,
                  "%sFailed to read config file: Failed to read from file “%s”: %s", "",
                  CONFIG_FILE, g_strerror(errno));
            return false;
        }
        if (n == 0)
            break;
        length += static_cast<size_t>(n);
    }
    if (length > static_cast<size_t>(CONFIG_FILE_MAX_SIZE)) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sConfig file %s is larger than allowed: %zu", "",
              CONFIG_FILE, length);
        return false;
    }
    text.resize(length);
    return true;
}

// Opens the file once - no link followed, never waiting for a writer - and
// checks and reads what was opened, so the file checked is the file read.
// A missing file loads nothing; FALSE once a check or the read fails.
bool load_config_file(uid_t owner)
{
    const owned_fd file(
        open(CONFIG_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (file.fd < 0) {
        const int open_errno = errno;
        if (open_errno == ENOENT)
            return true;
        // A symbolic link; a socket or a device without a driver.
        if (open_errno == ELOOP || open_errno == ENXIO) {
            g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sConfig file %s is not a regular file!", "",
                  CONFIG_FILE);
            return false;
        }
        // Nothing is read any more; the path tells which check fails.
        if (lstat(CONFIG_FILE, &st) != 0) {
            g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to get owner status for %s: %s", "",
                  CONFIG_FILE, g_strerror(errno));
            return false;
        }
        if (check_config_file(st, owner) &&
            check_config_file_acl(path_acl(CONFIG_FILE, ACCESS_ACL)))
            g_log(nullptr, LOG_LEVEL_APP_ERROR,
                  "%sFailed to read config file: Failed to open file “%s”: %s", "", CONFIG_FILE,
                  g_strerror(open_errno));
        return false;
    }
    if (fstat(file.fd, &st) != 0) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to get owner status for %s: %s", "",
              CONFIG_FILE, g_strerror(errno));
        return false;
    }
    if (!check_config_file(st, owner) ||
        !check_config_file_acl(acl_of(fgetxattr(file.fd, ACCESS_ACL, nullptr, 0))))
        return false;

    std::string text;
    if (!read_config_text(file.fd, text))
        return false;

    proxy_values values;
    parse_config_text(text.c_str(), values);
    for (const setting_row &row : SETTINGS)
        *row.stored = std::move(values.*row.field);
    return true;
}

void log_removed_leftover(const gchar *leftover, gpointer) noexcept
{
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sRemoved leftover temporary file %s", "", leftover);
}

// What a write cut short (by a kill) left beside `path`: the config's may
// hold passwords. Nothing to stop the start for.
void remove_leftovers(const char *path)
{
    g_autoptr(GError) error = nullptr;
    if (!durafile_remove_leftovers(path, log_removed_leftover, nullptr, &error))
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to remove leftover temporary files: %s", "",
              error->message);
}

bool setup_checks_and_load()
{
    errno = 0;
    struct passwd *pw = getpwnam(CONFIG_OWNER);
    if (pw == nullptr) {
        if (errno != 0)
            g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sError getting harrowd owner info: %s", "",
                  g_strerror(errno));
        else
            g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sUnknown config file owner '%s'", "", CONFIG_OWNER);
        return false;
    }
    if (!check_config_dir(pw->pw_uid))
        return false;
    remove_leftovers(CONFIG_FILE);
    return load_config_file(pw->pw_uid);
}

} // namespace

G_DEFINE_QUARK(proxy-mngr-error-quark, proxy_mngr_error)

void parse_config_text(const char *text, proxy_values &values)
{
    std::string_view rest(text);
    // An empty text has no line; otherwise n line feeds give n + 1 lines.
    if (rest.empty())
        return;
    for (;;) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        const size_t eq = line.find('=');
        if (eq != std::string_view::npos) {
            const std::string_view key = line.substr(0, eq);
            const std::string_view value = line.substr(eq + 1);
            for (const setting_row &row : SETTINGS) {
                if (key == row.config_key)
                    (values.*row.field).emplace(value);
            }
        }
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
}

std::string format_config_text(const proxy_values &values)
{
    std::string text;
    for (const setting_row &row : SETTINGS) {
        const std::optional<std::string> &value = values.*row.field;
        text.append(row.config_key).append("=");
        if (value)
            text.append(*value);
        text.append("\n");
    }
    return text;
}

std::optional<std::string> mask_proxy_credentials(const std::optional<std::string> &value)
{
    if (!value)
        return std::nullopt;
    std::string copy = *value;
    const size_t last_at = copy.rfind('@');
    if (last_at == std::string::npos)
        return copy;
    const size_t scheme_end = copy.find("://");
    if (scheme_end == std::string::npos) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sInvalid proxy stored!", "");
        return std::string();
    }
    const size_t sep = copy.find_first_of(":@", scheme_end + 3);
    if (sep == std::string::npos || copy[sep] == '@')
        return copy;
    // Mask up to the last "@", so that a raw "@" inside a hand-edited
    // password does not reveal its tail. Without an "@" after the ":",
    // everything to the end is masked.
    const size_t end = last_at > sep ? last_at : copy.size();
    copy.replace(sep + 1, end - sep - 1, end - sep - 1, '*');
    return copy;
}

GVariant *build_propagation_dict(const proxy_values &values)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (const setting_row &row : SETTINGS) {
        const std::optional<std::string> &value = values.*row.field;
        g_variant_builder_add_value(
            &builder, g_variant_new_dict_entry(g_variant_new_string(row.system_key),
                                               new_string_variant(value ? value->c_str() : "")));
    }
    return g_variant_builder_end(&builder);
}

bool proxy_mngr_setup()
{
    HARROWD_ASSERT(!global_https_proxy, "global_https_proxy == NULL");
    HARROWD_ASSERT(!global_http_proxy, "global_http_proxy == NULL");
    HARROWD_ASSERT(!global_no_proxy, "global_no_proxy == NULL");

    if (!setup_checks_and_load()) {
        proxy_mngr_cleanup();
        return false;
    }
    daemon_reload_timer_id = 0;
    daemon_reload_again = false;
    daemon_reload_requests = 0;
    remove_leftovers(HALLGATE_PROXY_ENV_PATH);
    apply_system_proxies(current_values(), false);
    return true;
}

void proxy_mngr_cleanup()
{
    for (const setting_row &row : SETTINGS)
        row.stored->reset();
    remove_daemon_reload_timer();
    daemon_reload_again = false;
    if (shutdown_deadline_id != 0) {
        g_source_remove(shutdown_deadline_id);
        shutdown_deadline_id = 0;
    }
    shutdown_completion = nullptr;
    // A request still in flight ends at once once cancelled; its callback
    // must have run before the module is gone.
    if (daemon_reload_in_flight) {
        g_cancellable_cancel(daemon_reload_in_flight.get());
        while (daemon_reload_in_flight)
            g_main_context_iteration(nullptr, TRUE);
    }
}

std::string proxy_mngr_get_global_http_proxy()
{
    return masked_or_empty(global_http_proxy);
}

std::string proxy_mngr_get_global_https_proxy()
{
    return masked_or_empty(global_https_proxy);
}

std::optional<std::string> proxy_mngr_get_global_no_proxy()
{
    // A hand-edited list that the validator refuses reads as empty.
    if (!vetra_noproxy(global_no_proxy ? global_no_proxy->c_str() : nullptr))
        return std::string();
    return global_no_proxy;
}

bool proxy_mngr_set_global_http_proxy(std::optional<std::string_view> value, GError **error)
{
    return set_value(HTTP_SETTING, value, error);
}

bool proxy_mngr_set_global_https_proxy(std::optional<std::string_view> value, GError **error)
{
    return set_value(HTTPS_SETTING, value, error);
}

bool proxy_mngr_set_global_no_proxy(std::optional<std::string_view> value, GError **error)
{
    return set_value(NO_PROXY_SETTING, value, error);
}

void proxy_mngr_shutdown(void (*completion)())
{
    shutdown_completion = completion;
    if (!proxy_mngr_is_idle()) {
        shutdown_deadline_id =
            g_timeout_add(SHUTDOWN_RELOAD_BOUND_MS, on_shutdown_deadline, nullptr);
        // No more changes come: the wait for them is over.
        if (daemon_reload_timer_id != 0) {
            remove_daemon_reload_timer();
            if (daemon_reload_in_flight)
                daemon_reload_again = true;
            else
                start_daemon_reload();
        }
    }
    complete_shutdown_when_idle();
}

bool proxy_mngr_is_idle()
{
    return daemon_reload_timer_id == 0 && !daemon_reload_in_flight && !daemon_reload_again;
}
