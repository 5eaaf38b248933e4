#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "vetra.h"

namespace {

struct Case {
    std::string text;
    const char *why;
};

// Start-up refuses a config file larger than this.
constexpr size_t CONFIG_FILE_MAX_SIZE = 10000;

// Dotted name of exactly n bytes (n >= 1), labels of at most 50 bytes.
std::string make_name(size_t n)
{
    std::string name;
    while (n - name.size() > 50)
        name.append(49, 'a').append(".");
    name.append(n - name.size(), 'b');
    return name;
}

// "<scheme>://u:<pass>@h:1" of exactly n bytes.
std::string make_proxy(std::string_view scheme, size_t n)
{
    const std::string head = std::string(scheme) + "://u:";
    const std::string tail = "@h:1";
    return head + std::string(n - head.size() - tail.size(), 'p') + tail;
}

// n copies of entry, comma-separated.
std::string repeat_entry(std::string_view entry, size_t n)
{
    std::string list;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0)
            list += ',';
        list += entry;
    }
    return list;
}

// No-proxy list of exactly n bytes made of names of up to 250 bytes.
std::string make_noproxy(size_t n)
{
    std::string list;
    while (n - list.size() > 251)
        list += make_name(249) + ",";
    return list + make_name(n - list.size());
}

// Values as they are printed on failure: escaped, long ones shortened.
std::string printable(std::string_view text)
{
    std::string out;
    for (unsigned char c : text.substr(0, 80)) {
        if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            g_snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > 80)
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return "\"" + out + "\"";
}

// Bytes that would need quoting in the config file or break a line.
bool has_unsafe_byte(std::string_view text)
{
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '`')
            return true;
    }
    return false;
}

const std::string LABEL_63(63, 'a');
const std::string LABEL_64(64, 'a');

const std::vector<Case> &proxy_accepted()
{
    static const std::vector<Case> cases = {
        {"", "empty text clears the setting"},
        {"http://proxy.example.com:3128", "plain http with FQDN"},
        {"https://proxy.example.com:443", "plain https with FQDN"},
        {"http://proxy:8080", "single-label host"},
        {"http://proxy.3com:80", "last label with digits and letters"},
        {"http://a-b.c-d.example:80", "inner hyphens"},
        {"http://192.168.0.1:80", "IPv4 host"},
        {"http://0.0.0.0:1", "IPv4 zeros, port 1"},
        {"http://255.255.255.255:65535", "IPv4 max parts, port 65535"},
        {"http://[::1]:3128", "bracketed IPv6 loopback"},
        {"http://[2001:DB8::1]:8080", "bracketed IPv6, upper-case hex"},
        {"http://[::ffff:192.0.2.1]:80", "bracketed IPv4-mapped IPv6"},
        {"http://user@proxy:80", "user without password"},
        {"http://user:pass@proxy:80", "user and password"},
        {"https://user:pass@[::1]:443", "userinfo with IPv6 host"},
        {"http://user:pa:ss:@proxy:80", "further colons belong to the password"},
        {"http://us%40er:p%2Fss@proxy:80", "percent-encoded @ and /"},
        {"http://user:%41%aF@proxy:80", "percent-encoding, mixed-case hex"},
        {"http://user:p%24ss@proxy:80", "$ percent-encoded"},
        {"http://-._~!$&'()*+,;=:-._~!$&'()*+,;=:@proxy:80", "every userinfo character"},
        {"http://user:pa$s@proxy:80", "raw $ is a sub-delim"},
        {"http://proxy:3128/", "one trailing slash"},
        {"http://" + LABEL_63 + ".example:80", "label of 63 bytes"},
        {"http://" + make_name(253) + ":80", "name of 253 bytes"},
        {make_proxy("http", VETRA_PROXY_MAX_LENGTH), "2048 bytes"},
    };
    return cases;
}

