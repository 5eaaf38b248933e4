// The forwarder's own HTTP parsing, on any bytes: where a header block
// ends, CONNECT and absolute-form targets, Content-Length, and the chunked
// decoder, which must read the same body however the bytes are split and
// read back what the forwarder writes from it.
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fwd_http.h"

namespace {

using state = chunked_decoder::state;

struct decoded {
    std::string data;
    state at;
    size_t used;
};

decoded decode_in_pieces(std::string_view in, size_t piece)
{
    chunked_decoder d;
    decoded out{std::string(), state::SIZE, 0};
    while (out.used < in.size() && d.at != state::DONE && d.at != state::FAILED) {
        const std::string_view next = in.substr(out.used, piece);
        const size_t used = chunked_decode(d, next, out.data);
        FUZZ_CHECK(used <= next.size(), "the decoder used more than it was given");
        out.used += used;
        if (used < next.size())
            break;
    }
    out.at = d.at;
    return out;
}

void check_head_end(std::string_view text)
{
    const std::optional<size_t> end = http_head_end(text);
    const bool has_end = text.find("\n\n") != std::string_view::npos ||
                         text.find("\n\r\n") != std::string_view::npos;
    FUZZ_CHECK(end.has_value() == has_end, "an empty line in " + fuzz_shown(text) +
                                               (has_end ? " was missed" : " was seen where none is"));
    if (!end)
        return;
    const std::string_view head = text.substr(0, *end);
    FUZZ_CHECK(*end <= text.size() && (head.ends_with("\n\n") || head.ends_with("\n\r\n")),
               "the head " + fuzz_shown(head) + " does not end with an empty line");
    // The first empty line, not a later one.
    FUZZ_CHECK(!http_head_end(head.substr(0, head.size() - 1)),
               "the head " + fuzz_shown(head) + " holds an earlier empty line");
}

void check_targets(std::string_view text)
{
    if (const std::optional<http_authority> a = http_parse_authority(text, std::nullopt)) {
        FUZZ_CHECK(!a->host.empty() && a->port != 0, "an empty host or port 0 from " + fuzz_shown(text));
        const std::string again = http_format_authority(*a, std::nullopt);
        const std::optional<http_authority> b = http_parse_authority(again, std::nullopt);
        FUZZ_CHECK(b && b->host == a->host && b->port == a->port,
                   fuzz_shown(text) + " written as " + fuzz_shown(again) + " reads otherwise");
    }
    if (const std::optional<http_absolute_target> t = http_parse_absolute_target(text)) {
        FUZZ_CHECK(t->origin_form.starts_with('/') && t->origin_form.find('#') == std::string::npos &&
                       t->origin_form.find(' ') == std::string::npos,
                   "the origin form " + fuzz_shown(t->origin_form) + " of " + fuzz_shown(text));
        FUZZ_CHECK(t->authority.host.find_first_of("@/?# ") == std::string::npos,
                   "the host " + fuzz_shown(t->authority.host) + " of " + fuzz_shown(text));
    }
    if (const std::optional<uint64_t> n = http_parse_content_length(text)) {
        FUZZ_CHECK(http_parse_content_length(std::to_string(*n)) == n,
                   "the length of " + fuzz_shown(text) + " does not read back");
    }
}

void check_chunked(std::string_view text, size_t piece)
{
    const decoded whole = decode_in_pieces(text, text.size() + 1);
    const decoded split = decode_in_pieces(text, piece);
    FUZZ_CHECK(whole.data == split.data && whole.at == split.at && whole.used == split.used,
               fuzz_shown(text) + " decodes otherwise in pieces of " + std::to_string(piece));
    if (whole.at == state::DONE) {
        FUZZ_CHECK(whole.used <= text.size(), "used beyond the input");
        // What the forwarder sends on for it: one chunk and the last one.
        std::string again;
        if (!whole.data.empty())
            again = chunk_size_line(whole.data.size()) + whole.data + "\r\n";
        again += LAST_CHUNK;
        const decoded back = decode_in_pieces(again, again.size() + 1);
        FUZZ_CHECK(back.at == state::DONE && back.data == whole.data && back.used == again.size(),
                   "the body the forwarder writes for " + fuzz_shown(text) + " reads otherwise");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks how the chunked body is split.
    const size_t piece = size_t(data[0] % 17) + 1;
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    check_head_end(text);
    check_targets(text);
    check_chunked(text, piece);
    return 0;
}
