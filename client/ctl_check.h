// Whether common clients send a URL through the proxy or go direct, for
// the settings as the service shows them, and which no-proxy entries some
// of them ignore. Each client reads http_proxy, https_proxy and no_proxy
// (in the case it reads) as the service publishes them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "ctl_settings.h"

enum class ctl_client { curl, wget, python_urllib, python_requests, go, node_undici, apt };

// In the order of ctl_client; the names are the JSON members of check.
constexpr std::array<const char *, 7> CTL_CLIENT_NAMES = {
    "curl", "wget", "python-urllib", "python-requests", "go", "node-undici", "apt"};

enum class ctl_host_kind { name, ipv4, ipv6 };

struct ctl_url {
    bool https = false;
    // In lower case, as written; an IPv6 address without its brackets.
    std::string host;
    ctl_host_kind kind = ctl_host_kind::name;
    // The host read as an IPv4 address in any form inet_aton(3) takes
    // (127.2, 0x7f000002, 2130706434, 0177.0.0.2), in dotted-quad form;
    // empty when it is not one. Some clients read it so, others as a name.
    std::string ipv4;
};

// http[s]://[USERINFO@]HOST[:PORT][/...], the scheme in either case; false
// with a message for anything else.
bool ctl_parse_url(std::string_view text, ctl_url &url, std::string &error);

enum class ctl_why {
    // The setting for the URL's scheme is empty.
    no_proxy_set,
    // `entry` matched the host.
    entry_matches,
    // Through the proxy: no entry matched.
    no_entry_matches,
    // Through the HTTP proxy: an https URL with no HTTPS proxy set, and the
    // client falls back to http_proxy.
    http_fallback,
    // The client never proxies localhost or a loopback address.
    loopback,
};

struct ctl_route {
    bool proxy = false;
    ctl_why why = ctl_why::no_proxy_set;
    std::string entry;
};

ctl_route ctl_route_for(ctl_client client, const ctl_url &url, const ctl_values &values);

// The masked proxy a client that proxies the URL uses: the HTTPS proxy for
// an https URL (the HTTP proxy when that is unset, as some clients fall
// back to it), the HTTP proxy for an http URL; empty when there is none.
std::string ctl_proxy_for(const ctl_url &url, const ctl_values &values);

// What a client sends to an https:// proxy: a TLS handshake (an ordinary
// proxy, which speaks plain HTTP, cannot answer it), a plain CONNECT, or
// not established.
enum class ctl_proxy_talk { tls, plain, unknown };

// For the check command: one line per client, and one JSON object.
std::string ctl_format_check(std::string_view text, const ctl_url &url, const ctl_values &values);
std::string ctl_format_check_json(std::string_view text, const ctl_url &url,
                                  const ctl_values &values);

// The warnings for a proxy URL just set as `setting`: an https:// URL for
// the HTTPS proxy (clients differ on it), and a user or password that
// apt's credentials file cannot carry. `url` may hold a password: nothing
// of it is copied or shown.
std::vector<std::string> ctl_proxy_warnings(proxy_setting setting, std::string_view url);

// One warning for each of `entries` that some client ignores, in part or
// in whole, naming the clients and the fix; `list` is the whole no-proxy
// list the entries end up in (an entry's companion may be there already).
std::vector<std::string> ctl_no_proxy_warnings(const std::vector<std::string> &entries,
                                               const std::vector<std::string> &list);
