#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "no_proxy_list.h"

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
        EXPECT_EQ(no_proxy_split(list), entries) << list;
        EXPECT_EQ(no_proxy_join(entries), list) << list;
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
        EXPECT_EQ(no_proxy_add(c.list, c.arguments), c.expected) << c.list;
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
        EXPECT_EQ(no_proxy_remove(c.list, c.arguments, absent), c.expected) << c.list;
        EXPECT_EQ(absent, c.absent) << c.list;
    }
}

} // namespace
