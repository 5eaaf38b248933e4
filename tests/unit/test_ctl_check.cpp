#include <gtest/gtest.h>

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "ctl_check.h"

namespace {

constexpr const char *HTTP = "http://ops:******@proxy:3128";
constexpr const char *HTTPS = "http://proxy:3129";

// A route in a few words: "proxy", "proxy via http" (the fallback),
// "direct ENTRY", "direct: unset" or "direct: loopback".
std::string describe(const ctl_route &route)
{
    switch (route.why) {
    case ctl_why::no_entry_matches:
        return "proxy";
    case ctl_why::http_fallback:
        return "proxy via http";
    case ctl_why::entry_matches:
        return "direct " + route.entry;
    case ctl_why::no_proxy_set:
        return "direct: unset";
    case ctl_why::loopback:
        return "direct: loopback";
    }
    return "?";
}

ctl_url parsed(const std::string &text)
{
    ctl_url url;
    std::string error;
    EXPECT_TRUE(ctl_parse_url(text, url, error)) << text << ": " << error;
    return url;
}

struct route_case {
    ctl_values values;
    const char *url;
    // In the order of ctl_client: curl, wget, python-urllib, python-requests,
    // go, node-undici, apt.
    std::array<const char *, 7> expected;
};

TEST(CtlCheck, EachClientFollowsItsOwnRules)
{
    const std::vector<route_case> cases = {
        {{HTTP, HTTPS, ""}, "http://example.com/",
         {"proxy", "proxy", "proxy", "proxy", "proxy", "proxy", "proxy"}},
        {{HTTP, HTTPS, "example.com"}, "http://example.com/",
         {"direct example.com", "direct example.com", "direct example.com", "direct example.com",
          "direct example.com", "direct example.com", "direct example.com"}},
        {{HTTP, HTTPS, "example.com"}, "http://a.b.example.com/",
         {"direct example.com", "direct example.com", "direct example.com", "direct example.com",
          "direct example.com", "direct example.com", "direct example.com"}},
        // A mere string suffix.
        {{HTTP, HTTPS, "example.com"}, "http://notexample.com/",
         {"proxy", "proxy", "proxy", "direct example.com", "proxy", "proxy",
          "direct example.com"}},
        // The leading dot: sub-domains only for wget, Go and apt.
        {{HTTP, HTTPS, ".example.com"}, "http://example.com/",
         {"direct .example.com", "proxy", "direct .example.com", "direct .example.com", "proxy",
          "direct .example.com", "proxy"}},
        {{HTTP, HTTPS, ".example.com"}, "http://www.example.com/",
         {"direct .example.com", "direct .example.com", "direct .example.com",
          "direct .example.com", "direct .example.com", "direct .example.com",
          "direct .example.com"}},
        {{HTTP, HTTPS, ".example.com"}, "http://notexample.com/",
         {"proxy", "proxy", "proxy", "proxy", "proxy", "proxy", "proxy"}},
        // A longer name never covers a shorter one.
        {{HTTP, HTTPS, "www.example.com"}, "http://example.com/",
         {"proxy", "proxy", "proxy", "proxy", "proxy", "proxy", "proxy"}},
        // Names are compared without regard to case; the first entry that
        // matches is named.
        {{HTTP, HTTPS, "other.org,.Example.COM,example.com"}, "http://USER:pw@EXAMPLE.com:8080/p?q",
         {"direct .Example.COM", "direct example.com", "direct .Example.COM",
          "direct .Example.COM", "direct example.com", "direct .Example.COM",
          "direct example.com"}},
        // IPv4 addresses: by value, or as text at the end of the host.
        {{HTTP, HTTPS, "10.1.2.3"}, "http://10.1.2.3:8080/",
         {"direct 10.1.2.3", "direct 10.1.2.3", "direct 10.1.2.3", "direct 10.1.2.3",
          "direct 10.1.2.3", "direct 10.1.2.3", "direct 10.1.2.3"}},
        {{HTTP, HTTPS, "10.1.2.3"}, "http://110.1.2.3/",
         {"proxy", "proxy", "proxy", "proxy", "proxy", "proxy", "direct 10.1.2.3"}},
        {{HTTP, HTTPS, "10.1.2.3"}, "http://example.com/",
         {"proxy", "proxy", "proxy", "proxy", "proxy", "proxy", "proxy"}},
        // IPv4 networks: curl, requests and Go, and not with 0 bits for the
        // first two.
        {{HTTP, HTTPS, "10.0.0.0/8"}, "http://10.200.3.4/",
         {"direct 10.0.0.0/8", "proxy", "proxy", "direct 10.0.0.0/8", "direct 10.0.0.0/8",
          "proxy", "proxy"}},
        {{HTTP, HTTPS, "10.0.0.0/9"}, "http://10.200.3.4/",
         {"proxy", "proxy", "proxy", "proxy", "proxy", "proxy", "proxy"}},
        {{HTTP, HTTPS, "0.0.0.0/0"}, "http://10.200.3.4/",
         {"proxy", "proxy", "proxy", "proxy", "direct 0.0.0.0/0", "proxy", "proxy"}},
        {{HTTP, HTTPS, "10.0.0.0/8"}, "http://example.com/",
         {"proxy", "proxy", "proxy", "proxy", "proxy", "proxy", "proxy"}},
        // IPv6: the bare address is text to all but Go, which a URL's
        // brackets keep urllib and undici from matching.
        {{HTTP, HTTPS, "fd00::1"}, "http://[FD00::1]:8080/",
         {"direct fd00::1", "direct fd00::1", "proxy", "direct fd00::1", "direct fd00::1",
          "proxy", "direct fd00::1"}},
        {{HTTP, HTTPS, "fd00:0::1"}, "http://[fd00::1]/",
         {"proxy", "proxy", "proxy", "proxy", "direct fd00:0::1", "proxy", "proxy"}},
        {{HTTP, HTTPS, "fd00::/8"}, "http://[fd00::1]/",
         {"proxy", "proxy", "proxy", "proxy", "direct fd00::/8", "proxy", "proxy"}},
        {{HTTP, HTTPS, "fd00::/8"}, "http://[fe00::1]/",
         {"proxy", "proxy", "proxy", "proxy", "proxy", "proxy", "proxy"}},
        // curl drops a name's trailing dot and reads IPv4 in every inet_aton
        // form; requests reads those forms as IPv4 for networks only; the
        // others take the host as text.
        {{HTTP, HTTPS, "example.com,127.0.0.2"}, "http://example.com./",
         {"direct example.com", "proxy", "proxy", "proxy", "proxy", "proxy", "proxy"}},
        {{HTTP, HTTPS, ".example.com"}, "http://www.Example.com./",
         {"direct .example.com", "proxy", "proxy", "proxy", "proxy", "proxy", "proxy"}},
        {{HTTP, HTTPS, "example.com"}, "http://example.com../",
         {"proxy", "proxy", "proxy", "proxy", "proxy", "proxy", "proxy"}},
        {{HTTP, HTTPS, "example.com,127.0.0.2"}, "http://127.2/",
         {"direct 127.0.0.2", "proxy", "proxy", "proxy", "proxy", "proxy", "proxy"}},
        {{HTTP, HTTPS, "example.com,127.0.0.2"}, "http://0x7F000002:80/",
         {"direct 127.0.0.2", "proxy", "proxy", "proxy", "proxy", "proxy", "proxy"}},
        {{HTTP, HTTPS, "example.com,127.0.0.2"}, "https://2130706434/",
         {"direct 127.0.0.2", "proxy", "proxy", "proxy", "proxy", "proxy", "proxy"}},
        {{HTTP, HTTPS, "127.0.0.2"}, "http://0177.0.0.02/",
         {"direct 127.0.0.2", "proxy", "proxy", "proxy", "proxy", "proxy", "proxy"}},
        {{HTTP, HTTPS, "127.0.0.0/8"}, "http://127.2/",
         {"direct 127.0.0.0/8", "proxy", "proxy", "direct 127.0.0.0/8", "proxy", "proxy",
          "proxy"}},
        {{HTTP, HTTPS, "10.0.0.0/8"}, "http://127.2/",
         {"proxy", "proxy", "proxy", "proxy", "proxy", "proxy", "proxy"}},
        // With its trailing dot an address is a name to curl, which an
        // address entry matches as text and a network never.
        {{HTTP, HTTPS, "127.0.0.2"}, "http://127.0.0.2./",
         {"direct 127.0.0.2", "proxy", "proxy", "proxy", "proxy", "proxy", "proxy"}},
        {{HTTP, HTTPS, "127.0.0.0/8"}, "http://127.0.0.2./",
         {"proxy", "proxy", "proxy", "proxy", "proxy", "proxy", "proxy"}},
        // Go never proxies localhost or loopback, whatever the list says.
        {{HTTP, HTTPS, ""}, "http://localhost:8080/",
         {"proxy", "proxy", "proxy", "proxy", "direct: loopback", "proxy", "proxy"}},
        {{HTTP, HTTPS, "example.com"}, "http://127.9.9.9/",
         {"proxy", "proxy", "proxy", "proxy", "direct: loopback", "proxy", "proxy"}},
        {{HTTP, HTTPS, ""}, "https://[::1]/",
         {"proxy", "proxy", "proxy", "proxy", "direct: loopback", "proxy", "proxy"}},
        {{HTTP, HTTPS, ""}, "http://localhost.example.com/",
         {"proxy", "proxy", "proxy", "proxy", "proxy", "proxy", "proxy"}},
        // https without an HTTPS proxy: undici and apt take the HTTP one.
        {{HTTP, "", ""}, "https://example.com/",
         {"direct: unset", "direct: unset", "direct: unset", "direct: unset", "direct: unset",
          "proxy via http", "proxy via http"}},
        {{HTTP, "", "example.com"}, "HTTPS://example.com/",
         {"direct: unset", "direct: unset", "direct: unset", "direct: unset", "direct: unset",
          "direct example.com", "direct example.com"}},
        {{"", HTTPS, ""}, "http://example.com/",
         {"direct: unset", "direct: unset", "direct: unset", "direct: unset", "direct: unset",
          "direct: unset", "direct: unset"}},
        {{"", HTTPS, ""}, "https://example.com/",
         {"proxy", "proxy", "proxy", "proxy", "proxy", "proxy", "proxy"}},
        {{"", "", "example.com"}, "https://example.com/",
         {"direct: unset", "direct: unset", "direct: unset", "direct: unset", "direct: unset",
          "direct: unset", "direct: unset"}},
    };
    for (const route_case &c : cases) {
        const ctl_url url = parsed(c.url);
        for (size_t i = 0; i < CTL_CLIENT_NAMES.size(); ++i)
            EXPECT_EQ(describe(ctl_route_for(static_cast<ctl_client>(i), url, c.values)),
                      c.expected[i])
                << CTL_CLIENT_NAMES[i] << " for " << c.url << " with no_proxy=\"" << c.values[2]
                << "\", HTTPS proxy \"" << c.values[1] << "\"";
    }
}

TEST(CtlCheck, ReadsTheHostOfTheUrlOrSaysWhatIsWrong)
{
    const std::vector<std::tuple<const char *, const char *, ctl_host_kind>> good = {
        {"http://Example.COM", "example.com", ctl_host_kind::name},
        {"https://u:p@[::1]:443/x", "::1", ctl_host_kind::ipv6},
        {"http://a@b@10.0.0.1:80?q", "10.0.0.1", ctl_host_kind::ipv4},
        {"http://10.0.0.256/", "10.0.0.256", ctl_host_kind::name},
        {"http://host#frag", "host", ctl_host_kind::name},
    };
    for (const auto &[text, host, kind] : good) {
        const ctl_url url = parsed(text);
        EXPECT_EQ(url.host, host) << text;
        EXPECT_EQ(url.kind, kind) << text;
    }

    // The host as inet_aton reads it, or not an address.
    const std::vector<std::pair<const char *, const char *>> ipv4 = {
        {"http://127.0.0.2/", "127.0.0.2"},
        {"http://127.2/", "127.0.0.2"},
        {"http://127.1.2/", "127.1.0.2"},
        {"http://0x7F000002/", "127.0.0.2"},
        {"http://2130706434/", "127.0.0.2"},
        {"http://0177.0.0.02/", "127.0.0.2"},
        {"http://0x7f.1.0xff.0/", "127.1.255.0"},
        {"http://4294967295/", "255.255.255.255"},
        {"http://0/", "0.0.0.0"},
        {"http://127.0.0.2./", ""},
        {"http://4294967296/", ""},
        {"http://256.1/", ""},
        {"http://1.16777216/", ""},
        {"http://1.2.65536/", ""},
        {"http://1.2.3.256/", ""},
        {"http://1.2.3.4.5/", ""},
        {"http://08.0.0.1/", ""},
        {"http://0x/", ""},
        {"http://0xg/", ""},
        {"http://1..2/", ""},
        {"http://.1/", ""},
        {"http://1e3/", ""},
        {"http://[::ffff:127.0.0.2]/", ""},
    };
    for (const auto &[text, address] : ipv4)
        EXPECT_EQ(parsed(text).ipv4, address) << text;

    const std::vector<std::pair<const char *, const char *>> bad = {
        {"ftp://example.com/", "the URL to check begins with http:// or https://"},
        {"example.com", "the URL to check begins with http:// or https://"},
        {"http://", "the URL has no host"},
        {"http://:80/", "the URL has no host"},
        {"http://[::1/", "the URL's IPv6 address has no closing \"]\""},
        {"http://[::1]x/", "the URL has text after its IPv6 address"},
        {"http://[example.com]/", "the URL's host in brackets is not an IPv6 address"},
        {"http://[10.0.0.1]/", "the URL's host in brackets is not an IPv6 address"},
        {"http://host:65536/", "the URL's port is not a number from 0 to 65535"},
        {"http://host:8a/", "the URL's port is not a number from 0 to 65535"},
        {"http://host:-1/", "the URL's port is not a number from 0 to 65535"},
        {"http://a b/", "the URL's host is not a name or an address"},
        {"http://caf\xe9.example/", "the URL is not UTF-8 text"},
    };
    for (const auto &[text, message] : bad) {
        ctl_url url;
        std::string error;
        EXPECT_FALSE(ctl_parse_url(text, url, error)) << text;
        EXPECT_EQ(error, message) << text;
    }
}

TEST(CtlCheck, PrintsEachClientWithItsReasonAndOneJsonObject)
{
    const ctl_values values = {HTTP, "", ".example.com,10.0.0.0/8"};
    const std::string text = "https://example.com/\x1b";
    const ctl_url url = parsed(text);

    EXPECT_EQ(ctl_format_check(text, url, values),
              "https://example.com/\\x1b\n"
              "  proxy: http://ops:******@proxy:3128\n"
              "  curl             direct  no proxy set for https\n"
              "  wget             direct  no proxy set for https\n"
              "  python-urllib    direct  no proxy set for https\n"
              "  python-requests  direct  no proxy set for https\n"
              "  go               direct  no proxy set for https\n"
              "  node-undici      direct  \".example.com\" matches\n"
              "  apt              proxy   no entry matches; no HTTPS proxy is set, so the HTTP "
              "proxy\n");
    EXPECT_EQ(ctl_format_check_json(text, url, values),
              "{\"url\":\"https://example.com/\\u001B\",\"proxy\":\"http://ops:******@proxy:3128\","
              "\"clients\":{\"curl\":\"direct\",\"wget\":\"direct\",\"python-urllib\":\"direct\","
              "\"python-requests\":\"direct\",\"go\":\"direct\",\"node-undici\":\"direct\","
              "\"apt\":\"proxy\"}}\n");

    const ctl_values http_only = {"http://proxy:3128", "", "localhost"};
    EXPECT_EQ(ctl_format_check("http://10.0.0.1/", parsed("http://10.0.0.1/"), http_only),
              "http://10.0.0.1/\n"
              "  proxy: http://proxy:3128\n"
              "  curl             proxy   no entry matches\n"
              "  wget             proxy   no entry matches\n"
              "  python-urllib    proxy   no entry matches\n"
              "  python-requests  proxy   no entry matches\n"
              "  go               proxy   no entry matches\n"
              "  node-undici      proxy   no entry matches\n"
              "  apt              proxy   no entry matches\n");
    const ctl_values none = {"", "", ""};
    EXPECT_EQ(ctl_format_check_json("http://[::1]/", parsed("http://[::1]/"), none),
              "{\"url\":\"http://[::1]/\",\"proxy\":\"\",\"clients\":{\"curl\":\"direct\","
              "\"wget\":\"direct\",\"python-urllib\":\"direct\",\"python-requests\":\"direct\","
              "\"go\":\"direct\",\"node-undici\":\"direct\",\"apt\":\"direct\"}}\n");
    EXPECT_NE(ctl_format_check("http://localhost/", parsed("http://localhost/"), http_only)
                  .find("\n  go               direct  localhost and loopback addresses always go "
                        "direct\n"),
              std::string::npos);
}

TEST(CtlCheck, NamesWhatEachClientSpeaksToAnHttpsProxy)
{
    const ctl_values tls = {HTTP, "https://proxy:3129", "example.com"};
    EXPECT_EQ(ctl_format_check("https://example.org/", parsed("https://example.org/"), tls),
              "https://example.org/\n"
              "  proxy: https://proxy:3129\n"
              "  curl             proxy   no entry matches\n"
              "  wget             proxy   no entry matches\n"
              "  python-urllib    proxy   no entry matches\n"
              "  python-requests  proxy   no entry matches\n"
              "  go               proxy   no entry matches\n"
              "  node-undici      proxy   no entry matches\n"
              "  apt              proxy   no entry matches\n"
              "  https:// proxy: curl, python-requests, go and apt speak TLS to it; wget and "
              "python-urllib send it a plain CONNECT; not established for node-undici\n");
    // Only the clients that go through it; apt and wget alone here.
    EXPECT_EQ(ctl_format_check_json("https://notexample.com/", parsed("https://notexample.com/"),
                                    tls),
              "{\"url\":\"https://notexample.com/\",\"proxy\":\"https://proxy:3129\","
              "\"clients\":{\"curl\":\"proxy\",\"wget\":\"proxy\",\"python-urllib\":\"proxy\","
              "\"python-requests\":\"direct\",\"go\":\"proxy\",\"node-undici\":\"proxy\","
              "\"apt\":\"direct\"},\"toProxy\":{\"curl\":\"tls\",\"wget\":\"plain\","
              "\"python-urllib\":\"plain\",\"go\":\"tls\",\"node-undici\":\"unknown\"}}\n");
    const std::string direct =
        ctl_format_check("https://example.com/", parsed("https://example.com/"), tls);
    EXPECT_EQ(direct.find("https:// proxy"), std::string::npos) << direct;
    EXPECT_EQ(direct.find("TLS"), std::string::npos) << direct;

    // An http URL goes through the HTTP proxy; an http:// HTTPS proxy is
    // plain to all.
    for (const auto &[values, text] :
         std::vector<std::pair<ctl_values, const char *>>{{tls, "http://example.org/"},
                                                          {{HTTP, HTTPS, ""}, "https://a.org/"},
                                                          {{HTTP, "", ""}, "https://a.org/"}}) {
        EXPECT_EQ(ctl_format_check(text, parsed(text), values).find("https:// proxy"),
                  std::string::npos)
            << text;
        EXPECT_EQ(ctl_format_check_json(text, parsed(text), values).find("toProxy"),
                  std::string::npos)
            << text;
    }
}

TEST(CtlCheck, WarnsOfProxiesThatSomeClientsMishandle)
{
    const std::string tls =
        "the HTTPS proxy is an https:// URL: curl, python-requests, go and apt speak TLS to it; "
        "wget and python-urllib send it a plain CONNECT; not established for node-undici. The "
        "HTTPS proxy is the proxy for https URLs; one that takes plain HTTP, as most do, is "
        "written http://HOST:PORT";
    const auto apt = [](const char *which) {
        return std::string("the ") + which +
               " holds a blank or a control character, which apt's credentials file cannot "
               "carry: apt reaches this proxy without credentials, and one that wants them "
               "answers 407";
    };
    const std::vector<std::tuple<proxy_setting, const char *, std::vector<std::string>>> cases = {
        {proxy_setting::https, "http://proxy:3129", {}},
        {proxy_setting::https, "https://proxy:3129/", {tls}},
        {proxy_setting::https, "https://ops:pw@proxy:3129", {tls}},
        {proxy_setting::http, "http://ops:pw@proxy:3128", {}},
        {proxy_setting::http, "http://ops@proxy:3128", {}},
        {proxy_setting::http, "http://ops:%2541@proxy:3128", {}},
        // Decoded, a blank or a control character.
        {proxy_setting::http, "http://ops:two%20words@proxy:3128", {apt("password")}},
        {proxy_setting::http, "http://ops:tab%09@proxy:3128", {apt("password")}},
        {proxy_setting::http, "http://ops:del%7F@proxy:3128/", {apt("password")}},
        {proxy_setting::http, "http://ops:%7f@proxy:3128/", {apt("password")}},
        {proxy_setting::http, "http://o%20ps:pw@proxy:3128", {apt("user")}},
        {proxy_setting::http, "http://o%0Aps@proxy:3128", {apt("user")}},
        {proxy_setting::https, "https://ops:a%20b@proxy:3129", {tls, apt("password")}},
        // Nothing after the host counts.
        {proxy_setting::http, "http://proxy:3128/%20@x", {}},
        {proxy_setting::https, "", {}},
    };
    for (const auto &[setting, url, expected] : cases)
        EXPECT_EQ(ctl_proxy_warnings(setting, url), expected) << url;
}

TEST(CtlCheck, ProxyIsTheOneForTheSchemeOrTheHttpOneToFallBackTo)
{
    const std::vector<std::tuple<ctl_values, const char *, const char *>> cases = {
        {{"http://a:1", "http://b:2", ""}, "http://x/", "http://a:1"},
        {{"http://a:1", "http://b:2", ""}, "https://x/", "http://b:2"},
        {{"http://a:1", "", ""}, "https://x/", "http://a:1"},
        {{"", "http://b:2", ""}, "http://x/", ""},
        {{"", "", ""}, "https://x/", ""},
    };
    for (const auto &[values, text, proxy] : cases)
        EXPECT_EQ(ctl_proxy_for(parsed(text), values), proxy) << text;
}

TEST(CtlCheck, WarnsOfEntriesThatSomeClientsIgnore)
{
    const std::string leaves_out =
        "\".example.com\" leaves out example.com itself for wget, go and apt: add example.com too";
    const std::string cidr_fix = ": add the addresses or names it stands for too";
    const std::string brackets = ", which match an IPv6 address only in brackets; the list does "
                                 "not take that form, so name such a host by a domain name too";
    const std::vector<std::tuple<std::vector<std::string>, std::vector<std::string>,
                                 std::vector<std::string>>>
        cases = {
            // (entries given, the list they end up in, the warnings)
            {{".example.com"}, {".example.com"}, {leaves_out}},
            {{".example.com", ".example.com"}, {"a.org", ".example.com"}, {leaves_out}},
            // Its companion given with it, already there, or in another case.
            {{".example.com", "example.com"}, {".example.com", "example.com"}, {}},
            {{".example.com"}, {"example.com", ".example.com"}, {}},
            {{".Example.com"}, {"EXAMPLE.com", ".Example.com"}, {}},
            {{"example.com", "localhost", "10.1.2.3", "sub.example.com"},
             {"example.com", "localhost", "10.1.2.3", "sub.example.com"},
             {}},
            {{"10.0.0.0/8"},
             {"10.0.0.0/8"},
             {"\"10.0.0.0/8\" is ignored by wget, python-urllib, node-undici and apt" + cidr_fix}},
            {{"0.0.0.0/0"},
             {"0.0.0.0/0"},
             {"\"0.0.0.0/0\" is ignored by curl, wget, python-urllib, python-requests, "
              "node-undici and apt" +
              cidr_fix}},
            {{"fd00::/8"},
             {"fd00::/8"},
             {"\"fd00::/8\" is ignored by curl, wget, python-urllib, python-requests, "
              "node-undici and apt" +
              cidr_fix}},
            {{"fd00::1"}, {"fd00::1"},
             {"\"fd00::1\" is ignored by python-urllib and node-undici" + brackets}},
            // Only the entries given are looked at, in their order.
            {{"10.0.0.0/8", ".example.com"},
             {".other.org", "10.0.0.0/8", ".example.com"},
             {"\"10.0.0.0/8\" is ignored by wget, python-urllib, node-undici and apt" + cidr_fix,
              leaves_out}},
        };
    for (const auto &[entries, list, expected] : cases)
        EXPECT_EQ(ctl_no_proxy_warnings(entries, list), expected) << entries.front();
}

} // namespace
