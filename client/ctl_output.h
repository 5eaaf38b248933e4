// What harrowctl prints: the settings for a person and for scripts, and
// the changes that monitor shows.
#pragma once

#include <string>
#include <string_view>

#include "ctl_settings.h"

// Shown for a setting that is empty.
constexpr const char *CTL_NOT_SET = "(not set)";

// The three settings, one per line under right-aligned labels; the no-proxy
// list one entry per line.
std::string ctl_format_status(const ctl_values &values);

// One JSON object on one line with the JSON API's member names, the
// no-proxy list as an array split at its commas.
std::string ctl_format_status_json(const ctl_values &values);

// One line for a changed property: its label (or its name, for one that
// harrowctl does not know) and the value as announced.
std::string ctl_format_change(std::string_view property, std::string_view value);

// `text` with control characters written as \xNN, so a hand-edited value
// cannot drive the terminal.
std::string ctl_printable(std::string_view text);
