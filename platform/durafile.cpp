#include "durafile.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "owned.h"

namespace {

// Where the kernel keeps a file's POSIX access ACL, present only when it
// says more than the mode.
constexpr const char *ACCESS_ACL = "system.posix_acl_access";

// The temporary file, unlinked on scope exit unless it was renamed into place.
struct temp_file_guard {
    const std::string &path;
    bool armed = true;

    explicit temp_file_guard(const std::string &value) : path(value) {}
    temp_file_guard(const temp_file_guard &) = delete;
    temp_file_guard &operator=(const temp_file_guard &) = delete;
    ~temp_file_guard()
    {
        if (armed)
            unlink(path.c_str());
    }
};

// `saved_errno` is taken by value at the call site, before anything in here
// (or the guards' cleanup) can change errno.
gboolean fail(GError **error, int saved_errno, const char *what, const gchar *path)
{
    g_autofree gchar *display = g_filename_display_name(path);
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno), "Failed to %s %s: %s",
                what, display, g_strerror(saved_errno));
    return FALSE;
}

bool write_all(int fd, const gchar *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            // A regular file that accepts nothing is as good as full.
            errno = ENOSPC;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The six characters that fill in "XXXXXX", as g_mkstemp() uses them.
constexpr char NAME_LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t NAME_RANDOM_LENGTH = 6;

// A temporary file is named ".<base>.durafile-XXXXXX": hidden, and with a
// marker that no name an administrator gives a backup is likely to carry,
// since the removal of leftovers trusts the name.
constexpr std::string_view TEMP_PREFIX = ".";
constexpr std::string_view TEMP_MARKER = ".durafile-";

std::string temporary_template(const gchar *path)
{
    g_autofree gchar *dir = g_path_get_dirname(path);
    g_autofree gchar *base = g_path_get_basename(path);
    std::string name(TEMP_PREFIX);
    name.append(base).append(TEMP_MARKER).append(NAME_RANDOM_LENGTH, 'X');
    g_autofree gchar *full = g_build_filename(dir, name.c_str(), nullptr);
    return full;
}

// ".<base>.durafile-XXXXXX", as named below or by g_mkstemp_full().
bool is_temporary_name(std::string_view name, std::string_view base)
{
    const size_t fixed = TEMP_PREFIX.size() + base.size() + TEMP_MARKER.size();
    if (name.size() != fixed + NAME_RANDOM_LENGTH || name.substr(0, TEMP_PREFIX.size()) != TEMP_PREFIX ||
        name.substr(TEMP_PREFIX.size(), base.size()) != base ||
        name.substr(TEMP_PREFIX.size() + base.size(), TEMP_MARKER.size()) != TEMP_MARKER)
        return false;
    const std::string_view letters(NAME_LETTERS, sizeof NAME_LETTERS - 1);
    return name.substr(fixed).find_first_not_of(letters) == std::string_view::npos;
}

// Gives the unnamed file `fd` the unique name `name_template` ("…XXXXXX",
// filled in). linkat() on /proc/self/fd needs no privilege, unlike
// AT_EMPTY_PATH.
bool link_unnamed(int fd, std::string &name_template)
{
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    const std::string base = name_template;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name_template = base;
        for (size_t i = name_template.size() - NAME_RANDOM_LENGTH; i < name_template.size(); ++i)
            name_template[i] = NAME_LETTERS[g_random_int_range(0, sizeof NAME_LETTERS - 1)];
        if (linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, name_template.c_str(),
                   AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

} // namespace

struct durafile_pending {
    std::string path;
    // The template until the file is named, then its name.
    std::string temp_path;
    // The unnamed file, still open; -1 once it has a name.
    owned_fd unnamed{-1};
    // Whether the commit syncs the directory.
    bool sync = true;
};

namespace {

durafile_pending *prepare(const gchar *path, const gchar *contents, gssize length, uid_t owner,
                          gid_t group, mode_t mode, bool sync, GError **error)
{
    g_return_val_if_fail(path != nullptr, nullptr);
    g_return_val_if_fail(contents != nullptr || length == 0, nullptr);
    g_return_val_if_fail(error == nullptr || *error == nullptr, nullptr);

    const size_t size = length < 0 ? strlen(contents) : static_cast<size_t>(length);

    // Beside the target, so that the rename stays within one file system.
    // Unnamed where the file system allows it: the file gets a name only
    // once its contents are on disk, so a crash while writing leaves
    // nothing behind.
    g_autofree gchar *dir = g_path_get_dirname(path);
    owned_fd fd(open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    const bool unnamed = fd.fd >= 0;
    std::string temp_path = temporary_template(path);
    if (!unnamed) {
        // Created private; the requested mode is applied once the owner is
        // right.
        fd.fd = g_mkstemp_full(temp_path.data(), O_RDWR | O_CLOEXEC, 0600);
        if (fd.fd < 0) {
            fail(error, errno, "create a temporary file for", path);
            return nullptr;
        }
    }
    temp_file_guard temp{temp_path};
    temp.armed = !unnamed;

    // Before fchmod: a change of owner clears the set-user-ID and
    // set-group-ID bits.
    if (owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) {
        if (fchown(fd.fd, owner, group) < 0) {
            fail(error, errno, "set the owner of", path);
            return nullptr;
        }
    }
    // A default ACL of the directory gives the new file an ACL of its own,
    // whose entries the mode would not show: `mode` alone decides.
    if (fremovexattr(fd.fd, ACCESS_ACL) < 0 && errno != ENODATA && errno != ENOTSUP) {
        fail(error, errno, "remove the access control list of", path);
        return nullptr;
    }
    if (fchmod(fd.fd, mode) < 0) {
        fail(error, errno, "set the mode of", path);
        return nullptr;
    }

    if (!write_all(fd.fd, contents, size)) {
        fail(error, errno, "write", path);
        return nullptr;
    }
    if (sync && fsync(fd.fd) < 0) {
        fail(error, errno, "sync", path);
        return nullptr;
    }

    // An unnamed file stays so until the commit: a kill before it leaves
    // nothing behind.
    if (unnamed) {
        auto *pending = new durafile_pending{path, std::move(temp_path)};
        pending->unnamed.fd = fd.release();
        pending->sync = sync;
        return pending;
    }

    // Linux releases the descriptor even when close() reports EINTR, and the
    // data is already on disk by now; any other error counts.
    if (close(fd.release()) < 0 && errno != EINTR) {
        fail(error, errno, "close", path);
        return nullptr;
    }
    temp.armed = false;
    auto *pending = new durafile_pending{path, std::move(temp_path)};
    pending->sync = sync;
    return pending;
}

} // namespace

durafile_pending *durafile_prepare_file_contents(const gchar *path,
                                                 const gchar *contents,
                                                 gssize length,
                                                 uid_t owner,
                                                 gid_t group,
                                                 mode_t mode,
                                                 GError **error)
{
    return prepare(path, contents, length, owner, group, mode, true, error);
}

gboolean durafile_commit(durafile_pending *pending, gboolean *replaced, GError **error)
{
    g_return_val_if_fail(pending != nullptr, FALSE);
    g_return_val_if_fail(error == nullptr || *error == nullptr, FALSE);
    const std::unique_ptr<durafile_pending> owner(pending);
    const char *path = pending->path.c_str();
    if (replaced != nullptr)
        *replaced = FALSE;

    temp_file_guard temp{pending->temp_path};
    temp.armed = false;
    if (pending->unnamed.fd >= 0) {
        if (!link_unnamed(pending->unnamed.fd, pending->temp_path))
            return fail(error, errno, "name the temporary file for", path);
        temp.armed = true;
        if (close(pending->unnamed.release()) < 0 && errno != EINTR)
            return fail(error, errno, "close", path);
    }
    temp.armed = true;
    if (rename(pending->temp_path.c_str(), path) < 0)
        return fail(error, errno, "replace", path);
    temp.armed = false;
    if (replaced != nullptr)
        *replaced = TRUE;
    if (!pending->sync)
        return TRUE;

    // Without this the rename itself may not survive a crash. The new file
    // is in place by now, so a failure here only reports that it may not be
    // durable yet.
    g_autofree gchar *dir = g_path_get_dirname(path);
    owned_fd dir_fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.fd < 0)
        return fail(error, errno, "open the directory of", path);
    if (fsync(dir_fd.fd) < 0)
        return fail(error, errno, "sync the directory of", path);
    return TRUE;
}

void durafile_discard(durafile_pending *pending)
{
    if (pending == nullptr)
        return;
    // An unnamed file goes with its descriptor.
    if (pending->unnamed.fd < 0)
        unlink(pending->temp_path.c_str());
    delete pending;
}

gboolean durafile_set_file_contents_with_sync_full(const gchar *path,
                                                   const gchar *contents,
                                                   gssize length,
                                                   uid_t owner,
                                                   gid_t group,
                                                   mode_t mode,
                                                   GError **error)
{
    durafile_pending *pending =
        durafile_prepare_file_contents(path, contents, length, owner, group, mode, error);
    return pending != nullptr && durafile_commit(pending, nullptr, error);
}

gboolean durafile_replace_file_contents(const gchar *path,
                                        const gchar *contents,
                                        gssize length,
                                        uid_t owner,
                                        gid_t group,
                                        mode_t mode,
                                        GError **error)
{
    durafile_pending *pending = prepare(path, contents, length, owner, group, mode, false, error);
    return pending != nullptr && durafile_commit(pending, nullptr, error);
}

gboolean durafile_remove_leftovers(const gchar *path,
                                   void (*removed)(const gchar *leftover, gpointer user_data),
                                   gpointer user_data,
                                   GError **error)
{
    g_return_val_if_fail(path != nullptr, FALSE);
    g_return_val_if_fail(error == nullptr || *error == nullptr, FALSE);

    g_autofree gchar *dir = g_path_get_dirname(path);
    g_autofree gchar *base = g_path_get_basename(path);
    owned_fd dir_fd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir_fd.fd < 0)
        return fail(error, errno, "open the directory of", path);
    // The stream owns the descriptor from here on.
    const owned<DIR, closedir> stream(fdopendir(dir_fd.fd));
    if (!stream)
        return fail(error, errno, "read the directory of", path);
    const int fd = dir_fd.release();

    for (;;) {
        errno = 0;
        const struct dirent *entry = readdir(stream.get());
        if (entry == nullptr) {
            if (errno != 0)
                return fail(error, errno, "read the directory of", path);
            return TRUE;
        }
        if (!is_temporary_name(entry->d_name, base))
            continue;
        struct stat st;
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
            if (errno == ENOENT)
                continue;
            g_autofree gchar *leftover = g_build_filename(dir, entry->d_name, nullptr);
            return fail(error, errno, "examine", leftover);
        }
        // Only what this user can have made: an administrator's file of
        // the same name stays.
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
            continue;
        g_autofree gchar *leftover = g_build_filename(dir, entry->d_name, nullptr);
        if (unlinkat(fd, entry->d_name, 0) < 0) {
            if (errno == ENOENT)
                continue;
            return fail(error, errno, "remove", leftover);
        }
        if (removed != nullptr)
            removed(leftover, user_data);
    }
}
