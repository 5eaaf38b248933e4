/*
 * Edits a comma-separated list by splitting it into entries, changing the vector and joining it
 * again. Adding and removing split the list and each argument by the same rule and compare entries
 * as exact text, so case and spaces count. Nothing is kept between calls.
 */
#include "ctl_noproxy.h"

#include <algorithm>

namespace {

bool contains(const std::vector<std::string> &entries, const std::string &entry)
{
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

std::vector<std::string> entries_of(const std::vector<std::string> &arguments)
{
    std::vector<std::string> entries;
    for (const std::string &argument : arguments) {
        for (std::string &entry : ctl_split_no_proxy(argument))
            entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace

std::vector<std::string> ctl_split_no_proxy(std::string_view list)
{
    std::vector<std::string> entries;
    if (list.empty())
        return entries;
    for (;;) {
        const size_t comma = list.find(',');
        entries.emplace_back(list.substr(0, comma));
        // Leaving here also keeps npos + 1 from wrapping to 0, which would remove nothing and loop
        // forever. "a," gives "a" and an empty entry.
        if (comma == std::string_view::npos)
            return entries;
        list.remove_prefix(comma + 1);
    }
}

std::string ctl_join_no_proxy(const std::vector<std::string> &entries)
{
    std::string list;
    for (const std::string &entry : entries) {
        // Compares addresses, not text, so a later entry equal to the first still gets its comma.
        if (&entry != &entries.front())
            list += ',';
        list += entry;
    }
    return list;
}

std::string ctl_add_no_proxy(std::string_view list, const std::vector<std::string> &arguments)
{
    std::vector<std::string> entries = ctl_split_no_proxy(list);
    for (std::string &entry : entries_of(arguments)) {
        // `entries` grows as the loop runs, so an entry given twice is added once.
        if (!contains(entries, entry))
            entries.push_back(std::move(entry));
    }
    return ctl_join_no_proxy(entries);
}

std::string ctl_remove_no_proxy(std::string_view list, const std::vector<std::string> &arguments,
                                std::vector<std::string> &absent)
{
    const std::vector<std::string> before = ctl_split_no_proxy(list);
    std::vector<std::string> entries = before;
    for (const std::string &entry : entries_of(arguments)) {
        // Looked up in the list as it was: an entry named twice is already erased the second time,
        // yet was not absent.
        if (!contains(before, entry) && !contains(absent, entry))
            absent.push_back(entry);
        entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
    }
    return ctl_join_no_proxy(entries);
}
