// String variants for texts that may come from a hand-edited file.
#pragma once

#include <glib.h>

// GVariant strings must be UTF-8; a stored value need not be (the
// configuration file is not validated). Such bytes become U+FFFD instead of
// making the variant, and with it the message, invalid.
inline GVariant *new_string_variant(const char *text)
{
    if (g_utf8_validate(text, -1, nullptr))
        return g_variant_new_string(text);
    return g_variant_new_take_string(g_utf8_make_valid(text, -1));
}