const std::vector<Case> &proxy_refused()
{
    static const std::vector<Case> cases = {
        // scheme
        {"http://", "scheme only"},
        {"ftp://proxy:21", "wrong scheme"},
        {"socks5://proxy:1080", "wrong scheme"},
        {"HTTP://proxy:80", "upper-case scheme"},
        {"Https://proxy:443", "mixed-case scheme"},
        {"http:/proxy:80", "one slash after scheme"},
        {"http:proxy:80", "no slash after scheme"},
        {"httpx://proxy:80", "scheme with extra letter"},
        {"proxy:80", "no scheme"},
        {"//proxy:80", "scheme-relative"},
        {" http://proxy:80", "leading blank"},
        // port
        {"http://proxy", "missing port"},
        {"http://proxy:", "empty port"},
        {"http://proxy/", "missing port, trailing slash"},
        {"http://proxy:0", "port 0"},
        {"http://proxy:65536", "port 65536"},
        {"http://proxy:99999999999999999999", "long digit string overflows"},
        {"http://proxy:4294967376", "wraps to 80 in 32 bits"},
        {"http://proxy:18446744073709551696", "wraps to 80 in 64 bits"},
        {"http://proxy:080", "port with leading zero"},
        {"http://proxy:+80", "port with plus sign"},
        {"http://proxy:-80", "port with minus sign"},
        {"http://proxy:8O", "letter in port"},
        {"http://proxy:http", "service name as port"},
        {"http://proxy:80:80", "two ports"},
        {"http://proxy:80 ", "trailing blank"},
        {"http://proxy:80\n", "trailing line feed"},
        // after the port
        {"http://proxy:80//", "two trailing slashes"},
        {"http://proxy:80/path", "path"},
        {"http://proxy:80/path/", "path with trailing slash"},
        {"http://proxy:80?x=1", "query"},
        {"http://proxy:80/?x=1", "slash and query"},
        {"http://proxy:80#frag", "fragment"},
        // userinfo
        {"http://user:p@ss@proxy:80", "raw @ in password"},
        {"http://user@@proxy:80", "two @"},
        {"http://us/er:pass@proxy:80", "/ in user"},
        {"http://user:pa/ss@proxy:80", "/ in password"},
        {"http://@proxy:80", "empty userinfo"},
        {"http://:pass@proxy:80", "empty user"},
        {"http://user:@proxy:80", "empty password"},
        {"http://user:%@proxy:80", "lone %"},
        {"http://user:%G1@proxy:80", "non-hex percent-encoding"},
        {"http://user:%4@proxy:80", "percent-encoding of one digit"},
        {"http://user:pass%4@proxy:80", "short percent-encoding before @"},
        {"http://user:%%41@proxy:80", "double %"},
        {"http://user:pa\"ss@proxy:80", "double quote"},
        {"http://user:pa\\ss@proxy:80", "backslash"},
        {"http://user:pa`ss@proxy:80", "backtick"},
        {"http://user:pa ss@proxy:80", "blank in password"},
        {"http://us er@proxy:80", "blank in user"},
        {"http://user:pa\tss@proxy:80", "tab"},
        {"http://user:pa\rss@proxy:80", "carriage return"},
        {"http://user:pa\nss@proxy:80", "line feed"},
        {"http://user:pa\x01ss@proxy:80", "control character 0x01"},
        {"http://user:pa\x1b" "ss@proxy:80", "escape character"},
        {"http://user:pa\x7fss@proxy:80", "DEL"},
        {"http://user:p\xc3\xa4ss@proxy:80", "non-ASCII"},
        {"http://us[er@proxy:80", "gen-delim [ in user"},
        {"http://us#er@proxy:80", "gen-delim # in user"},
        // IPv4
        {"http://256.0.0.1:80", "IPv4 part 256"},
        {"http://1.2.3.256:80", "last IPv4 part 256"},
        {"http://4294967297.0.0.1:80", "IPv4 part overflows"},
        {"http://01.2.3.4:80", "IPv4 leading zero"},
        {"http://1.2.3.04:80", "IPv4 leading zero in last part"},
        {"http://1.2.3:80", "IPv4 of three parts"},
        {"http://1.2.3.4.5:80", "IPv4 of five parts"},
        {"http://1..3.4:80", "IPv4 empty part"},
        {"http://2130706433:80", "IPv4 as one number"},
        {"http://0x7f000001:80", "IPv4 as hex number"},
        {"http://0x7f.1:80", "shortened hex IPv4"},
        // IPv6
        {"http://::1:80", "unbracketed IPv6"},
        {"http://[::1]", "IPv6 without port"},
        {"http://[::1]80", "IPv6 without colon before port"},
        {"http://[::1]/80", "slash instead of colon before port"},
        {"http://[::1:80", "IPv6 without closing bracket"},
        {"http://::1]:80", "IPv6 without opening bracket"},
        {"http://[::1]]:80", "IPv6 with two closing brackets"},
        {"http://[]:80", "empty brackets"},
        {"http://[1:2:3:4:5:6:7:8:9]:80", "IPv6 of nine groups"},
        {"http://[::g]:80", "non-hex IPv6"},
        {"http://[1::2::3]:80", "IPv6 with two ::"},
        {"http://[1.2.3.4]:80", "bracketed IPv4"},
        {"http://[fe80::1%eth0]:80", "IPv6 zone id"},
        {"http://[fe80::1%25eth0]:80", "encoded IPv6 zone id"},
        {"http://[proxy]:80", "bracketed name"},
        // names
        {"http://:80", "empty host"},
        {"http://" + LABEL_64 + ".example:80", "label of 64 bytes"},
        {"http://" + make_name(254) + ":80", "name of 254 bytes"},
        {"http://-proxy:80", "hyphen at label start"},
        {"http://proxy-:80", "hyphen at label end"},
        {"http://a.-b.example:80", "hyphen at inner label start"},
        {"http://proxy.:80", "trailing dot"},
        {"http://.proxy:80", "leading dot"},
        {"http://a..b:80", "empty label"},
        {"http://pro_xy:80", "underscore in name"},
        {"http://pro xy:80", "blank in name"},
        {"http://pr\xc3\xb6xy:80", "non-ASCII name"},
        // length
        {make_proxy("http", VETRA_PROXY_MAX_LENGTH + 1), "2049 bytes"},
    };
    return cases;
}

