#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "assertion/Bytes.h"
#include "assertion/OpenSSLHandles.h"

namespace torvane::assertion {

// The P-256 operations of the login assertion: reading a peer's point, ephemeral keys
// and ECDH. Failures throw PSSOLoginRequestError (keyExport).
namespace P256 {

inline constexpr std::size_t coordinateSize = 32;
inline constexpr std::size_t pointSize = 1 + 2 * coordinateSize;  // 0x04 || X || Y
inline constexpr const char* groupName = "prime256v1";

using Point = std::array<std::uint8_t, pointSize>;

// The curve of an EC key ("prime256v1", "secp384r1", ...); nothing for other keys.
std::optional<std::string> curveName(EVP_PKEY& key);
bool isP256(EVP_PKEY& key);

// A public key from an X9.63 uncompressed point. The point is checked in full here
// (on the curve, in range), once, so that key agreements with the key need not
// repeat the check. Throws "recipient key is not a P-256 point: ...".
EVPPKeyPtr publicKeyFromPoint(ByteView point);

// A fresh key pair from OpenSSL's secure random source.
EVPPKeyPtr generateKey();

// The uncompressed point of a key this module generated.
Point uncompressedPoint(EVP_PKEY& key);

// The ECDH shared secret (the X coordinate of the shared point). `peer` must come
// from publicKeyFromPoint, which already validated it.
std::array<std::uint8_t, coordinateSize> sharedSecret(EVP_PKEY& privateKey, EVP_PKEY& peer);

}  // namespace P256
}  // namespace torvane::assertion
