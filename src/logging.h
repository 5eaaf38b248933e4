// Log levels and fatal checks shared by the daemon's modules.
#pragma once

#include <glib.h>

// Errors go to the first application-defined GLib level, above the GLib
// levels, so that nothing in GLib treats them as fatal.
inline constexpr GLogLevelFlags LOG_LEVEL_APP_ERROR =
    static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT);

// A broken invariant is a programming error: abort with the function and
// the condition as written in `text`, whatever the build type.
#define HARROWD_ASSERT(expr, text)                                            \
    do {                                                                      \
        if (G_UNLIKELY(!(expr)))                                              \
            g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__,        \
                                     G_STRFUNC, text);                        \
    } while (0)
