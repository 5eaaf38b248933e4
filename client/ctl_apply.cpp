/*
 * Turns a JSON document into the proxy settings to send, and reports on them. Data takes one path:
 * the text is read into a single buffer, parsed into a plan whose members sit at the index of
 * their setting, then compared with the service's current values, which gives each member its
 * state. The request builder and both formatters work from those states, so they need a comparison
 * to have run first. Faults in the document are gathered in a list rather than ending at the
 * first, and buffers that may hold passwords are overwritten before they are released.
 */
#include "ctl_apply.h"

#include <fcntl.h>
#include <malloc.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <glib.h>

#include "owned.h"
#include "no_proxy_list.h"
#include "ctl_output.h"
#include "ctl_refusal.h"
#include "proxy_names.h"
#include "vetra.h"

namespace {

// Far above any document the service could hold (about 10 kB), and small
// enough to read at once.
constexpr size_t DOCUMENT_MAX = 1 << 20;

// jansson's copies of the document's strings may hold passwords.
void wiping_free(void *memory) noexcept
{
    // free() is not told a length, so the allocator is asked for the block's usable size. It may
    // exceed what was requested, and so covers the whole string.
    if (memory != nullptr)
        explicit_bzero(memory, malloc_usable_size(memory));
    std::free(memory);
}

// Overwrites before clearing, since clear() only sets the length to 0 and leaves the bytes in
// place. It reaches size() bytes, not spare capacity, so whoever shortens a text must clear its
// tail first.
void wipe(std::string &text)
{
    explicit_bzero(text.data(), text.size());
    text.clear();
}

const char *state_name(ctl_apply_state state)
{
    switch (state) {
    case ctl_apply_state::absent:
        return "absent";
    case ctl_apply_state::unchanged:
        return "unchanged";
    case ctl_apply_state::changed:
        return "changed";
    case ctl_apply_state::unverified:
        return "unverified";
    }
    // The switch has no default, so that a compiler can warn when a new state lacks its name.
    return "";
}

struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd > STDERR_FILENO)
            close(fd);
    }
};

// Where the password of a proxy URL is, as the service finds it when it
// masks: after the first ":" of the userinfo, up to the last "@". FALSE
// when there is none.
bool password_span(std::string_view url, size_t &begin, size_t &end)
{
    const size_t scheme_end = url.find("://");
    const size_t last_at = url.rfind('@');
    if (scheme_end == std::string_view::npos || last_at == std::string_view::npos ||
        last_at < scheme_end + 3)
        return false;
    const size_t sep = url.find_first_of(":@", scheme_end + 3);
    if (sep == std::string_view::npos || url[sep] == '@')
        return false;
    begin = sep + 1;
    end = last_at > sep ? last_at : url.size();
    return true;
}

// The member is filled in only after both checks have passed; a faulty one stays not given, and
// its fault is in `problems`.
void parse_proxy(proxy_setting setting, json_t *value, ctl_apply_member &member,
                 std::vector<std::string> &problems)
{
    const std::string name = proxy_names(setting).json_member;
    if (!json_is_string(value)) {
        problems.push_back(name + ": not a string");
        return;
    }
    // The document is parsed without JSON_ALLOW_NUL, so jansson has already refused an escaped NUL
    // and the C string is the whole value.
    const char *url = json_string_value(value);
    if (!vetra_proxy(url)) {
        const std::string reason = ctl_explain_proxy(url);
        problems.push_back(name + ": " + (reason.empty() ? "not a valid proxy URL" : reason));
        return;
    }
    member.value = url;
    member.given = true;
}

