// Authorization layer: asks polkit whether a bus peer may perform an action.
#pragma once

#include <glib.h>

#define KAVRO_ERROR (kavro_error_quark())
GQuark kavro_error_quark(void);

typedef enum {
    // polkit said no (or would need interaction we do not offer).
    KAVRO_ERROR_NOT_AUTHORIZED = 1,
    // polkit could not be asked, or failed; the message carries its reason.
    KAVRO_ERROR_FAILED = 2,
    // polkit, or the bus on the way to it, did not answer within
    // KAVRO_CHECK_TIMEOUT_MS.
    KAVRO_ERROR_TIMED_OUT = 3,
    // kavro_check_auth() called without a successful kavro_init().
    KAVRO_ERROR_NOT_INITIALIZED = 4,
} KavroError;

// How long one authorization check may block the caller.
#define KAVRO_CHECK_TIMEOUT_MS 3000

// Starts opening the library's own connection to the system bus (honours
// DBUS_SYSTEM_BUS_ADDRESS) and returns without waiting for it; fails only
// when the bus address cannot be determined. Whether the bus can be reached
// shows at the first check. Does nothing when already initialised.
gboolean kavro_init(GError **error);

// Asks polkit, without user interaction, whether the bus peer `sender`
// (a unique name) may perform `action_id`; a peer that the bus knows as
// uid 0 is authorized without asking, as polkit would. FALSE with an error
// otherwise: a denial names the action, a failure carries polkit's (or the
// bus's) message, and a polkit or bus that does not answer in time counts
// as a denial. The first check waits for the connection kavro_init()
// started; a connect that failed is reported by every check. Blocks the
// calling thread for at most KAVRO_CHECK_TIMEOUT_MS in all, connection
// included. Once a check has timed out, later ones fail at once
// (KAVRO_ERROR_TIMED_OUT, "polkit is not answering") until polkit answers
// again: the connect has completed, or the same check, asked again in the
// background with the same bound, has had an answer; that is found without
// waiting, at the next check. Root still gets through meanwhile, on the
// bus's word.
gboolean kavro_check_auth(const gchar *sender, const gchar *action_id, GError **error);

// Closes what kavro_init() opened, cancelling a connect still in progress
// and waiting for it to wind down. Safe to call when not initialised, and
// again after a release.
void kavro_release(void);
