/*
 * Wraps the OpenSSL calls for one curve. For an encryption, generateKey makes a pair,
 * uncompressedPoint exports the public half for the recipient, and sharedSecret combines the
 * private half with the peer's key. The peer has to come from publicKeyFromPoint, because the
 * agreement itself skips the point check. Two helpers turn failures into keyExport errors, with
 * the cause taken from the OpenSSL error queue.
 */
#include "assertion/P256.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include "assertion/PSSOLoginRequestError.h"

namespace torvane::assertion::P256 {
namespace {

[[noreturn]] void keyAgreementFailed() {
    throw PSSOLoginRequestError(PSSOLoginRequestError::Kind::keyExport,
                                "key agreement failed: " + takeOpenSSLError().value_or("unknown error"));
}

[[noreturn]] void notAP256Point(const std::string& description) {
    throw PSSOLoginRequestError(PSSOLoginRequestError::Kind::keyExport,
                                "recipient key is not a P-256 point: " + description);
}

}  // namespace

std::optional<std::string> curveName(EVP_PKEY& key) {
    char name[80];
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(&key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1) {
        // Having no curve name is an ordinary answer here, so the queue is emptied to keep this
        // entry from being reported as the cause of a later failure.
        takeOpenSSLError();
        return std::nullopt;
    }
    return std::string(name, length);
}

// A key without a curve name yields an empty optional, which never equals the name, so the result
// is false.
bool isP256(EVP_PKEY& key) { return curveName(key) == groupName; }

EVPPKeyPtr publicKeyFromPoint(ByteView point) {
    // The size is tested first, so an empty view is never indexed.
    if (point.size() != pointSize || point[0] != 0x04)
        notAP256Point("expected a 65-byte uncompressed point, got " + std::to_string(point.size()) + " bytes");

    EVPPKeyCtxPtr context{EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), &EVP_PKEY_CTX_free};
    // The parameters point at the caller's bytes, which must outlive the import below. A length of
    // 0 makes OpenSSL measure the name itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(groupName), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* created = nullptr;
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &created, EVP_PKEY_PUBLIC_KEY, params) != 1)
        notAP256Point(takeOpenSSLError().value_or("point rejected"));
    // The key is owned before it is checked, so a rejected point frees it when the exception
    // leaves.
    EVPPKeyPtr key = adoptKey(created);

    EVPPKeyCtxPtr check{EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), &EVP_PKEY_CTX_free};
    if (!check || EVP_PKEY_public_check(check.get()) != 1) notAP256Point(takeOpenSSLError().value_or("point rejected"));
    return key;
}

EVPPKeyPtr generateKey() {
    EVPPKeyCtxPtr context{EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), &EVP_PKEY_CTX_free};
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(context.get(), groupName) != 1)
        keyAgreementFailed();
    EVP_PKEY* created = nullptr;
    if (EVP_PKEY_keygen(context.get(), &created) != 1) keyAgreementFailed();
    return adoptKey(created);
}

Point uncompressedPoint(EVP_PKEY& key) {
    Point point{};
    std::size_t length = 0;
    // A compressed point would be 33 bytes starting with 02 or 03; it is refused because callers
    // slice X and Y at fixed offsets.
    if (EVP_PKEY_get_octet_string_param(&key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1 ||
        length != pointSize || point[0] != 0x04)
        keyAgreementFailed();
    return point;
}

std::array<std::uint8_t, coordinateSize> sharedSecret(EVP_PKEY& privateKey, EVP_PKEY& peer) {
    EVPPKeyCtxPtr context{EVP_PKEY_CTX_new_from_pkey(nullptr, &privateKey, nullptr), &EVP_PKEY_CTX_free};
    // validate_peer = 0: publicKeyFromPoint checked the peer when it was read.
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(context.get(), &peer, 0) != 1)
        keyAgreementFailed();
    std::array<std::uint8_t, coordinateSize> secret{};
    std::size_t length = secret.size();
    // `length` goes in as the buffer size and comes back as the bytes written; a short secret
    // counts as a failure.
    if (EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != secret.size()) {
        // No guard covers this array, so it is wiped by hand before the throw. On success the
        // caller has to wipe its copy.
        OPENSSL_cleanse(secret.data(), secret.size());
        keyAgreementFailed();
    }
    return secret;
}

}  // namespace torvane::assertion::P256
