#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace torvane::assertion {

// Owned and borrowed byte strings of the login assertion builder.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Text used as bytes (UTF-8 or ASCII), without a copy.
inline ByteView bytesOf(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace torvane::assertion