// Works in two rounds: first the form of each item, with all faults reported, then the service's
// rules on the joined list.
void parse_no_proxy(json_t *list, ctl_apply_member &member, std::vector<std::string> &problems)
{
    const std::string name = proxy_names(proxy_setting::no_proxy).json_member;
    if (!json_is_array(list)) {
        problems.push_back(name + ": not an array of strings");
        return;
    }
    std::vector<std::string> entries;
    bool faulty = false;
    size_t index;
    json_t *item;
    json_array_foreach(list, index, item)
    {
        // Counted from 1 for the reader: index 0 is "entry 1".
        const std::string position = "entry " + std::to_string(index + 1);
        if (!json_is_string(item)) {
            problems.push_back(name + ": " + position + " is not a string");
            faulty = true;
            continue;
        }
        const std::string entry(json_string_value(item), json_string_length(item));
        // Joined with commas, the single item "a,b" could not be told from the two items "a" and
        // "b".
        if (entry.find(',') != std::string::npos) {
            problems.push_back(name + ": " + position + " (\"" + ctl_printable(entry) +
                               "\") holds a \",\": give each entry as an item of its own");
            faulty = true;
            continue;
        }
        entries.push_back(entry);
    }
    // The faulty items were skipped, so a joined text would stand for a shorter list than the
    // document's. The member stays not given.
    if (faulty)
        return;
    // No entry holds a comma, and the rules refuse empty ones: the text
    // stands for the entries one to one.
    const std::string joined = no_proxy_join(entries);
    if (!vetra_noproxy(joined.c_str())) {
        const std::string reason = ctl_explain_no_proxy(joined.c_str());
        problems.push_back(name + ": " + (reason.empty() ? "not a valid no-proxy list" : reason));
        return;
    }
    member.value = joined;
    member.given = true;
}

// The order of the tests matters: equality first, so that a masked value copied from status passes
// as unchanged, then the refusal of any other masked password, and last the choice between
// unverified and changed.
void compare_proxy(proxy_setting setting, const std::string &current, ctl_apply_member &member,
                   std::vector<std::string> &problems)
{
    if (member.value == current) {
        member.state = ctl_apply_state::unchanged;
        return;
    }
    const std::string_view url(member.value);
    size_t begin = 0;
    size_t end = 0;
    const bool has_password = password_span(url, begin, end);
    // Sent on, such a value would replace the real password with literal asterisks.
    if (has_password &&
        url.substr(begin, end - begin).find_first_not_of('*') == std::string_view::npos) {
        problems.push_back(std::string(proxy_names(setting).json_member) +
                           ": the password is masked (only \"*\", as status shows it) but the "
                           "value is not the current one: give the password itself (a password "
                           "of \"*\" is written %2A)");
        return;
    }
    member.state = has_password && ctl_mask_proxy(url) == current ? ctl_apply_state::unverified
                                                                  : ctl_apply_state::changed;
}

std::string parse_problem(const json_error_t &error)
{
    std::string what;
    switch (json_error_code(&error)) {
    case json_error_invalid_utf8:
        what = "is not valid UTF-8";
        break;
    case json_error_duplicate_key:
        what = "names a member twice";
        break;
    case json_error_null_character:
        what = "holds a NUL character";
        break;
    case json_error_premature_end_of_input:
        what = "ends too early";
        break;
    default:
        // Not jansson's text: it quotes the document near the fault, which
        // may be a password.
        what = "is not valid JSON";
        break;
    }
    return "the document " + what + " (line " + std::to_string(error.line) + ", column " +
           std::to_string(error.column) + ")";
}

// The value of a member as the service would show it after the change.
json_t *shown_value(proxy_setting setting, const std::string &value)
{
    // Current values arrive masked already; masking them again puts the same number of "*" in the
    // same place and changes nothing.
    if (setting != proxy_setting::no_proxy)
        return json_string(ctl_mask_proxy(value).c_str());
    json_t *list = json_array();
    // json_array_append_new() takes over each new string, so the list is the one reference the
    // caller has to release.
    for (const std::string &entry : no_proxy_split(value))
        json_array_append_new(list, json_stringn(entry.data(), entry.size()));
    return list;
}

std::string shown_text(proxy_setting setting, const std::string &value)
{
    // An unset value gets a text of its own, so that neither side of the "->" in a report is left
    // blank.
    if (value.empty())
        return CTL_NOT_SET;
    return ctl_printable(setting == proxy_setting::no_proxy ? value : ctl_mask_proxy(value));
}

} // namespace

ctl_apply_plan::~ctl_apply_plan()
{
    // This body runs before the strings' own destructors, so their buffers still exist and can be
    // overwritten.
    for (ctl_apply_member &member : members)
        wipe(member.value);
}

bool ctl_apply_plan::changes() const
{
    for (const ctl_apply_member &member : members) {
        if (member.state == ctl_apply_state::changed)
            return true;
    }
    return false;
}

