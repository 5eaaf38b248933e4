#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "owned.h"
#include "ctl_output.h"
#include "ctl_refusal.h"

namespace {

// The terminal's character set, as harrowctl takes it from LC_CTYPE.
class ctype_locale {
public:
    explicit ctype_locale(const char *name) : previous_(std::setlocale(LC_CTYPE, nullptr))
    {
        EXPECT_NE(std::setlocale(LC_CTYPE, name), nullptr) << name;
    }
    ~ctype_locale() { std::setlocale(LC_CTYPE, previous_.c_str()); }

private:
    std::string previous_;
};

TEST(CtlStatus, ShowsOneSettingPerLineAndOneEntryPerLine)
{
    const ctype_locale utf8("C.UTF-8");
    const std::vector<std::pair<ctl_values, std::string>> cases = {
        {{"", "", ""},
         " HTTP proxy: (not set)\n"
         "HTTPS proxy: (not set)\n"
         "   No proxy: (not set)\n"},
        {{"http://ops:******@proxy:3128", "https://proxy:3129", "localhost,10.0.0.0/8,.example.com"},
         " HTTP proxy: http://ops:******@proxy:3128\n"
         "HTTPS proxy: https://proxy:3129\n"
         "   No proxy: localhost\n"
         "             10.0.0.0/8\n"
         "             .example.com\n"},
        // A hand-edited file may hold anything; the terminal gets no
        // control character.
        {{"http://p\x1b[2J:1", "", "a,\tb"},
         " HTTP proxy: http://p\\x1b[2J:1\n"
         "HTTPS proxy: (not set)\n"
         "   No proxy: a\n"
         "             \\x09b\n"},
        // U+009B is CSI for a terminal that takes C1 controls.
        {{"http://p\xc2\x9b" "2J:1", "https://\xc2\x85x:2", "a\xc2\x9b,b"},
         " HTTP proxy: http://p\\u009b2J:1\n"
         "HTTPS proxy: https://\\u0085x:2\n"
         "   No proxy: a\\u009b\n"
         "             b\n"},
    };
    for (const auto &[values, expected] : cases)
        EXPECT_EQ(ctl_format_status(values), expected);
}

// What reaches the terminal, for each kind of byte, in a UTF-8 and in an
// 8-bit locale.
TEST(CtlPrintable, LeavesNoControlForTheTerminal)
{
    struct row {
        std::string text;
        std::string utf8;
        std::string eight_bit;
    };
    const std::vector<row> cases = {
        {"plain .example.com:3128", "plain .example.com:3128", "plain .example.com:3128"},
        {"\x1b[31m\x07\r", "\\x1b[31m\\x07\\x0d", "\\x1b[31m\\x07\\x0d"},
        {"a\x7f" "b", "a\\x7fb", "a\\x7fb"},
        // C1 controls as characters: the first, CSI, the last.
        {"\xc2\x80\xc2\x9b\xc2\x9f", "\\u0080\\u009b\\u009f", "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f"},
        // The first character after them, and others beyond ASCII, stay
        // in a UTF-8 locale.
        {"\xc2\xa0\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", "\xc2\xa0\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80",
         "\\xc2\\xa0\\xc3\\xa4\\xe2\\x82\\xac\\xf0\\x9f\\x98\\x80"},
        // Bytes that are not UTF-8: a lone C1 byte (CSI in an 8-bit
        // character set), a cut sequence, an overlong encoding, a surrogate.
        {"x\x9by", "x\\x9by", "x\\x9by"},
        {"\xc3", "\\xc3", "\\xc3"},
        {"\xe2\x82", "\\xe2\\x82", "\\xe2\\x82"},
        {"\xc0\x9b", "\\xc0\\x9b", "\\xc0\\x9b"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
        {std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
    };
    for (const row &r : cases) {
        EXPECT_EQ(ctl_printable(r.text, ctl_charset::utf8), r.utf8) << r.text;
        EXPECT_EQ(ctl_printable(r.text, ctl_charset::eight_bit), r.eight_bit) << r.text;
    }
    // The locale decides which.
    {
        const ctype_locale ascii("C");
        EXPECT_EQ(ctl_locale_charset(), ctl_charset::eight_bit);
    }
    const ctype_locale utf8("C.UTF-8");
    EXPECT_EQ(ctl_locale_charset(), ctl_charset::utf8);
}

TEST(CtlStatus, JsonUsesTheMemberNamesOfTheJsonApi)
{
    const std::vector<std::pair<ctl_values, std::string>> cases = {
        {{"", "", ""},
         R"({"globalHttpProxy":"","globalHttpsProxy":"","globalNoProxyList":[]})"},
        {{"http://u:**@p:1", "https://p:2", "localhost,,.example.com"},
         R"({"globalHttpProxy":"http://u:**@p:1","globalHttpsProxy":"https://p:2",)"
         R"("globalNoProxyList":["localhost","",".example.com"]})"},
        // Values as they are, escaped the JSON way.
        {{"a\"b\x01", "", ""},
         R"({"globalHttpProxy":"a\"b\u0001","globalHttpsProxy":"","globalNoProxyList":[]})"},
        {{"p\xc2\x9b" "1", "\xc3\xa4", "\xc2\x85"},
         R"({"globalHttpProxy":"p\u009b1","globalHttpsProxy":"\u00e4","globalNoProxyList":["\u0085"]})"},
    };
    for (const auto &[values, expected] : cases) {
        const std::string text = ctl_format_status_json(values);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
        // Nothing beyond ASCII, so no C1 control for a terminal either.
        for (const char c : text)
            EXPECT_LT(static_cast<unsigned char>(c), 0x80) << text;
        json_error_t error;
        const owned_json parsed(json_loads(text.c_str(), 0, &error));
        const owned_json wanted(json_loads(expected.c_str(), 0, &error));
        ASSERT_TRUE(parsed && wanted) << text;
        EXPECT_TRUE(json_equal(parsed.get(), wanted.get())) << text;
    }
}

TEST(CtlMonitor, OneLinePerChange)
{
    const ctype_locale utf8("C.UTF-8");
    EXPECT_EQ(ctl_format_change("GlobalHTTPProxy", "http://u:**@p:1"), "HTTP proxy: http://u:**@p:1\n");
    EXPECT_EQ(ctl_format_change("GlobalHTTPSProxy", ""), "HTTPS proxy: (not set)\n");
    EXPECT_EQ(ctl_format_change("GlobalNoProxy", "a,b"), "No proxy: a,b\n");
    EXPECT_EQ(ctl_format_change("SomethingNew", "x\ny"), "SomethingNew: x\\x0ay\n");
    EXPECT_EQ(ctl_format_change("GlobalNoProxy", "a\xc2\x9b" "2J"), "No proxy: a\\u009b2J\n");
}

// Every reason the rules give, in words; a proxy's explanation never holds
// the value, so a password cannot show.
TEST(CtlRefusal, ExplainsAProxyUrlWithoutShowingIt)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HTTP://ops:s3cr3t@proxy:80", "must start with http:// or https://, in lower case"},
        {"http://:s3cr3t@proxy:80", "the user name before the password or \"@\" is empty"},
        {"http://o ps:s3cr3t@proxy:80", "the user name holds a character that must be percent-encoded"},
        {"http://o%zps:s3cr3t@proxy:80", "a \"%\" in the user name does not start a %XX escape"},
        {"http://ops:@proxy:80", "the password is empty"},
        {"http://ops:s3cr3t\xc3\xa4@proxy:80", "the password holds a character that must be percent-encoded"},
        {"http://ops:s3cr3t%@proxy:80", "a \"%\" in the password does not start a %XX escape"},
        {"http://ops:s3c@r3t@proxy:80", "more than one \"@\""},
        {"http://ops:s3cr3t@:80", "the host is missing"},
        {"http://ops:s3cr3t@pro_xy:80", "the host is not an IPv4 address"},
        {"http://ops:s3cr3t@::1:80", "an IPv6 address needs brackets"},
        {"http://ops:s3cr3t@proxy", "the port is missing"},
        {"http://ops:s3cr3t@proxy:08", "the port is not a plain decimal number"},
        {"http://ops:s3cr3t@proxy:65536", "the port is not in the range 1-65535"},
        {"http://ops:s3cr3t@proxy:80/x", "nothing but one \"/\" may follow the port"},
        {"http://ops:s3cr3t" + std::string(2048, 'x') + "@proxy:80", "longer than 2048 bytes"},
    };
    for (const auto &[url, expected] : cases) {
        const std::string explanation = ctl_explain_proxy(url.c_str());
        EXPECT_NE(explanation.find(expected), std::string::npos) << url << ": " << explanation;
        EXPECT_EQ(explanation.find("s3c"), std::string::npos) << explanation;
    }
    EXPECT_EQ(ctl_explain_proxy("http://ops:s3cr3t@proxy:80"), "");
}

