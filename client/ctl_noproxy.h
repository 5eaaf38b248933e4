// The no-proxy list as entries: split, joined and edited on this side, as
// the service stores it as one comma-separated text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Every "," separates two entries, empty ones included; the empty text has
// none (as the JSON API splits the list).
std::vector<std::string> ctl_split_no_proxy(std::string_view list);

std::string ctl_join_no_proxy(const std::vector<std::string> &entries);

// `list` with the entries of `arguments` (each may hold several, comma-
// separated) added at the end, those already in it left out.
std::string ctl_add_no_proxy(std::string_view list, const std::vector<std::string> &arguments);

// `list` without the entries of `arguments`; those that were not in it go
// to `absent`.
std::string ctl_remove_no_proxy(std::string_view list, const std::vector<std::string> &arguments,
                                std::vector<std::string> &absent);
