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
// "<path>.XXXXXX" only once synced, so a crash can leave a stray one only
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

// Removes what an interrupted durafile_set_file_contents_with_sync_full()
// may have left beside `path`: regular files named "<path>.XXXXXX", each X
// one of A-Z, a-z and 0-9. Links are not followed (a link of that name is
// no leftover and stays, as do directories and every other name). Calls
// `removed` with the path of each file removed. FALSE with a G_FILE_ERROR
// (code from errno) that names the directory or the file when the
// directory cannot be read or a leftover cannot be removed; the ones
// reported up to then are gone.
gboolean durafile_remove_leftovers(const gchar *path,
                                   void (*removed)(const gchar *leftover, gpointer user_data),
                                   gpointer user_data,
                                   GError **error);