const std::vector<Case> &noproxy_accepted()
{
    static const std::vector<Case> cases = {
        {"", "empty text"},
        {"localhost", "single label"},
        {"example.com", "domain name"},
        {".example.com", "leading dot"},
        {"a-b.example.3com", "inner hyphen, mixed last label"},
        {"192.168.0.1", "IPv4"},
        {"::1", "IPv6 loopback"},
        {"2001:db8::1", "IPv6"},
        {"::ffff:1.2.3.4", "IPv4-mapped IPv6"},
        {"10.0.0.0/8", "IPv4 CIDR"},
        {"0.0.0.0/0", "IPv4 CIDR /0"},
        {"192.168.1.1/32", "IPv4 CIDR /32"},
        {"::/0", "IPv6 CIDR /0"},
        {"fe80::/10", "IPv6 CIDR"},
        {"::1/128", "IPv6 CIDR /128"},
        {"localhost,127.0.0.1,::1,.example.com,10.0.0.0/8,fd00::/8", "one of each kind"},
        {LABEL_63 + ".example", "label of 63 bytes"},
        {make_name(253), "name of 253 bytes"},
        {"." + make_name(253), "leading dot before a name of 253 bytes"},
        {repeat_entry("a", VETRA_NOPROXY_MAX_ENTRIES), "1000 entries"},
        {make_noproxy(VETRA_NOPROXY_MAX_LENGTH), "5000 bytes"},
    };
    return cases;
}