// Wider than changes(): a plan whose only given member is unverified sends something but does not
// count as a change.
bool ctl_apply_plan::sends() const
{
    for (const ctl_apply_member &member : members) {
        if (member.state == ctl_apply_state::changed ||
            member.state == ctl_apply_state::unverified)
            return true;
    }
    return false;
}

bool ctl_read_document(const std::string &path, std::string &text, std::string &error)
{
    const bool standard_input = path == "-";
    // Standard input stays open: the next descriptor opened would take its
    // number, and a child given a pipe there (ssh for -H) would lose it.
    const owned_fd opened(standard_input
                              ? -1
                              : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    const int fd = standard_input ? STDIN_FILENO : opened.fd;
    const std::string name = standard_input ? "standard input" : ctl_printable(path);
    if (fd < 0) {
        error = "cannot open " + name + ": " + g_strerror(errno);
        return false;
    }
    // Allocated once, so that no copy of a password is left behind by a
    // reallocation; one byte more tells a document that is too long.
    wipe(text);
    // Room for 1048577 bytes, one above the limit. The old content is wiped beforehand because
    // growing may move the buffer and free the old one as it is.
    text.resize(DOCUMENT_MAX + 1);
    size_t size = 0;
    // A pipe may hand over less than was asked for, so reading goes on until end of file or until
    // the buffer is full. An interrupted read is simply tried again.
    while (size < text.size()) {
        const ssize_t n = read(fd, text.data() + size, text.size() - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "cannot read " + name + ": " + g_strerror(errno);
            wipe(text);
            return false;
        }
        if (n == 0)
            break;
        size += static_cast<size_t>(n);
    }
    // True only when the extra byte was filled too; a document of exactly 1048576 bytes passes.
    if (size > DOCUMENT_MAX) {
        error = name + " holds more than " + std::to_string(DOCUMENT_MAX) + " bytes";
        wipe(text);
        return false;
    }
    // Shrinking keeps the capacity, and a later wipe() would no longer reach the bytes past the
    // new size, so they are cleared first. On success the text stays with the caller, who has to
    // wipe it.
    explicit_bzero(text.data() + size, text.size() - size);
    text.resize(size);
    return true;
}

bool ctl_parse_apply(std::string_view text, ctl_apply_plan &plan,
                     std::vector<std::string> &problems)
{
    // This setting holds for jansson in the whole process and must come before the parse to cover
    // its strings. Allocation remains plain malloc, so text from json_dumps() can still be
    // released with free().
    json_set_alloc_funcs(std::malloc, wiping_free);
    json_error_t parse_error;
    // Without JSON_REJECT_DUPLICATES the last of two equal names would silently win. The length is
    // passed along, so the text needs no NUL at its end.
    const owned_json document(
        json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &parse_error));
    if (!document) {
        problems.push_back(parse_problem(parse_error));
        return false;
    }
    // jansson accepts an array at the top level as well, so "[]" parses and is refused here.
    if (!json_is_object(document.get())) {
        problems.push_back("the document is not a JSON object");
        return false;
    }
    // The list may already hold faults from elsewhere; only growth from here on counts as failure.
    const size_t before = problems.size();
    const char *key;
    json_t *value;
    json_object_foreach(document.get(), key, value)
    {
        bool known = false;
        // The index does triple duty as setting, place in the plan and row of PROXY_SETTING_NAMES,
        // so all three must keep the same order.
        for (size_t i = 0; i < PROXY_SETTING_COUNT; ++i) {
            if (std::string_view(key) != PROXY_SETTING_NAMES[i].json_member)
                continue;
            known = true;
            const auto setting = static_cast<proxy_setting>(i);
            if (setting == proxy_setting::no_proxy)
                parse_no_proxy(value, plan.members[i], problems);
            else
                parse_proxy(setting, value, plan.members[i], problems);
        }
        // A misspelt name is a fault; otherwise the setting it was meant for would be left alone
        // without a word.
        if (!known)
            problems.push_back("unknown member \"" + ctl_printable(key) + "\"");
    }
    // After FALSE the plan may still hold the members that did pass, so it must not be sent. An
    // empty object is no fault and gives a plan with nothing given.
    return problems.size() == before;
}

