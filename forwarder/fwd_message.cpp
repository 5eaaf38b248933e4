/*
 * Decides how the body of a request or response is delimited, and prepares its header fields for
 * the next hop. Framing is read from Transfer-Encoding first and Content-Length second; a request
 * is refused where a response may still be read until the close. Stripping removes both of those
 * fields, so the framing has to be worked out before it. Formatting then writes whatever fields
 * the header set still holds.
 */
#include "fwd_message.h"

#include <optional>
#include <vector>

#include "fwd_http.h"

namespace {

// Splits a comma-separated field into its items, merged over repeated fields. The items are
// copied, so they outlive the parsed list and later changes to `headers`.
std::vector<std::string> field_list(SoupMessageHeaders *headers, const char *name)
{
    std::vector<std::string> out;
    const char *value = soup_message_headers_get_list(headers, name);
    if (value == nullptr)
        return out;
    GSList *items = soup_header_parse_list(value);
    for (GSList *item = items; item != nullptr; item = item->next)
        out.emplace_back(static_cast<const char *>(item->data));
    soup_header_free_list(items);
    return out;
}

bool is_chunked(const std::string &coding)
{
    return g_ascii_strcasecmp(coding.c_str(), "chunked") == 0;
}

// Transfer-Encoding as the codings before chunked and whether chunked
// comes last; nullopt for chunked anywhere else.
struct codings {
    std::string before;
    bool chunked = false;
};
// "gzip, chunked" gives `before` "gzip" and `chunked` true; "chunked, gzip" and "chunked, chunked"
// give nullopt. "identity" changes nothing in the body and is dropped.
std::optional<codings> transfer_codings(SoupMessageHeaders *headers)
{
    const std::vector<std::string> list = field_list(headers, "Transfer-Encoding");
    codings out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (is_chunked(list[i])) {
            if (i + 1 != list.size())
                return std::nullopt;
            out.chunked = true;
        } else if (g_ascii_strcasecmp(list[i].c_str(), "identity") != 0) {
            if (!out.before.empty())
                out.before += ", ";
            out.before += list[i];
        }
    }
    return out;
}

} // namespace

guint fwd_request_body(SoupMessageHeaders *headers, SoupHTTPVersion version, fwd_body &body)
{
    // Starting afresh means that a refusal leaves no framing from an earlier message behind.
    body = fwd_body();
    const char *length = soup_message_headers_get_list(headers, "Content-Length");
    if (soup_message_headers_get_list(headers, "Transfer-Encoding") != nullptr) {
        if (length != nullptr || version == SOUP_HTTP_1_0)
            return SOUP_STATUS_BAD_REQUEST;
        const std::optional<codings> te = transfer_codings(headers);
        // A request whose last coding is not chunked has no end that can be found: the client
        // keeps the connection open for the answer, so reading until the close is no way out.
        if (!te || !te->chunked)
            return SOUP_STATUS_BAD_REQUEST;
        if (!te->before.empty())
            return SOUP_STATUS_NOT_IMPLEMENTED;
        body.framing = fwd_framing::CHUNKED;
        return 0;
    }
    if (length != nullptr) {
        const std::optional<uint64_t> n = http_parse_content_length(length);
        if (!n)
            return SOUP_STATUS_BAD_REQUEST;
        // A length of zero becomes NONE, so LENGTH promises at least one byte to read.
        body.framing = *n == 0 ? fwd_framing::NONE : fwd_framing::LENGTH;
        body.length = *n;
    }
    return 0;
}

guint fwd_response_body(SoupMessageHeaders *headers, guint status, bool head_request,
                        fwd_body &body)
{
    body = fwd_body();
    // These responses have no body whatever their fields say: the Content-Length of an answer to
    // HEAD tells the size a GET would have had, and waiting for those bytes would hang.
    if (head_request || status < 200 || status == SOUP_STATUS_NO_CONTENT ||
        status == SOUP_STATUS_NOT_MODIFIED)
        return 0;
    if (soup_message_headers_get_list(headers, "Transfer-Encoding") != nullptr) {
        const std::optional<codings> te = transfer_codings(headers);
        if (!te)
            return SOUP_STATUS_BAD_GATEWAY;
        body.codings = te->before;
        // Unlike a request, a response can end with its connection, so "gzip" alone is read until
        // the close, with "gzip" kept in `codings`.
        body.framing = te->chunked ? fwd_framing::CHUNKED : fwd_framing::UNTIL_CLOSE;
        return 0;
    }
    const char *length = soup_message_headers_get_list(headers, "Content-Length");
    if (length == nullptr) {
        body.framing = fwd_framing::UNTIL_CLOSE;
        return 0;
    }
    const std::optional<uint64_t> n = http_parse_content_length(length);
    if (!n)
        return SOUP_STATUS_BAD_GATEWAY;
    body.framing = *n == 0 ? fwd_framing::NONE : fwd_framing::LENGTH;
    body.length = *n;
    return 0;
}

bool fwd_connection_has(SoupMessageHeaders *headers, const char *token)
{
    for (const std::string &option : field_list(headers, "Connection")) {
        if (g_ascii_strcasecmp(option.c_str(), token) == 0)
            return true;
    }
    return false;
}

void fwd_strip_hop_by_hop(SoupMessageHeaders *headers)
{
    // Must come before the loop below, which removes Connection itself and with it the names
    // listed there. With "Connection: close, X-Trace", the field X-Trace goes too.
    for (const std::string &option : field_list(headers, "Connection"))
        soup_message_headers_remove(headers, option.c_str());
    static const char *const HOP_BY_HOP[] = {
        "Connection", "Proxy-Connection", "Keep-Alive",          "TE",
        "Trailer",    "Transfer-Encoding", "Upgrade",            "Proxy-Authorization",
        "Content-Length",
    };
    for (const char *name : HOP_BY_HOP)
        soup_message_headers_remove(headers, name);
}

// `start_line` comes without its line end, which is added here, and is copied as it is; only field
// values have CR and LF replaced.
std::string fwd_format_head(std::string_view start_line, SoupMessageHeaders *headers)
{
    std::string out(start_line);
    out += "\r\n";
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char *name = nullptr;
    const char *value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
        out += name;
        out += ": ";
        // libsoup joins folded lines; a stray CR or LF must still never
        // start a field of its own on the next hop.
        for (const char *c = value; *c != '\0'; ++c)
            out += (*c == '\r' || *c == '\n') ? ' ' : *c;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}
