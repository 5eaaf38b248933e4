#include "proxy_mngr.h"

#include <algorithm>
#include <array>
#include <utility>

#include "durafile.h"
#include "hallgate.h"
#include "logging.h"
#include "no_proxy_list.h"
#include "proxy_mngr_reload.h"
#include "utf8_variant.h"
#include "vetra.h"

namespace {

constexpr const char *CONFIG_FILE = PROXY_MNGR_CONFIG_FILE;

// The settings as this module keeps them, indexed by proxy_setting, which
// is also the order of the dictionary handed to the system.
struct setting_row {
    proxy_setting setting;
    // Its key in the dictionary that hallgate takes.
    const char *system_key;
    gboolean (*validate)(const gchar *);
    // An absent value is valid without asking the validator.
    bool absent_is_valid;
    // A stored value that the validator refuses (only a hand edit can
    // store one) is read as empty and handed on as empty; a change keeps
    // its line as a comment.
    bool hide_refused;
    // As the messages name it; never with its value.
    const char *name;
    const char *invalid_message;
    void (*log_updated)();
};

constexpr setting_row MNGR_SETTINGS[] = {
    {proxy_setting::http, "http", vetra_proxy, false, true,
     "global HTTP proxy", "Invalid global HTTP proxy",
     [] { g_log(nullptr, G_LOG_LEVEL_INFO, "%sUpdated global HTTP proxy", ""); }},
    {proxy_setting::https, "https", vetra_proxy, false, true,
     "global HTTPS proxy", "Invalid global HTTPS proxy",
     [] { g_log(nullptr, G_LOG_LEVEL_INFO, "%sUpdated global HTTPS proxy", ""); }},
    {proxy_setting::no_proxy, "noproxy", vetra_noproxy, true, true,
     "global no_proxy", "Invalid global no_proxy",
     [] { g_log(nullptr, G_LOG_LEVEL_INFO, "%sUpdated global no_proxy", ""); }},
};
static_assert(proxy_table_in_order(MNGR_SETTINGS));

constexpr const setting_row &mngr_row(proxy_setting setting)
{
    return MNGR_SETTINGS[static_cast<size_t>(setting)];
}

// Per setting: whether the stored value is one the validator refuses.
using refused_flags = std::array<bool, PROXY_SETTING_COUNT>;

struct settings_state {
    // The raw stored values, passwords in clear. Absent until setup loads
    // them.
    proxy_values values;
    // Judged once, when the values are taken or set, not on every read.
    refused_flags refused{};
    // What a read of the file again replaced, until compared.
    proxy_values replaced;
};
settings_state state;

// Absent equals only absent; the empty text is a value like any other.
bool same_value(const std::optional<std::string> &stored, std::optional<std::string_view> value)
{
    if (!stored || !value)
        return !stored && !value;
    return *stored == *value;
}

refused_flags refused_of(const proxy_values &values)
{
    refused_flags refused{};
    for (const setting_row &row : MNGR_SETTINGS) {
        const std::optional<std::string> &value = proxy_value(values, row.setting);
        refused[static_cast<size_t>(row.setting)] =
            row.hide_refused && value && !row.validate(value->c_str());
    }
    return refused;
}

// What the system gets: a value that reads as empty is handed on as empty.
proxy_values handed_on(const proxy_values &values, const refused_flags &refused)
{
    proxy_values out = values;
    for (const setting_row &row : MNGR_SETTINGS) {
        if (refused[static_cast<size_t>(row.setting)])
            proxy_value(out, row.setting).emplace();
    }
    return out;
}

void warn_refused_values(const refused_flags &refused)
{
    for (const setting_row &row : MNGR_SETTINGS) {
        const std::string_view key = proxy_names(row.setting).config_key;
        if (refused[static_cast<size_t>(row.setting)])
            g_log(nullptr, G_LOG_LEVEL_WARNING,
                  "%sConfig file %s: the value of %.*s is not valid; it is shown and handed on "
                  "as empty",
                  "", CONFIG_FILE, static_cast<int>(key.size()), key.data());
    }
}

// Takes the values of the file as read.
void take_values(proxy_values &&values)
{
    state.refused = refused_of(values);
    warn_refused_values(state.refused);
    state.values = std::move(values);
}

// Takes the values of the file as read again, keeping those it replaces.
void take_values_anew(proxy_values &&values)
{
    state.replaced = std::move(state.values);
    take_values(std::move(values));
}

// Hands the stored values on.
void apply_system_proxies(bool reload)
{
    g_autoptr(GError) error = nullptr;
    // hallgate_set_proxy() consumes the floating dictionary.
    if (!hallgate_set_proxy(build_propagation_dict(handed_on(state.values, state.refused)),
                            &error)) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to set proxies via Hallgate: %s", "",
              error->message);
        return;
    }
    if (reload)
        proxy_mngr_reload_changed();
}

