// Reading the configuration file: any text loads values that a reader
// written another way agrees on, no value holds a line feed, and writing
// what was read and reading it again gives the same three texts.
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "proxy_mngr.h"

namespace {

constexpr const char *KEYS[] = {"GlobalHTTPProxy", "GlobalHTTPSProxy", "GlobalNoProxy"};

// A value that no line of a file can produce: it holds a line feed.
const std::string UNTOUCHED = "untouched\nby the text";

std::optional<std::string> &slot(proxy_values &values, size_t i)
{
    return i == 0 ? values.http : i == 1 ? values.https : values.no_proxy;
}

std::string shown(const std::optional<std::string> &value)
{
    return value ? fuzz_shown(*value) : std::string("(absent)");
}

// The reading rules, the other way round: the lines from the end, and the
// first one that starts with "KEY=" gives the value; a byte-order mark at
// the start is none of the first line.
std::optional<std::string> reference_value(const std::string &text, const std::string &key)
{
    std::vector<std::string> lines;
    const std::string bom = "\xEF\xBB\xBF";
    std::istringstream stream(text.compare(0, bom.size(), bom) == 0 ? text.substr(bom.size())
                                                                    : text);
    for (std::string line; std::getline(stream, line, '\n');)
        lines.push_back(line);
    const std::string prefix = key + "=";
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (line->compare(0, prefix.size(), prefix) == 0)
            return line->substr(prefix.size());
    }
    return std::nullopt;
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
    // The file's text ends at its first NUL byte.
    const std::string text = input.c_str();

    proxy_values loaded;
    parse_config_text(input.c_str(), loaded);

    proxy_values prefilled{UNTOUCHED, UNTOUCHED, UNTOUCHED};
    parse_config_text(input.c_str(), prefilled);

    for (size_t i = 0; i < 3; ++i) {
        const std::optional<std::string> &value = slot(loaded, i);
        const std::optional<std::string> expected = reference_value(text, KEYS[i]);
        FUZZ_CHECK(value == expected, std::string(KEYS[i]) + " read as " + shown(value) +
                                          ", but its last line says " + shown(expected) +
                                          " in " + fuzz_shown(input));
        FUZZ_CHECK(!value || value->find('\n') == std::string::npos,
                   std::string(KEYS[i]) + " holds a line feed: " + shown(value));
        // A key the text does not name keeps what the caller had.
        const std::optional<std::string> &kept = slot(prefilled, i);
        FUZZ_CHECK(kept == (expected ? expected : UNTOUCHED),
                   std::string(KEYS[i]) + " over an earlier value read as " + shown(kept) +
                       ", expected " + (expected ? shown(expected) : "the earlier value"));
    }

    const std::string written = format_config_text(loaded);
    size_t lines = 0;
    for (const char c : written)
        lines += c == '\n';
    FUZZ_CHECK(lines == 3 && written.back() == '\n',
               "the written form is not three lines: " + fuzz_shown(written));

    proxy_values reread;
    parse_config_text(written.c_str(), reread);
    for (size_t i = 0; i < 3; ++i) {
        // An absent value is written, and read back, as the empty text.
        const std::string expected = slot(loaded, i).value_or("");
        FUZZ_CHECK(slot(reread, i) == expected,
                   std::string(KEYS[i]) + " written as " + fuzz_shown(expected) +
                       " reads back as " + shown(slot(reread, i)) + " from " + fuzz_shown(written));
    }
    FUZZ_CHECK(format_config_text(reread) == written,
               "writing what was read back changes the file: " + fuzz_shown(written));

    // A change of one key keeps every other line, and the text reads back
    // to the new value and the others as they were.
    for (size_t i = 0; i < 3; ++i) {
        const std::string changed = rewrite_config_text(input, KEYS[i], "new", i == 2);
        proxy_values after;
        parse_config_text(changed.c_str(), after);
        for (size_t j = 0; j < 3; ++j) {
            const std::optional<std::string> want =
                j == i ? std::optional<std::string>("new") : slot(loaded, j).value_or("");
            FUZZ_CHECK(slot(after, j) == want,
                       std::string(KEYS[j]) + " after a change of " + KEYS[i] + " reads " +
                           shown(slot(after, j)) + " from " + fuzz_shown(changed));
        }
    }
    return 0;
}
