// The daemon reload that follows the settings' changes: a burst of changes
// asks systemd once, a second after its last change; only a busy answer is
// followed by another request, a second later, for as long as systemd
// stays busy. One request at a time; the stop makes a pending one at once
// and waits a bounded time for it.
#pragma once

#include <glib.h>

// A change was handed to the system: the wait before the reload starts
// anew.
void proxy_mngr_reload_changed();
// No change can come any more: a reload still waiting is made at once (one
// in flight is waited for), and `completion` runs once none is pending, or
// after two seconds in all, when what is left is cancelled and the failure
// logged. Runs `completion` before returning when nothing is pending.
void proxy_mngr_reload_stop(void (*completion)());
// Ends everything pending without a word: the waits are removed, a request
// in flight is cancelled and its answer awaited, and the stop's completion
// is forgotten. Idempotent.
void proxy_mngr_reload_cancel();
// TRUE when no reload is pending: none waits for its time and none is in
// flight.
bool proxy_mngr_reload_is_idle();

// Where the reload's waits run; GLib's main context unless set otherwise.
struct proxy_mngr_reload_clock {
    guint (*add_timeout)(guint interval_ms, GSourceFunc function, gpointer data);
    gboolean (*remove)(guint id);
};
// For a clock of the caller's own, such as a test's; set only while idle.
void proxy_mngr_reload_set_clock(const proxy_mngr_reload_clock &clock);