// Takes the file as it is now when it has changed since it was last read
// or written, so that neither a read serves nor a change writes back a
// stale copy. TRUE with `changed` telling which stored values differ now;
// FALSE when the file cannot be read, with `error` set.
bool reread_if_changed(proxy_mngr_changes &changed, GError **error)
{
    changed = {};
    // The common case, a file as it was, costs one lstat() and no copy.
    proxy_mngr_config_reread_result result;
    if (!proxy_mngr_config_reread(take_values_anew, result, error))
        return false;
    if (result == proxy_mngr_config_reread_result::same)
        return true;
    for (const setting_row &row : MNGR_SETTINGS)
        changed[static_cast<size_t>(row.setting)] =
            proxy_value(state.replaced, row.setting) != proxy_value(state.values, row.setting);
    state.replaced = {};
    return true;
}

bool any_changed(const proxy_mngr_changes &changed)
{
    return std::find(changed.begin(), changed.end(), true) != changed.end();
}

// Before a change of `row`: the file as it is now, so that a hand edit is
// kept. A hand edit taken in is served from now on, so it is handed on at
// once, whatever becomes of the change. FALSE when the file cannot be read.
bool take_file_before_change(const setting_row &row, GError **error)
{
    proxy_mngr_changes changed_by_hand;
    g_autoptr(GError) read_error = nullptr;
    if (!reread_if_changed(changed_by_hand, &read_error)) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to write proxy config file: %s", "",
              read_error->message);
        g_set_error(error, PROXY_MNGR_ERROR, PROXY_MNGR_ERROR_STORE, "Failed to store the %s: %s",
                    row.name, read_error->message);
        return false;
    }
    if (any_changed(changed_by_hand))
        apply_system_proxies(true);
    return true;
}

// A change counts only once it is both stored and handed to the system,
// so the two writes go in this order: the config's new text is written
// and synced beside it; proxy.env is written; only then is the config
// replaced by a rename. A failure before the rename leaves both files as
// they were (the config's temporary file removed); a failed rename, which
// is all that can fail after proxy.env is written, writes proxy.env back
// from the values still stored.
bool set_value(const setting_row &row, std::optional<std::string_view> value, GError **error)
{
    if (!take_file_before_change(row, error))
        return false;
    std::optional<std::string> &stored = proxy_value(state.values, row.setting);
    if (same_value(stored, value))
        return true;
    std::optional<std::string> copy;
    if (value)
        copy.emplace(*value);
    if (copy ? !row.validate(copy->c_str()) : !row.absent_is_valid && !row.validate(nullptr)) {
        g_set_error_literal(error, PROXY_MNGR_ERROR, PROXY_MNGR_ERROR_INVALID,
                            row.invalid_message);
        return false;
    }
    const size_t index = static_cast<size_t>(row.setting);
    const bool keep_refused_line = state.refused[index];
    proxy_values next = state.values;
    std::optional<std::string> &next_value = proxy_value(next, row.setting);
    next_value = std::move(copy);
    refused_flags next_refused = state.refused;
    next_refused[index] = false;
    const std::string text =
        proxy_mngr_config_rewrite(row.setting, next_value.value_or(""), keep_refused_line);

    g_autoptr(GError) step_error = nullptr;
    durafile_pending *pending = proxy_mngr_config_prepare(text, &step_error);
    if (pending == nullptr) {
        g_set_error(error, PROXY_MNGR_ERROR, PROXY_MNGR_ERROR_STORE, "Failed to store the %s: %s",
                    row.name, step_error->message);
        return false;
    }
    if (!hallgate_set_proxy(build_propagation_dict(handed_on(next, next_refused)), &step_error)) {
        durafile_discard(pending);
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to set proxies via Hallgate: %s", "",
              step_error->message);
        g_set_error(error, PROXY_MNGR_ERROR, PROXY_MNGR_ERROR_STORE,
                    "Failed to hand on the %s: %s", row.name, step_error->message);
        return false;
    }
    gboolean replaced = FALSE;
    if (!durafile_commit(pending, &replaced, &step_error)) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to write proxy config file: %s", "",
              step_error->message);
        if (!replaced) {
            g_autoptr(GError) back_error = nullptr;
            if (!hallgate_set_proxy(
                    build_propagation_dict(handed_on(state.values, state.refused)), &back_error))
                g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to set proxies via Hallgate: %s",
                      "", back_error->message);
            g_set_error(error, PROXY_MNGR_ERROR, PROXY_MNGR_ERROR_STORE,
                        "Failed to store the %s: %s", row.name, step_error->message);
            return false;
        }
        // Only the directory's sync failed: both files hold the change,
        // which therefore counts; the warning says it may not be durable.
    }
    if (keep_refused_line) {
        const std::string_view key = proxy_names(row.setting).config_key;
        g_log(nullptr, G_LOG_LEVEL_WARNING,
              "%sConfig file %s: kept the line of %.*s that was not valid as a comment", "",
              CONFIG_FILE, static_cast<int>(key.size()), key.data());
    }
    row.log_updated();
    stored = next_value;
    state.refused[index] = false;
    proxy_mngr_config_written(text);
    proxy_mngr_reload_changed();
    return true;
}

