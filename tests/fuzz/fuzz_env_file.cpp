// The proxy environment file: for any three stored values, read back by
// systemd's EnvironmentFile= rules, it gives exactly the values (both the
// lower- and the upper-case variable of each non-empty one) and no other
// variable.
#include <memory>
#include <string>
#include <vector>

#include "env_file.h"
#include "fuzz_check.h"
#include "hallgate.h"
#include "owned.h"
#include "proxy_mngr.h"

namespace {


// The input split at NUL bytes into the three values; missing ones are
// empty, further parts are ignored. A stored value cannot hold a NUL.
std::vector<std::string> split_values(const uint8_t *data, size_t size)
{
    std::vector<std::string> values(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != '\0')
            values.back() += static_cast<char>(data[i]);
        else if (values.size() == 3)
            break;
        else
            values.emplace_back();
    }
    values.resize(3);
    return values;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_silence_glib_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<std::string> stored = split_values(data, size);

    // The way the daemon hands the values over: a hand-edited file may hold
    // any bytes, the dictionary only UTF-8.
    const owned_variant dict(
        g_variant_ref_sink(build_propagation_dict({stored[0], stored[1], stored[2]})));
    const char *const keys[] = {"http", "https", "noproxy"};
    std::string handed[3];
    for (size_t i = 0; i < 3; ++i) {
        const char *text = nullptr;
        FUZZ_CHECK(g_variant_lookup(dict.get(), keys[i], "&s", &text),
                   std::string("the dictionary lacks \"") + keys[i] + "\"");
        handed[i] = text;
        if (g_utf8_validate_len(stored[i].data(), stored[i].size(), nullptr)) {
            FUZZ_CHECK(handed[i] == stored[i], std::string("the dictionary's \"") + keys[i] +
                                                   "\" is " + fuzz_shown(handed[i]) +
                                                   " for the stored " + fuzz_shown(stored[i]));
        }
    }

    const std::string text = hallgate_format_proxy_environment(handed[0], handed[1], handed[2]);
    const char *const lower[] = {"http_proxy", "https_proxy", "no_proxy"};
    const char *const upper[] = {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"};
    env_file::assignments expected;
    for (size_t i = 0; i < 3; ++i) {
        if (!handed[i].empty())
            expected.emplace_back(lower[i], handed[i]);
    }
    for (size_t i = 0; i < 3; ++i) {
        if (!handed[i].empty())
            expected.emplace_back(upper[i], handed[i]);
    }

    const env_file::assignments read = env_file::parse(text);
    std::string got;
    for (const auto &[name, value] : read)
        got += "\n     " + fuzz_shown(name) + " = " + fuzz_shown(value, 80);
    FUZZ_CHECK(read == expected, "values " + fuzz_shown(handed[0]) + ", " + fuzz_shown(handed[1]) +
                                     ", " + fuzz_shown(handed[2]) + " wrote " + fuzz_shown(text) +
                                     ", which reads back as:" + got);

    // The public copy: no userinfo is left in a proxy, and what is left
    // is the original's scheme and everything after its userinfo.
    for (size_t i = 0; i < 2; ++i) {
        const std::string stripped = hallgate_strip_userinfo(handed[i]);
        if (stripped.empty())
            continue;
        const size_t sep = stripped.find("://");
        FUZZ_CHECK(sep != std::string::npos &&
                       handed[i].compare(0, sep + 3, stripped, 0, sep + 3) == 0,
                   "stripping " + fuzz_shown(handed[i]) + " changed its scheme: " +
                       fuzz_shown(stripped));
        // Nothing after the scheme may hold an "@": a client that splits
        // at the last one, however the authority is ended, finds none.
        FUZZ_CHECK(stripped.find('@', sep + 3) == std::string::npos,
                   "stripping " + fuzz_shown(handed[i]) + " left userinfo: " + fuzz_shown(stripped));
        const std::string rest = stripped.substr(sep + 3);
        FUZZ_CHECK(handed[i].size() >= rest.size() &&
                       handed[i].compare(handed[i].size() - rest.size(), rest.size(), rest) == 0,
                   "stripping " + fuzz_shown(handed[i]) + " gave " + fuzz_shown(stripped) +
                       ", which is no tail of it");
    }

    // apt's credentials: at most one line per proxy, each of the tokens
    // "machine", "login" and maybe "password" with one value each, none of
    // which holds a blank or a control character.
    const std::string auth = hallgate_format_apt_auth(handed[0], handed[1]);
    std::vector<std::string> lines;
    for (size_t start = 0; start < auth.size();) {
        const size_t end = auth.find('\n', start);
        FUZZ_CHECK(end != std::string::npos, "apt's credentials end without a line feed: " +
                                                 fuzz_shown(auth));
        lines.push_back(auth.substr(start, end - start));
        start = end + 1;
    }
    FUZZ_CHECK(lines.size() <= 2, "more than two lines of apt credentials: " + fuzz_shown(auth));
    for (const std::string &line : lines) {
        std::vector<std::string> tokens(1);
        for (const char c : line) {
            if (c == ' ')
                tokens.emplace_back();
            else
                tokens.back() += c;
        }
        const bool shape = (tokens.size() == 4 || tokens.size() == 6) && tokens[0] == "machine" &&
                           tokens[2] == "login" && (tokens.size() == 4 || tokens[4] == "password");
        bool clean = true;
        for (const std::string &token : tokens)
            for (const char c : token)
                clean = clean && !token.empty() && static_cast<unsigned char>(c) > 0x20 &&
                        c != 0x7f;
        FUZZ_CHECK(shape && clean, "an apt credentials line of another shape: " + fuzz_shown(line));
    }
    return 0;
}
