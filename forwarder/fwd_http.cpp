/*
 * Reads the parts of HTTP/1.1 that decide where a message goes and where it ends, and writes the
 * matching pieces back out. The parsers take a view and give nullopt for what they refuse, so a
 * caller never gets a half-read value. An absolute target is cut at its authority, which goes
 * through the same parser as a bare host and port. Only the chunked decoder works across calls,
 * and all it remembers is in the struct that the caller passes in.
 */
#include "fwd_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>

#include <glib.h>

#include "decimal.h"

namespace {

bool is_host_char(char c)
{
    return g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_';
}

std::optional<uint16_t> parse_port(std::string_view digits)
{
    const std::optional<unsigned> value = parse_decimal(digits, 5, 65535);
    // Zero lies within the bound given above, so it has to be refused separately.
    if (!value || *value == 0)
        return std::nullopt;
    return static_cast<uint16_t>(*value);
}

int hex_value(char c)
{
    return g_ascii_isxdigit(c) ? g_ascii_xdigit_value(c) : -1;
}

// A chunk-size line without its CRLF: the size, and what follows it. Only
// the size counts; extensions are not passed on.
std::optional<uint64_t> parse_chunk_size(std::string_view line)
{
    size_t i = 0;
    uint64_t size = 0;
    // Reads hex digits up to the first other character: "1a" gives 1 * 16 + 10 = 26. The test on
    // the top four bits comes before each multiplication, because those bits would be shifted out
    // by it.
    for (; i < line.size() && hex_value(line[i]) >= 0; ++i) {
        // A size that would not fit is no size anyone can send.
        if (size >> 60)
            return std::nullopt;
        size = size * 16 + uint64_t(hex_value(line[i]));
    }
    // No digit at all, as in an empty line or ";name", is not a size of zero, which would end the
    // body.
    if (i == 0)
        return std::nullopt;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    if (i < line.size() && line[i] != ';')
        return std::nullopt;
    for (; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return std::nullopt;
    }
    return size;
}

} // namespace

size_t http_leading_empty_lines(std::string_view data)
{
    size_t i = 0;
    while (i < data.size() && (data[i] == '\r' || data[i] == '\n'))
        ++i;
    return i;
}

std::optional<size_t> http_head_end(std::string_view data)
{
    // Looks at what follows each LF: another LF, or CR LF, is the empty line. In "A: b\r\n\r\n"
    // the first LF is at 5, CR LF follows at 6, and the result is 8. An empty line at the very
    // start has no LF before it and is not found, so leading empty lines have to be skipped first.
    // Data that stops after "\n\r" gives nullopt until more comes.
    for (size_t lf = data.find('\n'); lf != std::string_view::npos; lf = data.find('\n', lf + 1)) {
        const size_t next = lf + 1;
        if (next < data.size() && data[next] == '\n')
            return next + 1;
        if (next + 1 < data.size() && data[next] == '\r' && data[next + 1] == '\n')
            return next + 2;
    }
    return std::nullopt;
}

std::optional<http_authority> http_parse_authority(std::string_view text,
                                                   std::optional<uint16_t> default_port)
{
    http_authority out;
    std::string_view rest;
    if (text.starts_with('[')) {
        const size_t close = text.find(']');
        // The shortest address, "[::]", has its bracket at 3. INET6_ADDRSTRLEN counts the
        // terminating NUL, so the longest text of 45 characters puts the bracket at 46.
        if (close == std::string_view::npos || close < 3 || close > INET6_ADDRSTRLEN)
            return std::nullopt;
        out.host = std::string(text.substr(1, close - 1));
        in6_addr address;
        if (inet_pton(AF_INET6, out.host.c_str(), &address) != 1)
            return std::nullopt;
        rest = text.substr(close + 1);
    } else {
        // The first colon ends the host, so an IPv6 address without brackets does not get through
        // as a name: "::1" leaves an empty host.
        const size_t colon = text.find(':');
        const std::string_view host = text.substr(0, colon);
        if (host.empty() || host.size() > 253 || !std::all_of(host.begin(), host.end(), is_host_char))
            return std::nullopt;
        out.host = std::string(host);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    // "host:" with nothing after the colon counts as having no port.
    if (rest.empty() || rest == ":") {
        if (!default_port)
            return std::nullopt;
        out.port = *default_port;
        return out;
    }
    // Only a bracketed host can get here with something other than a colon, as in "[::1]x".
    if (rest.front() != ':')
        return std::nullopt;
    const std::optional<uint16_t> port = parse_port(rest.substr(1));
    if (!port)
        return std::nullopt;
    out.port = *port;
    return out;
}

std::string http_format_authority(const http_authority &authority,
                                  std::optional<uint16_t> default_port)
{
    // A parsed name or IPv4 address holds no colon, so a colon marks an IPv6 host, whose brackets
    // were taken off by the parser.
    std::string out = authority.host.find(':') != std::string::npos
                          ? "[" + authority.host + "]"
                          : authority.host;
    if (!default_port || authority.port != *default_port)
        out += ":" + std::to_string(authority.port);
    return out;
}

std::optional<http_absolute_target> http_parse_absolute_target(std::string_view target)
{
    constexpr std::string_view SCHEME = "http://";
    // The size is compared first because a string_view need not end in NUL, and the comparison
    // could read past it.
    if (target.size() < SCHEME.size() ||
        g_ascii_strncasecmp(target.data(), SCHEME.data(), SCHEME.size()) != 0)
        return std::nullopt;
    for (const char c : target) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f)
            return std::nullopt;
    }
    target.remove_prefix(SCHEME.size());
    const size_t end = target.find_first_of("/?#");
    const std::string_view authority = target.substr(0, end);
    if (authority.find('@') != std::string_view::npos)
        return std::nullopt;
    std::optional<http_authority> parsed = http_parse_authority(authority, 80);
    if (!parsed)
        return std::nullopt;

    std::string_view rest = end == std::string_view::npos ? std::string_view() : target.substr(end);
    rest = rest.substr(0, rest.find('#'));
    http_absolute_target out{std::move(*parsed), std::string(rest)};
    if (!out.origin_form.starts_with('/'))
        out.origin_form.insert(0, "/");
    return out;
}

