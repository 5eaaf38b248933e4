// The bus service: private system-bus connection, the object
// /com/zorvik/Proxy1 with its two interfaces, and the name com.zorvik.Proxy1.
#pragma once

#include <optional>
#include <string>

#include "orvane.h"

// Initialises authorization and requests the bus connection asynchronously.
// FALSE on failure, already logged and torn down. `stop_begun` is asked
// before a call that would change a setting (a setter, a JSON change) is
// authorized: once it says TRUE, such calls are answered at once, without
// asking polkit, with a refusal saying that the service is stopping; reads
// are still served.
bool proxy_dbus_setup(bool (*stop_begun)());

// Releases the name and tears the service down, then runs `completion`
// once: before returning when no name was requested, otherwise when the
// name release has run the teardown.
void proxy_dbus_shutdown(void (*completion)());

// How the JSON API's no-proxy list maps to the one text of the setting,
// exposed for tests. Filling splits at every ","; joining puts a ","
// only after a non-empty joined text, and fails on an item without text.
void fill_no_proxy_list(orv_array *list, const std::optional<std::string> &no_proxy,
                        orv_error **error);
bool join_no_proxy_list(orv_array *list, std::string &joined);
