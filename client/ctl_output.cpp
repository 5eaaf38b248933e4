/*
 * Formats settings and property changes as text for a person or as JSON, and writes text out with
 * its failures reported through errno. Values meant for a person pass through ctl_printable, which
 * escapes what could drive a terminal; the JSON path leaves escaping to jansson. The JSON layout
 * is state shared by the whole process, so ctl_set_json_style has to run before anything asks
 * ctl_json_flags for its flags.
 */
#include "ctl_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <glib.h>
#include <jansson.h>

#include "owned.h"
#include "no_proxy_list.h"
#include "proxy_names.h"

namespace {

ctl_json_style json_style = ctl_json_style::short_form;

std::string shown(std::string_view value)
{
    return value.empty() ? std::string(CTL_NOT_SET) : ctl_printable(value);
}

} // namespace

void ctl_set_json_style(ctl_json_style style)
{
    json_style = style;
}

size_t ctl_json_flags(size_t flags)
{
    return flags | (json_style == ctl_json_style::pretty ? JSON_INDENT(2) : JSON_COMPACT);
}

ctl_charset ctl_locale_charset()
{
    return g_get_charset(nullptr) ? ctl_charset::utf8 : ctl_charset::eight_bit;
}

std::string ctl_printable(std::string_view text, ctl_charset charset)
{
    std::string out;
    char escape[8];
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && charset == ctl_charset::eight_bit)) {
            g_snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
            ++i;
            continue;
        }
        if (byte < 0x80) {
            out += text[i++];
            continue;
        }
        // Yields -1 for an invalid sequence and -2 for one cut off by the end of the text. Either
        // way only one byte is escaped and decoding resumes at the next, so a lone E2 82 at the
        // end becomes \xe2\x82.
        const gunichar c =
            g_utf8_get_char_validated(text.data() + i, static_cast<gssize>(text.size() - i));
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            g_snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
            ++i;
            continue;
        }
        const size_t length = static_cast<size_t>(g_unichar_to_utf8(c, nullptr));
        if (c < 0xa0) {
            g_snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string ctl_printable(std::string_view text)
{
    return ctl_printable(text, ctl_locale_charset());
}

bool ctl_write_out(FILE *out, std::string_view text)
{
    // Cleared so that an errno left by an earlier call is not taken for this write's.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // fwrite may fail without setting errno (a stream already in error).
    const int write_errno = errno;
    if (std::fflush(out) != 0)
        return false;
    if (!written || std::ferror(out)) {
        errno = write_errno != 0 ? write_errno : EIO;
        return false;
    }
    return true;
}

std::string ctl_format_status(const ctl_values &values)
{
    size_t width = 0;
    for (const ctl_setting_texts &texts : CTL_SETTING_TEXTS)
        width = std::max(width, std::strlen(texts.label));

    std::string out;
    auto line = [&](std::string_view label, std::string_view text) {
        // No label is longer than width, so the subtraction cannot wrap. An empty label gives
        // width + 2 blanks, which puts further no-proxy entries under the first.
        out.append(width - label.size(), ' ').append(label).append(label.empty() ? "  " : ": ");
        out.append(text).append("\n");
    };
    // The index doubles as the proxy_setting value and as the position in CTL_SETTING_TEXTS, so
    // all three must keep the same order.
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string_view label = CTL_SETTING_TEXTS[i].label;
        if (static_cast<proxy_setting>(i) != proxy_setting::no_proxy || values[i].empty()) {
            line(label, shown(values[i]));
            continue;
        }
        bool first = true;
        for (const std::string &entry : no_proxy_split(values[i])) {
            line(first ? label : "", ctl_printable(entry));
            first = false;
        }
    }
    return out;
}

std::string ctl_format_status_json(const ctl_values &values)
{
    const owned_json object(json_object());
    for (size_t i = 0; i < values.size(); ++i) {
        json_t *member;
        if (static_cast<proxy_setting>(i) == proxy_setting::no_proxy) {
            member = json_array();
            for (const std::string &entry : no_proxy_split(values[i]))
                json_array_append_new(member, json_stringn(entry.data(), entry.size()));
        } else {
            member = json_stringn(values[i].data(), values[i].size());
        }
        // Takes over the reference to member, so only object needs releasing.
        json_object_set_new(object.get(), PROXY_SETTING_NAMES[i].json_member, member);
    }
    // \uXXXX for all beyond ASCII: the same JSON to a parser, and no C1
    // control for a terminal that shows it.
    g_autofree char *text = json_dumps(object.get(), ctl_json_flags(JSON_ENSURE_ASCII));
    return std::string(text) + "\n";
}

std::string ctl_format_change(std::string_view property, std::string_view value)
{
    for (const proxy_setting_names &names : PROXY_SETTING_NAMES) {
        if (property == names.property)
            return std::string(ctl_texts(names.setting).label) + ": " + shown(value) + "\n";
    }
    return ctl_printable(property) + ": " + shown(value) + "\n";
}
