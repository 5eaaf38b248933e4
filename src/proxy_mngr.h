// The three global proxy settings: storage, configuration file, validation,
// masking, and propagation to the system with a debounced daemon reload.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <glib.h>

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

// TRUE when the value is stored (or already equal). A change is written to
// the configuration file first and taken only once written, then handed
// to the system with a reload; on failure (PROXY_MNGR_ERROR) nothing
// changes.
bool proxy_mngr_set_global_http_proxy(std::optional<std::string_view> value, GError **error);
bool proxy_mngr_set_global_https_proxy(std::optional<std::string_view> value, GError **error);
bool proxy_mngr_set_global_no_proxy(std::optional<std::string_view> value, GError **error);

// TRUE when no daemon reload is pending: none waits for its time and none
// is in flight.
bool proxy_mngr_is_idle();

// The stateless pieces of the module, exposed for tests.
struct proxy_values {
    std::optional<std::string> http;
    std::optional<std::string> https;
    std::optional<std::string> no_proxy;
};
// Applies the key=value lines of a configuration file's text, which ends
// at its first NUL byte, to `values`; the last occurrence of a key wins.
void parse_config_text(const char *text, proxy_values &values);
// The file's written form: always the three lines, raw values.
std::string format_config_text(const proxy_values &values);
// The password of a proxy URL replaced by as many "*" as it has characters.
std::optional<std::string> mask_proxy_credentials(const std::optional<std::string> &value);
// The a{ss} dictionary handed to the system, as a floating reference.
GVariant *build_propagation_dict(const proxy_values &values);
