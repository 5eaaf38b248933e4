// Whole numbers written in ASCII decimal, as ports and prefix lengths are.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// The value of `digits` when it is 1 to `max_digits` (at most 9) decimal
// digits, nothing else (no sign, no blank), and at most `max`.
inline std::optional<unsigned> parse_decimal(std::string_view digits, size_t max_digits,
                                             unsigned max)
{
    if (digits.empty() || digits.size() > max_digits)
        return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max)
        return std::nullopt;
    return value;
}
