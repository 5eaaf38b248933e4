// What every fuzz target shares: a check that stops the run with a message
// saying which rule broke, and a quiet GLib log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <glib.h>

// The input as it can be read in a terminal: bytes outside printable
// ASCII as \xNN, cut after `limit` bytes.
inline std::string fuzz_shown(std::string_view text, size_t limit = 300)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    out += '"';
    if (text.size() > limit)
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

[[noreturn]] inline void fuzz_fail(const char *file, int line, const char *condition,
                                   const std::string &message)
{
    std::fprintf(stderr, "\n==== INVARIANT BROKEN (%s:%d): %s\n==== %s\n", file, line, condition,
                 message.c_str());
    std::fflush(stderr);
    __builtin_trap();
}

// The message is built only when the check fails.
#define FUZZ_CHECK(condition, message)                                     \
    do {                                                                   \
        if (!(condition))                                                  \
            fuzz_fail(__FILE__, __LINE__, #condition, (message));          \
    } while (0)

// A plain function, not a lambda: the lambda's thunk would pass the level
// on, and level 256 lies outside GLogLevelFlags's range in C++ (UBSan).
inline void fuzz_drop_log_message(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// The code under test logs through g_log (e.g. "Invalid proxy stored!");
// that is not a finding, and it would bury libFuzzer's own output.
inline void fuzz_silence_glib_log()
{
    g_log_set_default_handler(fuzz_drop_log_message, nullptr);
}
