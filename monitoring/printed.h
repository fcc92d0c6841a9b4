// Formatted text as a string, for the reports and status lines of the monitoring programs.
#pragma once

#include <cstdio>
#include <string>

namespace monitoring {

// snprintf into a string of the length the text needs.
template <typename... Values> std::string printed(const char *pattern, Values... values) {
    char text[256];
    int length = std::snprintf(text, sizeof text, pattern, values...);
    if (length < 0)
        return {};
    if (static_cast<size_t>(length) < sizeof text)
        return std::string(text, static_cast<size_t>(length));
    std::string longer(static_cast<size_t>(length), '\0');
    std::snprintf(longer.data(), longer.size() + 1, pattern, values...);
    return longer;
}

} // namespace monitoring
