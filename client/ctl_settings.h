// The three settings as harrowctl names them: on the bus, in polkit, on
// the screen and in JSON.
#pragma once

#include <array>
#include <cstddef>
#include <string>

enum class ctl_setting { http, https, no_proxy };

struct ctl_setting_names {
    const char *property;
    const char *setter;
    const char *action;
    // As a person reads it, in status and monitor output.
    const char *label;
    // The member of the JSON API.
    const char *json_member;
    // In "the service refused the ...".
    const char *what;
};

constexpr std::array<ctl_setting_names, 3> CTL_SETTINGS = {{
    {"GlobalHTTPProxy", "SetGlobalHTTPProxy", "com.zorvik.proxy1.SetGlobalHTTPProxy",
     "HTTP proxy", "globalHttpProxy", "HTTP proxy"},
    {"GlobalHTTPSProxy", "SetGlobalHTTPSProxy", "com.zorvik.proxy1.SetGlobalHTTPSProxy",
     "HTTPS proxy", "globalHttpsProxy", "HTTPS proxy"},
    {"GlobalNoProxy", "SetGlobalNoProxy", "com.zorvik.proxy1.SetGlobalNoProxy", "No proxy",
     "globalNoProxyList", "no-proxy list"},
}};

constexpr const ctl_setting_names &ctl_names(ctl_setting setting)
{
    return CTL_SETTINGS[static_cast<std::size_t>(setting)];
}

// The three values as the service shows them (passwords masked), in the
// order of ctl_setting.
using ctl_values = std::array<std::string, 3>;
