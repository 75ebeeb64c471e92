/*
 * Turns the public half of a P-256 key into the forms the server receives. The functions that take
 * a key start from derRepresentation, which hands back the bare point or nothing, and they answer
 * with an empty string when it gives nothing. The PEM text and the identifier of a key therefore
 * describe the same 65 bytes.
 */
#include "psso/KeyEncoding.h"

#include <openssl/core_names.h>
#include <openssl/sha.h>

#include "assertion/Base64URL.h"
#include "assertion/P256.h"

namespace torvane::psso {
namespace {

std::string standardBase64(assertion::ByteView bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(group >> shift) & 0x3F];
    }
    // One byte left over gives two characters and "==", two give three and "=". The 65-byte point
    // is 21 groups and 2 bytes, so 84 + 4 = 88 characters.
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = std::uint32_t(bytes[i]) << 16;
        if (rest == 2) group |= std::uint32_t(bytes[i + 1]) << 8;
        out += alphabet[(group >> 18) & 0x3F];
        out += alphabet[(group >> 12) & 0x3F];
        out += rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

std::optional<assertion::Bytes> derRepresentation(EVP_PKEY* key) {
    if (key == nullptr || !assertion::P256::isP256(*key)) return std::nullopt;
    assertion::Bytes point(assertion::P256::pointSize);
    std::size_t length = 0;
    // Length and lead byte are both checked because a key can also export its point compressed, in
    // 33 bytes.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &length) !=
            1 ||
        length != assertion::P256::pointSize || point[0] != 0x04) {
        assertion::takeOpenSSLError();
        return std::nullopt;
    }
    return point;
}

std::string pemRepresentation(assertion::ByteView point) {
    if (point.empty()) return {};
    std::string body = standardBase64(point);
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    // An 88-character body becomes lines of 64 and 24. The line feed goes before each line but the
    // first, so the footer supplies the last one.
    for (std::size_t i = 0; i < body.size(); i += 64) {
        if (i > 0) pem += '\n';
        pem += body.substr(i, 64);
    }
    pem += "\n-----END PUBLIC KEY-----";
    return pem;
}

std::string pemRepresentation(EVP_PKEY* key) {
    auto point = derRepresentation(key);
    return point ? pemRepresentation(*point) : std::string();
}

std::string keyID(EVP_PKEY* key) {
    auto point = derRepresentation(key);
    if (!point) return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(point->data(), point->size(), digest);
    return assertion::base64URLEncodedString(assertion::ByteView(digest, sizeof digest));
}

}  // namespace torvane::psso
