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
// as a denial (KAVRO_ERROR_TIMED_OUT). The first check waits for the
// connection kavro_init() started; a connect that failed is reported by
// every check. Blocks the calling thread for at most KAVRO_CHECK_TIMEOUT_MS
// in all, connection included.
//
// A check still unanswered half-way through its bound has polkit asked,
// beside it, something cheap about nobody (its BackendName). When the check
// times out, that probe tells a polkit that is slow about this caller only
// (answered: only this check fails, and the next is asked as usual) from
// one that answers nobody (the probe still out: later checks fail at once,
// KAVRO_ERROR_TIMED_OUT, "polkit is not answering", so that a polkit that
// does not answer costs one bound, not one per queued check). polkitd
// runs its rules in one loop, so a rule that is slow for one subject
// holds up every answer, the probe's too, for as long. Polkit answers again
// once the connect has completed, or once the probe, which has a bound of
// its own after the check's, has had an answer; that is found without
// waiting, at the next check, and a probe without one is followed by
// another. Root still gets through meanwhile, on the bus's word.
gboolean kavro_check_auth(const gchar *sender, const gchar *action_id, GError **error);

// Closes what kavro_init() opened, cancelling a connect still in progress
// and waiting for it to wind down. Safe to call when not initialised, and
// again after a release.
void kavro_release(void);
