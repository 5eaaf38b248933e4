#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "logging.h"
#include "proxy_mngr.h"

namespace {

using opt = std::optional<std::string>;

std::string show(const opt &value)
{
    return value ? "\"" + *value + "\"" : std::string("(absent)");
}


struct parse_case {
    const char *name;
    std::string text;
    opt http, https, no_proxy;
};

const parse_case PARSE_CASES[] = {
    {"empty text loads nothing", "", {}, {}, {}},
    {"the written form", "GlobalHTTPProxy=a\nGlobalHTTPSProxy=b\nGlobalNoProxy=c\n", "a", "b", "c"},
    {"no final line feed", "GlobalHTTPProxy=a", "a", {}, {}},
    {"value keeps further '='", "GlobalHTTPProxy=http://h:1/?a=b", "http://h:1/?a=b", {}, {}},
    {"nothing after '=' is the empty text", "GlobalHTTPSProxy=\n", {}, "", {}},
    {"line without '=' is ignored", "GlobalHTTPProxy\nGlobalNoProxy=x", {}, {}, "x"},
    {"keys are case sensitive", "globalhttpproxy=a\nGLOBALNOPROXY=b", {}, {}, {}},
    {"blank before key is part of the key", " GlobalHTTPProxy=a", {}, {}, {}},
    {"blank before '=' is part of the key", "GlobalHTTPProxy =a", {}, {}, {}},
    {"blank after '=' is part of the value", "GlobalHTTPProxy= a ", " a ", {}, {}},
    {"last occurrence wins", "GlobalHTTPProxy=a\nGlobalHTTPProxy=b\n", "b", {}, {}},
    {"later empty occurrence wins too", "GlobalNoProxy=a\nGlobalNoProxy=", {}, {}, ""},
    {"carriage returns stay in the value", "GlobalHTTPProxy=a\r\nGlobalNoProxy=c\r\n", "a\r", {},
     "c\r"},
    {"unknown keys and empty lines are ignored", "\n\nFoo=bar\n=x\nGlobalHTTPSProxy=s\n\n", {}, "s",
     {}},
    {"text ends at the first NUL", std::string("GlobalHTTPProxy=a\0GlobalNoProxy=b", 33), "a", {},
     {}},
    {"a byte-order mark at the start is read past", "\xEF\xBB\xBFGlobalHTTPProxy=a\n", "a", {},
     {}},
    {"a byte-order mark elsewhere is part of the key", "\n\xEF\xBB\xBFGlobalHTTPProxy=a\n", {}, {},
     {}},
};

TEST(ConfigText, ReadingRules)
{
    for (const parse_case &c : PARSE_CASES) {
        proxy_values values;
        parse_config_text(c.text.c_str(), values);
        EXPECT_EQ(values.http, c.http) << c.name << ": http " << show(values.http);
        EXPECT_EQ(values.https, c.https) << c.name << ": https " << show(values.https);
        EXPECT_EQ(values.no_proxy, c.no_proxy) << c.name << ": no_proxy " << show(values.no_proxy);
    }
}

TEST(ConfigText, WrittenFormIsThreeLinesInFixedOrder)
{
    EXPECT_EQ(format_config_text({"http://u:p@h:1", "https://h:2", ".a.b,10.0.0.0/8"}),
              "GlobalHTTPProxy=http://u:p@h:1\nGlobalHTTPSProxy=https://h:2\n"
              "GlobalNoProxy=.a.b,10.0.0.0/8\n");
    EXPECT_EQ(format_config_text({}), "GlobalHTTPProxy=\nGlobalHTTPSProxy=\nGlobalNoProxy=\n");
}

struct rewrite_case {
    const char *name;
    std::string text;
    const char *key;
    const char *value;
    bool keep_old_as_comment;
    std::string rewritten;
};

const rewrite_case REWRITE_CASES[] = {
    {"a new file gets the three lines", "", "GlobalHTTPSProxy", "https://h:2", false,
     "GlobalHTTPProxy=\nGlobalHTTPSProxy=https://h:2\nGlobalNoProxy=\n"},
    {"comments and unknown keys stay in their places",
     "# managed by ops, ticket 4711\nGlobalHTTPProxy=http://old:1\nFutureKey=1\n\n"
     "GlobalHTTPSProxy=\n# end\nGlobalNoProxy=localhost\n",
     "GlobalHTTPProxy", "http://new:2", false,
     "# managed by ops, ticket 4711\nGlobalHTTPProxy=http://new:2\nFutureKey=1\n\n"
     "GlobalHTTPSProxy=\n# end\nGlobalNoProxy=localhost\n"},
    {"other keys keep their bytes, carriage returns included",
     "GlobalHTTPProxy=a\r\nGlobalHTTPSProxy=b\r\nGlobalNoProxy=c\r\n", "GlobalHTTPSProxy", "x",
     false, "GlobalHTTPProxy=a\r\nGlobalHTTPSProxy=x\nGlobalNoProxy=c\r\n"},
    {"the byte-order mark stays, the key behind it is found",
     "\xEF\xBB\xBFGlobalHTTPProxy=a\nGlobalHTTPSProxy=\nGlobalNoProxy=\n", "GlobalHTTPProxy", "b",
     false, "\xEF\xBB\xBFGlobalHTTPProxy=b\nGlobalHTTPSProxy=\nGlobalNoProxy=\n"},
    {"of repeated keys the last, which counts, is rewritten",
     "GlobalNoProxy=a\nGlobalNoProxy=b\nGlobalHTTPProxy=\nGlobalHTTPSProxy=\n", "GlobalNoProxy",
     "c", false, "GlobalNoProxy=a\nGlobalNoProxy=c\nGlobalHTTPProxy=\nGlobalHTTPSProxy=\n"},
    {"missing keys are added at the end, after a missing final line feed",
     "# only a comment", "GlobalNoProxy", "localhost", false,
     "# only a comment\nGlobalHTTPProxy=\nGlobalHTTPSProxy=\nGlobalNoProxy=localhost\n"},
    {"a refused line is kept as a comment before the new one",
     "GlobalHTTPProxy=\nGlobalHTTPSProxy=\nGlobalNoProxy=localhost, .corp.example\n# after\n",
     "GlobalNoProxy", "10.0.0.0/8", true,
     "GlobalHTTPProxy=\nGlobalHTTPSProxy=\n#GlobalNoProxy=localhost, .corp.example\n"
     "GlobalNoProxy=10.0.0.0/8\n# after\n"},
    {"a line without '=' is no line of its key", "GlobalNoProxy\n", "GlobalNoProxy", "x", true,
     "GlobalNoProxy\nGlobalHTTPProxy=\nGlobalHTTPSProxy=\nGlobalNoProxy=x\n"},
    {"an empty value", "GlobalHTTPProxy=http://h:1\nGlobalHTTPSProxy=\nGlobalNoProxy=\n",
     "GlobalHTTPProxy", "", false, "GlobalHTTPProxy=\nGlobalHTTPSProxy=\nGlobalNoProxy=\n"},
};

TEST(ConfigText, AChangeRewritesOnlyTheLineOfItsKey)
{
    for (const rewrite_case &c : REWRITE_CASES) {
        const std::string rewritten =
            rewrite_config_text(c.text, c.key, c.value, c.keep_old_as_comment);
        EXPECT_EQ(rewritten, c.rewritten) << c.name;
        // And it reads back to the value just set.
        proxy_values before, after;
        parse_config_text(c.text.c_str(), before);
        parse_config_text(rewritten.c_str(), after);
        const std::string_view key = c.key;
        const opt &changed = key == "GlobalHTTPProxy"    ? after.http
                             : key == "GlobalHTTPSProxy" ? after.https
                                                         : after.no_proxy;
        EXPECT_EQ(changed, opt(c.value)) << c.name;
        if (key != "GlobalHTTPProxy") {
            EXPECT_EQ(after.http, before.http.value_or("")) << c.name;
        }
        if (key != "GlobalNoProxy") {
            EXPECT_EQ(after.no_proxy, before.no_proxy.value_or("")) << c.name;
        }
    }
}

TEST(ConfigText, WrittenFormReadsBack)
{
    const proxy_values cases[] = {
        {"http://user:p%40ss=@host:3128/", "", {}},
        {{}, "https://[::1]:443", "a=b, c"},
        {"x\r", "=", "=="},
    };
    for (const proxy_values &written : cases) {
        proxy_values read;
        parse_config_text(format_config_text(written).c_str(), read);
        // An absent value comes back as the empty text.
        EXPECT_EQ(read.http, written.http.value_or(""));
        EXPECT_EQ(read.https, written.https.value_or(""));
        EXPECT_EQ(read.no_proxy, written.no_proxy.value_or(""));
    }
}

struct mask_case {
    const char *name;
    opt value;
    opt masked;
};

const mask_case MASK_CASES[] = {
    {"absent stays absent", {}, {}},
    {"empty text", "", ""},
    {"password masked, nothing else", "http://user:secret@proxy.example:3128",
     "http://user:******@proxy.example:3128"},
    {"https twin", "https://u:pw@10.0.0.1:443/", "https://u:**@10.0.0.1:443/"},
    {"user without password", "http://user@proxy:3128", "http://user@proxy:3128"},
    {"empty password", "http://user:@proxy:3128", "http://user:@proxy:3128"},
    {"no credentials", "http://proxy:3128", "http://proxy:3128"},
    {"no '@' and no scheme", "proxy:3128", "proxy:3128"},
    {"':' of the port starts masking when '@' comes later", "http://proxy:3128/a@b",
     "http://proxy:******@b"},
    {"'@' only before '://', ':' after it", "a@b://c:d", "a@b://c:*"},
    {"'@' only before '://', no ':' after it", "a@b://cd", "a@b://cd"},
    {"':' after '://' and no '@' at all", "http://u:p", "http://u:p"},
    // Hand-edited values may hold a raw '@' in the password.
    {"masked up to the last '@'", "http://u:p@ss@host:8080", "http://u:****@host:8080"},
    {"last '@' at the very end", "https://u:p@h:1@", "https://u:*****@"},
};

TEST(MaskProxyCredentials, Rules)
{
    for (const mask_case &c : MASK_CASES) {
        log_capture log;
        EXPECT_EQ(mask_proxy_credentials(c.value), c.masked) << c.name;
        EXPECT_TRUE(log.lines.empty()) << c.name;
        if (c.value) {
            EXPECT_EQ(c.masked->size(), c.value->size()) << c.name;
        }
    }
}

TEST(MaskProxyCredentials, AtWithoutSchemeIsInvalid)
{
    for (const char *stored : {"user:pass@host:1", "@", "u@h"}) {
        log_capture log;
        EXPECT_EQ(mask_proxy_credentials(std::string(stored)), "") << stored;
        ASSERT_EQ(log.lines.size(), 1u) << stored;
        EXPECT_EQ(log.lines[0].first, 1u << G_LOG_LEVEL_USER_SHIFT);
        EXPECT_EQ(log.lines[0].second, "Invalid proxy stored!");
    }
}

TEST(MaskProxyCredentials, NoPasswordCharacterSurvives)
{
    // Whatever the password holds, not one of its characters may show.
    for (const char *password : {"s3cr3t", "p:w", "a%40b", "!$&'()*+,;=", "x"}) {
        const std::string stored = std::string("http://admin:") + password + "@h.example:8080";
        const opt masked = mask_proxy_credentials(stored);
        ASSERT_TRUE(masked);
        EXPECT_EQ(*masked, "http://admin:" + std::string(strlen(password), '*') + "@h.example:8080");
    }
}

std::vector<std::pair<std::string, std::string>> dict_entries(GVariant *dict)
{
    std::vector<std::pair<std::string, std::string>> entries;
    GVariantIter iter;
    const gchar *key = nullptr;
    const gchar *value = nullptr;
    g_variant_iter_init(&iter, dict);
    while (g_variant_iter_next(&iter, "{&s&s}", &key, &value))
        entries.emplace_back(key, value);
    return entries;
}

TEST(PropagationDict, AllThreeKeysInOrderWithRawValues)
{
    g_autoptr(GVariant) dict = g_variant_ref_sink(
        build_propagation_dict({"http://u:secret@h:1", "https://h:2", ".example.com"}));
    EXPECT_STREQ(g_variant_get_type_string(dict), "a{ss}");
    const std::vector<std::pair<std::string, std::string>> want = {
        {"http", "http://u:secret@h:1"}, {"https", "https://h:2"}, {"noproxy", ".example.com"}};
    EXPECT_EQ(dict_entries(dict), want);
}

TEST(PropagationDict, AbsentValuesAreEmptyTexts)
{
    g_autoptr(GVariant) dict = g_variant_ref_sink(build_propagation_dict({}));
    const std::vector<std::pair<std::string, std::string>> want = {
        {"http", ""}, {"https", ""}, {"noproxy", ""}};
    EXPECT_EQ(dict_entries(dict), want);
}

TEST(PropagationDict, BytesThatAreNotUtf8DoNotBreakTheDictionary)
{
    // A hand-edited file may hold any bytes; the variant must stay valid.
    g_autoptr(GVariant) dict =
        g_variant_ref_sink(build_propagation_dict({"http://h\xff:1", {}, {}}));
    ASSERT_TRUE(g_variant_is_normal_form(dict));
    EXPECT_EQ(dict_entries(dict)[0].second, "http://h\xef\xbf\xbd:1");
}

} // namespace
