// The forwarder's own parsing and decisions, below its connections.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fwd_activation.h"
#include "fwd_http.h"
#include "fwd_message.h"
#include "fwd_settings.h"
#include "hallgate.h"
#include "owned.h"

namespace {

using owned_headers = owned<SoupMessageHeaders, soup_message_headers_unref>;

TEST(ForwarderHttp, HeadEndsAtTheFirstEmptyLine)
{
    const std::vector<std::pair<std::string, std::optional<size_t>>> cases = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nnext", 27},
        {"GET / HTTP/1.1\nHost: a\n\nnext", 24},
        {"GET / HTTP/1.1\r\nHost: a\n\r\n", 26},
        {"GET / HTTP/1.1\r\nHost: a\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r", std::nullopt},
        // A CR alone ends no line.
        {"GET / HTTP/1.1\r\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &[data, end] : cases)
        EXPECT_EQ(http_head_end(data), end) << data;
    EXPECT_EQ(http_leading_empty_lines("\r\n\nGET"), 3u);
}

TEST(ForwarderHttp, AuthoritiesAndAbsoluteTargets)
{
    struct Case {
        const char *text;
        std::optional<uint16_t> default_port;
        bool valid;
        const char *host;
        uint16_t port;
    };
    const std::vector<Case> cases = {
        {"example.com:443", std::nullopt, true, "example.com", 443},
        {"[::1]:8080", std::nullopt, true, "::1", 8080},
        {"10.0.0.1:1", std::nullopt, true, "10.0.0.1", 1},
        {"example.com", 80, true, "example.com", 80},
        {"example.com:", 80, true, "example.com", 80},
        // CONNECT names its port.
        {"example.com", std::nullopt, false, "", 0},
        {"example.com:0", std::nullopt, false, "", 0},
        {"example.com:65536", std::nullopt, false, "", 0},
        {"example.com:+80", std::nullopt, false, "", 0},
        {"example.com:80:80", std::nullopt, false, "", 0},
        {"::1:80", std::nullopt, false, "", 0},
        {"[::1:80", std::nullopt, false, "", 0},
        {"[not-v6]:80", std::nullopt, false, "", 0},
        {"exa mple.com:80", std::nullopt, false, "", 0},
        {"a@b:80", std::nullopt, false, "", 0},
        {":80", std::nullopt, false, "", 0},
    };
    for (const Case &c : cases) {
        const std::optional<http_authority> got = http_parse_authority(c.text, c.default_port);
        ASSERT_EQ(got.has_value(), c.valid) << c.text;
        if (got) {
            EXPECT_EQ(got->host, c.host) << c.text;
            EXPECT_EQ(got->port, c.port) << c.text;
        }
    }

    const std::vector<std::pair<const char *, std::optional<std::string>>> targets = {
        {"http://example.com/a?b#c", "/a?b"},
        {"HTTP://example.com", "/"},
        {"http://example.com?q", "/?q"},
        {"http://[::1]:8080/x", "/x"},
        {"https://example.com/", std::nullopt},
        {"/origin/form", std::nullopt},
        {"http://user:pw@example.com/", std::nullopt},
        {"http:///path", std::nullopt},
        {"http://example.com/\x7f", std::nullopt},
    };
    for (const auto &[target, origin_form] : targets) {
        const std::optional<http_absolute_target> got = http_parse_absolute_target(target);
        ASSERT_EQ(got.has_value(), origin_form.has_value()) << target;
        if (got) {
            EXPECT_EQ(got->origin_form, *origin_form) << target;
        }
    }
    EXPECT_EQ(http_format_authority({"::1", 80}, 80), "[::1]");
    EXPECT_EQ(http_format_authority({"example.com", 8080}, 80), "example.com:8080");
    EXPECT_EQ(http_format_authority({"example.com", 443}, std::nullopt), "example.com:443");
}

TEST(ForwarderHttp, ContentLength)
{
    const std::vector<std::pair<const char *, std::optional<uint64_t>>> cases = {
        {"0", 0},
        {"42", 42},
        {"42, 42", 42},
        {"42,43", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"1234567890123456789", std::nullopt},
    };
    for (const auto &[value, length] : cases)
        EXPECT_EQ(http_parse_content_length(value), length) << value;
}

// The body's data and the decoder's end state, fed at once and byte by byte.
std::pair<std::string, chunked_decoder::state> decode(const std::string &body, size_t *used = nullptr)
{
    chunked_decoder whole;
    std::string out;
    const size_t consumed = chunked_decode(whole, body, out);
    if (used != nullptr)
        *used = consumed;
    chunked_decoder bytes;
    std::string byte_out;
    for (char c : body)
        chunked_decode(bytes, std::string_view(&c, 1), byte_out);
    EXPECT_EQ(byte_out, out) << body;
    EXPECT_EQ(bytes.at, whole.at) << body;
    return {out, whole.at};
}

TEST(ForwarderHttp, ChunkedBodies)
{
    using state = chunked_decoder::state;
    struct Case {
        std::string body;
        std::string data;
        state end;
    };
    const std::vector<Case> cases = {
        {"5\r\nhello\r\n0\r\n\r\n", "hello", state::DONE},
        {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789", state::DONE},
        {"5;name=value\r\nhello\r\n0\r\n\r\n", "hello", state::DONE},
        {"5 ;ext\r\nhello\r\n0\r\n\r\n", "hello", state::DONE},
        // Trailer fields are read and dropped.
        {"1\r\nx\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", "x", state::DONE},
        {"5\r\nhel", "hel", state::DATA},
        {"5\r\nhello\r\n", "hello", state::SIZE},
        // Each of these would let two readers end the body at different places.
        {"5\nhello\r\n0\r\n\r\n", "", state::FAILED},
        {"5\r\nhelloX\r\n", "hello", state::FAILED},
        {"5\r\nhello\n0\r\n\r\n", "hello", state::FAILED},
        {"-5\r\nhello\r\n", "", state::FAILED},
        {"0x5\r\nhello\r\n", "", state::FAILED},
        {" 5\r\nhello\r\n", "", state::FAILED},
        {"5;a\rb\r\nhello\r\n", "", state::FAILED},
        {"\r\n", "", state::FAILED},
        {"10000000000000000\r\n", "", state::FAILED},
        {"0\r\nX: 1\n\r\n", "", state::FAILED},
        {std::string(CHUNK_LINE_MAX + 1, '0'), "", state::FAILED},
    };
    for (const Case &c : cases) {
        const auto [data, end] = decode(c.body);
        EXPECT_EQ(data, c.data) << c.body;
        EXPECT_EQ(end, c.end) << c.body;
    }

    // The next message stays where it is.
    size_t used = 0;
    const std::string body = "3\r\nabc\r\n0\r\n\r\n";
    decode(body + "GET / HTTP/1.1\r\n", &used);
    EXPECT_EQ(used, body.size());

    // An endless trailer section is cut off.
    std::string trailers = "0\r\n";
    while (trailers.size() <= CHUNK_TRAILER_MAX + 100)
        trailers += "X-Field: value\r\n";
    EXPECT_EQ(decode(trailers).second, state::FAILED);

    // What the forwarder writes reads back as the data.
    const std::string data(70000, 'z');
    EXPECT_EQ(decode(chunk_size_line(data.size()) + data + "\r\n" + std::string(LAST_CHUNK)),
              std::make_pair(data, state::DONE));
}

owned_headers request_headers(const std::string &fields, SoupHTTPVersion *version = nullptr)
{
    owned_headers h(soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST));
    const std::string head = "POST http://example.com/ HTTP/1.1\r\n" + fields + "\r\n";
    SoupHTTPVersion v;
    EXPECT_EQ(soup_headers_parse_request(head.c_str(), int(head.size()), h.get(), nullptr, nullptr, &v),
              guint(SOUP_STATUS_OK))
        << fields;
    if (version != nullptr)
        *version = v;
    return h;
}

TEST(ForwarderMessage, RequestFraming)
{
    struct Case {
        const char *fields;
        SoupHTTPVersion version;
        guint status;
        fwd_framing framing;
        uint64_t length;
    };
    const std::vector<Case> cases = {
        {"", SOUP_HTTP_1_1, 0, fwd_framing::NONE, 0},
        {"Content-Length: 12\r\n", SOUP_HTTP_1_1, 0, fwd_framing::LENGTH, 12},
        {"Content-Length: 0\r\n", SOUP_HTTP_1_1, 0, fwd_framing::NONE, 0},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", SOUP_HTTP_1_1, 0, fwd_framing::LENGTH, 5},
        {"Transfer-Encoding: chunked\r\n", SOUP_HTTP_1_1, 0, fwd_framing::CHUNKED, 0},
        {"Transfer-Encoding: Chunked\r\n", SOUP_HTTP_1_1, 0, fwd_framing::CHUNKED, 0},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", SOUP_HTTP_1_1, 400, fwd_framing::NONE, 0},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", SOUP_HTTP_1_1, 400, fwd_framing::NONE, 0},
        {"Transfer-Encoding: chunked, gzip\r\n", SOUP_HTTP_1_1, 400, fwd_framing::NONE, 0},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", SOUP_HTTP_1_1, 400,
         fwd_framing::NONE, 0},
        {"Transfer-Encoding: gzip, chunked\r\n", SOUP_HTTP_1_1, 501, fwd_framing::NONE, 0},
        {"Transfer-Encoding: chunked\r\n", SOUP_HTTP_1_0, 400, fwd_framing::NONE, 0},
    };
    for (const Case &c : cases) {
        const owned_headers h = request_headers(c.fields);
        fwd_body body;
        EXPECT_EQ(fwd_request_body(h.get(), c.version, body), c.status) << c.fields;
        if (c.status == 0) {
            EXPECT_EQ(body.framing, c.framing) << c.fields;
            EXPECT_EQ(body.length, c.length) << c.fields;
        }
    }
}