const std::vector<Case> &noproxy_refused()
{
    static const std::vector<Case> cases = {
        // entries and separators
        {",", "only a comma"},
        {",a", "leading empty entry"},
        {"a,", "trailing empty entry"},
        {"a,,b", "empty entry in the middle"},
        {"a, b", "blank after comma"},
        {"a ,b", "blank before comma"},
        {" a", "leading blank"},
        {"a\tb", "tab"},
        {"a\nb", "line feed"},
        {"a\r", "carriage return"},
        {"a\x01", "control character"},
        {"a;b", "semicolon separator"},
        {"a$b", "dollar"},
        {"a\"b", "double quote"},
        {"a\\b", "backslash"},
        {"a`b", "backtick"},
        // names
        {".", "dot only"},
        {"..example.com", "double leading dot"},
        {"example..com", "empty label"},
        {"example.com.", "trailing dot"},
        {"*", "wildcard"},
        {"*.example.com", "wildcard label"},
        {"-a.example.com", "hyphen at label start"},
        {"a-.example.com", "hyphen at label end"},
        {".-a.example.com", "hyphen after leading dot"},
        {"ex_ample.com", "underscore"},
        {"example.com:8080", "port"},
        {"http://example.com", "URL"},
        {LABEL_64 + ".example", "label of 64 bytes"},
        {make_name(254), "name of 254 bytes"},
        {"." + make_name(254), "leading dot before a name of 254 bytes"},
        {"1.2.3", "IPv4 of three parts"},
        {".1.2.3.4", "leading dot before an IPv4"},
        {"0x7f000001", "hex IPv4"},
        // addresses
        {"256.0.0.1", "IPv4 part 256"},
        {"01.2.3.4", "IPv4 leading zero"},
        {"[::1]", "bracketed IPv6"},
        {"fe80::1%eth0", "IPv6 zone id"},
        {"1:2:3:4:5:6:7:8:9", "IPv6 of nine groups"},
        {"::g", "non-hex IPv6"},
        // networks
        {"10.0.0.0/", "missing prefix"},
        {"/8", "missing address"},
        {"10.0.0.0/33", "IPv4 prefix 33"},
        {"10.0.0.0/x", "non-numeric prefix"},
        {"10.0.0.0/-1", "negative prefix"},
        {"10.0.0.0/+8", "prefix with plus sign"},
        {"10.0.0.0/08", "prefix with leading zero"},
        {"10.0.0.0/4294967304", "prefix wraps to 8 in 32 bits"},
        {"10.0.0.0/8/8", "two prefixes"},
        {"1.2.3/24", "three-part IPv4 network"},
        {"::/129", "IPv6 prefix 129"},
        {"::1/999999999999", "IPv6 prefix overflows"},
        {"[::1]/128", "bracketed IPv6 network"},
        {"example.com/24", "name with prefix"},
        // caps
        {repeat_entry("a", VETRA_NOPROXY_MAX_ENTRIES + 1), "1001 entries"},
        {make_noproxy(VETRA_NOPROXY_MAX_LENGTH + 1), "5001 bytes"},
    };
    return cases;
}

TEST(VetraProxy, AcceptsValidUrls)
{
    for (const Case &c : proxy_accepted())
        EXPECT_TRUE(vetra_proxy(c.text.c_str())) << c.why << ": " << printable(c.text);
}

TEST(VetraProxy, RefusesInvalidUrls)
{
    for (const Case &c : proxy_refused())
        EXPECT_FALSE(vetra_proxy(c.text.c_str())) << c.why << ": " << printable(c.text);
}

TEST(VetraProxy, RefusesNull)
{
    EXPECT_FALSE(vetra_proxy(nullptr));
}

TEST(VetraNoProxy, AcceptsValidLists)
{
    for (const Case &c : noproxy_accepted())
        EXPECT_TRUE(vetra_noproxy(c.text.c_str())) << c.why << ": " << printable(c.text);
}

