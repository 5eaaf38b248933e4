#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <glib.h>

#include "ctl_polkit.h"

namespace {

// The tail after the name: state, then fields 4..21, then the start time.
std::string stat_line(const std::string &name, const std::string &start_time)
{
    return "4242 (" + name + ") S 1 4242 4242 34816 4242 4194304 120 0 0 0 0 0 0 0 20 0 1 0 " +
           start_time + " 9000000 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0\n";
}

TEST(CtlPolkit, ReadsTheStartTimeAfterTheLastParenthesisOfTheName)
{
    const std::vector<std::pair<std::string, unsigned long long>> cases = {
        {stat_line("harrowctl", "159266"), 159266ULL},
        // A name may hold blanks and parentheses of its own.
        {stat_line("a) S 1 2 3 (b", "77"), 77ULL},
        {stat_line(") 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", "5"), 5ULL},
        {stat_line("x", "18446744073709551615"), 18446744073709551615ULL},
        // Cut short, or not a number: unknown.
        {"4242 (harrowctl) S 1 4242", 0ULL},
        {"4242 harrowctl S 1", 0ULL},
        {stat_line("x", "12ab"), 0ULL},
        {"", 0ULL},
    };
    for (const auto &[stat, expected] : cases)
        EXPECT_EQ(ctl_process_start_time(stat), expected) << stat;
}

TEST(CtlPolkit, AgreesWithTheKernelAboutThisProcess)
{
    g_autofree gchar *stat = nullptr;
    ASSERT_TRUE(g_file_get_contents("/proc/self/stat", &stat, nullptr, nullptr));
    // Field 22 counted by hand: the 20th blank-separated field after ") ".
    const std::string text = stat;
    const std::string after = text.substr(text.rfind(')') + 2);
    g_auto(GStrv) fields = g_strsplit(after.c_str(), " ", -1);
    ASSERT_GE(g_strv_length(fields), 20u);
    EXPECT_EQ(ctl_process_start_time(text), g_ascii_strtoull(fields[19], nullptr, 10));
    EXPECT_NE(ctl_process_start_time(text), 0ULL);
}

} // namespace