TEST(ForwarderMessage, ResponseFraming)
{
    struct Case {
        const char *fields;
        guint status;
        bool head_request;
        guint result;
        fwd_framing framing;
        const char *codings;
    };
    const std::vector<Case> cases = {
        {"Content-Length: 3\r\n", 200, false, 0, fwd_framing::LENGTH, ""},
        {"Content-Length: 3\r\n", 200, true, 0, fwd_framing::NONE, ""},
        {"Content-Length: 3\r\n", 304, false, 0, fwd_framing::NONE, ""},
        {"", 204, false, 0, fwd_framing::NONE, ""},
        {"", 200, false, 0, fwd_framing::UNTIL_CLOSE, ""},
        {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", 200, false, 0, fwd_framing::CHUNKED, ""},
        {"Transfer-Encoding: gzip, chunked\r\n", 200, false, 0, fwd_framing::CHUNKED, "gzip"},
        {"Transfer-Encoding: gzip\r\n", 200, false, 0, fwd_framing::UNTIL_CLOSE, "gzip"},
        {"Transfer-Encoding: chunked, gzip\r\n", 200, false, 502, fwd_framing::NONE, ""},
        {"Content-Length: 3, 4\r\n", 200, false, 502, fwd_framing::NONE, ""},
        {"Content-Length: abc\r\n", 200, false, 502, fwd_framing::NONE, ""},
    };
    for (const Case &c : cases) {
        owned_headers h(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
        const std::string head = std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\n";
        ASSERT_TRUE(soup_headers_parse_response(head.c_str(), int(head.size()), h.get(), nullptr,
                                                nullptr, nullptr));
        fwd_body body;
        EXPECT_EQ(fwd_response_body(h.get(), c.status, c.head_request, body), c.result) << c.fields;
        if (c.result == 0) {
            EXPECT_EQ(body.framing, c.framing) << c.fields;
            EXPECT_EQ(body.codings, c.codings) << c.fields;
        }
    }
}

TEST(ForwarderMessage, HopByHopFieldsGoAndTheRestStaysInOrder)
{
    const owned_headers h = request_headers(
        "Host: example.com\r\nConnection: keep-alive, X-Private\r\nX-Private: 1\r\n"
        "Keep-Alive: 5\r\nProxy-Connection: keep-alive\r\nTE: trailers\r\nTrailer: X-Sum\r\n"
        "Upgrade: h2c\r\nProxy-Authorization: Basic YTpi\r\nContent-Length: 3\r\n"
        "Accept: */*\r\nX-Kept: a\r\nX-Kept: b\r\n");
    fwd_strip_hop_by_hop(h.get());
    EXPECT_EQ(fwd_format_head("GET / HTTP/1.1", h.get()),
              "GET / HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\nX-Kept: a\r\nX-Kept: b\r\n\r\n");
}

TEST(ForwarderSettings, ReadsTheFileTheServiceWrites)
{
    const fwd_settings s = fwd_settings_parse(hallgate_format_proxy_environment(
        "http://ops:s3cr%40t%3Ax@proxy.example:3128", "http://[fd00::1]:3129/", ".corp.example,10.0.0.0/8"));
    ASSERT_TRUE(s.http && s.https);
    EXPECT_EQ(s.http->host, "proxy.example");
    EXPECT_EQ(s.http->port, 3128);
    // base64 of "ops:s3cr@t:x": the user and password percent-decoded.
    EXPECT_EQ(s.http->authorization, "Basic b3BzOnMzY3JAdDp4");
    EXPECT_EQ(s.http->problem, "");
    EXPECT_EQ(s.https->host, "fd00::1");
    EXPECT_EQ(s.https->authorization, "");
    EXPECT_TRUE(no_proxy_matches(s.no_proxy, "a.corp.example"));
    EXPECT_TRUE(no_proxy_matches(s.no_proxy, "10.1.2.3"));
    EXPECT_FALSE(no_proxy_matches(s.no_proxy, "example.com"));

    const fwd_settings none = fwd_settings_parse("");
    EXPECT_FALSE(none.http || none.https);
    // The last assignment counts, as for systemd; other names are not ours.
    const fwd_settings last = fwd_settings_parse(
        "http_proxy=\"http://a.example:1\"\nhttp_proxy=\"http://b.example:2\"\nHTTP_PROXY=\"http://c.example:3\"\n");
    ASSERT_TRUE(last.http);
    EXPECT_EQ(last.http->host, "b.example");
}

TEST(ForwarderSettings, UpstreamsThatCannotBeUsedSayWhy)
{
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"http://proxy.example", "not a proxy URL the service accepts"},
        {"ftp://proxy.example:21", "not a proxy URL the service accepts"},
        {"https://proxy.example:443", "a proxy that takes TLS (https://) is not supported yet"},
        {"http://u:p%00@proxy.example:3128", "its user or password does not decode"},
    };
    for (const auto &[url, problem] : cases) {
        const std::optional<fwd_upstream> u = fwd_upstream_parse(url);
        ASSERT_TRUE(u) << url;
        EXPECT_EQ(u->problem, problem) << url;
    }
    const std::optional<fwd_upstream> user_only = fwd_upstream_parse("http://ops@proxy.example:3128");
    ASSERT_TRUE(user_only);
    EXPECT_EQ(user_only->authorization, "Basic b3BzOg==");
}

TEST(ForwarderActivation, ListenVariables)
{
    struct Case {
        const char *pid;
        const char *fds;
        std::optional<int> count;
    };
    const std::vector<Case> cases = {
        {"100", "1", 1},
        {"100", "3", 3},
        {"101", "1", std::nullopt},
        {"100", "0", std::nullopt},
        {"100", "-1", std::nullopt},
        {"100", "1x", std::nullopt},
        {"", "1", std::nullopt},
        {nullptr, "1", std::nullopt},
        {"100", nullptr, std::nullopt},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_EQ(fwd_listen_fds_count(c.pid, c.fds, 100, error), c.count)
            << (c.pid ? c.pid : "(unset)") << " " << (c.fds ? c.fds : "(unset)");
        EXPECT_EQ(error.empty(), c.count.has_value());
    }
}

} // namespace
