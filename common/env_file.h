// What systemd's EnvironmentFile= makes of a file: how every service reads
// the proxy environment file, so the programs that read it themselves (the
// forwarder) read it alike, and the tests of its writer judge it by the
// same rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glib.h>

namespace env_file {

using assignments = std::vector<std::pair<std::string, std::string>>;

// Text outside any assignment that systemd would silently drop; the parser
// reports it under this name so that a test sees it.
inline constexpr const char *STRAY = "<stray text>";

// An assignment whose name or value is not UTF-8: systemd refuses the whole
// file then. Reported under this name, with the variable's name as value.
inline constexpr const char *INVALID_UTF8 = "<invalid UTF-8>";

// What systemd's EnvironmentFile= makes of `text`, in order, following its
// parser: a value may mix unquoted, '…' and "…" parts; inside "…" a
// backslash before " \ ` $ yields that character, backslash-newline is
// dropped, any other backslash pair is kept, and raw line breaks are kept.
// Outside quotes "\n" and "\r" end the line and trailing blanks are cut.
inline assignments parse(std::string_view text)
{
    enum {
        PRE_KEY,
        KEY,
        PRE_VALUE,
        VALUE,
        VALUE_ESCAPE,
        SINGLE_QUOTE,
        DOUBLE_QUOTE,
        DOUBLE_QUOTE_ESCAPE,
        COMMENT,
        COMMENT_ESCAPE,
    } state = PRE_KEY;
    const auto is_newline = [](char c) { return c == '\n' || c == '\r'; };
    const auto is_blank = [&](char c) { return c == ' ' || c == '\t' || is_newline(c); };
    const auto is_utf8 = [](const std::string &s) {
        return g_utf8_validate_len(s.data(), s.size(), nullptr);
    };

    assignments out;
    std::string key;
    std::string value;
    std::optional<size_t> trailing_blanks;
    const auto push = [&] {
        if (trailing_blanks)
            value.resize(*trailing_blanks);
        while (!key.empty() && is_blank(key.back()))
            key.pop_back();
        if (is_utf8(key) && is_utf8(value))
            out.emplace_back(std::move(key), std::move(value));
        else
            out.emplace_back(INVALID_UTF8, std::move(key));
        key.clear();
        value.clear();
        trailing_blanks.reset();
    };

    for (const char c : text) {
        switch (state) {
        case PRE_KEY:
            if (c == '#' || c == ';')
                state = COMMENT;
            else if (!is_blank(c)) {
                state = KEY;
                key = c;
            }
            break;
        case KEY:
            if (is_newline(c)) {
                out.emplace_back(STRAY, std::move(key));
                key.clear();
                state = PRE_KEY;
            } else if (c == '=') {
                state = PRE_VALUE;
            } else {
                key += c;
            }
            break;
        case PRE_VALUE:
            if (is_newline(c)) {
                push();
                state = PRE_KEY;
            } else if (c == '\'') {
                state = SINGLE_QUOTE;
            } else if (c == '"') {
                state = DOUBLE_QUOTE;
            } else if (c == '\\') {
                state = VALUE_ESCAPE;
            } else if (!is_blank(c)) {
                state = VALUE;
                value += c;
            }
            break;
        case VALUE:
            if (is_newline(c)) {
                push();
                state = PRE_KEY;
            } else if (c == '\\') {
                state = VALUE_ESCAPE;
                trailing_blanks.reset();
            } else {
                if (!is_blank(c))
                    trailing_blanks.reset();
                else if (!trailing_blanks)
                    trailing_blanks = value.size();
                value += c;
            }
            break;
        case VALUE_ESCAPE:
            state = VALUE;
            if (!is_newline(c))
                value += c;
            break;
        case SINGLE_QUOTE:
            if (c == '\'')
                state = PRE_VALUE;
            else
                value += c;
            break;
        case DOUBLE_QUOTE:
            if (c == '"')
                state = PRE_VALUE;
            else if (c == '\\')
                state = DOUBLE_QUOTE_ESCAPE;
            else
                value += c;
            break;
        case DOUBLE_QUOTE_ESCAPE:
            state = DOUBLE_QUOTE;
            if (c == '"' || c == '\\' || c == '`' || c == '$') {
                value += c;
            } else if (c != '\n') {
                value += '\\';
                value += c;
            }
            break;
        case COMMENT:
            if (c == '\\')
                state = COMMENT_ESCAPE;
            else if (is_newline(c))
                state = PRE_KEY;
            break;
        case COMMENT_ESCAPE:
            state = COMMENT;
            break;
        }
    }
    switch (state) {
    case KEY:
        out.emplace_back(STRAY, std::move(key));
        break;
    case PRE_KEY:
    case COMMENT:
    case COMMENT_ESCAPE:
        break;
    default:
        push();
        break;
    }
    return out;
}

} // namespace env_file
