#include "vetra.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string_view>

// Every check below admits characters from a whitelist only: ASCII letters,
// digits and "-._~!$&'()*+,;=%:/@[]". None of them is a control character,
// a blank, a double quote, a backslash or a backtick, so an accepted value
// can go into the config file as it is ("$" is escaped in the environment
// file).

namespace {

constexpr std::string_view HTTP_PREFIX = "http://";
constexpr std::string_view HTTPS_PREFIX = "https://";
constexpr size_t DNS_NAME_MAX = 253;
constexpr size_t DNS_LABEL_MAX = 63;
// "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255" is the longest form.
constexpr size_t IPV6_TEXT_MAX = 45;

// Plain decimal number up to max: digits only, no sign, no leading zero
// (except "0" itself), so "010" cannot mean different things to different
// parsers. The digit count is bounded before the value is built, so long
// digit strings cannot overflow.
std::optional<unsigned> parse_decimal(std::string_view text, unsigned max)
{
    size_t max_digits = 1;
    for (unsigned m = max; m >= 10; m /= 10)
        ++max_digits;
    if (text.empty() || text.size() > max_digits)
        return std::nullopt;
    if (text.size() > 1 && text[0] == '0')
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (!g_ascii_isdigit(c))
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max)
        return std::nullopt;
    return value;
}

// Exactly four dotted decimal parts of 0-255 each.
bool is_ipv4(std::string_view text)
{
    for (int part = 0; part < 4; ++part) {
        const size_t dot = text.find('.');
        const bool last = part == 3;
        if (last != (dot == std::string_view::npos))
            return false;
        if (!parse_decimal(text.substr(0, dot), 255))
            return false;
        if (!last)
            text.remove_prefix(dot + 1);
    }
    return true;
}

// Unbracketed IPv6 address without zone id. The character check keeps the
// whitelist independent of what the C library happens to accept.
bool is_ipv6(std::string_view text)
{
    if (text.empty() || text.size() > IPV6_TEXT_MAX)
        return false;
    for (char c : text) {
        if (!g_ascii_isxdigit(c) && c != ':' && c != '.')
            return false;
    }
    char buf[IPV6_TEXT_MAX + 1];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    struct in6_addr addr;
    return inet_pton(AF_INET6, buf, &addr) == 1;
}

// A last label such as "1" or "0x7f" makes resolvers and URL parsers read
// the whole name as a (possibly shortened) IPv4 address, e.g. "1.2.3" or
// "0x7f000001"; real top-level names are never numeric.
bool looks_numeric(std::string_view label)
{
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        for (char c : label.substr(2)) {
            if (!g_ascii_isxdigit(c))
                return false;
        }
        return true;
    }
    for (char c : label) {
        if (!g_ascii_isdigit(c))
            return false;
    }
    return true;
}

// Labels of 1-63 letters, digits and inner hyphens, at most 253 bytes in
// all, no trailing dot. A single label ("localhost") is a name too.
bool is_dns_name(std::string_view text)
{
    if (text.empty() || text.size() > DNS_NAME_MAX)
        return false;
    std::string_view label;
    for (;;) {
        const size_t dot = text.find('.');
        label = text.substr(0, dot);
        if (label.empty() || label.size() > DNS_LABEL_MAX)
            return false;
        if (label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label) {
            if (!g_ascii_isalnum(c) && c != '-')
                return false;
        }
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    return !looks_numeric(label);
}

// RFC 3986 userinfo characters: unreserved and sub-delims.
bool is_userinfo_char(char c)
{
    if (g_ascii_isalnum(c))
        return true;
    return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Userinfo characters, ":" and %XX escapes; the reasons to give for the
// user or the password.
vetra_reason check_userinfo_part(std::string_view text, vetra_reason bad_character,
                                 vetra_reason bad_escape)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (text.size() - i < 3)
                return bad_escape;
            if (!g_ascii_isxdigit(text[i + 1]) || !g_ascii_isxdigit(text[i + 2]))
                return bad_escape;
            i += 2;
        } else if (c != ':' && !is_userinfo_char(c)) {
            return bad_character;
        }
    }
    return VETRA_VALID;
}

// USER[:PASS]. The first ":" ends USER; PASS may hold further ":". Neither
// part may be empty: "@host", ":pass@host" and "user:@host" are typos far
// more often than intent.
vetra_reason check_userinfo(std::string_view text)
{
    const size_t colon = text.find(':');
    const std::string_view user = text.substr(0, colon);
    if (user.empty())
        return VETRA_USER_EMPTY;
    const vetra_reason user_reason =
        check_userinfo_part(user, VETRA_USER_CHARACTER, VETRA_USER_ESCAPE);
    if (user_reason != VETRA_VALID || colon == std::string_view::npos)
        return user_reason;
    const std::string_view pass = text.substr(colon + 1);
    if (pass.empty())
        return VETRA_PASSWORD_EMPTY;
    return check_userinfo_part(pass, VETRA_PASSWORD_CHARACTER, VETRA_PASSWORD_ESCAPE);
}

// A required port of 1-65535 in plain decimal.
vetra_reason check_port(std::string_view port)
{
    if (port.empty())
        return VETRA_PORT_MISSING;
    if (port.find_first_of("/?#") != std::string_view::npos)
        return VETRA_PATH;
    for (char c : port) {
        if (!g_ascii_isdigit(c))
            return VETRA_PORT_NOT_DECIMAL;
    }
    if (port.size() > 1 && port[0] == '0')
        return VETRA_PORT_NOT_DECIMAL;
    const std::optional<unsigned> value = parse_decimal(port, 65535);
    return value && *value >= 1 ? VETRA_VALID : VETRA_PORT_RANGE;
}

