// What harrowctl prints: the settings for a person and for scripts, and
// the changes that monitor shows.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "ctl_settings.h"

// Shown for a setting that is empty.
constexpr const char *CTL_NOT_SET = "(not set)";

// The three settings, one per line under right-aligned labels; the no-proxy
// list one entry per line.
std::string ctl_format_status(const ctl_values &values);

// How JSON is written, as systemd's tools name it: --json=short, one line
// (also plain --json), or --json=pretty, indented for a person.
enum class ctl_json_style { short_form, pretty };
void ctl_set_json_style(ctl_json_style style);
// json_dumps() flags: `flags` with the layout of the chosen style.
size_t ctl_json_flags(size_t flags);

// One JSON object with the JSON API's member names, the no-proxy list as an
// array split at its commas.
std::string ctl_format_status_json(const ctl_values &values);

// One line for a changed property: its label (or its name, for one that
// harrowctl does not know) and the value as announced.
std::string ctl_format_change(std::string_view property, std::string_view value);

// How the terminal reads bytes beyond ASCII: as UTF-8, or as some 8-bit
// character set in which 0x80-0x9F are the C1 control characters.
enum class ctl_charset { utf8, eight_bit };

// The locale's, as setlocale(LC_CTYPE, "") made it.
ctl_charset ctl_locale_charset();

// `text` with nothing that can drive the terminal, so that a hand-edited
// value or an argument is only ever shown: C0 controls and DEL as \xNN,
// C1 controls (U+0080-U+009F) as \u00NN, bytes that are not UTF-8 as \xNN.
// For an 8-bit terminal every byte beyond ASCII is written as \xNN.
std::string ctl_printable(std::string_view text, ctl_charset charset);
std::string ctl_printable(std::string_view text);

// Writes `text` to `out` and flushes it; FALSE with errno set when either
// failed.
bool ctl_write_out(FILE *out, std::string_view text);
