#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl_args.h"

namespace {

TEST(CtlHidePassword, MasksThePasswordInPlaceAndNothingElse)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://ops:hunter2@proxy.example:3128", "http://ops:*******@proxy.example:3128"},
        {"https://ops:p%40ss@[::1]:3129/", "https://ops:******@[::1]:3129/"},
        // A raw "@" in the password: up to the last one.
        {"http://ops:p@ss@proxy:1", "http://ops:****@proxy:1"},
        // Further ":" belong to the password.
        {"http://ops:a:b@proxy:1", "http://ops:***@proxy:1"},
        {"http://ops@proxy.example:3128", "http://ops@proxy.example:3128"},
        {"http://ops:@proxy:1", "http://ops:@proxy:1"},
        {"http://proxy.example:3128", "http://proxy.example:3128"},
        {"proxy.example:3128", "proxy.example:3128"},
        {"", ""},
    };
    for (const auto &[url, expected] : cases) {
        std::vector<char> argument(url.begin(), url.end());
        argument.push_back('\0');
        const bool hidden = ctl_hide_password_in_argument(argument.data());
        EXPECT_STREQ(argument.data(), expected.c_str()) << url;
        EXPECT_EQ(hidden, url != expected) << url;
        // The argument keeps its length: the command line's layout stays.
        EXPECT_EQ(argument.size(), url.size() + 1);
    }
}

TEST(CtlUserName, RefusesWhatBasicAuthenticationCannotCarry)
{
    EXPECT_EQ(ctl_user_name_problem("ops"), "");
    EXPECT_EQ(ctl_user_name_problem("d\xc3\xa4n@corp"), "");
    EXPECT_EQ(ctl_user_name_problem(""), "--user needs a name");
    for (const char *user : {"a:b", ":ops", "ops:"})
        EXPECT_NE(ctl_user_name_problem(user).find("Basic authentication"), std::string::npos)
            << user;
}

TEST(CtlArgumentsUtf8, NamesTheFirstArgumentThatIsNot)
{
    char program[] = "harrowctl";
    char good[] = "caf\xc3\xa9";
    char bad[] = "caf\xe9";
    char truncated[] = "\xe2\x82";
    char *none[] = {program, good, good, nullptr};
    char *second[] = {program, good, bad, truncated, nullptr};
    char *first[] = {program, truncated, nullptr};
    EXPECT_EQ(ctl_first_non_utf8_argument(3, none), 0);
    EXPECT_EQ(ctl_first_non_utf8_argument(4, second), 2);
    EXPECT_EQ(ctl_first_non_utf8_argument(2, first), 1);
    // The program's own name does not count.
    char *only_name[] = {bad, nullptr};
    EXPECT_EQ(ctl_first_non_utf8_argument(1, only_name), 0);
}

} // namespace
