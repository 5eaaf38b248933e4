#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ctl_apply.h"

namespace {

constexpr ctl_apply_state ABSENT = ctl_apply_state::absent;
constexpr ctl_apply_state UNCHANGED = ctl_apply_state::unchanged;
constexpr ctl_apply_state CHANGED = ctl_apply_state::changed;
constexpr ctl_apply_state UNVERIFIED = ctl_apply_state::unverified;

// As the service shows them: the HTTP proxy's password of seven bytes masked.
const ctl_values CURRENT = {"http://ops:*******@proxy.example:3128", "", "localhost,::1"};

TEST(CtlApplyPlan, ComparesWithTheValuesAsTheServiceShowsThem)
{
    struct Case {
        std::string document;
        std::array<ctl_apply_state, 3> states;
        // What is sent for each member that is.
        std::array<std::string, 3> values;
    };
    const std::vector<Case> cases = {
        {"{}", {ABSENT, ABSENT, ABSENT}, {}},
        // What status --json prints: the mask stands for the password.
        {R"({"globalHttpProxy": "http://ops:*******@proxy.example:3128",
             "globalHttpsProxy": "", "globalNoProxyList": ["localhost", "::1"]})",
         {UNCHANGED, UNCHANGED, UNCHANGED},
         {}},
        // A password that masks the same cannot be compared here.
        {R"({"globalHttpProxy": "http://ops:hunter2@proxy.example:3128"})",
         {UNVERIFIED, ABSENT, ABSENT},
         {"http://ops:hunter2@proxy.example:3128", "", ""}},
        {R"({"globalHttpProxy": "http://ops:hunter22@proxy.example:3128"})",
         {CHANGED, ABSENT, ABSENT},
         {"http://ops:hunter22@proxy.example:3128", "", ""}},
        {R"({"globalHttpProxy": "", "globalHttpsProxy": "https://proxy.example:3129"})",
         {CHANGED, CHANGED, ABSENT},
         {"", "https://proxy.example:3129", ""}},
        // Order counts, as the service keeps the text.
        {R"({"globalNoProxyList": ["::1", "localhost"]})",
         {ABSENT, ABSENT, CHANGED},
         {"", "", "::1,localhost"}},
        {R"({"globalNoProxyList": []})", {ABSENT, ABSENT, CHANGED}, {}},
    };
    for (const Case &c : cases) {
        ctl_apply_plan plan;
        std::vector<std::string> problems;
        EXPECT_TRUE(ctl_parse_apply(c.document, plan, problems)) << c.document;
        EXPECT_TRUE(ctl_compare_apply(CURRENT, plan, problems)) << c.document;
        EXPECT_EQ(problems, std::vector<std::string>{}) << c.document;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(plan.members[i].state, c.states[i]) << c.document << " member " << i;
            if (c.states[i] == CHANGED || c.states[i] == UNVERIFIED) {
                EXPECT_EQ(plan.members[i].value, c.values[i]) << c.document;
            }
        }
        bool changed = false;
        bool sent = false;
        for (const ctl_apply_state state : c.states) {
            changed = changed || state == CHANGED;
            sent = sent || state == CHANGED || state == UNVERIFIED;
        }
        EXPECT_EQ(plan.changes(), changed) << c.document;
        EXPECT_EQ(plan.sends(), sent) << c.document;
    }
}

TEST(CtlApplyPlan, FindsEveryFaultOfTheDocumentAndNeverShowsAPassword)
{
    ctl_apply_plan plan;
    std::vector<std::string> problems;
    EXPECT_FALSE(ctl_parse_apply(R"({"globalHttpProxy": "http://ops:s3cr3t@proxy.example",
                                     "globalHttpsProxy": 3129,
                                     "globalNoProxyList": ["a,b", "localhost"],
                                     "extra": 1})",
                                 plan, problems));
    const std::vector<std::string> expected = {
        "globalHttpProxy: the port is missing: write HOST:PORT",
        "globalHttpsProxy: not a string",
        "globalNoProxyList: entry 1 (\"a,b\") holds a \",\": give each entry as an item of its "
        "own",
        "unknown member \"extra\"",
    };
    EXPECT_EQ(problems, expected);
}

TEST(CtlApplyPlan, AMaskedPasswordStandsOnlyForTheCurrentValue)
{
    for (const char *document :
         {R"({"globalHttpProxy": "http://ops:*******@other.example:3128"})",
          R"({"globalHttpProxy": "http://ops:***@proxy.example:3128"})",
          R"({"globalHttpsProxy": "https://ops:*******@proxy.example:3128"})"}) {
        ctl_apply_plan plan;
        std::vector<std::string> problems;
        EXPECT_TRUE(ctl_parse_apply(document, plan, problems)) << document;
        EXPECT_FALSE(ctl_compare_apply(CURRENT, plan, problems)) << document;
        ASSERT_EQ(problems.size(), 1u) << document;
        EXPECT_NE(problems[0].find(": the password is masked (only \"*\""), std::string::npos);
        EXPECT_FALSE(plan.sends());
    }
}

TEST(CtlApplyRequest, HoldsOnlyWhatIsSent)
{
    ctl_apply_plan plan;
    std::vector<std::string> problems;
    ASSERT_TRUE(ctl_parse_apply(R"({"globalHttpProxy": "http://ops:hunter2@proxy.example:3128",
                                    "globalHttpsProxy": "",
                                    "globalNoProxyList": ["localhost", ".example.com"]})",
                                plan, problems));
    ASSERT_TRUE(ctl_compare_apply(CURRENT, plan, problems));
    json_t *data = ctl_apply_request_data(plan);
    char *text = json_dumps(data, JSON_COMPACT | JSON_SORT_KEYS);
    EXPECT_STREQ(text, R"({"globalHttpProxy":"http://ops:hunter2@proxy.example:3128",)"
                       R"("globalNoProxyList":["localhost",".example.com"]})");
    free(text);
    json_decref(data);
}

TEST(CtlMaskProxy, MasksAsTheServiceDoes)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://ops:p%40ss@proxy:1", "http://ops:******@proxy:1"},
        {"http://ops@proxy:1", "http://ops@proxy:1"},
        {"http://proxy:1", "http://proxy:1"},
        {"", ""},
    };
    for (const auto &[url, shown] : cases)
        EXPECT_EQ(ctl_mask_proxy(url), shown) << url;
}

} // namespace

// Standard input is read, not closed: the descriptor opened next would
// take its number (the pipe to ssh for -H).
TEST(CtlReadDocument, ReadsStandardInputAndLeavesItOpen)
{
    const int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const std::string document = R"({"globalNoProxyList": ["localhost"]})";
    ASSERT_EQ(write(pipe_fds[1], document.data(), document.size()),
              static_cast<ssize_t>(document.size()));
    close(pipe_fds[1]);
    ASSERT_EQ(dup2(pipe_fds[0], STDIN_FILENO), STDIN_FILENO);
    close(pipe_fds[0]);

    std::string text;
    std::string error;
    const bool read = ctl_read_document("-", text, error);
    const bool still_open = fcntl(STDIN_FILENO, F_GETFD) != -1;

    dup2(saved, STDIN_FILENO);
    close(saved);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(text, document);
    EXPECT_TRUE(still_open);
}