TEST(CtlRefusal, NamesTheFaultyEntryOfANoProxyList)
{
    const ctype_locale utf8("C.UTF-8");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a,,b", "entry 2 is empty (two commas in a row, or one at an end)"},
        {"localhost, .example.com", "entry 2 (\" .example.com\") holds a blank"},
        {"a,b,*.example.com", "entry 3 (\"*.example.com\") holds a \"*\": write .example.com"},
        {"10.0.0.0/33", "entry 1 (\"10.0.0.0/33\") has a network prefix outside 0-32"},
        {"a,b\x1b,c", "entry 2 (\"b\\x1b\") is not an IP address, a network"},
        {"a,b\xc2\x9b" "c", "entry 2 (\"b\\u009bc\") is not an IP address, a network"},
        {std::string(5001, 'a'), "the list is longer than 5000 bytes"},
        {"a" + std::string(1000, ',') , "entry 2 is empty"},
    };
    for (const auto &[list, expected] : cases) {
        const std::string explanation = ctl_explain_no_proxy(list.c_str());
        EXPECT_EQ(explanation.substr(0, expected.size()), expected) << list;
    }
    std::string many = "a";
    for (int i = 0; i < 1000; ++i)
        many += ",a";
    EXPECT_EQ(ctl_explain_no_proxy(many.c_str()), "the list has more than 1000 entries");
    EXPECT_EQ(ctl_explain_no_proxy("localhost,::1"), "");
}

} // namespace
