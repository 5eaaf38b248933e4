/*
 * Decides whether a host falls under a no-proxy list. The list is first compiled into rules, each
 * entry becoming a network or a lower-case name; matching then reads the host as an address or a
 * name and tries only the rules of that kind. Both sides hold addresses as bytes in network order,
 * with the length in bits telling IPv4 from IPv6.
 */
#include "no_proxy_match.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <glib.h>

#include "decimal.h"

namespace {

using network = no_proxy_rules::network;

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = g_ascii_tolower(c);
    return out;
}

// Strict: inet_pton's dotted quad or IPv6 text, the form the service
// accepts in an entry.
std::optional<network> parse_address(std::string_view text)
{
    // INET6_ADDRSTRLEN counts the closing NUL, so text of that size is already too long.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return std::nullopt;
    const std::string copy(text);
    network out;
    if (inet_pton(AF_INET, copy.c_str(), out.address.data()) == 1)
        out.length = 32;
    else if (inet_pton(AF_INET6, copy.c_str(), out.address.data()) == 1)
        out.length = 128;
    else
        return std::nullopt;
    // A bare address is a network of one: all its bits must match.
    out.prefix = out.length;
    return out;
}

// An IPv4-mapped IPv6 address as the IPv4 address it stands for.
network unmapped(network address)
{
    static const uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (address.length == 128 && std::memcmp(address.address.data(), MAPPED, 12) == 0) {
        network v4;
        std::copy_n(address.address.begin() + 12, 4, v4.address.begin());
        v4.length = v4.prefix = 32;
        return v4;
    }
    return address;
}

std::optional<network> parse_network(std::string_view text)
{
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return parse_address(text);
    std::optional<network> out = parse_address(text.substr(0, slash));
    if (!out)
        return std::nullopt;
    const std::optional<unsigned> prefix = parse_decimal(text.substr(slash + 1), 3, out->length);
    if (!prefix)
        return std::nullopt;
    out->prefix = *prefix;
    return out;
}

bool is_name(std::string_view name)
{
    if (name.empty())
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_';
    });
}

bool in_network(const network &net, const network &address)
{
    if (net.length != address.length)
        return false;
    const unsigned whole = net.prefix / 8;
    if (std::memcmp(net.address.data(), address.address.data(), whole) != 0)
        return false;
    const unsigned rest = net.prefix % 8;
    // Also keeps a full-length prefix from reading past the last address byte.
    if (rest == 0)
        return true;
    const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (net.address[whole] & mask) == (address.address[whole] & mask);
}

// The host as an address, if it is one; see the header for the forms.
std::optional<network> host_address(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.find(':') != std::string_view::npos) {
        const std::optional<network> v6 = parse_address(host);
        return v6 ? std::optional<network>(unmapped(*v6)) : std::nullopt;
    }
    const size_t dot = host.rfind('.');
    // Only a last label starting with a digit can make an IPv4 address, so "1.example" stays a
    // name. inet_aton also takes short and hexadecimal forms: "10.1" is 10.0.0.1.
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty() || !g_ascii_isdigit(last.front()))
        return std::nullopt;
    const std::string copy(host);
    in_addr v4{};
    if (inet_aton(copy.c_str(), &v4) == 0)
        return std::nullopt;
    network out;
    std::memcpy(out.address.data(), &v4, 4);
    out.length = out.prefix = 32;
    return out;
}

} // namespace

no_proxy_rules no_proxy_compile(std::string_view list)
{
    no_proxy_rules rules;
    for (;;) {
        const size_t comma = list.find(',');
        const std::string_view entry = trim_blanks(list.substr(0, comma));
        // Tried before the name, since a dotted quad would pass is_name too. An entry that is
        // neither, such as an empty one, adds no rule.
        if (const std::optional<network> net = parse_network(entry)) {
            rules.networks.push_back(*net);
        } else {
            std::string_view name = entry;
            // ".example.com", "example.com" and "example.com." all become the same rule.
            if (name.starts_with('.'))
                name.remove_prefix(1);
            if (name.ends_with('.'))
                name.remove_suffix(1);
            if (is_name(name))
                rules.names.push_back(lower(name));
        }
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return rules;
}

bool no_proxy_matches(const no_proxy_rules &rules, std::string_view host)
{
    if (host.ends_with('.'))
        host.remove_suffix(1);
    if (host.empty())
        return false;
    if (const std::optional<network> address = host_address(host)) {
        return std::any_of(rules.networks.begin(), rules.networks.end(),
                           [&](const network &net) { return in_network(net, *address); });
    }
    const std::string name = lower(host);
    return std::any_of(rules.names.begin(), rules.names.end(), [&](const std::string &entry) {
        // The dot before the suffix keeps "badexample.com" from matching "example.com", while
        // "a.example.com" does. The size test comes first so that the index cannot wrap below
        // zero.
        return name == entry ||
               (name.size() > entry.size() && name.ends_with(entry) &&
                name[name.size() - entry.size() - 1] == '.');
    });
}
