#pragma once
// How the device's public keys travel to the server: the 65-byte X9.63 point,
// that point in PUBLIC KEY armour, and its key identifier.
#include <openssl/evp.h>

#include <optional>
#include <string>

#include "assertion/Bytes.h"

namespace torvane::psso {

// The uncompressed P-256 point of the key's public half; nothing when the key
// is missing or not a P-256 key.
std::optional<assertion::Bytes> derRepresentation(EVP_PKEY* key);

// The point in RFC 7468 "PUBLIC KEY" armour (the body is the bare point, not a
// SubjectPublicKeyInfo), base64 lines of 64, no final line feed; "" without a point.
std::string pemRepresentation(EVP_PKEY* key);
std::string pemRepresentation(assertion::ByteView point);

// base64url (no padding) of SHA-256 of the point; "" without a point.
std::string keyID(EVP_PKEY* key);

}  // namespace torvane::psso
