// The settings' configuration file: the start's checks of it and of its
// directory, the open-once read, the text format, the size cap, the
// durable write and the leftovers of a write cut short. Holds the text and
// identity of the file as last read or written, so that an edit by hand
// since is seen and taken rather than written over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <glib.h>

#include "proxy_names.h"

struct durafile_pending;

inline constexpr const char *PROXY_MNGR_CONFIG_FILE = "/etc/harrowd/config";

// The three values as the file holds them, raw; absent without a line.
struct proxy_values {
    std::optional<std::string> http;
    std::optional<std::string> https;
    std::optional<std::string> no_proxy;

    bool operator==(const proxy_values &) const = default;
};

// Where each setting's value is held, indexed by proxy_setting.
struct proxy_value_slot {
    proxy_setting setting;
    std::optional<std::string> proxy_values::*field;
};
inline constexpr proxy_value_slot PROXY_VALUE_SLOTS[] = {
    {proxy_setting::http, &proxy_values::http},
    {proxy_setting::https, &proxy_values::https},
    {proxy_setting::no_proxy, &proxy_values::no_proxy},
};
static_assert(proxy_table_in_order(PROXY_VALUE_SLOTS));

inline std::optional<std::string> &proxy_value(proxy_values &values, proxy_setting setting)
{
    return values.*PROXY_VALUE_SLOTS[static_cast<std::size_t>(setting)].field;
}
inline const std::optional<std::string> &proxy_value(const proxy_values &values,
                                                     proxy_setting setting)
{
    return values.*PROXY_VALUE_SLOTS[static_cast<std::size_t>(setting)].field;
}

// Receives the values of the file as read, before anything else is logged
// of the read.
using proxy_mngr_config_take = void (*)(proxy_values &&values);

// The start: finds the owner, checks the directory, removes the leftovers
// of the file and reads it once opened, checked as opened; a missing file
// takes nothing. FALSE once a step fails, its message logged.
bool proxy_mngr_config_load(proxy_mngr_config_take take);

enum class proxy_mngr_config_reread_result {
    // The file is as it was last read or written.
    same,
    // The file is gone: empty values were taken.
    removed,
    // The file has changed: its values were taken.
    read,
};
// Takes the file as it is now when it has changed since it was last read
// or written (by hand, or by another instance), so that a change never
// writes a stale copy back. FALSE when it cannot be read, with `error`
// set and nothing taken.
bool proxy_mngr_config_reread(proxy_mngr_config_take take, proxy_mngr_config_reread_result &result,
                              GError **error);

// The held text after `setting` is set to the raw `value`, as
// rewrite_config_text() makes it.
std::string proxy_mngr_config_rewrite(proxy_setting setting, std::string_view value,
                                      bool keep_old_as_comment);
// `text` as a temporary file beside the config, synced, not yet in place;
// otherwise NULL, the warning logged and `error` holding its reason. A
// text that the start would refuse for its size is never written.
durafile_pending *proxy_mngr_config_prepare(const std::string &text, GError **error);
// The prepared `text` is in place: it is what the file now holds.
void proxy_mngr_config_written(std::string text);

// Removes what a write cut short (by a kill) left beside `path`, logging
// each; a failure is only a warning.
void proxy_mngr_config_remove_leftovers(const char *path);

// Forgets the held text and identity.
void proxy_mngr_config_reset();

// The stateless text format, exposed for tests.
//
// Applies the key=value lines of a configuration file's text, which ends
// at its first NUL byte, to `values`; the last occurrence of a key wins. A
// UTF-8 byte-order mark at the start is skipped.
void parse_config_text(const char *text, proxy_values &values);
// The text after a change of `key` to the raw `value`: the last line of the
// key is rewritten (with `keep_old_as_comment` it stays before the new one,
// behind a "#"), every other line stays as it is and where it is, a
// byte-order mark included; each of the three keys without a line gets one
// at the end, in the file's order, empty unless it is `key`.
std::string rewrite_config_text(std::string_view text, std::string_view key,
                                std::string_view value, bool keep_old_as_comment);
// The written form of a new file: the three lines, raw values.
std::string format_config_text(const proxy_values &values);
