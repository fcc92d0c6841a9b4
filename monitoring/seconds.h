// The probe's time limit as both monitoring programs take it on their command line.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace monitoring {

inline constexpr double default_timeout = 10;
inline constexpr double timeout_max = 86400;

// Seconds with an optional fraction: digits and at most one point, more than 0, at most a day.
// No sign, exponent or unit, which strtod alone would let through.
inline bool read_seconds(std::string_view text, double *seconds) {
    size_t digits = 0;
    size_t points = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c == '.')
            ++points;
        else
            return false;
    }
    if (digits == 0 || points > 1)
        return false;
    *seconds = std::strtod(std::string(text).c_str(), nullptr);
    return *seconds > 0 && *seconds <= timeout_max;
}

} // namespace monitoring
