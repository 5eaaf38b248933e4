// harrowctl apply's side of the service's rules. A document that passes
// the client's checks holds only values the service accepts; the client
// masks them exactly as the service does, which its comparison relies on;
// and a document of values as the service shows them never counts as a
// change.
#include <string>
#include <vector>

#include "ctl_apply.h"
#include "fuzz_check.h"
#include "proxy_mngr.h"
#include "vetra.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_silence_glib_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    ctl_apply_plan plan;
    std::vector<std::string> problems;
    const bool parsed = ctl_parse_apply(text, plan, problems);
    FUZZ_CHECK(parsed == problems.empty(), "a refusal without a reason, or the reverse, for " +
                                               fuzz_shown(text));
    if (!parsed)
        return 0;

    ctl_values shown;
    for (size_t i = 0; i < plan.members.size(); ++i) {
        const ctl_apply_member &member = plan.members[i];
        if (!member.given)
            continue;
        const bool list = static_cast<proxy_setting>(i) == proxy_setting::no_proxy;
        FUZZ_CHECK(list ? vetra_noproxy(member.value.c_str()) : vetra_proxy(member.value.c_str()),
                   "accepted what the service refuses: " + fuzz_shown(member.value));
        if (list) {
            shown[i] = member.value;
            continue;
        }
        const std::optional<std::string> masked = mask_proxy_credentials(member.value);
        FUZZ_CHECK(masked && *masked == ctl_mask_proxy(member.value),
                   "masked unlike the service: " + fuzz_shown(member.value));
        shown[i] = *masked;
    }

    // Against the values as the service would show them after this very
    // document: nothing is a change, and no masked password is refused.
    FUZZ_CHECK(ctl_compare_apply(shown, plan, problems),
               "refused against its own shown values: " + fuzz_shown(text));
    FUZZ_CHECK(!plan.changes(), "a change against its own shown values: " + fuzz_shown(text));
    return 0;
}