std::optional<uint64_t> http_parse_content_length(std::string_view value)
{
    std::optional<uint64_t> out;
    for (;;) {
        const size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        // Eighteen digits stay below 10^18, which fits in 64 bits, so the sum below needs no
        // overflow check. An empty item, as in "5," or an empty value, refuses the whole field.
        if (item.empty() || item.size() > 18)
            return std::nullopt;
        uint64_t number = 0;
        for (const char c : item) {
            if (!g_ascii_isdigit(c))
                return std::nullopt;
            number = number * 10 + uint64_t(c - '0');
        }
        // Repeats must agree: "5, 5" gives 5, while "5, 6" gives nullopt.
        if (out && *out != number)
            return std::nullopt;
        out = number;
        if (comma == std::string_view::npos)
            return out;
        value.remove_prefix(comma + 1);
    }
}

// Runs a state machine over the input, a byte at a time except for chunk data.
// "5\r\nhello\r\n0\r\n\r\n" reads size 5, copies five bytes, checks their CRLF, reads size 0 and
// ends at the empty trailer line. State, partial line and counters stay in `d`, so the same
// decoder must be passed for the whole body, and a new one for the next.
size_t chunked_decode(chunked_decoder &d, std::string_view in, std::string &out)
{
    using state = chunked_decoder::state;
    size_t i = 0;
    while (i < in.size() && d.at != state::DONE && d.at != state::FAILED) {
        const char c = in[i];
        switch (d.at) {
        case state::SIZE:
        case state::TRAILER:
            ++i;
            // Counts every trailer byte, line ends included, so many short lines are bounded as
            // well as one long line.
            if (d.at == state::TRAILER && ++d.trailer_bytes > CHUNK_TRAILER_MAX) {
                d.at = state::FAILED;
                break;
            }
            if (c != '\n') {
                // The CR is stored too and counts towards CHUNK_LINE_MAX; it is needed for the
                // check at the LF.
                d.line += c;
                if (d.line.size() > CHUNK_LINE_MAX)
                    d.at = state::FAILED;
                break;
            }
            // Every line ends with CRLF; a bare LF, or a CR inside, is a fault.
            if (d.line.empty() || d.line.back() != '\r' ||
                d.line.find('\r') != d.line.size() - 1) {
                d.at = state::FAILED;
                break;
            }
            d.line.pop_back();
            if (d.at == state::TRAILER) {
                if (d.line.empty())
                    d.at = state::DONE;
            } else if (const std::optional<uint64_t> size = parse_chunk_size(d.line)) {
                d.remaining = *size;
                // A zero size never enters DATA, so `remaining` is at least 1 there and each pass
                // takes at least one byte.
                d.at = *size == 0 ? state::TRAILER : state::DATA;
            } else {
                d.at = state::FAILED;
            }
            d.line.clear();
            break;
        case state::DATA: {
            const size_t take =
                static_cast<size_t>(std::min<uint64_t>(d.remaining, in.size() - i));
            out.append(in.substr(i, take));
            i += take;
            d.remaining -= take;
            if (d.remaining == 0)
                d.at = state::DATA_CR;
            break;
        }
        case state::DATA_CR:
            ++i;
            d.at = c == '\r' ? state::DATA_LF : state::FAILED;
            break;
        case state::DATA_LF:
            ++i;
            d.at = c == '\n' ? state::SIZE : state::FAILED;
            break;
        case state::DONE:
        case state::FAILED:
            break;
        }
    }
    return i;
}

std::string chunk_size_line(size_t size)
{
    // Sixteen hex digits, CRLF and the NUL need 19 bytes. A size of 26 gives "1a\r\n"; zero would
    // give "0\r\n", which a reader takes as the start of the last chunk.
    char line[24];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    return line;
}
