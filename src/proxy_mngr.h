// The three global proxy settings: storage, validation, masking and
// propagation to the system; the interface of the settings to the rest of
// the daemon. The configuration file (proxy_mngr_config.h) and the daemon
// reload (proxy_mngr_reload.h) are modules of their own below it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

#include "proxy_mngr_config.h"

// Checks the configuration directory and file, loads the stored values and
// hands them to the system once. FALSE on failure, already logged and
// cleaned up after.
bool proxy_mngr_setup();
// Forgets the values and cancels a pending daemon reload. Idempotent.
void proxy_mngr_cleanup();
// For the stop, once no change can come any more: a daemon reload still
// pending is made at once (one in flight is waited for), and `completion`
// runs once none is pending, or after two seconds in all, when what is
// left is cancelled and the failure logged. Runs `completion` before
// returning when nothing is pending.
void proxy_mngr_shutdown(void (*completion)());

// Read paths: passwords in proxy URLs are masked.
std::string proxy_mngr_get_global_http_proxy();
std::string proxy_mngr_get_global_https_proxy();
// Absent only when nothing is stored and the validator accepts that.
std::optional<std::string> proxy_mngr_get_global_no_proxy();

#define PROXY_MNGR_ERROR (proxy_mngr_error_quark())
GQuark proxy_mngr_error_quark();

enum proxy_mngr_error_code {
    // The validator refuses the value; the message is the bus's
    // "Invalid global HTTP proxy" (…).
    PROXY_MNGR_ERROR_INVALID = 1,
    // The configuration file could not be written, or would pass the
    // size that the start accepts; the message names the setting and the
    // reason, never a value.
    PROXY_MNGR_ERROR_STORE = 2,
};

// TRUE when the value is stored (or already equal). A change is taken
// only once it is both written to the configuration file and handed to the
// system (a reload follows); on failure (PROXY_MNGR_ERROR) nothing changes.
// The file is read anew first when it has changed since it was last read
// or written, so that an edit by hand is kept.
bool proxy_mngr_set_global_http_proxy(std::optional<std::string_view> value, GError **error);
bool proxy_mngr_set_global_https_proxy(std::optional<std::string_view> value, GError **error);
bool proxy_mngr_set_global_no_proxy(std::optional<std::string_view> value, GError **error);
// Edits the no-proxy list as it is now, in one step, so that an edit by
// hand since the caller last read it is kept: the entries of `add` (each
// may hold several, comma-separated) that it lacks are added at its end,
// then those of `remove` taken out; those of `remove` that it did not hold
// go to `absent`. Stored and handed on as the setter does; TRUE without a
// write when nothing changes.
bool proxy_mngr_edit_global_no_proxy(const std::vector<std::string> &add,
                                     const std::vector<std::string> &remove,
                                     std::vector<std::string> &absent, GError **error);
// The message of PROXY_MNGR_ERROR_INVALID for `setting`.
const char *proxy_mngr_invalid_message(proxy_setting setting);

// Per setting, whether its stored value changed.
using proxy_mngr_changes = std::array<bool, PROXY_SETTING_COUNT>;

// Takes the configuration file anew when it has changed since it was last
// read or written (an identity check: one lstat() when it has not), and
// hands the values on when they differ; before every read, and for an
// instance that got the bus name only after another one let it go. A file
// that cannot be read is logged and the values stay. Returns the settings
// whose values changed, for the callers to announce.
proxy_mngr_changes proxy_mngr_reread();

// TRUE when no daemon reload is pending: none waits for its time and none
// is in flight.
bool proxy_mngr_is_idle();

// The stateless pieces of the module, exposed for tests.
//
// The password of a proxy URL replaced by as many "*" as it has characters.
std::optional<std::string> mask_proxy_credentials(const std::optional<std::string> &value);
// The a{ss} dictionary handed to the system, as a floating reference.
GVariant *build_propagation_dict(const proxy_values &values);
