#include "ctl_output.h"

#include <algorithm>
#include <cstring>

#include <glib.h>
#include <jansson.h>

#include "ctl_json.h"
#include "ctl_noproxy.h"

namespace {

std::string shown(std::string_view value)
{
    return value.empty() ? std::string(CTL_NOT_SET) : ctl_printable(value);
}

} // namespace

std::string ctl_printable(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escape[5];
            g_snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

std::string ctl_format_status(const ctl_values &values)
{
    size_t width = 0;
    for (const ctl_setting_names &names : CTL_SETTINGS)
        width = std::max(width, std::strlen(names.label));

    std::string out;
    auto line = [&](std::string_view label, std::string_view text) {
        out.append(width - label.size(), ' ').append(label).append(label.empty() ? "  " : ": ");
        out.append(text).append("\n");
    };
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string_view label = CTL_SETTINGS[i].label;
        if (static_cast<ctl_setting>(i) != ctl_setting::no_proxy || values[i].empty()) {
            line(label, shown(values[i]));
            continue;
        }
        bool first = true;
        for (const std::string &entry : ctl_split_no_proxy(values[i])) {
            line(first ? label : "", ctl_printable(entry));
            first = false;
        }
    }
    return out;
}

std::string ctl_format_status_json(const ctl_values &values)
{
    const ctl_json_ptr object(json_object());
    for (size_t i = 0; i < values.size(); ++i) {
        json_t *member;
        if (static_cast<ctl_setting>(i) == ctl_setting::no_proxy) {
            member = json_array();
            for (const std::string &entry : ctl_split_no_proxy(values[i]))
                json_array_append_new(member, json_stringn(entry.data(), entry.size()));
        } else {
            member = json_stringn(values[i].data(), values[i].size());
        }
        json_object_set_new(object.get(), CTL_SETTINGS[i].json_member, member);
    }
    g_autofree char *text = json_dumps(object.get(), JSON_COMPACT);
    return std::string(text) + "\n";
}

std::string ctl_format_change(std::string_view property, std::string_view value)
{
    for (const ctl_setting_names &names : CTL_SETTINGS) {
        if (property == names.property)
            return std::string(names.label) + ": " + shown(value) + "\n";
    }
    return ctl_printable(property) + ": " + shown(value) + "\n";
}
