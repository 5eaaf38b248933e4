// Masking a stored proxy URL for the read paths: the result is the empty
// text or as long as the input, the masked span is all "*", and nothing
// outside it changes.
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "proxy_mngr.h"

namespace {

// Where masking applies, found as mask_proxy_credentials() defines it:
// nothing without an "@"; the empty text for an "@" without "://"; else
// from after the first ":" past "://" (when no "@" comes before it) up to
// the last "@" after that ":", or to the end when there is none.
struct span {
    bool empty_result = false;
    size_t begin = 0;
    size_t end = 0;
};

span masked_span(const std::string &value)
{
    const size_t last_at = value.rfind('@');
    if (last_at == std::string::npos)
        return {};
    const size_t scheme_end = value.find("://");
    if (scheme_end == std::string::npos)
        return {true, 0, 0};
    size_t sep = scheme_end + 3;
    while (sep < value.size() && value[sep] != ':' && value[sep] != '@')
        ++sep;
    if (sep >= value.size() || value[sep] == '@')
        return {};
    return {false, sep + 1, last_at > sep ? last_at : value.size()};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_silence_glib_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string value(reinterpret_cast<const char *>(data), size);
    const std::optional<std::string> masked = mask_proxy_credentials(value);
    FUZZ_CHECK(masked.has_value(), "a value masks to nothing: " + fuzz_shown(value));
    FUZZ_CHECK(masked->empty() || masked->size() == value.size(),
               "masking changed the length: " + fuzz_shown(value) + " -> " + fuzz_shown(*masked));

    const span where = masked_span(value);
    FUZZ_CHECK(masked->empty() == (where.empty_result || value.empty()),
               "an empty result only for an \"@\" without \"://\": " + fuzz_shown(value) +
                   " -> " + fuzz_shown(*masked));
    if (masked->empty())
        return 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const bool inside = i >= where.begin && i < where.end;
        FUZZ_CHECK(inside ? (*masked)[i] == '*' : (*masked)[i] == value[i],
                   std::string(inside ? "a character inside the masked span survives"
                                      : "a character outside the masked span changed") +
                       " at byte " + std::to_string(i) + " (span " +
                       std::to_string(where.begin) + ".." + std::to_string(where.end) +
                       "): " + fuzz_shown(value) + " -> " + fuzz_shown(*masked));
    }
    return 0;
}
