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

// "<base>.XXXXXX", as named below or by g_mkstemp_full().
bool is_temporary_name(std::string_view name, std::string_view base)
{
    if (name.size() != base.size() + 1 + NAME_RANDOM_LENGTH || name.substr(0, base.size()) != base ||
        name[base.size()] != '.')
        return false;
    const std::string_view letters(NAME_LETTERS, sizeof NAME_LETTERS - 1);
    return name.substr(base.size() + 1).find_first_not_of(letters) == std::string_view::npos;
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

gboolean durafile_set_file_contents_with_sync_full(const gchar *path,
                                                   const gchar *contents,
                                                   gssize length,
                                                   uid_t owner,
                                                   gid_t group,
                                                   mode_t mode,
                                                   GError **error)
{
    g_return_val_if_fail(path != nullptr, FALSE);
    g_return_val_if_fail(contents != nullptr || length == 0, FALSE);
    g_return_val_if_fail(error == nullptr || *error == nullptr, FALSE);

    const size_t size = length < 0 ? strlen(contents) : static_cast<size_t>(length);

    // Beside the target, so that the rename stays within one file system.
    // Unnamed where the file system allows it: the file gets a name only
    // once its contents are on disk, so a crash while writing leaves
    // nothing behind.
    g_autofree gchar *dir = g_path_get_dirname(path);
    owned_fd fd(open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    const bool unnamed = fd.fd >= 0;
    std::string temp_path = std::string(path) + ".XXXXXX";
    if (!unnamed) {
        // Created private; the requested mode is applied once the owner is
        // right.
        fd.fd = g_mkstemp_full(temp_path.data(), O_RDWR | O_CLOEXEC, 0600);
        if (fd.fd < 0)
            return fail(error, errno, "create a temporary file for", path);
    }
    temp_file_guard temp{temp_path};
    temp.armed = !unnamed;

    // Before fchmod: a change of owner clears the set-user-ID and
    // set-group-ID bits.
    if (owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) {
        if (fchown(fd.fd, owner, group) < 0)
            return fail(error, errno, "set the owner of", path);
    }
    // A default ACL of the directory gives the new file an ACL of its own,
    // whose entries the mode would not show: `mode` alone decides.
    if (fremovexattr(fd.fd, ACCESS_ACL) < 0 && errno != ENODATA && errno != ENOTSUP)
        return fail(error, errno, "remove the access control list of", path);
    if (fchmod(fd.fd, mode) < 0)
        return fail(error, errno, "set the mode of", path);

    if (!write_all(fd.fd, contents, size))
        return fail(error, errno, "write", path);
    if (fsync(fd.fd) < 0)
        return fail(error, errno, "sync", path);

    if (unnamed && !link_unnamed(fd.fd, temp_path))
        return fail(error, errno, "name the temporary file for", path);
    temp.armed = true;

    // Linux releases the descriptor even when close() reports EINTR, and the
    // data is already on disk by now; any other error counts.
    if (close(fd.release()) < 0 && errno != EINTR)
        return fail(error, errno, "close", path);

    if (rename(temp_path.c_str(), path) < 0)
        return fail(error, errno, "replace", path);
    temp.armed = false;

    // Without this the rename itself may not survive a crash. The new file
    // is in place by now, so a failure here only reports that it may not be
    // durable yet.
    owned_fd dir_fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.fd < 0)
        return fail(error, errno, "open the directory of", path);
    if (fsync(dir_fd.fd) < 0)
        return fail(error, errno, "sync the directory of", path);
    return TRUE;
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
        if (!S_ISREG(st.st_mode))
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
