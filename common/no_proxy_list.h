// The no-proxy list as entries: split, joined and edited alike by the
// service and its client, as the service stores it as one comma-separated
// text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Every "," separates two entries, empty ones included; the empty text has
// none (as the JSON API splits the list).
std::vector<std::string> no_proxy_split(std::string_view list);

std::string no_proxy_join(const std::vector<std::string> &entries);

// `list` with the entries of `arguments` (each may hold several, comma-
// separated) added at the end, those already in it left out.
std::string no_proxy_add(std::string_view list, const std::vector<std::string> &arguments);

// `list` without the entries of `arguments`; those that were not in it go
// to `absent`.
std::string no_proxy_remove(std::string_view list, const std::vector<std::string> &arguments,
                                std::vector<std::string> &absent);
