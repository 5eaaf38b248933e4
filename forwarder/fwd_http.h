// The few parts of HTTP/1.1 that the forwarder reads itself: where a header
// block ends, the request target, Content-Length and the chunked coding.
// libsoup parses the header blocks; all of this is fuzzed
// (tests/fuzz/fuzz_forwarder_http.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The length of the empty lines that may come before a request line
// (RFC 9112 §2.2), which a server skips.
size_t http_leading_empty_lines(std::string_view data);

// The length of the header block at the start of `data` up to and including
// the empty line that ends it, or nullopt while that line has not come. A
// line ends at LF with or without CR before it, as libsoup reads lines.
std::optional<size_t> http_head_end(std::string_view data);

// A host and port; an IPv6 host without its brackets.
struct http_authority {
    std::string host;
    uint16_t port = 0;
};

// "host:port" or "[IPv6]:port", as a CONNECT names its target and an
// absolute URI its server. The host is a name (letters, digits, "-", ".",
// "_"), an IPv4 address, or a bracketed IPv6 address; the port 1-65535 in
// decimal. Without a port, `default_port` is taken if there is one.
std::optional<http_authority> http_parse_authority(std::string_view text,
                                                   std::optional<uint16_t> default_port);

// The authority as a Host field or CONNECT target writes it, the port left
// out when it is `default_port`.
std::string http_format_authority(const http_authority &authority,
                                  std::optional<uint16_t> default_port);

// An absolute-form target with the http scheme (any case):
// "http://host[:port][/path][?query][#fragment]". No userinfo, no bytes
// outside visible ASCII. `origin_form` is what the server itself is asked
// for: the path (at least "/") and query, without the fragment.
struct http_absolute_target {
    http_authority authority;
    std::string origin_form;
};
std::optional<http_absolute_target> http_parse_absolute_target(std::string_view target);

// A Content-Length value: decimal digits, or a comma-separated list of the
// same number (RFC 9110 §8.6), each at most 18 digits.
std::optional<uint64_t> http_parse_content_length(std::string_view value);

// The decoder of a chunked body (RFC 9112 §7.1). Strict where leniency
// lets two readers disagree on where a body ends: every line ends with
// CRLF, the chunk size is hex without sign or blank before it, extensions
// are skipped but may hold no control character, and lines and the
// trailer section are bounded.
struct chunked_decoder {
    enum class state { SIZE, DATA, DATA_CR, DATA_LF, TRAILER, DONE, FAILED };
    state at = state::SIZE;
    uint64_t remaining = 0;
    std::string line;
    size_t trailer_bytes = 0;
};

// Longest chunk-size line and trailer section taken.
inline constexpr size_t CHUNK_LINE_MAX = 4096;
inline constexpr size_t CHUNK_TRAILER_MAX = 16 * 1024;

// Consumes what belongs to the body from `in` and appends its data to
// `out`; returns the number of bytes consumed. At the end of the body
// (`at` is DONE) it stops, so that what follows is left for the next
// message; trailer fields are read and dropped. A fault sets FAILED, which
// stays. Fed in any split, the same bytes give the same data.
size_t chunked_decode(chunked_decoder &decoder, std::string_view in, std::string &out);

// A chunk of `size` bytes (non-zero) as it goes on the wire: its size line
// before, CRLF after.
std::string chunk_size_line(size_t size);
inline constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";
