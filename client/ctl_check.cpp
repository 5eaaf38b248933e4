#include "ctl_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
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

// IPv4 in every form inet_aton(3) takes, which is also what curl's URL
// parser takes: one to four parts, each decimal, octal (a leading 0) or
// hex (0x), the last one filling the bytes left. Nothing may follow, not
// even a dot.
bool parse_aton(std::string_view text, address &out)
{
    uint64_t parts[4] = {};
    size_t last = 0;
    for (;;) {
        if (text.empty() || !g_ascii_isdigit(text.front()))
            return false;
        int base = 10;
        if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            text.remove_prefix(2);
        } else if (text[0] == '0') {
            base = 8;
        }
        size_t used = 0;
        for (; used < text.size(); ++used) {
            const int digit = g_ascii_xdigit_value(text[used]);
            if (digit < 0 || digit >= base)
                break;
            parts[last] = parts[last] * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
            if (parts[last] > 0xffffffff)
                return false;
        }
        if (base == 16 && used == 0)
            return false;
        text.remove_prefix(used);
        if (text.empty())
            break;
        if (text.front() != '.' || last == 3)
            return false;
        text.remove_prefix(1);
        ++last;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < last; ++i) {
        if (parts[i] > 0xff)
            return false;
        value |= parts[i] << (24 - 8 * i);
    }
    if ((parts[last] >> (32 - 8 * last)) != 0)
        return false;
    value |= parts[last];
    out = address{};
    for (int i = 0; i < 4; ++i)
        out.bytes[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
    return true;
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

// The host as curl compares it: its URL parser writes an IPv4 address in
// any inet_aton form as a dotted quad, and the check drops one trailing dot
// from a name (which leaves 127.0.0.2. a name that reads as an address).
ctl_url curl_host(const ctl_url &url)
{
    ctl_url seen = url;
    if (!url.ipv4.empty()) {
        seen.host = url.ipv4;
        seen.kind = ctl_host_kind::ipv4;
    } else if (url.kind == ctl_host_kind::name && url.host.ends_with('.')) {
        seen.host.pop_back();
    }
    return seen;
}

// Names match as the host or a sub-domain, with or without the dot. An
// IPv4 address matches an address by value and a name as its text, an
// IPv4 network of 1-32 bits an address by prefix (of 0 bits never); an
// IPv6 address only as the same text (::1, not 0::1), an IPv6 network
// never.
bool curl_matches(const entry &e, const ctl_url &url)
{
    switch (e.kind) {
    case entry::domain:
        return url.kind == ctl_host_kind::name && exact_or_below(url.host, e.name);
    case entry::ipv4:
        if (url.kind == ctl_host_kind::name)
            return exact_or_below(url.host, e.text);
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

// Its own rule on top of urllib's: for a host that inet_aton reads as
// IPv4 (127.2 too) the address as the same text or an IPv4 network of
// 1-32 bits by the address's value; for any other host a plain suffix.
bool requests_matches(const entry &e, const ctl_url &url)
{
    if (written_name_matches(e, url))
        return true;
    if (!url.ipv4.empty()) {
        if (e.kind == entry::cidr4) {
            ctl_url value = url;
            value.host = url.ipv4;
            value.kind = ctl_host_kind::ipv4;
            return e.prefix >= 1 && in_network(e, value);
        }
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

ctl_url as_written(const ctl_url &url)
{
    return url;
}

struct client_rules {
    // The host as the client reads it, then its rule for an entry.
    ctl_url (*host)(const ctl_url &);
    bool (*matches)(const entry &, const ctl_url &);
    // With https_proxy unset, an https URL goes through http_proxy.
    bool https_falls_back;
    // localhost and loopback addresses go direct whatever the list says.
    bool loopback_direct;
    // What it sends to an https:// proxy, as measured (undici is not run).
    ctl_proxy_talk https_proxy;
};

// In the order of ctl_client.
constexpr client_rules RULES[] = {
    {curl_host, curl_matches, false, false, ctl_proxy_talk::tls},                // curl
    {as_written, wget_matches, false, false, ctl_proxy_talk::plain},             // wget
    {as_written, written_name_matches, false, false, ctl_proxy_talk::plain},     // python-urllib
    {as_written, requests_matches, false, false, ctl_proxy_talk::tls},           // python-requests
    {as_written, go_matches, false, true, ctl_proxy_talk::tls},                  // go
    {as_written, written_name_matches, true, false, ctl_proxy_talk::unknown},    // node-undici
    {as_written, suffix_matches, true, false, ctl_proxy_talk::tls},              // apt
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
        if (!RULES[i].matches(e, RULES[i].host(url)))
            names.emplace_back(client_name(i));
    }
    return names;
}

std::string dotted(const address &a)
{
    char buffer[INET6_ADDRSTRLEN];
    inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes, buffer, sizeof buffer);
    return buffer;
}

// The proxy an https URL goes through when it is an https:// one, which
// clients speak to differently; empty otherwise. The HTTP proxy that some
// clients fall back to is not looked at.
std::string_view https_proxy_of(const ctl_url &url, const ctl_values &values)
{
    const std::string &https = value(values, proxy_setting::https);
    if (url.https && https.starts_with("https://"))
        return https;
    return {};
}

// For each kind of talk, the clients (of those that go through the proxy)
// that talk so.
struct talkers {
    std::vector<std::string> tls, plain, unknown;
};

talkers talk_of(const std::vector<size_t> &clients)
{
    talkers out;
    for (size_t i : clients) {
        switch (RULES[i].https_proxy) {
        case ctl_proxy_talk::tls:
            out.tls.emplace_back(client_name(i));
            break;
        case ctl_proxy_talk::plain:
            out.plain.emplace_back(client_name(i));
            break;
        case ctl_proxy_talk::unknown:
            out.unknown.emplace_back(client_name(i));
            break;
        }
    }
    return out;
}

// "curl and go speak TLS to it; wget sends it a plain CONNECT; not
// established for node-undici", each part only when it names a client.
std::string talk_text(const talkers &t)
{
    std::vector<std::string> parts;
    if (!t.tls.empty())
        parts.push_back(listed(t.tls) + (t.tls.size() == 1 ? " speaks" : " speak") +
                        " TLS to it");
    if (!t.plain.empty())
        parts.push_back(listed(t.plain) + (t.plain.size() == 1 ? " sends" : " send") +
                        " it a plain CONNECT");
    if (!t.unknown.empty())
        parts.push_back("not established for " + listed(t.unknown));
    std::string out;
    for (const std::string &part : parts)
        out += (out.empty() ? "" : "; ") + part;
    return out;
}

// The clients that send the URL through the proxy, by index.
std::vector<size_t> proxied(const ctl_url &url, const ctl_values &values)
{
    std::vector<size_t> out;
    for (size_t i = 0; i < CTL_CLIENT_NAMES.size(); ++i) {
        if (ctl_route_for(static_cast<ctl_client>(i), url, values).proxy)
            out.push_back(i);
    }
    return out;
}

// A user or password that, percent-decoded, holds a blank or a control
// character; read in place, as it may be a password.
bool no_netrc_token(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        int c = static_cast<unsigned char>(text[i]);
        if (c == '%' && i + 2 < text.size() && g_ascii_isxdigit(text[i + 1]) &&
            g_ascii_isxdigit(text[i + 2])) {
            c = g_ascii_xdigit_value(text[i + 1]) * 16 + g_ascii_xdigit_value(text[i + 2]);
            i += 2;
        }
        if (c <= 0x20 || c == 0x7f)
            return true;
    }
    return false;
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
    url.ipv4.clear();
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
    if (url.kind != ctl_host_kind::ipv6 && parse_aton(url.host, a))
        url.ipv4 = dotted(a);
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
    const ctl_url seen = r.host(url);
    if (r.loopback_direct && is_loopback(seen)) {
        route.why = ctl_why::loopback;
        return route;
    }
    for (const std::string &text : no_proxy_split(value(values, proxy_setting::no_proxy))) {
        if (r.matches(read_entry(text), seen)) {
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
    if (!https_proxy_of(url, values).empty()) {
        if (const std::vector<size_t> clients = proxied(url, values); !clients.empty())
            out += "  https:// proxy: " + talk_text(talk_of(clients)) + "\n";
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
    // Present only for an https:// proxy: what each client that goes
    // through it speaks to it.
    if (!https_proxy_of(url, values).empty()) {
        owned_json talk(json_object());
        static constexpr const char *TALK[] = {"tls", "plain", "unknown"};
        for (size_t i : proxied(url, values))
            json_object_set_new(talk.get(), client_name(i),
                                json_string(TALK[static_cast<size_t>(RULES[i].https_proxy)]));
        json_object_set(object.get(), "toProxy", talk.get());
    }
    g_autofree char *dumped = json_dumps(object.get(), ctl_json_flags(JSON_PRESERVE_ORDER));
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
            url.host = dotted(e.addr);
            url.kind = e.addr.v6 ? ctl_host_kind::ipv6 : ctl_host_kind::ipv4;
            if (!e.addr.v6)
                url.ipv4 = url.host;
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

std::vector<std::string> ctl_proxy_warnings(proxy_setting setting, std::string_view url)
{
    std::vector<std::string> warnings;
    if (setting == proxy_setting::https && url.starts_with("https://")) {
        std::vector<size_t> all(CTL_CLIENT_NAMES.size());
        for (size_t i = 0; i < all.size(); ++i)
            all[i] = i;
        warnings.push_back("the HTTPS proxy is an https:// URL: " + talk_text(talk_of(all)) +
                           ". The HTTPS proxy is the proxy for https URLs; one that takes "
                           "plain HTTP, as most do, is written http://HOST:PORT");
    }
    // USER[:PASSWORD] between "://" and the "@" before the host.
    const size_t scheme = url.find("://");
    std::string_view authority =
        scheme == std::string_view::npos ? std::string_view() : url.substr(scheme + 3);
    authority = authority.substr(0, authority.find('/'));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const size_t colon = userinfo.find(':');
        const char *which = no_netrc_token(userinfo.substr(0, colon)) ? "user"
                            : colon != std::string_view::npos &&
                                    no_netrc_token(userinfo.substr(colon + 1))
                                ? "password"
                                : nullptr;
        if (which != nullptr)
            warnings.push_back(std::string("the ") + which +
                               " holds a blank or a control character, which apt's credentials "
                               "file cannot carry: apt reaches this proxy without credentials, "
                               "and one that wants them answers 407");
    }
    return warnings;
}
