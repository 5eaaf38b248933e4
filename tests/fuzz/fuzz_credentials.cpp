// harrowctl's side of the service's rules. Whatever a user and a password
// hold, the URL harrowctl makes of them passes the service's check (unless
// it is too long), and the service's masking then hides every byte of the
// password. Any text the check refuses gets an explanation, and one it
// accepts none.
#include <optional>
#include <string>
#include <string_view>

#include "ctl_credentials.h"
#include "ctl_refusal.h"
#include "fuzz_check.h"
#include "proxy_mngr.h"
#include "vetra.h"

namespace {

constexpr std::string_view URL_HEAD = "http://";
constexpr std::string_view URL_HOST = "proxy.example:3128";

std::string encoded(std::string_view text)
{
    ctl_secret out(3 * text.size());
    FUZZ_CHECK(ctl_append_percent_encoded(out, text), "three bytes per byte must do");
    return std::string(out.view());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_silence_glib_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);

    // The explanations read C strings, as the checks do.
    const std::string value = input.c_str();
    FUZZ_CHECK(ctl_explain_proxy(value.c_str()).empty() == bool(vetra_proxy(value.c_str())),
               "explanation and check disagree on the proxy " + fuzz_shown(value));
    FUZZ_CHECK(ctl_explain_no_proxy(value.c_str()).empty() == bool(vetra_noproxy(value.c_str())),
               "explanation and check disagree on the list " + fuzz_shown(value));

    // The user up to the first NUL, the password after it (a password read
    // from a line may hold NUL bytes).
    const size_t split = input.find('\0');
    const std::string user = input.substr(0, split);
    const std::string password = split == std::string::npos ? "" : input.substr(split + 1);
    if (user.empty())
        return 0;
    const std::string url = std::string(URL_HEAD) + std::string(URL_HOST);
    ctl_secret composed(url.size() + 3 * (user.size() + password.size()) + 2);
    FUZZ_CHECK(ctl_compose_proxy_url(url, user, password, composed),
               "no room for " + fuzz_shown(input));
    const std::string made(composed.view());
    const vetra_reason reason = vetra_proxy_reason(made.c_str());
    if (reason == VETRA_TOO_LONG)
        return 0;
    FUZZ_CHECK(reason == VETRA_VALID,
               "the service would refuse " + fuzz_shown(made) + " (" + std::to_string(reason) + ")");

    const std::string password_shown =
        password.empty() ? "" : ":" + std::string(encoded(password).size(), '*');
    const std::string expected = std::string(URL_HEAD) + encoded(user) + password_shown + "@" +
                                 std::string(URL_HOST);
    const std::optional<std::string> masked = mask_proxy_credentials(made);
    FUZZ_CHECK(masked == expected, fuzz_shown(made) + " is shown as " +
                                       (masked ? fuzz_shown(*masked) : "nothing") + ", not " +
                                       fuzz_shown(expected));
    return 0;
}
