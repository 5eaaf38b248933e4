#include "ctl_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <glib.h>
#include <jansson.h>

#include "owned.h"
#include "no_proxy_list.h"
#include "ctl_output.h"

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    return out;
}

bool all_digits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// An address in network byte order; IPv4 in the first four bytes.
struct address {
    bool v6 = false;
    unsigned char bytes[16] = {};
};

bool parse_address(const std::string &text, address &out)
{
    if (inet_pton(AF_INET, text.c_str(), out.bytes) == 1) {
        out.v6 = false;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), out.bytes) == 1) {
        out.v6 = true;
        return true;
    }
    return false;
}

bool same_prefix(const address &a, const address &b, int bits)
{
    const int whole = bits / 8;
    if (std::memcmp(a.bytes, b.bytes, static_cast<size_t>(whole)) != 0)
        return false;
    const int rest = bits % 8;
    if (rest == 0)
        return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return ((a.bytes[whole] ^ b.bytes[whole]) & mask) == 0;
}

// A no-proxy entry of a form the service takes, read once.
struct entry {
    enum kind { domain, ipv4, ipv6, cidr4, cidr6, other } kind = other;
    // In lower case, as written.
    std::string text;
    // A domain without its leading dot.
    std::string name;
    bool dot = false;
    address addr;
    int prefix = -1;
};

entry read_entry(std::string_view text)
{
    entry e;
    e.text = lower(text);
    const size_t slash = e.text.find('/');
    if (slash != std::string::npos) {
        const std::string bits = e.text.substr(slash + 1);
        if (bits.empty() || bits.size() > 3 ||
            !all_digits(bits) ||
            !parse_address(e.text.substr(0, slash), e.addr))
            return e;
        e.prefix = std::stoi(bits);
        if (e.prefix > (e.addr.v6 ? 128 : 32))
            return e;
        e.kind = e.addr.v6 ? entry::cidr6 : entry::cidr4;
        return e;
    }
    if (parse_address(e.text, e.addr)) {
        e.kind = e.addr.v6 ? entry::ipv6 : entry::ipv4;
        return e;
    }
    if (e.text.empty() || e.text.find_first_of("*:[] \t") != std::string::npos)
        return e;
    e.kind = entry::domain;
    e.dot = e.text.front() == '.';
    e.name = e.dot ? e.text.substr(1) : e.text;
    return e;
}

// The host as the URL writes it: an IPv6 address in brackets.
std::string written(const ctl_url &url)
{
    return url.kind == ctl_host_kind::ipv6 ? "[" + url.host + "]" : url.host;
}

bool host_address(const ctl_url &url, address &out)
{
    return url.kind != ctl_host_kind::name && parse_address(url.host, out);
}

// The host itself or a sub-domain of `name`.
bool exact_or_below(std::string_view host, std::string_view name)
{
    return host == name || ends_with(host, "." + std::string(name));
}

bool in_network(const entry &e, const ctl_url &url)
{
    address a;
    return host_address(url, a) && a.v6 == e.addr.v6 && same_prefix(a, e.addr, e.prefix);
}

bool same_address(const entry &e, const ctl_url &url)
{
    address a;
    return host_address(url, a) && a.v6 == e.addr.v6 &&
           std::memcmp(a.bytes, e.addr.bytes, a.v6 ? 16 : 4) == 0;
}

// Each client's rule for one entry and one host.

// Names match as the host or a sub-domain, with or without the dot. An
// IPv4 address matches by value, an IPv4 network of 1-32 bits by prefix
// (of 0 bits never); an IPv6 address only as the same text (::1, not
// 0::1), an IPv6 network never.
bool curl_matches(const entry &e, const ctl_url &url)
{
    switch (e.kind) {
    case entry::domain:
        return url.kind == ctl_host_kind::name && exact_or_below(url.host, e.name);
    case entry::ipv4:
        return same_address(e, url);
    case entry::ipv6:
        return url.kind == ctl_host_kind::ipv6 && url.host == e.text;
    case entry::cidr4:
        return e.prefix >= 1 && in_network(e, url);
    case entry::cidr6:
    case entry::other:
        break;
    }
    return false;
}

