#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assertion/Bytes.h"
#include "assertion/OpenSSLHandles.h"
#include "assertion/P256.h"
#include "assertion/PSSOLoginRequestError.h"

namespace torvane::assertion {

// Builds the signed login request (a JWT in JWS compact form, ES256) that carries the
// user's password encrypted to the server's key (JWE, ECDH-ES with A256GCM).
//
// The keys are read once, when the builder is made: their public points are exported
// and the server's point is validated here, so a build only pays for the work that
// must be fresh (ephemeral key, ECDH, signature). A key that cannot be used is still
// reported by build(), with the error it would raise there.
class PSSOLoginRequestBuilder {
public:
    static constexpr std::string_view grantTypeJWTBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";
    static constexpr std::string_view typEncryptedLoginAssertion = "platformsso-encrypted-login-assertion+jwt";
    static constexpr std::string_view protocolVersion = "1.0";
    static constexpr std::chrono::seconds requestLifetime{300};

    // signingKey: the device's P-256 private key; deviceEncryptionKey: the device's
    // P-256 key (its public point is what the server encrypts its answer to);
    // serverEncryptionKey: the server's P-256 public key.
    PSSOLoginRequestBuilder(std::string clientID, EVPPKeyPtr signingKey, std::string signingKeyID,
                            EVPPKeyPtr deviceEncryptionKey, EVPPKeyPtr serverEncryptionKey);

    // The compact JWS. Throws PSSOLoginRequestError. Safe to call from several threads.
    std::string build(std::string_view username, std::string_view password, std::string_view requestNonce) const;

    // Each element as a 32-bit big-endian length followed by its bytes.
    static Bytes applePartyInfo(std::span<const ByteView> elements);
    static Bytes applePartyInfo(std::initializer_list<ByteView> elements) {
        return applePartyInfo(std::span<const ByteView>(elements.begin(), elements.size()));
    }

    // The 65-byte uncompressed point of a P-256 key, private or public.
    static Bytes rawPublicPoint(EVP_PKEY& key);

    // The compact JWE of `plaintext` for the holder of `recipientPoint`.
    static std::string encryptECDHES(ByteView plaintext, ByteView recipientPoint, ByteView apv, std::string_view typ);

    // Concat KDF (NIST SP 800-56A, SHA-256) as JWA ECDH-ES uses it: one hash block, so
    // always 32 bytes; `keyBits` only enters as SuppPubInfo.
    static Bytes concatKDF(ByteView z, std::string_view algorithmID, ByteView apu, ByteView apv, std::uint32_t keyBits);

    // The text form of a fresh random (version 4) UUID, upper case.
    static std::string randomUUIDString();

private:
    static std::string encryptECDHES(ByteView plaintext, EVP_PKEY& recipient, ByteView apv, std::string_view typ);
    // `header` and `claims` are finished compact JSON objects.
    std::string signES256(std::string_view header, std::string_view claims) const;

    std::string clientID_;
    EVPPKeyPtr signingKey_;
    std::string signingKeyID_;
    EVPPKeyPtr deviceEncryptionKey_;
    EVPPKeyPtr serverEncryptionKey_;

    // Read from the keys at construction.
    Bytes devicePoint_;
    Bytes serverPoint_;
    EVPPKeyPtr serverRecipient_{nullptr, &EVP_PKEY_free};
    std::optional<PSSOLoginRequestError> pointError_;
    std::optional<PSSOLoginRequestError> recipientError_;
    std::optional<PSSOLoginRequestError> signingKeyError_;
};

}  // namespace torvane::assertion
