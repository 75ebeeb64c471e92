// A server's Retry-After and Date headers, read against a clock the input also picks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "service/RetryAfter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono;
    // The first four bytes set "now" (anywhere from 1970 to 2106); the rest is the header value.
    std::uint32_t seconds = 0;
    if (size >= sizeof seconds) {
        std::memcpy(&seconds, data, sizeof seconds);
        data += sizeof seconds;
        size -= sizeof seconds;
    }
    const sys_seconds now{std::chrono::seconds{seconds}};
    const std::string_view value(reinterpret_cast<const char*>(data), size);

    auto wait = torvane::RetryAfter::parse(value, now);
    // Whatever the server sends, the wait is between nothing and the cap.
    if (wait && (*wait < std::chrono::seconds{0} || *wait > torvane::RetryAfter::maximumWait)) __builtin_trap();

    if (auto date = torvane::RetryAfter::parseHTTPDate(value, now)) {
        // A date the parser accepts is one the calendar knows, and reads as a wait like any other.
        year_month_day day{floor<days>(*date)};
        if (!day.ok()) __builtin_trap();
        if (!torvane::RetryAfter::parse(value, now)) __builtin_trap();
    }
    return 0;
}