// The entry as text at the end of the host, after a dot or as all of it:
// ".example.com" leaves out example.com, addresses match as text, and a
// network never does.
bool wget_matches(const entry &e, const ctl_url &url)
{
    if (e.kind == entry::other || !ends_with(url.host, e.text))
        return false;
    const size_t before = url.host.size() - e.text.size();
    return before == 0 || e.dot || url.host[before - 1] == '.';
}

// A plain string suffix of the host, dot and all: ".example.com" leaves out
// example.com, "example.com" takes in notexample.com, an address matches as
// text, and a network is never a suffix.
bool suffix_matches(const entry &e, const ctl_url &url)
{
    return e.kind != entry::other && ends_with(url.host, e.text);
}

// The host as written in the URL, as a name: without the leading dot, the
// host or a sub-domain. An IPv6 host keeps its brackets, so a bare IPv6
// entry never matches; a network never does.
bool written_name_matches(const entry &e, const ctl_url &url)
{
    if (e.kind == entry::other || e.kind == entry::cidr4 || e.kind == entry::cidr6)
        return false;
    const std::string name = e.dot ? e.name : e.text;
    return exact_or_below(written(url), name);
}

// Its own rule on top of urllib's: for an IPv4 host the address itself or
// an IPv4 network of 1-32 bits; for any other host a plain suffix.
bool requests_matches(const entry &e, const ctl_url &url)
{
    if (written_name_matches(e, url))
        return true;
    if (url.kind == ctl_host_kind::ipv4) {
        if (e.kind == entry::cidr4)
            return e.prefix >= 1 && in_network(e, url);
        return e.text == url.host;
    }
    return e.kind != entry::other && ends_with(url.host, e.text);
}

// ".example.com" only below it, "example.com" itself too; addresses by
// value, networks of either family by prefix.
bool go_matches(const entry &e, const ctl_url &url)
{
    switch (e.kind) {
    case entry::domain:
        if (url.kind != ctl_host_kind::name)
            return false;
        return e.dot ? ends_with(url.host, e.text) : exact_or_below(url.host, e.name);
    case entry::ipv4:
    case entry::ipv6:
        return same_address(e, url);
    case entry::cidr4:
    case entry::cidr6:
        return in_network(e, url);
    case entry::other:
        break;
    }
    return false;
}

bool is_loopback(const ctl_url &url)
{
    address a;
    if (url.kind == ctl_host_kind::name)
        return url.host == "localhost";
    if (!host_address(url, a))
        return false;
    if (!a.v6)
        return a.bytes[0] == 127;
    static const unsigned char ONE[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(a.bytes, ONE, 16) == 0;
}

struct client_rules {
    bool (*matches)(const entry &, const ctl_url &);
    // With https_proxy unset, an https URL goes through http_proxy.
    bool https_falls_back;
    // localhost and loopback addresses go direct whatever the list says.
    bool loopback_direct;
};

// In the order of ctl_client.
constexpr client_rules RULES[] = {
    {curl_matches, false, false},           // curl
    {wget_matches, false, false},           // wget
    {written_name_matches, false, false},   // python-urllib
    {requests_matches, false, false},       // python-requests
    {go_matches, false, true},              // go
    {written_name_matches, true, false},    // node-undici
    {suffix_matches, true, false},          // apt
};

const client_rules &rules(ctl_client client)
{
    return RULES[static_cast<size_t>(client)];
}

const char *client_name(size_t index)
{
    return CTL_CLIENT_NAMES[index];
}

const std::string &value(const ctl_values &values, proxy_setting setting)
{
    return values[static_cast<size_t>(setting)];
}

std::string why_text(const ctl_route &route, const ctl_url &url)
{
    switch (route.why) {
    case ctl_why::no_proxy_set:
        return url.https ? "no proxy set for https" : "no proxy set for http";
    case ctl_why::entry_matches:
        return "\"" + ctl_printable(route.entry) + "\" matches";
    case ctl_why::no_entry_matches:
        return "no entry matches";
    case ctl_why::http_fallback:
        return "no entry matches; no HTTPS proxy is set, so the HTTP proxy";
    case ctl_why::loopback:
        return "localhost and loopback addresses always go direct";
    }
    return "";
}

// "a, b and c".
std::string listed(const std::vector<std::string> &names)
{
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

// The clients whose rule does not match `e` for `url`.
std::vector<std::string> missing(const entry &e, const ctl_url &url)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < CTL_CLIENT_NAMES.size(); ++i) {
        if (!RULES[i].matches(e, url))
            names.emplace_back(client_name(i));
    }
    return names;
}

} // namespace