// HOST:PORT.
vetra_reason check_host_port(std::string_view text)
{
    // Only a raw "@" in USER or PASS leaves one here.
    if (text.find('@') != std::string_view::npos)
        return VETRA_RAW_AT;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || !is_ipv6(text.substr(1, close - 1)))
            return VETRA_HOST;
        const std::string_view after = text.substr(close + 1);
        if (after.empty())
            return VETRA_PORT_MISSING;
        if (after.front() != ':')
            return VETRA_HOST;
        return check_port(after.substr(1));
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return text.empty() ? VETRA_HOST_MISSING : VETRA_PORT_MISSING;
    const std::string_view host = text.substr(0, colon);
    if (host.empty())
        return VETRA_HOST_MISSING;
    if (!is_ipv4(host) && !is_dns_name(host))
        return is_ipv6(host) ? VETRA_IPV6_UNBRACKETED : VETRA_HOST;
    return check_port(text.substr(colon + 1));
}

vetra_reason check_proxy_url(std::string_view text)
{
    if (text.size() > VETRA_PROXY_MAX_LENGTH)
        return VETRA_TOO_LONG;
    // Lower-case schemes only: one spelling per setting keeps comparisons
    // and consumers simple.
    if (text.starts_with(HTTP_PREFIX))
        text.remove_prefix(HTTP_PREFIX.size());
    else if (text.starts_with(HTTPS_PREFIX))
        text.remove_prefix(HTTPS_PREFIX.size());
    else
        return VETRA_SCHEME;
    // Any other "/" (a path, a second slash) fails the userinfo or port check.
    if (text.ends_with('/'))
        text.remove_suffix(1);
    const size_t at = text.find('@');
    if (at != std::string_view::npos) {
        const vetra_reason reason = check_userinfo(text.substr(0, at));
        if (reason != VETRA_VALID)
            return reason;
        text.remove_prefix(at + 1);
    }
    return check_host_port(text);
}

// ADDRESS/PREFIX with a prefix length of 0 up to max_prefix.
vetra_reason check_cidr(std::string_view text, size_t slash)
{
    const std::string_view addr = text.substr(0, slash);
    const std::string_view prefix = text.substr(slash + 1);
    unsigned max_prefix;
    if (is_ipv4(addr))
        max_prefix = 32;
    else if (is_ipv6(addr))
        max_prefix = 128;
    else
        return VETRA_ENTRY;
    return parse_decimal(prefix, max_prefix) ? VETRA_VALID : VETRA_ENTRY_PREFIX;
}

vetra_reason check_noproxy_entry(std::string_view entry)
{
    if (entry.empty())
        return VETRA_ENTRY_EMPTY;
    if (entry.find_first_of(" \t\n\r\v\f") != std::string_view::npos)
        return VETRA_ENTRY_BLANK;
    const size_t slash = entry.find('/');
    if (slash != std::string_view::npos)
        return check_cidr(entry, slash);
    if (is_ipv4(entry) || is_ipv6(entry))
        return VETRA_VALID;
    if (entry.find('*') != std::string_view::npos)
        return VETRA_ENTRY_WILDCARD;
    if (entry.starts_with('.'))
        entry.remove_prefix(1);
    return is_dns_name(entry) ? VETRA_VALID : VETRA_ENTRY;
}

vetra_reason check_noproxy_list(std::string_view text, guint &position)
{
    position = 0;
    if (text.size() > VETRA_NOPROXY_MAX_LENGTH)
        return VETRA_TOO_LONG;
    if (text.empty())
        return VETRA_VALID;
    guint entries = 0;
    for (;;) {
        if (++entries > VETRA_NOPROXY_MAX_ENTRIES)
            return VETRA_TOO_MANY_ENTRIES;
        const size_t comma = text.find(',');
        const vetra_reason reason = check_noproxy_entry(text.substr(0, comma));
        if (reason != VETRA_VALID) {
            position = entries;
            return reason;
        }
        if (comma == std::string_view::npos)
            return VETRA_VALID;
        text.remove_prefix(comma + 1);
    }
}

} // namespace

vetra_reason vetra_proxy_reason(const gchar *proxy)
{
    if (proxy == nullptr)
        return VETRA_NO_TEXT;
    const std::string_view text(proxy);
    return text.empty() ? VETRA_VALID : check_proxy_url(text);
}

vetra_reason vetra_noproxy_reason(const gchar *noproxy, guint *entry)
{
    guint position = 0;
    const vetra_reason reason =
        noproxy == nullptr ? VETRA_NO_TEXT : check_noproxy_list(noproxy, position);
    if (entry != nullptr)
        *entry = position;
    return reason;
}

gboolean vetra_proxy(const gchar *proxy)
{
    return vetra_proxy_reason(proxy) == VETRA_VALID;
}

gboolean vetra_noproxy(const gchar *noproxy)
{
    return vetra_noproxy_reason(noproxy, nullptr) == VETRA_VALID;
}

gboolean vetra_userinfo_char(gchar c)
{
    return is_userinfo_char(c);
}