TEST(VetraNoProxy, RefusesInvalidLists)
{
    for (const Case &c : noproxy_refused())
        EXPECT_FALSE(vetra_noproxy(c.text.c_str())) << c.why << ": " << printable(c.text);
}

TEST(VetraNoProxy, RefusesNull)
{
    EXPECT_FALSE(vetra_noproxy(nullptr));
}

// Whatever is accepted today must still load at the next start.
TEST(VetraCaps, LargestAcceptedValuesFitTheConfigFile)
{
    const std::string http = make_proxy("http", VETRA_PROXY_MAX_LENGTH);
    const std::string https = make_proxy("https", VETRA_PROXY_MAX_LENGTH);
    const std::string noproxy = make_noproxy(VETRA_NOPROXY_MAX_LENGTH);
    ASSERT_TRUE(vetra_proxy(http.c_str()));
    ASSERT_TRUE(vetra_proxy(https.c_str()));
    ASSERT_TRUE(vetra_noproxy(noproxy.c_str()));
    // One byte more is refused, so these are the largest values.
    EXPECT_FALSE(vetra_proxy(make_proxy("http", VETRA_PROXY_MAX_LENGTH + 1).c_str()));
    EXPECT_FALSE(vetra_proxy(make_proxy("https", VETRA_PROXY_MAX_LENGTH + 1).c_str()));
    EXPECT_FALSE(vetra_noproxy(make_noproxy(VETRA_NOPROXY_MAX_LENGTH + 1).c_str()));

    const std::string config = "GlobalHTTPProxy=" + http + "\n" + "GlobalHTTPSProxy=" + https +
                               "\n" + "GlobalNoProxy=" + noproxy + "\n";
    EXPECT_LE(config.size(), CONFIG_FILE_MAX_SIZE);
}

TEST(VetraSafeChars, AcceptedTablesHoldNoUnsafeByte)
{
    for (const Case &c : proxy_accepted())
        EXPECT_FALSE(has_unsafe_byte(c.text)) << c.why << ": " << printable(c.text);
    for (const Case &c : noproxy_accepted())
        EXPECT_FALSE(has_unsafe_byte(c.text)) << c.why << ": " << printable(c.text);
}

// Every byte in every position a character may take: an unsafe one must
// never get through.
TEST(VetraSafeChars, NoUnsafeByteIsAcceptedAnywhere)
{
    const std::vector<std::pair<std::string, std::string>> proxy_slots = {
        {"http://u", "@h:1"},         {"http://u:p", "@h:1"}, {"http://u:p", "q@h:1"},
        {"http://h", ":1"},           {"http://h:1", ""},     {"http://h:1/", ""},
        {"http://[::1", "]:1"},       {"http://", "h:1"},     {"http", "://h:1"},
        {"http://u:%4", "@h:1"},
    };
    const std::vector<std::pair<std::string, std::string>> noproxy_slots = {
        {"a", ""}, {"a", "b"}, {"", "a"}, {"::1", ""}, {"10.0.0.0/8", ""}, {"a,", "b"},
    };
    int accepted = 0;
    for (int b = 1; b < 256; ++b) {
        const char c = static_cast<char>(b);
        for (const auto &[head, tail] : proxy_slots) {
            const std::string text = head + c + tail;
            if (vetra_proxy(text.c_str())) {
                ++accepted;
                EXPECT_FALSE(has_unsafe_byte(text)) << printable(text);
            }
        }
        for (const auto &[head, tail] : noproxy_slots) {
            const std::string text = head + c + tail;
            if (vetra_noproxy(text.c_str())) {
                ++accepted;
                EXPECT_FALSE(has_unsafe_byte(text)) << printable(text);
            }
        }
    }
    // The sweep must have exercised the accepting paths at all.
    EXPECT_GT(accepted, 0);
}

struct ReasonCase {
    std::string text;
    vetra_reason reason;
    guint entry;
};

