// Collects what the code under test logs through g_log, by level.
#pragma once

#include <glib.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

struct log_capture {
    // Levels as plain bits: 256 lies outside the enum type's range in C++,
    // so the level is never copied as that type (a lambda's conversion
    // thunk would).
    std::vector<std::pair<guint, std::string>> lines;
    guint handler = 0;

    static void collect(const gchar *, GLogLevelFlags level, const gchar *message,
                        gpointer self) noexcept
    {
        guint bits = 0;
        std::memcpy(&bits, &level, sizeof bits);
        static_cast<log_capture *>(self)->lines.emplace_back(bits & ~G_LOG_FLAG_FATAL, message);
    }

    log_capture()
    {
        handler = g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(~0), collect, this);
    }
    ~log_capture() { g_log_remove_handler(nullptr, handler); }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    // The messages logged at exactly `level` (a GLogLevelFlags bit).
    std::vector<std::string> at(guint level) const
    {
        std::vector<std::string> found;
        for (const auto &[bits, text] : lines)
            if (bits == level)
                found.push_back(text);
        return found;
    }
    // At the daemon's own error level, the first user level.
    std::vector<std::string> errors() const { return at(1u << G_LOG_LEVEL_USER_SHIFT); }
};
