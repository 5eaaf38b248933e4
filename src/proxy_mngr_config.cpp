#include "proxy_mngr_config.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "durafile.h"
#include "logging.h"
#include "owned.h"

namespace {

constexpr const char *CONFIG_OWNER = "harrowd";
constexpr const char *CONFIG_DIR = "/etc/harrowd";
constexpr const char *CONFIG_FILE = PROXY_MNGR_CONFIG_FILE;
constexpr mode_t CONFIG_DIR_MODE = 0755;
constexpr mode_t CONFIG_FILE_MODE = 0640;
constexpr off_t CONFIG_FILE_MAX_SIZE = 10000;
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The file as last read or written, and what it was then, so that a
// change made by hand since is seen and kept rather than written over.
struct file_identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};

    bool operator==(const file_identity &other) const
    {
        if (!exists || !other.exists)
            return exists == other.exists;
        return dev == other.dev && ino == other.ino && size == other.size &&
               mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec &&
               ctime.tv_sec == other.ctime.tv_sec && ctime.tv_nsec == other.ctime.tv_nsec;
    }
};

file_identity identity_of(const struct stat &st)
{
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct config_state {
    std::string text;
    file_identity identity;
};
config_state state;

void take_text(proxy_mngr_config_take take, std::string text, const file_identity &identity)
{
    proxy_values values;
    parse_config_text(text.c_str(), values);
    take(std::move(values));
    state.text = std::move(text);
    state.identity = identity;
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
bool load_config_file(uid_t owner, proxy_mngr_config_take take)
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

    take_text(take, std::move(text), identity_of(st));
    return true;
}

void log_removed_leftover(const gchar *leftover, gpointer) noexcept
{
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sRemoved leftover temporary file %s", "", leftover);
}

} // namespace

bool proxy_mngr_config_load(proxy_mngr_config_take take)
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
    proxy_mngr_config_remove_leftovers(CONFIG_FILE);
    return load_config_file(pw->pw_uid, take);
}

bool proxy_mngr_config_reread(proxy_mngr_config_take take, proxy_mngr_config_reread_result &result,
                              GError **error)
{
    result = proxy_mngr_config_reread_result::same;
    struct stat st;
    if (lstat(CONFIG_FILE, &st) != 0) {
        if (errno != ENOENT) {
            g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno),
                        "Failed to get file information for %s: %s", CONFIG_FILE,
                        g_strerror(errno));
            return false;
        }
        if (!state.identity.exists)
            return true;
        // Removed: nothing is stored any more.
        take_text(take, std::string(), file_identity{});
        result = proxy_mngr_config_reread_result::removed;
        return true;
    }
    if (identity_of(st) == state.identity)
        return true;
    const owned_fd file(
        open(CONFIG_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0 || fstat(file.fd, &st) != 0) {
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno),
                    "Failed to read config file %s: %s", CONFIG_FILE, g_strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > CONFIG_FILE_MAX_SIZE) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                    "Config file %s is not a regular file of at most %jd bytes", CONFIG_FILE,
                    static_cast<intmax_t>(CONFIG_FILE_MAX_SIZE));
        return false;
    }
    std::string text(static_cast<size_t>(CONFIG_FILE_MAX_SIZE) + 1, '\0');
    size_t length = 0;
    while (length < text.size()) {
        const ssize_t n = read(file.fd, text.data() + length, text.size() - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno),
                        "Failed to read config file %s: %s", CONFIG_FILE, g_strerror(errno));
            return false;
        }
        if (n == 0)
            break;
        length += static_cast<size_t>(n);
    }
    if (length > static_cast<size_t>(CONFIG_FILE_MAX_SIZE)) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                    "Config file %s is larger than allowed: %zu", CONFIG_FILE, length);
        return false;
    }
    text.resize(length);
    take_text(take, std::move(text), identity_of(st));
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sConfig file %s changed since it was read; took it anew",
          "", CONFIG_FILE);
    result = proxy_mngr_config_reread_result::read;
    return true;
}

std::string proxy_mngr_config_rewrite(proxy_setting setting, std::string_view value,
                                      bool keep_old_as_comment)
{
    return rewrite_config_text(state.text, proxy_names(setting).config_key, value,
                               keep_old_as_comment);
}

