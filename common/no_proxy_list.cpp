/*
 * Edits a comma-separated list by splitting it into entries, changing the vector and joining it
 * again. Arguments go through the same split as the list. Entries are compared exactly, so "a" and
 * " a" differ.
 */
#include "no_proxy_list.h"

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
        for (std::string &entry : no_proxy_split(argument))
            entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace

std::vector<std::string> no_proxy_split(std::string_view list)
{
    std::vector<std::string> entries;
    // Without this the loop would make one empty entry of the empty text.
    if (list.empty())
        return entries;
    for (;;) {
        const size_t comma = list.find(',');
        entries.emplace_back(list.substr(0, comma));
        if (comma == std::string_view::npos)
            return entries;
        list.remove_prefix(comma + 1);
    }
}

std::string no_proxy_join(const std::vector<std::string> &entries)
{
    std::string list;
    for (const std::string &entry : entries) {
        // Goes by position, not by whether the text is still empty, so an empty first entry keeps
        // its comma: "" and "a" give ",a".
        if (&entry != &entries.front())
            list += ',';
        list += entry;
    }
    return list;
}

std::string no_proxy_add(std::string_view list, const std::vector<std::string> &arguments)
{
    std::vector<std::string> entries = no_proxy_split(list);
    for (std::string &entry : entries_of(arguments)) {
        // Looks in the growing vector, so an entry repeated in the arguments is added once.
        if (!contains(entries, entry))
            entries.push_back(std::move(entry));
    }
    return no_proxy_join(entries);
}

std::string no_proxy_remove(std::string_view list, const std::vector<std::string> &arguments,
                                std::vector<std::string> &absent)
{
    const std::vector<std::string> before = no_proxy_split(list);
    std::vector<std::string> entries = before;
    for (const std::string &entry : entries_of(arguments)) {
        // Checked against the list before any removal, or an entry given twice would count as
        // absent the second time.
        if (!contains(before, entry) && !contains(absent, entry))
            absent.push_back(entry);
        entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
    }
    return no_proxy_join(entries);
}
