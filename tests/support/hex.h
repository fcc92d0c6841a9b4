// Bytes as upper-case hex digits, two per byte: how the tests write and compare raw records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvtest {

inline std::string hex(const void *bytes, size_t size) {
    static constexpr char digits[] = "0123456789ABCDEF";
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
