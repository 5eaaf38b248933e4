// The names that the service and its client must spell alike: the bus
// name, object and interfaces, the polkit actions, the JSON API, and each
// setting's names on the bus, in polkit, in JSON and in the configuration
// file. Names only: what a module does with a setting is in a table of its
// own, indexed by proxy_setting and checked against it with
// proxy_table_in_order().
#pragma once

#include <cstddef>
#include <string_view>

// The order of every table indexed by it.
enum class proxy_setting { http, https, no_proxy };
inline constexpr std::size_t PROXY_SETTING_COUNT = 3;

inline constexpr const char *PROXY_BUS_NAME = "com.zorvik.Proxy1";
inline constexpr const char *PROXY_OBJECT_PATH = "/com/zorvik/Proxy1";
// The setters and properties.
inline constexpr const char *PROXY_INTERFACE = "com.zorvik.Proxy1";
// The JSON API, through its one method.
inline constexpr const char *PROXY_BACKEND_INTERFACE = "com.zorvik.Orvane.Backend1";
inline constexpr const char *PROXY_HANDLE_REQUEST = "HandleRequest";

// A method's polkit action is this prefix and the method's name.
inline constexpr std::string_view PROXY_ACTION_PREFIX = "com.zorvik.proxy1.";
inline constexpr const char *PROXY_HANDLE_REQUEST_ACTION = "com.zorvik.proxy1.HandleRequest";

// Adds and removes no-proxy entries in one call, on the list as the service
// holds it then; authorized as the no-proxy setter, whose change it is.
inline constexpr const char *PROXY_EDIT_NO_PROXY = "EditGlobalNoProxy";

// An AccessDenied whose message starts so refused a change that polkit did
// not decide: it did not answer within the service's bound, or had not
// answered since an earlier check timed out. The check's own words follow.
inline constexpr std::string_view PROXY_UNDECIDED_PREFIX = "Not decided by polkit in time: ";

inline constexpr const char *PROXY_JSON_API = "unified-proxy-configuration";
inline constexpr int PROXY_JSON_API_VERSION = 1;

struct proxy_setting_names {
    proxy_setting setting;
    const char *property;
    const char *setter;
    // The setter's polkit action.
    const char *action;
    // The member of the JSON API's root object.
    const char *json_member;
    // The key of its line in the configuration file.
    const char *config_key;
};

inline constexpr proxy_setting_names PROXY_SETTING_NAMES[] = {
    {proxy_setting::http, "GlobalHTTPProxy", "SetGlobalHTTPProxy",
     "com.zorvik.proxy1.SetGlobalHTTPProxy", "globalHttpProxy", "GlobalHTTPProxy"},
    {proxy_setting::https, "GlobalHTTPSProxy", "SetGlobalHTTPSProxy",
     "com.zorvik.proxy1.SetGlobalHTTPSProxy", "globalHttpsProxy", "GlobalHTTPSProxy"},
    {proxy_setting::no_proxy, "GlobalNoProxy", "SetGlobalNoProxy",
     "com.zorvik.proxy1.SetGlobalNoProxy", "globalNoProxyList", "GlobalNoProxy"},
};

// TRUE when `table` has one row per setting, each at its setting's index.
template <typename Table> constexpr bool proxy_table_in_order(const Table &table)
{
    std::size_t index = 0;
    for (const auto &row : table) {
        if (row.setting != static_cast<proxy_setting>(index))
            return false;
        ++index;
    }
    return index == PROXY_SETTING_COUNT;
}

constexpr const proxy_setting_names &proxy_names(proxy_setting setting)
{
    return PROXY_SETTING_NAMES[static_cast<std::size_t>(setting)];
}

namespace proxy_names_check {

constexpr bool is_action_of(std::string_view action, std::string_view method)
{
    return action.size() == PROXY_ACTION_PREFIX.size() + method.size() &&
           action.starts_with(PROXY_ACTION_PREFIX) && action.ends_with(method);
}

constexpr bool actions_follow_methods()
{
    for (const proxy_setting_names &names : PROXY_SETTING_NAMES) {
        if (!is_action_of(names.action, names.setter))
            return false;
    }
    return is_action_of(PROXY_HANDLE_REQUEST_ACTION, PROXY_HANDLE_REQUEST);
}

} // namespace proxy_names_check

static_assert(proxy_table_in_order(PROXY_SETTING_NAMES));
// The service derives an action from the method called.
static_assert(proxy_names_check::actions_follow_methods());
