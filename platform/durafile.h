// Durable file layer: replaces a file so that a crash leaves either the old
// or the new contents, never a mix.
#pragma once

#include <glib.h>
#include <sys/types.h>

// Writes `length` bytes of `contents` (or strlen(contents) when `length` is
// negative; embedded NUL bytes are written as they are) to a new temporary
// file beside `path`, sets its owner and group unless given -1 (as fchown
// does: -1 keeps that one; a set-group-ID directory's group is replaced by
// a group given), removes the access control list that a default ACL of
// the directory gave it, gives it exactly `mode` whatever the umask - so
// the owner, the group and `mode` are all there is to its permissions -
// syncs it, renames it over `path` and syncs the directory. The temporary
// file is unnamed (O_TMPFILE) while it is written and gets its name
// ".<base>.durafile-XXXXXX" beside `path` only once synced, so a crash can leave a stray one only
// in the moment between naming and renaming; where the file system has no
// O_TMPFILE it is named from the start.
// On failure the temporary file is removed and a G_FILE_ERROR (code from
// errno) names the path and the reason; the contents never appear in an
// error message. Only a failure to sync the directory comes after the
// rename: then `path` already has the new contents, which may not yet be
// durable.
gboolean durafile_set_file_contents_with_sync_full(const gchar *path,
                                                   const gchar *contents,
                                                   gssize length,
                                                   uid_t owner,
                                                   gid_t group,
                                                   mode_t mode,
                                                   GError **error);

// The same without either sync: readers still see the old contents or the
// new, never a mix, but after a power loss the file may hold either or be
// empty. For files that are made anew at every boot, for which a sync buys
// nothing.
gboolean durafile_replace_file_contents(const gchar *path,
                                        const gchar *contents,
                                        gssize length,
                                        uid_t owner,
                                        gid_t group,
                                        mode_t mode,
                                        GError **error);

// The same in two steps, for a caller that must make another change
// durable before this one takes effect: prepare writes and syncs the
// temporary file, which stays unnamed until the commit where the file
// system allows it (NULL with the error above on failure, nothing left);
// commit renames it over `path` and syncs the directory (`replaced`, may
// be NULL, tells whether `path` has the new contents, as after a failure
// to sync the directory), and discard removes it. Either of the two
// consumes the pending write.
struct durafile_pending;
durafile_pending *durafile_prepare_file_contents(const gchar *path,
                                                 const gchar *contents,
                                                 gssize length,
                                                 uid_t owner,
                                                 gid_t group,
                                                 mode_t mode,
                                                 GError **error);
gboolean durafile_commit(durafile_pending *pending, gboolean *replaced, GError **error);
void durafile_discard(durafile_pending *pending);

// Removes what an interrupted write may have left beside `path`: regular
// files named ".<base>.durafile-XXXXXX" (<base> the last component of
// `path`, each X one of A-Z, a-z and 0-9) owned by the effective user.
// Links are not followed (a link of that name is no leftover and stays, as
// do directories, files of other users and every other name). Calls
// `removed` with the path of each file removed. FALSE with a G_FILE_ERROR
// (code from errno) that names the directory or the file when the
// directory cannot be read or a leftover cannot be removed; the ones
// reported up to then are gone.
gboolean durafile_remove_leftovers(const gchar *path,
                                   void (*removed)(const gchar *leftover, gpointer user_data),
                                   gpointer user_data,
                                   GError **error);