durafile_pending *proxy_mngr_config_prepare(const std::string &text, GError **error)
{
    g_autoptr(GError) local_error = nullptr;
    durafile_pending *pending = nullptr;
    // The values of a hand-edited file may be longer than the setters
    // allow: never write what the next start would refuse.
    if (text.size() > static_cast<size_t>(CONFIG_FILE_MAX_SIZE))
        g_set_error(&local_error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                    "Config file %s would be larger than allowed: %zu", CONFIG_FILE, text.size());
    else {
        // The daemon's own group, whatever a set-group-ID directory gives;
        // asked once, as the daemon never changes it.
        static const gid_t group = getegid();
        pending = durafile_prepare_file_contents(CONFIG_FILE, text.c_str(),
                                                 static_cast<gssize>(text.size()),
                                                 static_cast<uid_t>(-1), group,
                                                 CONFIG_FILE_MODE, &local_error);
    }
    if (pending == nullptr) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to write proxy config file: %s", "",
              local_error->message);
        g_propagate_error(error, g_steal_pointer(&local_error));
    }
    return pending;
}

void proxy_mngr_config_written(std::string text)
{
    state.text = std::move(text);
    struct stat st;
    state.identity = lstat(CONFIG_FILE, &st) == 0 ? identity_of(st) : file_identity{};
}

// The config's leftovers may hold passwords; none is a reason to stop the
// start.
void proxy_mngr_config_remove_leftovers(const char *path)
{
    g_autoptr(GError) error = nullptr;
    if (!durafile_remove_leftovers(path, log_removed_leftover, nullptr, &error))
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to remove leftover temporary files: %s", "",
              error->message);
}

void proxy_mngr_config_reset()
{
    state = {};
}

void parse_config_text(const char *text, proxy_values &values)
{
    std::string_view rest(text);
    // An editor's byte-order mark is no part of the first key.
    if (rest.substr(0, UTF8_BOM.size()) == UTF8_BOM)
        rest.remove_prefix(UTF8_BOM.size());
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
            for (const proxy_setting_names &names : PROXY_SETTING_NAMES) {
                if (key == names.config_key)
                    proxy_value(values, names.setting).emplace(value);
            }
        }
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
}

std::string rewrite_config_text(std::string_view text, std::string_view key,
                                std::string_view value, bool keep_old_as_comment)
{
    // As read: the text ends at its first NUL byte, after a byte-order
    // mark, which stays where it is.
    text = text.substr(0, text.find('\0'));
    std::string out;
    if (text.substr(0, UTF8_BOM.size()) == UTF8_BOM) {
        out.append(UTF8_BOM);
        text.remove_prefix(UTF8_BOM.size());
    }
    std::vector<std::string_view> lines;
    for (size_t start = 0; !text.empty();) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    auto key_of = [](std::string_view line) {
        const size_t eq = line.find('=');
        return eq == std::string_view::npos ? std::string_view() : line.substr(0, eq);
    };
    // The line that counts is the last one of its key.
    size_t last = lines.size();
    bool present[PROXY_SETTING_COUNT] = {};
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line_key = key_of(lines[i]);
        if (line_key == key)
            last = i;
        for (size_t k = 0; k < PROXY_SETTING_COUNT; ++k)
            present[k] = present[k] || (line_key == PROXY_SETTING_NAMES[k].config_key &&
                                        lines[i].find('=') != std::string_view::npos);
    }
    auto new_line = [&](std::string &to) { to.append(key).append("=").append(value); };
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out.append("\n");
        if (i != last) {
            out.append(lines[i]);
            continue;
        }
        if (keep_old_as_comment)
            out.append("#").append(lines[i]).append("\n");
        new_line(out);
    }
    // Keys without a line get one at the end, in the file's order.
    for (size_t k = 0; k < PROXY_SETTING_COUNT; ++k) {
        if (present[k])
            continue;
        if (!out.empty() && out.back() != '\n' && out != UTF8_BOM)
            out.append("\n");
        const std::string_view config_key = PROXY_SETTING_NAMES[k].config_key;
        if (config_key == key)
            new_line(out);
        else
            out.append(config_key).append("=");
        out.append("\n");
    }
    return out;
}

std::string format_config_text(const proxy_values &values)
{
    std::string text;
    for (const proxy_setting_names &names : PROXY_SETTING_NAMES)
        text = rewrite_config_text(text, names.config_key,
                                   proxy_value(values, names.setting).value_or(""), false);
    return text;
}
