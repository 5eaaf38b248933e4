// harrowctl apply: the three settings from a document in the form that
// status --json prints, checked as a whole before anything is sent, and
// then only what differs from the service's values.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <jansson.h>

#include "ctl_settings.h"

enum class ctl_apply_state {
    // Not in the document: left as it is.
    absent,
    // Equal to the value as the service shows it; not sent.
    unchanged,
    // Different from it; sent.
    changed,
    // Shown the same, but with a password of its own that only the
    // service can compare (it shows passwords masked): sent, and stored
    // by the service only when it differs.
    unverified,
};

struct ctl_apply_member {
    // In the document.
    bool given = false;
    ctl_apply_state state = ctl_apply_state::absent;
    // What is sent, as the setter takes it (the list comma-separated).
    std::string value;
};

// What to do with each setting, in the order of proxy_setting. Its values
// may hold passwords and are wiped when it goes.
struct ctl_apply_plan {
    std::array<ctl_apply_member, PROXY_SETTING_COUNT> members;

    ctl_apply_plan() = default;
    ~ctl_apply_plan();
    ctl_apply_plan(const ctl_apply_plan &) = delete;
    ctl_apply_plan &operator=(const ctl_apply_plan &) = delete;

    // A member is changed.
    bool changes() const;
    // A member is changed or unverified.
    bool sends() const;
};

// The document from `path`, or from standard input for "-". FALSE with
// `error` when it cannot be read.
bool ctl_read_document(const std::string &path, std::string &text, std::string &error);

// Checks the document on its own: JSON, its members and their types, and
// each value by the service's rules; fills in the given members' values.
// Every fault goes to `problems`, one sentence each, naming the member and
// never showing a password; FALSE when there is one.
bool ctl_parse_apply(std::string_view text, ctl_apply_plan &plan,
                     std::vector<std::string> &problems);

// Compares the given members with `current` (the values as the service
// shows them) and sets their states; a masked password that does not stand
// for the current one is a fault, as above.
bool ctl_compare_apply(const ctl_values &current, ctl_apply_plan &plan,
                       std::vector<std::string> &problems);

// The JSON API's `data` for what the plan sends, a new reference.
json_t *ctl_apply_request_data(const ctl_apply_plan &plan);

// For a person: a line for each member that is or would be sent (`check`),
// masked, or one that says there is nothing to change.
std::string ctl_format_apply(const ctl_apply_plan &plan, const ctl_values &current, bool check);

// For a tool: one JSON object on one line, {"changed": BOOL, MEMBER:
// {"state": STATE, ...}} with "from" and "to" (masked) for a changed one.
std::string ctl_format_apply_json(const ctl_apply_plan &plan, const ctl_values &current);

// A proxy URL as the service shows it: its password replaced by as many
// "*" as it has bytes as written (percent-encoded).
std::string ctl_mask_proxy(std::string_view url);
