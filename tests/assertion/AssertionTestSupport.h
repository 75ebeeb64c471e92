#pragma once

// Helpers of the assertion tests. The opener and verifier here are written against
// OpenSSL directly, without the library's own KDF, point or signature code, so that
// they check what the library produces rather than repeat it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assertion/Bytes.h"
#include "assertion/OpenSSLHandles.h"

namespace torvane::assertion::test {

Bytes fromHex(std::string_view hex);
inline Bytes bytesOfText(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string toHex(ByteView bytes);

// Keys on a named curve ("P-256", "P-384", "secp256k1").
EVPPKeyPtr generateECKey(const char* curve);
EVPPKeyPtr generateKeyOfType(const char* type);  // "ED25519", "RSA"
EVPPKeyPtr publicHalf(EVP_PKEY& key);
// The private key `d` (big-endian bytes) on P-256, with its public point computed.
EVPPKeyPtr p256KeyFromPrivateScalar(ByteView d);
// The 65-byte uncompressed point, read through SubjectPublicKeyInfo DER.
Bytes uncompressedPointViaDER(EVP_PKEY& key);
// The public key in the key's own point encoding, whatever its curve or form.
Bytes encodedPublicKey(EVP_PKEY& key);

std::vector<std::string> splitParts(std::string_view compact);
// Strict base64url (no padding) through OpenSSL's base64 decoder.
std::optional<Bytes> decodeBase64URL(std::string_view text);
nlohmann::json decodeJSONPart(std::string_view part);

// The ECDH-ES/A256GCM JWE opened with the recipient's private key: the plaintext, or
// nothing when anything (tag included) does not check out.
std::optional<std::string> openJWE(std::string_view compact, EVP_PKEY& recipientPrivateKey);

// Whether the ES256 JWS verifies with `publicKey`.
bool verifyES256(std::string_view compact, EVP_PKEY& publicKey);

}  // namespace torvane::assertion::test
