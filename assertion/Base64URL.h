#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "assertion/Bytes.h"

namespace torvane::assertion {

// base64url of RFC 4648 §5 without "=" padding, on one line.
std::string base64URLEncodedString(ByteView bytes);
inline std::string base64URLEncodedString(std::string_view text) { return base64URLEncodedString(bytesOf(text)); }

// Bytes of base64url text, padded or not. Nothing when any character is outside the
// alphabet (white space included) or the length cannot be padded into base64.
std::optional<Bytes> fromBase64URLEncoded(std::string_view base64URLEncoded);

}  // namespace torvane::assertion