bool ctl_compare_apply(const ctl_values &current, ctl_apply_plan &plan,
                       std::vector<std::string> &problems)
{
    const size_t before = problems.size();
    for (size_t i = 0; i < plan.members.size(); ++i) {
        ctl_apply_member &member = plan.members[i];
        if (!member.given) {
            member.state = ctl_apply_state::absent;
            continue;
        }
        // The no-proxy list holds no password, so plain text equality decides. Order counts: "a,b"
        // against "b,a" is changed.
        const auto setting = static_cast<proxy_setting>(i);
        if (setting != proxy_setting::no_proxy)
            compare_proxy(setting, current[i], member, problems);
        else
            member.state = member.value == current[i] ? ctl_apply_state::unchanged
                                                      : ctl_apply_state::changed;
    }
    return problems.size() == before;
}

json_t *ctl_apply_request_data(const ctl_apply_plan &plan)
{
    json_t *data = json_object();
    for (size_t i = 0; i < plan.members.size(); ++i) {
        const ctl_apply_member &member = plan.members[i];
        // Goes by state, not by `given`: before ctl_compare_apply() each member is still absent
        // and the result would be an empty object.
        if (member.state != ctl_apply_state::changed &&
            member.state != ctl_apply_state::unverified)
            continue;
        json_t *value;
        if (static_cast<proxy_setting>(i) == proxy_setting::no_proxy) {
            value = json_array();
            for (const std::string &entry : no_proxy_split(member.value))
                json_array_append_new(value, json_stringn(entry.data(), entry.size()));
        } else {
            // The value goes in unmasked, password included, so this object is for the request and
            // not for display.
            value = json_stringn(member.value.data(), member.value.size());
        }
        json_object_set_new(data, PROXY_SETTING_NAMES[i].json_member, value);
    }
    return data;
}

std::string ctl_format_apply(const ctl_apply_plan &plan, const ctl_values &current, bool check)
{
    std::string out;
    for (size_t i = 0; i < plan.members.size(); ++i) {
        const ctl_apply_member &member = plan.members[i];
        const auto setting = static_cast<proxy_setting>(i);
        const std::string label = CTL_SETTING_TEXTS[i].label;
        // `check` alters the wording only; which lines appear depends on the states.
        if (member.state == ctl_apply_state::changed)
            out += std::string(check ? "would change " : "changed ") + label + ": " +
                   shown_text(setting, current[i]) + " -> " + shown_text(setting, member.value) +
                   "\n";
        else if (member.state == ctl_apply_state::unverified)
            out += std::string(check ? "would send " : "sent ") + label +
                   " again: it looks the same, and only the service can compare its password\n";
    }
    if (!plan.changes() && !plan.sends())
        out += "nothing to change\n";
    return out;
}

std::string ctl_format_apply_json(const ctl_apply_plan &plan, const ctl_values &current)
{
    const owned_json object(json_object());
    // Stays false when members are merely unverified, as it is not known here whether their
    // passwords differ.
    json_object_set_new(object.get(), "changed", json_boolean(plan.changes()));
    for (size_t i = 0; i < plan.members.size(); ++i) {
        const ctl_apply_member &member = plan.members[i];
        const auto setting = static_cast<proxy_setting>(i);
        // Absent members get an entry too, so a tool finds each setting under its name whatever
        // the document held.
        json_t *entry = json_pack("{s:s}", "state", state_name(member.state));
        if (member.state == ctl_apply_state::changed) {
            json_object_set_new(entry, "from", shown_value(setting, current[i]));
            json_object_set_new(entry, "to", shown_value(setting, member.value));
        }
        json_object_set_new(object.get(), PROXY_SETTING_NAMES[i].json_member, entry);
    }
    // The values in this text are masked, so unlike a request it is released without being wiped.
    g_autofree char *text = json_dumps(object.get(), ctl_json_flags(0));
    return std::string(text) + "\n";
}

std::string ctl_mask_proxy(std::string_view url)
{
    std::string shown(url);
    size_t begin = 0;
    size_t end = 0;
    if (password_span(url, begin, end))
        shown.replace(begin, end - begin, end - begin, '*');
    return shown;
}