// The first fault from left to right is the one named.
TEST(VetraReason, NamesWhatIsWrongWithAProxyUrl)
{
    const std::vector<ReasonCase> cases = {
        {"", VETRA_VALID, 0},
        {"http://u:p@proxy:3128/", VETRA_VALID, 0},
        {make_proxy("http", VETRA_PROXY_MAX_LENGTH + 1), VETRA_TOO_LONG, 0},
        {"HTTP://proxy:80", VETRA_SCHEME, 0},
        {"socks5://proxy:1080", VETRA_SCHEME, 0},
        {"proxy:80", VETRA_SCHEME, 0},
        {"http:/proxy:80", VETRA_SCHEME, 0},
        {"http://@proxy:80", VETRA_USER_EMPTY, 0},
        {"http://:pass@proxy:80", VETRA_USER_EMPTY, 0},
        {"http://us er:pass@proxy:80", VETRA_USER_CHARACTER, 0},
        {"http://us/er:pass@proxy:80", VETRA_USER_CHARACTER, 0},
        {"http://us%4:pass@proxy:80", VETRA_USER_ESCAPE, 0},
        {"http://user:@proxy:80", VETRA_PASSWORD_EMPTY, 0},
        {"http://user:p\xc3\xa4ss@proxy:80", VETRA_PASSWORD_CHARACTER, 0},
        {"http://user:pa/ss@proxy:80", VETRA_PASSWORD_CHARACTER, 0},
        {"http://user:pa#ss@proxy:80", VETRA_PASSWORD_CHARACTER, 0},
        {"http://user:%G1@proxy:80", VETRA_PASSWORD_ESCAPE, 0},
        {"http://user:100%@proxy:80", VETRA_PASSWORD_ESCAPE, 0},
        // The user is checked before the password.
        {"http://u r:p s@proxy:80", VETRA_USER_CHARACTER, 0},
        {"http://user:p@ss@proxy:80", VETRA_RAW_AT, 0},
        {"http://us@er:pass@proxy:80", VETRA_RAW_AT, 0},
        {"http://user@@proxy:80", VETRA_RAW_AT, 0},
        {"http://", VETRA_HOST_MISSING, 0},
        {"http://:80", VETRA_HOST_MISSING, 0},
        {"http://user:pass@:80", VETRA_HOST_MISSING, 0},
        {"http://pro_xy:80", VETRA_HOST, 0},
        {"http://256.0.0.1:80", VETRA_HOST, 0},
        {"http://0x7f000001:80", VETRA_HOST, 0},
        {"http://" + LABEL_64 + ".example:80", VETRA_HOST, 0},
        {"http://[::g]:80", VETRA_HOST, 0},
        {"http://[::1:80", VETRA_HOST, 0},
        {"http://[::1]]:80", VETRA_HOST, 0},
        {"http://::1:80", VETRA_IPV6_UNBRACKETED, 0},
        {"http://2001:db8::1:3128", VETRA_IPV6_UNBRACKETED, 0},
        {"http://proxy", VETRA_PORT_MISSING, 0},
        {"http://proxy/", VETRA_PORT_MISSING, 0},
        {"http://proxy:", VETRA_PORT_MISSING, 0},
        {"http://[::1]", VETRA_PORT_MISSING, 0},
        {"http://proxy:http", VETRA_PORT_NOT_DECIMAL, 0},
        {"http://proxy:080", VETRA_PORT_NOT_DECIMAL, 0},
        {"http://proxy:+80", VETRA_PORT_NOT_DECIMAL, 0},
        {"http://proxy:80 ", VETRA_PORT_NOT_DECIMAL, 0},
        {"http://proxy:0", VETRA_PORT_RANGE, 0},
        {"http://proxy:65536", VETRA_PORT_RANGE, 0},
        {"http://proxy:99999999999999999999", VETRA_PORT_RANGE, 0},
        {"http://proxy:80/path", VETRA_PATH, 0},
        {"http://proxy:80//", VETRA_PATH, 0},
        {"http://proxy:80?x=1", VETRA_PATH, 0},
        {"http://proxy:80#frag", VETRA_PATH, 0},
        {"http://[::1]:80/path", VETRA_PATH, 0},
    };
    for (const ReasonCase &c : cases) {
        EXPECT_EQ(vetra_proxy_reason(c.text.c_str()), c.reason) << printable(c.text);
        // The boolean answer comes from the same checks.
        EXPECT_EQ(vetra_proxy(c.text.c_str()), c.reason == VETRA_VALID) << printable(c.text);
    }
    EXPECT_EQ(vetra_proxy_reason(nullptr), VETRA_NO_TEXT);
}

