// The request deadline: the request timeout, and receiving within it.
#include "desktop/wire/wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <poll.h>
#include <string_view>

namespace desktop::detail {
namespace {

constexpr uint32_t default_timeout_ms = 30000;
// poll takes an int.
constexpr uint64_t longest_timeout_ms = INT_MAX;

// True for empty text too, which lets parse_seconds accept "5." and ".5".
bool all_digits(std::string_view text) {
    return text.find_first_not_of("0123456789") == std::string_view::npos;
}

// SECONDS or SECONDS.FRACTION in milliseconds (decimals past the third do not count), at most
// the longest timeout; 0 for anything else.
uint64_t parse_seconds(std::string_view text) {
    size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    // A lone "." has both parts empty and is refused here.
    if ((whole.empty() && fraction.empty()) || !all_digits(whole) || !all_digits(fraction))
        return 0;
    uint64_t ms = 0;
    // Each digit is added already scaled to milliseconds: "12" gives 1000, then 10000 + 2000 =
    // 12000. Returning as soon as the limit is passed keeps ms from overflowing on a long row of
    // digits.
    for (char digit : whole)
        if ((ms = ms * 10 + static_cast<uint64_t>(digit - '0') * 1000) > longest_timeout_ms)
            return longest_timeout_ms;
    // The first decimal is worth 100 ms, the next 10, then 1: "1.25" gives 1000 + 200 + 50 = 1250.
    uint64_t scale = 100;
    for (char digit : fraction.substr(0, 3)) {
        ms += static_cast<uint64_t>(digit - '0') * scale;
        scale /= 10;
    }
    return std::min(ms, longest_timeout_ms);
}

} // namespace

uint32_t request_timeout_ms() {
    // Read once per process; later changes to the variable have no effect.
    static const uint32_t timeout = [] {
        const char *setting = secure_getenv("QVDESKTOP_TIMEOUT");
        uint64_t ms = setting ? parse_seconds(setting) : 0;
        // Zero means unusable, so "0" and "0.0004" get the default as well.
        return ms == 0 ? default_timeout_ms : static_cast<uint32_t>(ms);
    }();
    return timeout;
}

int milliseconds_left(std::chrono::steady_clock::time_point deadline) {
    // Rounded up so that a remaining 0.4 ms waits 1 ms instead of counting as expired.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::chrono::steady_clock::time_point request_deadline() {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(request_timeout_ms());
}

int receive_message_by(int socket, message &out, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd watched{socket, POLLIN, 0};
        // The time left is worked out afresh on each pass, so signals cannot stretch the wait.
        // Past the deadline poll still looks once with 0, and a message already there is received.
        int ready = poll(&watched, 1, milliseconds_left(deadline));
        if (ready == 0)
            return -ETIMEDOUT;
        if (ready < 0 && errno != EINTR)
            return -errno;
        if (ready < 0)
            continue;
        // poll also reports a closed peer as ready, and this call then returns the end of file or
        // the error.
        int got = receive_message(socket, out);
        if (got != -EINTR)
            return got;
    }
}

} // namespace desktop::detail
