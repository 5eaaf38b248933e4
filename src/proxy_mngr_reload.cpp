#include "proxy_mngr_reload.h"

#include <utility>

#include <gio/gio.h>

#include "hallgate.h"
#include "logging.h"
#include "owned.h"

namespace {

constexpr guint RELOAD_DELAY_MS = 1000;
constexpr guint RELOAD_RETRY_MS = 1000;
// The stop makes a pending reload at once and waits this long for it.
constexpr guint STOP_BOUND_MS = 2000;

// What is pending. A wait (after a change or a busy answer) may also run
// beside a request in flight: it ends in a request of its own only once
// none is in flight.
enum class reload_phase {
    // No wait, no request.
    idle,
    // A wait runs; no request is in flight.
    waiting,
    // A request is in flight.
    in_flight,
    // A request is in flight, and a wait ended meanwhile: one more
    // follows it at once.
    in_flight_again,
};

struct reload_state {
    reload_phase phase = reload_phase::idle;
    // The wait before the next request; 0 = none runs.
    guint wait_id = 0;
    // Set while a request is in flight.
    owned_object<GCancellable> request;
    // Set from the stop until nothing is pending any more.
    void (*stop_completion)() = nullptr;
    guint stop_bound_id = 0;
};
reload_state state;

proxy_mngr_reload_clock reload_clock = {g_timeout_add, g_source_remove};

bool in_flight()
{
    return state.phase == reload_phase::in_flight || state.phase == reload_phase::in_flight_again;
}

void remove_wait_source(guint id)
{
    if (!reload_clock.remove(id))
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed reset timer for daemon reload", "");
}

void remove_source(guint id)
{
    reload_clock.remove(id);
}

void on_answer(GObject *, GAsyncResult *result, gpointer) noexcept;

void start_request()
{
    state.request.reset(g_cancellable_new());
    state.phase = reload_phase::in_flight;
    hallgate_daemon_reload_async(state.request.get(), on_answer, nullptr);
}

gboolean on_wait_end(gpointer) noexcept
{
    state.wait_id = 0;
    if (in_flight())
        state.phase = reload_phase::in_flight_again;
    else
        start_request();
    return G_SOURCE_REMOVE;
}

void arm_wait(guint interval_ms)
{
    g_clear_handle_id(&state.wait_id, remove_wait_source);
    state.wait_id = reload_clock.add_timeout(interval_ms, on_wait_end, nullptr);
    if (state.phase == reload_phase::idle)
        state.phase = reload_phase::waiting;
}

// Once the stop waits for it and nothing is pending any more.
void complete_stop_when_idle()
{
    if (state.stop_completion == nullptr || state.phase != reload_phase::idle)
        return;
    g_clear_handle_id(&state.stop_bound_id, remove_source);
    // Cleared before it runs: whatever it does, it runs once.
    std::exchange(state.stop_completion, nullptr)();
}

gboolean on_stop_bound(gpointer) noexcept
{
    state.stop_bound_id = 0;
    g_log(nullptr, LOG_LEVEL_APP_ERROR,
          "%sFailed to do daemon reload via Hallgate: not done within %u ms of the stop", "",
          STOP_BOUND_MS);
    g_clear_handle_id(&state.wait_id, remove_wait_source);
    // A request in flight ends at once; its answer completes the stop.
    if (in_flight()) {
        state.phase = reload_phase::in_flight;
        g_cancellable_cancel(state.request.get());
    } else {
        state.phase = reload_phase::idle;
        complete_stop_when_idle();
    }
    return G_SOURCE_REMOVE;
}

// `again`: one more request follows this one anyway.
void after_failed_request(const GError *error, bool again)
{
    // Cancelled only at the stop's bound, which says so, or by the
    // cancel, which wants nothing more.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    // Only a busy systemd is asked again, silently and without limit;
    // after a timeout it may still be at work on the request.
    if (!g_error_matches(error, HALLGATE_ERROR, HALLGATE_ERROR_TRY_AGAIN)) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to do daemon reload via Hallgate: %s", "",
              error->message);
        return;
    }
    // A change since the request has armed a wait of its own.
    if (state.wait_id != 0 || again)
        return;
    arm_wait(RELOAD_RETRY_MS);
}

void on_answer(GObject *, GAsyncResult *result, gpointer) noexcept
{
    g_autoptr(GError) error = nullptr;
    const bool done = hallgate_daemon_reload_finish(result, &error);
    if (const GError *restart = hallgate_daemon_reload_restart_error(result))
        g_log(nullptr, LOG_LEVEL_APP_ERROR,
              "%sFailed to restart the opted-in services via Hallgate: %s", "", restart->message);
    const bool again = state.phase == reload_phase::in_flight_again;
    state.request.reset();
    state.phase = state.wait_id != 0 ? reload_phase::waiting : reload_phase::idle;
    if (!done)
        after_failed_request(error, again);
    if (again)
        start_request();
    complete_stop_when_idle();
}

} // namespace

void proxy_mngr_reload_changed()
{
    // Every change restarts the wait, so a burst gives one reload.
    arm_wait(RELOAD_DELAY_MS);
}

void proxy_mngr_reload_stop(void (*completion)())
{
    state.stop_completion = completion;
    if (state.phase != reload_phase::idle) {
        g_clear_handle_id(&state.stop_bound_id, remove_source);
        state.stop_bound_id = reload_clock.add_timeout(STOP_BOUND_MS, on_stop_bound, nullptr);
        // No more changes come: the wait for them is over.
        if (state.wait_id != 0) {
            g_clear_handle_id(&state.wait_id, remove_wait_source);
            if (in_flight())
                state.phase = reload_phase::in_flight_again;
            else
                start_request();
        }
    }
    complete_stop_when_idle();
}

void proxy_mngr_reload_cancel()
{
    g_clear_handle_id(&state.wait_id, remove_wait_source);
    g_clear_handle_id(&state.stop_bound_id, remove_source);
    state.stop_completion = nullptr;
    // A request still in flight ends at once once cancelled; its answer
    // must have come before the module is gone.
    if (state.request) {
        state.phase = reload_phase::in_flight;
        g_cancellable_cancel(state.request.get());
        while (state.request)
            g_main_context_iteration(nullptr, TRUE);
    }
    state = {};
}

bool proxy_mngr_reload_is_idle()
{
    return state.phase == reload_phase::idle;
}

void proxy_mngr_reload_set_clock(const proxy_mngr_reload_clock &to)
{
    reload_clock = to;
}
