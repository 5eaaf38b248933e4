// A message's framing and the fields that belong to one hop, over the
// header sets that libsoup parses.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <string>
#include <string_view>

enum class fwd_framing { NONE, LENGTH, CHUNKED, UNTIL_CLOSE };

// How a message's body is delimited (RFC 9112 §6.3).
struct fwd_body {
    fwd_framing framing = fwd_framing::NONE;
    uint64_t length = 0;
    // The transfer codings other than chunked, as they have to be passed on
    // ("gzip"); empty for most.
    std::string codings;
};

// A request's body: Transfer-Encoding chunked alone (and no Content-Length
// beside it, nor from an HTTP/1.0 client), a valid Content-Length, or none.
// 0, or the status to refuse the request with: 400 for framing that two
// readers could read differently, 501 for a transfer coding other than
// chunked.
guint fwd_request_body(SoupMessageHeaders *headers, SoupHTTPVersion version, fwd_body &body);

// A response's body: none for HEAD and for 1xx, 204 and 304; else chunked
// when that is the last transfer coding (Content-Length is then ignored),
// until the close for other codings or when neither field is there, or
// Content-Length. 0, or 502 for a Content-Length that is not one number.
guint fwd_response_body(SoupMessageHeaders *headers, guint status, bool head_request,
                        fwd_body &body);

// Removes the fields that concern one connection only (RFC 9110 §7.6.1):
// Connection and every field it names, Proxy-Connection, Keep-Alive, TE,
// Trailer, Transfer-Encoding, Upgrade, Proxy-Authorization (the
// forwarder's to give upstream, never a client's) and Content-Length, which
// the forwarder writes anew with the framing it sends.
void fwd_strip_hop_by_hop(SoupMessageHeaders *headers);

// Whether `token` is among the Connection field's options.
bool fwd_connection_has(SoupMessageHeaders *headers, const char *token);

// A header block: `start_line`, the fields in their order, the empty line.
std::string fwd_format_head(std::string_view start_line, SoupMessageHeaders *headers);