bool ctl_parse_url(std::string_view text, ctl_url &url, std::string &error)
{
    // JSON output holds it as it is.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        error = "the URL is not UTF-8 text";
        return false;
    }
    const size_t colon = text.find("://");
    const std::string scheme = lower(text.substr(0, colon));
    if (colon == std::string_view::npos || (scheme != "http" && scheme != "https")) {
        error = "the URL to check begins with http:// or https://";
        return false;
    }
    std::string_view rest = text.substr(colon + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const size_t at = rest.rfind('@');
    if (at != std::string_view::npos)
        rest.remove_prefix(at + 1);

    std::string_view host = rest;
    std::string_view port;
    if (rest.starts_with('[')) {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            error = "the URL's IPv6 address has no closing \"]\"";
            return false;
        }
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) {
            error = "the URL has text after its IPv6 address";
            return false;
        }
        if (!after.empty())
            port = after.substr(1);
    } else if (const size_t p = rest.find(':'); p != std::string_view::npos) {
        host = rest.substr(0, p);
        port = rest.substr(p + 1);
    }
    if (!all_digits(port) || port.size() > 5 ||
        (!port.empty() && std::stoi(std::string(port)) > 65535)) {
        error = "the URL's port is not a number from 0 to 65535";
        return false;
    }
    if (host.empty()) {
        error = "the URL has no host";
        return false;
    }

    url.https = scheme == "https";
    url.host = lower(host);
    address a;
    if (rest.starts_with('[')) {
        if (!parse_address(url.host, a) || !a.v6) {
            error = "the URL's host in brackets is not an IPv6 address";
            return false;
        }
        url.kind = ctl_host_kind::ipv6;
    } else if (parse_address(url.host, a) && !a.v6) {
        url.kind = ctl_host_kind::ipv4;
    } else if (url.host.find_first_of(" \t\r\n[]") != std::string::npos) {
        error = "the URL's host is not a name or an address";
        return false;
    } else {
        url.kind = ctl_host_kind::name;
    }
    return true;
}

ctl_route ctl_route_for(ctl_client client, const ctl_url &url, const ctl_values &values)
{
    const client_rules &r = rules(client);
    ctl_route route;
    const bool fallback = url.https && value(values, proxy_setting::https).empty() &&
                          r.https_falls_back && !value(values, proxy_setting::http).empty();
    const std::string &proxy =
        value(values, url.https ? proxy_setting::https : proxy_setting::http);
    if (proxy.empty() && !fallback)
        return route;
    if (r.loopback_direct && is_loopback(url)) {
        route.why = ctl_why::loopback;
        return route;
    }
    for (const std::string &text : no_proxy_split(value(values, proxy_setting::no_proxy))) {
        if (r.matches(read_entry(text), url)) {
            route.why = ctl_why::entry_matches;
            route.entry = text;
            return route;
        }
    }
    route.proxy = true;
    route.why = fallback ? ctl_why::http_fallback : ctl_why::no_entry_matches;
    return route;
}

std::string ctl_proxy_for(const ctl_url &url, const ctl_values &values)
{
    const std::string &https = value(values, proxy_setting::https);
    if (url.https && !https.empty())
        return https;
    return value(values, proxy_setting::http);
}

