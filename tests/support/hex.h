// Bytes as hex digits, two per byte: how the tests write and compare raw records. Upper case
// unless asked otherwise; the simulated subsystem's state files take either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvtest {

enum class hex_case : uint8_t { upper, lower };

inline std::string hex(const void *bytes, size_t size, hex_case letters = hex_case::upper) {
    const char *digits = letters == hex_case::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        auto byte = static_cast<const uint8_t *>(bytes)[i];
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

} // namespace qvtest
