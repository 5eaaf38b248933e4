// The settings as harrowctl shows them to a person; their names on the
// bus, in polkit and in JSON are in proxy_names.h.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "proxy_names.h"

struct ctl_setting_texts {
    proxy_setting setting;
    // As a person reads it, in status and monitor output.
    const char *label;
    // In "the service refused the ...".
    const char *what;
};

constexpr std::array<ctl_setting_texts, PROXY_SETTING_COUNT> CTL_SETTING_TEXTS = {{
    {proxy_setting::http, "HTTP proxy", "HTTP proxy"},
    {proxy_setting::https, "HTTPS proxy", "HTTPS proxy"},
    {proxy_setting::no_proxy, "No proxy", "no-proxy list"},
}};
static_assert(proxy_table_in_order(CTL_SETTING_TEXTS));

constexpr const ctl_setting_texts &ctl_texts(proxy_setting setting)
{
    return CTL_SETTING_TEXTS[static_cast<std::size_t>(setting)];
}

// The values as the service shows them (passwords masked), indexed by
// proxy_setting.
using ctl_values = std::array<std::string, PROXY_SETTING_COUNT>;