std::string ctl_format_check(std::string_view text, const ctl_url &url, const ctl_values &values)
{
    const std::string proxy = ctl_proxy_for(url, values);
    std::string out = ctl_printable(text) + "\n";
    out += "  proxy: " + (proxy.empty() ? std::string(CTL_NOT_SET) : ctl_printable(proxy)) + "\n";
    size_t width = 0;
    for (const char *name : CTL_CLIENT_NAMES)
        width = std::max(width, std::strlen(name));
    for (size_t i = 0; i < CTL_CLIENT_NAMES.size(); ++i) {
        const ctl_route route = ctl_route_for(static_cast<ctl_client>(i), url, values);
        const std::string name = client_name(i);
        out += "  " + name + std::string(width - name.size(), ' ') + "  ";
        out += route.proxy ? "proxy " : "direct";
        out += "  " + why_text(route, url) + "\n";
    }
    return out;
}

std::string ctl_format_check_json(std::string_view text, const ctl_url &url,
                                  const ctl_values &values)
{
    owned_json clients(json_object());
    for (size_t i = 0; i < CTL_CLIENT_NAMES.size(); ++i) {
        const ctl_route route = ctl_route_for(static_cast<ctl_client>(i), url, values);
        json_object_set_new(clients.get(), client_name(i),
                            json_string(route.proxy ? "proxy" : "direct"));
    }
    const std::string proxy = ctl_proxy_for(url, values);
    owned_json object(json_object());
    json_object_set_new(object.get(), "url", json_stringn(text.data(), text.size()));
    json_object_set_new(object.get(), "proxy", json_stringn(proxy.data(), proxy.size()));
    json_object_set(object.get(), "clients", clients.get());
    g_autofree char *dumped = json_dumps(object.get(), JSON_COMPACT | JSON_PRESERVE_ORDER);
    return dumped != nullptr ? std::string(dumped) + "\n" : std::string();
}

std::vector<std::string> ctl_no_proxy_warnings(const std::vector<std::string> &entries,
                                               const std::vector<std::string> &list)
{
    std::vector<std::string> warnings;
    std::vector<std::string> seen;
    for (const std::string &text : entries) {
        if (std::find(seen.begin(), seen.end(), text) != seen.end())
            continue;
        seen.push_back(text);
        const entry e = read_entry(text);
        const std::string shown = "\"" + ctl_printable(text) + "\"";
        ctl_url url;
        switch (e.kind) {
        case entry::domain: {
            if (!e.dot)
                break;
            const bool companion =
                std::any_of(list.begin(), list.end(),
                            [&](const std::string &other) { return lower(other) == e.name; });
            url.host = e.name;
            const std::vector<std::string> names = missing(e, url);
            if (!companion && !names.empty())
                warnings.push_back(shown + " leaves out " + ctl_printable(e.name) + " itself for " +
                                   listed(names) + ": add " + ctl_printable(e.name) + " too");
            break;
        }
        case entry::ipv6:
            // As a URL writes the same address, in brackets.
            url.host = e.text;
            url.kind = ctl_host_kind::ipv6;
            if (const std::vector<std::string> names = missing(e, url); !names.empty())
                warnings.push_back(shown + " is ignored by " + listed(names) +
                                   ", which match an IPv6 address only in brackets; the list "
                                   "does not take that form, so name such a host by a domain "
                                   "name too");
            break;
        case entry::cidr4:
        case entry::cidr6: {
            // An address inside the network: its own.
            char buffer[INET6_ADDRSTRLEN];
            inet_ntop(e.addr.v6 ? AF_INET6 : AF_INET, e.addr.bytes, buffer, sizeof buffer);
            url.host = buffer;
            url.kind = e.addr.v6 ? ctl_host_kind::ipv6 : ctl_host_kind::ipv4;
            if (const std::vector<std::string> names = missing(e, url); !names.empty())
                warnings.push_back(shown + " is ignored by " + listed(names) +
                                   ": add the addresses or names it stands for too");
            break;
        }
        case entry::ipv4:
        case entry::other:
            break;
        }
    }
    return warnings;
}
