#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl_noproxy.h"

namespace {

using strings = std::vector<std::string>;

TEST(CtlNoProxy, SplitsAtEveryCommaAndJoinsBack)
{
    const std::vector<std::pair<std::string, strings>> cases = {
        {"", {}},
        {"localhost", {"localhost"}},
        {"a,b,c", {"a", "b", "c"}},
        {"a,,b", {"a", "", "b"}},
        {",", {"", ""}},
    };
    for (const auto &[list, entries] : cases) {
        EXPECT_EQ(ctl_split_no_proxy(list), entries) << list;
        EXPECT_EQ(ctl_join_no_proxy(entries), list) << list;
    }
}

TEST(CtlNoProxy, AddsOnlyWhatIsNotThere)
{
    struct Case {
        std::string list;
        strings arguments;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", {"localhost"}, "localhost"},
        {"a,b", {"b,c", "d"}, "a,b,c,d"},
        {"a", {"a"}, "a"},
        {"a", {"c,c", "c"}, "a,c"},
        {"a", {""}, "a"},
        // A faulty entry goes in as it is, for the service to refuse.
        {"a", {"b,"}, "a,b,"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ctl_add_no_proxy(c.list, c.arguments), c.expected) << c.list;
}

TEST(CtlNoProxy, RemovesEveryCopyAndNamesWhatWasAbsent)
{
    struct Case {
        std::string list;
        strings arguments;
        std::string expected;
        strings absent;
    };
    const std::vector<Case> cases = {
        {"a,b,c", {"b"}, "a,c", {}},
        {"a,b,a", {"a"}, "b", {}},
        {"a,b", {"a,b"}, "", {}},
        {"a", {"a", "a"}, "", {}},
        {"a", {"x", "y,x"}, "a", {"x", "y"}},
        {"", {"x"}, "", {"x"}},
    };
    for (const Case &c : cases) {
        strings absent;
        EXPECT_EQ(ctl_remove_no_proxy(c.list, c.arguments, absent), c.expected) << c.list;
        EXPECT_EQ(absent, c.absent) << c.list;
    }
}

} // namespace
