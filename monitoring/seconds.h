// The command line both monitoring programs share: the probe's time limit, and the long options
// they spell alike.
#pragma once

#include <cstdlib>
#include <getopt.h>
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

// The reason a --timeout value is refused, or nothing when it is read into SECONDS.
inline std::string timeout_refused(std::string_view value, double *seconds) {
    return read_seconds(value, seconds) ? "" : "invalid timeout '" + std::string(value) + "'";
}

// The long options both programs take, with the codes each gives them.
struct shared_codes {
    int timeout;
    int sessions;
    int version;
};

constexpr option timeout_option(const shared_codes &codes) {
    return {"timeout", required_argument, nullptr, codes.timeout};
}
constexpr option sessions_option(const shared_codes &codes) {
    return {"sessions", required_argument, nullptr, codes.sessions};
}
constexpr option version_option(const shared_codes &codes) {
    return {"version", no_argument, nullptr, codes.version};
}
inline constexpr option help_option = {"help", no_argument, nullptr, 'h'};
inline constexpr option options_end = {nullptr, 0, nullptr, 0};

} // namespace monitoring
