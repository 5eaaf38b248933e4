// The two validators: any text gets an answer, and every value they accept
// goes through the configuration file and the proxy environment file
// unchanged, in whichever setting it is stored.
#include <string>
#include <string_view>

#include "env_file.h"
#include "fuzz_check.h"
#include "hallgate.h"
#include "proxy_mngr.h"
#include "vetra.h"

namespace {

struct setting {
    const char *lower;
    const char *upper;
};
constexpr setting SETTINGS[] = {
    {"http_proxy", "HTTP_PROXY"},
    {"https_proxy", "HTTPS_PROXY"},
    {"no_proxy", "NO_PROXY"},
};

// `value` stored as setting i, the others empty.
void check_round_trips(const char *validator, const std::string &value, size_t i)
{
    const std::string where = std::string(validator) + " accepted " + fuzz_shown(value) +
                              " as " + SETTINGS[i].lower;

    proxy_values stored;
    (i == 0 ? stored.http : i == 1 ? stored.https : stored.no_proxy) = value;
    const std::string config = format_config_text(stored);
    proxy_values read;
    parse_config_text(config.c_str(), read);
    const std::optional<std::string> &back = i == 0 ? read.http : i == 1 ? read.https : read.no_proxy;
    FUZZ_CHECK(back == value, where + ", but the configuration file " + fuzz_shown(config) +
                                  " reads back " + (back ? fuzz_shown(*back) : "nothing"));

    const std::string_view none;
    const std::string env = hallgate_format_proxy_environment(
        i == 0 ? value : none, i == 1 ? value : none, i == 2 ? value : none);
    const env_file::assignments expected =
        value.empty() ? env_file::assignments{}
                      : env_file::assignments{{SETTINGS[i].lower, value}, {SETTINGS[i].upper, value}};
    FUZZ_CHECK(env_file::parse(env) == expected,
               where + ", but the environment file " + fuzz_shown(env) +
                   " does not give back exactly that variable pair");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_silence_glib_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The validators read C strings: the value ends at the first NUL.
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string value = input.c_str();

    if (vetra_proxy(value.c_str())) {
        FUZZ_CHECK(value.size() <= VETRA_PROXY_MAX_LENGTH,
                   "vetra_proxy accepted " + std::to_string(value.size()) + " bytes");
        FUZZ_CHECK(value.empty() || value.starts_with("http://") || value.starts_with("https://"),
                   "vetra_proxy accepted a scheme other than http/https: " + fuzz_shown(value));
        for (size_t i = 0; i < 3; ++i)
            check_round_trips("vetra_proxy", value, i);
    }

    if (vetra_noproxy(value.c_str())) {
        size_t entries = value.empty() ? 0 : 1;
        for (const char c : value)
            entries += c == ',';
        FUZZ_CHECK(value.size() <= VETRA_NOPROXY_MAX_LENGTH && entries <= VETRA_NOPROXY_MAX_ENTRIES,
                   "vetra_noproxy accepted " + std::to_string(value.size()) + " bytes in " +
                       std::to_string(entries) + " entries");
        for (size_t i = 0; i < 3; ++i)
            check_round_trips("vetra_noproxy", value, i);
    }
    return 0;
}
