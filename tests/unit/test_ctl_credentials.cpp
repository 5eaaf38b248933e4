#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ctl_credentials.h"
#include "vetra.h"

namespace {

std::string encoded(std::string_view text)
{
    ctl_secret out(3 * text.size());
    EXPECT_TRUE(ctl_append_percent_encoded(out, text));
    return std::string(out.view());
}

TEST(CtlPercentEncoding, EncodesAllButUnreservedAndSubDelims)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"ops", "ops"},
        {"Ops-2._~", "Ops-2._~"},
        {"!$&'()*+,;=", "!$&'()*+,;="},
        {"p@ss", "p%40ss"},
        {"a:b", "a%3Ab"},
        {"100%", "100%25"},
        {"%41", "%2541"},
        {"p\xc3\xa4ss", "p%C3%A4ss"},
        {"\xe2\x82\xac", "%E2%82%AC"},
        {"a b", "a%20b"},
        {"/?#[]", "%2F%3F%23%5B%5D"},
        {"\"\\`", "%22%5C%60"},
        {"\t\n\x7f\xff", "%09%0A%7F%FF"},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(encoded(text), expected) << text;
}

TEST(CtlPercentEncoding, RefusesWhatDoesNotFit)
{
    ctl_secret out(4);
    EXPECT_TRUE(out.append("ab"));
    EXPECT_FALSE(ctl_append_percent_encoded(out, "@"));
    EXPECT_FALSE(out.append("abc"));
    EXPECT_EQ(out.view(), "ab");
    EXPECT_TRUE(out.append("cd"));
    EXPECT_STREQ(out.c_str(), "abcd");
}

TEST(CtlComposeProxyUrl, PutsUserAndPasswordAfterTheScheme)
{
    struct Case {
        std::string url, user, password, expected;
    };
    const std::vector<Case> cases = {
        {"http://proxy:3128", "ops", "secret", "http://ops:secret@proxy:3128"},
        {"https://proxy.example:3129/", "ops", "p@ss:w%rd", "https://ops:p%40ss%3Aw%25rd@proxy.example:3129/"},
        {"http://[::1]:80", "d\xc3\xa4n:1", "x", "http://d%C3%A4n%3A1:x@[::1]:80"},
        // An empty password is none: the service refuses "user:@".
        {"http://proxy:3128", "ops", "", "http://ops@proxy:3128"},
    };
    for (const Case &c : cases) {
        ctl_secret out(256);
        ASSERT_TRUE(ctl_compose_proxy_url(c.url, c.user, c.password, out)) << c.url;
        EXPECT_EQ(out.view(), c.expected);
        EXPECT_TRUE(vetra_proxy(out.c_str())) << out.c_str();
    }
    ctl_secret out(256);
    EXPECT_FALSE(ctl_compose_proxy_url("proxy:3128", "ops", "pw", out));
}

// Whatever bytes a user or password holds, the URL they make passes the
// service's check.
TEST(CtlComposeProxyUrl, EveryByteMakesAnAcceptedUrl)
{
    for (int b = 1; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const std::string user = std::string("u") + c;
        const std::string password = std::string(1, c) + "p" + c;
        ctl_secret out(64);
        ASSERT_TRUE(ctl_compose_proxy_url("http://h:1", user, password, out));
        EXPECT_TRUE(vetra_proxy(out.c_str())) << "byte " << b << ": " << out.c_str();
    }
}

TEST(CtlUserinfo, TellsWhatAUrlHoldsBeforeItsHost)
{
    const std::vector<std::pair<std::string, ctl_userinfo>> cases = {
        {"http://proxy:80", ctl_userinfo::none},
        {"", ctl_userinfo::none},
        {"http://ops@proxy:80", ctl_userinfo::user},
        {"http://ops:pw@proxy:80", ctl_userinfo::user_and_password},
        // A raw "@" or "/" in the password must not hide it.
        {"http://ops:p@ss@proxy:80", ctl_userinfo::user_and_password},
        {"http://ops:p/ss@proxy:80", ctl_userinfo::user_and_password},
        {"ops:pw@proxy:80", ctl_userinfo::user_and_password},
    };
    for (const auto &[url, expected] : cases)
        EXPECT_EQ(ctl_userinfo_in(url), expected) << url;
}

// A pipe holding `input`, its write end closed.
int pipe_with(const std::string &input)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const bool written = write(fds[1], input.data(), input.size()) ==
                         static_cast<ssize_t>(input.size());
    close(fds[1]);
    if (!written) {
        close(fds[0]);
        return -1;
    }
    return fds[0];
}

TEST(CtlReadPasswordLine, ReadsOneLineWithoutItsNewline)
{
    struct Case {
        std::string input;
        bool ok;
        std::string password;
        std::string left;
    };
    const std::vector<Case> cases = {
        {"s3cr:t@%\n", true, "s3cr:t@%", ""},
        {"no newline", true, "no newline", ""},
        {"\n", true, "", ""},
        {"first\nsecond\n", true, "first", "second\n"},
        {"carriage\r\n", true, "carriage\r", ""},
        {"", false, "", ""},
        {std::string(CTL_PASSWORD_MAX, 'x') + "\n", true, std::string(CTL_PASSWORD_MAX, 'x'), ""},
        {std::string(CTL_PASSWORD_MAX + 1, 'x') + "\n", false, "", ""},
    };
    for (const Case &c : cases) {
        const int fd = pipe_with(c.input);
        ASSERT_GE(fd, 0);
        ctl_secret password(CTL_PASSWORD_MAX);
        std::string error;
        EXPECT_EQ(ctl_read_password_line(fd, password, error), c.ok) << c.input;
        EXPECT_EQ(password.view(), c.password) << c.input;
        EXPECT_EQ(error.empty(), c.ok) << error;
        if (c.ok) {
            // Nothing after the line was consumed.
            char rest[64] = {};
            const ssize_t n = read(fd, rest, sizeof rest);
            EXPECT_EQ(std::string(rest, n > 0 ? static_cast<size_t>(n) : 0), c.left);
        }
        close(fd);
    }
}

} // namespace