// A hand-edited proxy that the validator refuses reads as empty: it is
// not handed on, and its password may be spelled so that no mask finds it.
std::string shown_proxy(proxy_setting setting)
{
    if (state.refused[static_cast<size_t>(setting)])
        return std::string();
    std::optional<std::string> masked = mask_proxy_credentials(proxy_value(state.values, setting));
    return masked ? std::move(*masked) : std::string();
}

} // namespace

G_DEFINE_QUARK(proxy-mngr-error-quark, proxy_mngr_error)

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
    for (const setting_row &row : MNGR_SETTINGS) {
        const std::optional<std::string> &value = proxy_value(values, row.setting);
        g_variant_builder_add_value(
            &builder, g_variant_new_dict_entry(g_variant_new_string(row.system_key),
                                               new_string_variant(value ? value->c_str() : "")));
    }
    return g_variant_builder_end(&builder);
}

bool proxy_mngr_setup()
{
    HARROWD_ASSERT(!state.values.https, "global_https_proxy == NULL");
    HARROWD_ASSERT(!state.values.http, "global_http_proxy == NULL");
    HARROWD_ASSERT(!state.values.no_proxy, "global_no_proxy == NULL");

    if (!proxy_mngr_config_load(take_values)) {
        proxy_mngr_cleanup();
        return false;
    }
    for (const char *path : HALLGATE_WRITTEN_PATHS)
        proxy_mngr_config_remove_leftovers(path);
    apply_system_proxies(false);
    return true;
}

// The one teardown of the three modules, for the failed start and the end.
void proxy_mngr_cleanup()
{
    state = {};
    proxy_mngr_config_reset();
    proxy_mngr_reload_cancel();
}

std::string proxy_mngr_get_global_http_proxy()
{
    return shown_proxy(proxy_setting::http);
}

std::string proxy_mngr_get_global_https_proxy()
{
    return shown_proxy(proxy_setting::https);
}

std::optional<std::string> proxy_mngr_get_global_no_proxy()
{
    // A hand-edited list that the validator refuses reads as empty.
    const std::optional<std::string> &no_proxy = state.values.no_proxy;
    if (!no_proxy)
        return vetra_noproxy(nullptr) ? std::nullopt : std::optional<std::string>(std::string());
    if (state.refused[static_cast<size_t>(proxy_setting::no_proxy)])
        return std::string();
    return no_proxy;
}

bool proxy_mngr_set_global_http_proxy(std::optional<std::string_view> value, GError **error)
{
    return set_value(mngr_row(proxy_setting::http), value, error);
}

bool proxy_mngr_set_global_https_proxy(std::optional<std::string_view> value, GError **error)
{
    return set_value(mngr_row(proxy_setting::https), value, error);
}

bool proxy_mngr_set_global_no_proxy(std::optional<std::string_view> value, GError **error)
{
    return set_value(mngr_row(proxy_setting::no_proxy), value, error);
}

bool proxy_mngr_edit_global_no_proxy(const std::vector<std::string> &add,
                                     const std::vector<std::string> &remove,
                                     std::vector<std::string> &absent, GError **error)
{
    const setting_row &row = mngr_row(proxy_setting::no_proxy);
    if (!take_file_before_change(row, error))
        return false;
    // The list as it is shown, which is the one its editors see.
    const std::string before = proxy_mngr_get_global_no_proxy().value_or("");
    std::string after = no_proxy_add(before, add);
    after = no_proxy_remove(after, remove, absent);
    if (after == before)
        return true;
    return set_value(row, after, error);
}

const char *proxy_mngr_invalid_message(proxy_setting setting)
{
    return mngr_row(setting).invalid_message;
}

void proxy_mngr_shutdown(void (*completion)())
{
    proxy_mngr_reload_stop(completion);
}

proxy_mngr_changes proxy_mngr_reread()
{
    proxy_mngr_changes changed;
    g_autoptr(GError) error = nullptr;
    if (!reread_if_changed(changed, &error)) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to read the config file again: %s", "",
              error->message);
        return {};
    }
    if (any_changed(changed))
        apply_system_proxies(true);
    return changed;
}

bool proxy_mngr_is_idle()
{
    return proxy_mngr_reload_is_idle();
}