TEST(VetraReason, NamesTheFaultyEntryOfANoProxyList)
{
    const std::vector<ReasonCase> cases = {
        {"", VETRA_VALID, 0},
        {"localhost,10.0.0.0/8,::1,.example.com", VETRA_VALID, 0},
        {make_noproxy(VETRA_NOPROXY_MAX_LENGTH + 1), VETRA_TOO_LONG, 0},
        {repeat_entry("a", VETRA_NOPROXY_MAX_ENTRIES + 1), VETRA_TOO_MANY_ENTRIES, 0},
        {",", VETRA_ENTRY_EMPTY, 1},
        {"a,,b", VETRA_ENTRY_EMPTY, 2},
        {"a,b,", VETRA_ENTRY_EMPTY, 3},
        {"localhost, .example.com", VETRA_ENTRY_BLANK, 2},
        {"a,b\t", VETRA_ENTRY_BLANK, 2},
        {"*.example.com", VETRA_ENTRY_WILDCARD, 1},
        {"a,*", VETRA_ENTRY_WILDCARD, 2},
        {"a,10.0.0.0/33", VETRA_ENTRY_PREFIX, 2},
        {"::/129", VETRA_ENTRY_PREFIX, 1},
        {"10.0.0.0/", VETRA_ENTRY_PREFIX, 1},
        {"10.0.0.0/08", VETRA_ENTRY_PREFIX, 1},
        {"example.com/24", VETRA_ENTRY, 1},
        {"a,b,c,example.com:8080", VETRA_ENTRY, 4},
        {"http://example.com", VETRA_ENTRY, 1},
        {"a,ex_ample.com,c", VETRA_ENTRY, 2},
        {"256.0.0.1", VETRA_ENTRY, 1},
        {"[::1]", VETRA_ENTRY, 1},
        // The first faulty entry is the one named.
        {"ok,bad_one,*", VETRA_ENTRY, 2},
    };
    for (const ReasonCase &c : cases) {
        guint entry = 99;
        EXPECT_EQ(vetra_noproxy_reason(c.text.c_str(), &entry), c.reason) << printable(c.text);
        EXPECT_EQ(entry, c.entry) << printable(c.text);
        EXPECT_EQ(vetra_noproxy(c.text.c_str()), c.reason == VETRA_VALID) << printable(c.text);
    }
    guint entry = 99;
    EXPECT_EQ(vetra_noproxy_reason(nullptr, &entry), VETRA_NO_TEXT);
    EXPECT_EQ(entry, 0u);
    EXPECT_EQ(vetra_noproxy_reason("a,,b", nullptr), VETRA_ENTRY_EMPTY);
}

// The characters that may stand unencoded in userinfo are the ones the
// validator accepts there, and none other.
TEST(VetraUserinfoChar, MatchesWhatThePasswordCheckAccepts)
{
    for (int b = 1; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const std::string url = std::string("http://u:a") + c + "@h:1";
        // ":" is the one character the password takes besides them.
        const bool accepted = vetra_proxy(url.c_str()) && c != ':';
        EXPECT_EQ(static_cast<bool>(vetra_userinfo_char(c)), accepted) << "byte " << b;
    }
}

} // namespace
