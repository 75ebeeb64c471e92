/*
 * Produces a signed login request whose password is encrypted to the server. The constructor
 * exports and checks the keys once and stores what is wrong with them, and the stored errors are
 * thrown only when a request is built. From there build makes a nonce, encrypts the password
 * through encryptECDHES, places the result among the claims and passes them to signES256. The
 * encryption joins an ephemeral key agreement, concatKDF and AES-GCM. Secret intermediates are
 * wiped by scope guards, and OpenSSL failures are described from the thread's error queue.
 */
#include "assertion/PSSOLoginRequestBuilder.h"

#include <array>
#include <climits>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "assertion/Base64URL.h"
#include "assertion/CleanseOnExit.h"
#include "assertion/ECDSASignature.h"
#include "assertion/JSONObjectWriter.h"

namespace torvane::assertion {
namespace {

using Kind = PSSOLoginRequestError::Kind;

// The party-information tags: the server tells the two directions apart by case.
constexpr std::string_view responsePartyTag = "Apple";
// Leads the sender's party information in encryptECDHES, while the other spelling leads both
// recipient values made in build.
constexpr std::string_view senderPartyTag = "APPLE";
constexpr std::string_view contentEncryption = "A256GCM";
constexpr std::uint32_t contentKeyBits = 256;
// This is the default IV length of GCM in OpenSSL, so the cipher context needs no call to set it.
constexpr std::size_t ivSize = 12;
constexpr std::size_t tagSize = 16;
constexpr std::string_view unknownSecurityError = "unknown Security error";

// Shifting gives the same byte order on every host: 256 is written as 00 00 01 00.
void appendBigEndian32(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// The length prefix keeps field boundaries distinct: "ab", "c" and "a", "bc" give different bytes.
// An empty field still adds four zero bytes.
void appendLengthPrefixed(Bytes& out, ByteView field) {
    appendBigEndian32(out, static_cast<std::uint32_t>(field.size()));
    out.insert(out.end(), field.begin(), field.end());
}

// The three values that form the last three parts of the compact JWE, in this order.
struct SealedContent {
    std::array<std::uint8_t, ivSize> iv{};
    Bytes ciphertext;
    std::array<std::uint8_t, tagSize> tag{};
};

[[noreturn]] void sealFailed(const std::string& description) {
    throw PSSOLoginRequestError(Kind::encoding, "AES-GCM seal failed: " + description);
}

// The key must hold 32 bytes, since the cipher reads that many without being told the length. The
// additional data is authenticated but not encrypted, so a change to it makes decryption fail.
SealedContent sealAES256GCM(ByteView key, ByteView plaintext, std::string_view additionalData) {
    // OpenSSL takes these lengths as int, so a larger size would be cut by the casts below.
    if (plaintext.size() > INT_MAX || additionalData.size() > INT_MAX) sealFailed("input too long");
    SealedContent sealed;
    if (RAND_bytes(sealed.iv.data(), static_cast<int>(sealed.iv.size())) != 1)
        sealFailed(takeOpenSSLError().value_or("no random initialisation vector"));

    EVPCipherCtxPtr context{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    int length = 0;
    // A null output pointer marks the input as additional data, which GCM needs before the first
    // plaintext byte.
    if (!context || EVP_EncryptInit_ex2(context.get(), aes256GCMCipher(), key.data(), sealed.iv.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(context.get(), nullptr, &length, bytesOf(additionalData).data(),
                          static_cast<int>(additionalData.size())) != 1)
        sealFailed(takeOpenSSLError().value_or("unknown error"));
    // GCM adds no padding, so the ciphertext is exactly as long as the plaintext.
    sealed.ciphertext.resize(plaintext.size());
    int written = 0;
    // An empty vector may return a null pointer, which OpenSSL would take as a request to add
    // additional data, so the call is skipped for empty plaintext.
    if (!plaintext.empty() && EVP_EncryptUpdate(context.get(), sealed.ciphertext.data(), &written, plaintext.data(),
                                                static_cast<int>(plaintext.size())) != 1)
        sealFailed(takeOpenSSLError().value_or("unknown error"));
    // The final call writes no further bytes in GCM but completes the tag, so the tag can be read
    // only after it.
    if (EVP_EncryptFinal_ex(context.get(), sealed.ciphertext.data() + written, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagSize), sealed.tag.data()) != 1)
        sealFailed(takeOpenSSLError().value_or("unknown error"));
    return sealed;
}

}  // namespace

// Takes ownership of the three keys. A missing or unsuitable key does not make construction fail;
// the error is kept for build to throw.
PSSOLoginRequestBuilder::PSSOLoginRequestBuilder(std::string clientID, EVPPKeyPtr signingKey, std::string signingKeyID,
                                                 EVPPKeyPtr deviceEncryptionKey, EVPPKeyPtr serverEncryptionKey)
    : clientID_(std::move(clientID)),
      signingKey_(std::move(signingKey)),
      signingKeyID_(std::move(signingKeyID)),
      deviceEncryptionKey_(std::move(deviceEncryptionKey)),
      serverEncryptionKey_(std::move(serverEncryptionKey)) {
    const auto pointOf = [](const EVPPKeyPtr& key) {
        if (!key) throw PSSOLoginRequestError(Kind::keyExport, "missing key");
        return rawPublicPoint(*key);
    };
    // The device key is read first, so when it fails the server key is not looked at. The inner
    // handler keeps a rejected recipient point apart, because build reports that error at a later
    // step than an export failure.
    try {
        devicePoint_ = pointOf(deviceEncryptionKey_);
        serverPoint_ = pointOf(serverEncryptionKey_);
        try {
            serverRecipient_ = P256::publicKeyFromPoint(serverPoint_);
        } catch (const PSSOLoginRequestError& error) {
            recipientError_ = error;
        }
    } catch (const PSSOLoginRequestError& error) {
        pointError_ = error;
    }

    // ES256 is P-256 only; another curve would sign, but with a signature that no
    // verifier accepts, so refuse it outright.
    if (!signingKey_)
        signingKeyError_.emplace(Kind::signing, "missing key");
    else if (!P256::isP256(*signingKey_))
        signingKeyError_.emplace(Kind::signing, "signing key is not a P-256 key");
}

// Returns header.claims.signature in base64url. Problems surface in a fixed order: nonce, exported
// points, recipient key, encryption and, last, the signing key. Each call draws a new nonce and a
// new ephemeral key, so equal input gives different requests.
std::string PSSOLoginRequestBuilder::build(std::string_view username, std::string_view password,
                                           std::string_view requestNonce) const {
    // Error descriptions come from this thread's OpenSSL error queue: start it empty so
    // that an old, unrelated entry is not reported as the cause.
    ERR_clear_error();
    // The same text goes into the response party information and the "nonce" claim, so it must be
    // made once and used for both.
    const std::string nonce = randomUUIDString();
    if (pointError_) throw *pointError_;

    // The first value ties the server's reply to the device key and this nonce; the second ties
    // the encrypted password to the server key and the server's own nonce.
    const Bytes responsePartyInfo = applePartyInfo({bytesOf(responsePartyTag), devicePoint_, bytesOf(nonce)});
    const Bytes assertionPartyInfo = applePartyInfo({bytesOf(responsePartyTag), serverPoint_, bytesOf(requestNonce)});

    // Escaping turns one byte into at most six characters and the fixed text {"password":""} takes
    // 15, so the reserved size always suffices: three control characters need 33 of 34.
    std::string plaintext = JSONObjectWriter(password.size() * 6 + 16).addString("password", password).take();
    // Declared after the string, so it is destroyed first and wipes memory that still exists.
    const CleanseOnExit wipePlaintext(plaintext);
    if (recipientError_) throw *recipientError_;
    const std::string assertion =
        encryptECDHES(bytesOf(plaintext), *serverRecipient_, assertionPartyInfo, typEncryptedLoginAssertion);

    using namespace std::chrono;
    // Read once, so that "exp" minus "iat" is exactly the request lifetime.
    const std::int64_t issuedAt = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();

    const std::string responseCrypto = JSONObjectWriter()
                                           .addString("alg", "ECDH-ES")
                                           .addString("enc", contentEncryption)
                                           .addBase64URLString("apv", base64URLEncodedString(responsePartyInfo))
                                           .take();
    // The username is written twice, as "sub" and "username", which the doubled sizes allow for.
    // Heavy escaping can exceed the estimate; the string then just grows.
    const std::string claims =
        JSONObjectWriter(assertion.size() + 2 * (username.size() + clientID_.size() + requestNonce.size()) + 512)
            .addString("iss", clientID_)
            .addString("sub", username)
            .addInteger("iat", issuedAt)
            .addInteger("exp", issuedAt + requestLifetime.count())
            .addString("version", protocolVersion)
            .addString("grant_type", grantTypeJWTBearer)
            .addBase64URLString("assertion", assertion)
            .addString("username", username)
            .addString("nonce", nonce)
            .addString("request_nonce", requestNonce)
            .addObject("jwe_crypto", responseCrypto)
            .take();
    const std::string header =
        JSONObjectWriter().addString("alg", "ES256").addString("typ", "JWT").addString("kid", signingKeyID_).take();
    return signES256(header, claims);
}

// The signature covers the encoded header, the dot and the encoded claims exactly as sent, so
// nothing may alter the token between signing and the last append.
std::string PSSOLoginRequestBuilder::signES256(std::string_view header, std::string_view claims) const {
    std::string token = base64URLEncodedString(header);
    token.push_back('.');
    token += base64URLEncodedString(claims);

    if (signingKeyError_) throw *signingKeyError_;
    const auto signingFailed = [] {
        throw PSSOLoginRequestError(Kind::signing, takeOpenSSLError().value_or(std::string(unknownSecurityError)));
    };
    EVPMDCtxPtr context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    if (!context || EVP_DigestSignInit(context.get(), nullptr, sha256Digest(), nullptr, signingKey_.get()) != 1)
        signingFailed();
    // A DER ECDSA signature on P-256 is at most 72 bytes.
    std::array<std::uint8_t, 80> der{};
    // Goes in as the buffer size and comes back as the real length, which varies because DER drops
    // leading zeros and adds sign bytes.
    std::size_t derLength = der.size();
    if (EVP_DigestSign(context.get(), der.data(), &derLength, bytesOf(token).data(), token.size()) != 1)
        signingFailed();
    // The result is always 64 bytes, or 86 base64url characters.
    const Bytes signature = ECDSASignature::rawFromDER(ByteView(der.data(), derLength), P256::coordinateSize);

    token.push_back('.');
    token += base64URLEncodedString(signature);
    return token;
}

// Writes each element after its four-byte big-endian length. "Apple", a 65-byte point and a
// 36-character nonce give 9 + 69 + 40 = 118 bytes.
Bytes PSSOLoginRequestBuilder::applePartyInfo(std::span<const ByteView> elements) {
    std::size_t size = 0;
    // This sum must match what the second loop writes, because that loop goes through a bare
    // pointer with no bounds check.
    for (const ByteView element : elements) size += 4 + element.size();
    Bytes info(size);
    std::uint8_t* out = info.data();
    for (const ByteView element : elements) {
        const auto length = static_cast<std::uint32_t>(element.size());
        *out++ = static_cast<std::uint8_t>(length >> 24);
        *out++ = static_cast<std::uint8_t>(length >> 16);
        *out++ = static_cast<std::uint8_t>(length >> 8);
        *out++ = static_cast<std::uint8_t>(length);
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!element.empty()) std::memcpy(out, element.data(), element.size());
        out += element.size();
    }
    return info;
}

Bytes PSSOLoginRequestBuilder::rawPublicPoint(EVP_PKEY& key) {
    ERR_clear_error();
    // A private EC key carries its public point, so both kinds export the same way.
    const auto exportFailed = [] {
        throw PSSOLoginRequestError(Kind::keyExport, takeOpenSSLError().value_or(std::string(unknownSecurityError)));
    };
    std::size_t length = 0;
    // Without a buffer the call only reports the size needed; the second call fills the point.
    if (EVP_PKEY_get_octet_string_param(&key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length) != 1)
        exportFailed();
    Bytes point(length);
    if (EVP_PKEY_get_octet_string_param(&key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                        &length) != 1)
        exportFailed();
    point.resize(length);
    // The size is compared first, so point[0] is read only when it exists.
    if (point.size() != P256::pointSize || point[0] != 0x04)
        throw PSSOLoginRequestError(Kind::keyExport,
                                    "unexpected EC public key encoding (" + std::to_string(point.size()) + " bytes)");
    // Other 256-bit curves (secp256k1, brainpoolP256r1) export 65 bytes as well.
    if (!P256::isP256(key))
        throw PSSOLoginRequestError(Kind::keyExport,
                                    "unexpected EC curve (" + P256::curveName(key).value_or("unknown") + ")");
    return point;
}

// For a recipient given as raw bytes: the point is checked on each call. build uses the other
// overload with the key that the constructor has already checked.
std::string PSSOLoginRequestBuilder::encryptECDHES(ByteView plaintext, ByteView recipientPoint, ByteView apv,
                                                   std::string_view typ) {
    ERR_clear_error();
    const EVPPKeyPtr recipient = P256::publicKeyFromPoint(recipientPoint);
    return encryptECDHES(plaintext, *recipient, apv, typ);
}

// The recipient must already be validated, as sharedSecret does not check it. The result is a
// five-part compact JWE.
std::string PSSOLoginRequestBuilder::encryptECDHES(ByteView plaintext, EVP_PKEY& recipient, ByteView apv,
                                                   std::string_view typ) {
    // A new pair for each message gives each its own content key, even for the same password and
    // recipient.
    const EVPPKeyPtr ephemeral = P256::generateKey();
    const P256::Point ephemeralPoint = P256::uncompressedPoint(*ephemeral);
    const Bytes apu = applePartyInfo({bytesOf(senderPartyTag), ephemeralPoint});

    auto sharedSecret = P256::sharedSecret(*ephemeral, recipient);
    // From here on the secret is wiped even when a later step throws; the guard below does the
    // same for the content key.
    const CleanseOnExit wipeSharedSecret(sharedSecret);
    // The derived key encrypts the content directly, so the KDF is given the name of the content
    // encryption and not "ECDH-ES".
    Bytes contentKey = concatKDF(sharedSecret, contentEncryption, apu, apv, contentKeyBits);
    const CleanseOnExit wipeContentKey(contentKey);

    // Byte 0 is the 0x04 marker, X is bytes 1 to 32 and Y is bytes 33 to 64.
    const ByteView point(ephemeralPoint);
    const std::string epk =
        JSONObjectWriter()
            .addString("kty", "EC")
            .addString("crv", "P-256")
            .addBase64URLString("x", base64URLEncodedString(point.subspan(1, P256::coordinateSize)))
            .addBase64URLString("y",
                                base64URLEncodedString(point.subspan(1 + P256::coordinateSize, P256::coordinateSize)))
            .take();
    // The recipient repeats the derivation from "epk", "apu" and "apv", so these must be the same
    // values that went into the KDF.
    const std::string header = JSONObjectWriter(512)
                                   .addString("alg", "ECDH-ES")
                                   .addString("enc", contentEncryption)
                                   .addString("typ", typ)
                                   .addObject("epk", epk)
                                   .addBase64URLString("apu", base64URLEncodedString(apu))
                                   .addBase64URLString("apv", base64URLEncodedString(apv))
                                   .take();
    std::string jwe = base64URLEncodedString(header);

    // The encoded header is the additional data, so it has to be finished before sealing and sent
    // unchanged.
    const SealedContent sealed = sealAES256GCM(contentKey, plaintext, jwe);
    // Two dots enclose an empty encrypted-key part: with direct key agreement no wrapped key is
    // sent.
    jwe += "..";
    jwe += base64URLEncodedString(sealed.iv);
    jwe.push_back('.');
    jwe += base64URLEncodedString(sealed.ciphertext);
    jwe.push_back('.');
    jwe += base64URLEncodedString(sealed.tag);
    return jwe;
}

// Hashes the counter, z, the three length-prefixed fields and the key length, in that order; both
// sides must use the same layout. The digest is 32 bytes, which fits the 256 bits that
// encryptECDHES asks for.
Bytes PSSOLoginRequestBuilder::concatKDF(ByteView z, std::string_view algorithmID, ByteView apu, ByteView apv,
                                         std::uint32_t keyBits) {
    Bytes input;
    // This is the exact final size. A reallocation would leave a copy of z behind in freed memory.
    input.reserve(4 + z.size() + 4 + algorithmID.size() + 4 + apu.size() + 4 + apv.size() + 4);
    appendBigEndian32(input, 1);  // counter: one SHA-256 block is all the key needs
    input.insert(input.end(), z.begin(), z.end());
    appendLengthPrefixed(input, bytesOf(algorithmID));
    appendLengthPrefixed(input, apu);
    appendLengthPrefixed(input, apv);
    appendBigEndian32(input, keyBits);
    // The guard keeps the address and size it sees now, so it must come after the last append.
    const CleanseOnExit wipeInput(input);

    // The digest is written without a capacity check, so the buffer must have the full SHA-256
    // size.
    Bytes key(32);
    if (EVP_Digest(input.data(), input.size(), key.data(), nullptr, sha256Digest(), nullptr) != 1)
        throw PSSOLoginRequestError(Kind::keyExport,
                                    "key agreement failed: " + takeOpenSSLError().value_or("unknown error"));
    return key;
}

// Returns 36 characters in upper case. Failure of the random source throws, so a predictable nonce
// is never returned.
std::string PSSOLoginRequestBuilder::randomUUIDString() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw PSSOLoginRequestError(Kind::encoding,
                                    "random nonce unavailable: " + takeOpenSSLError().value_or("unknown error"));
    // Only the high bits are replaced: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
    // 0xBF. The other 122 bits stay random.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace torvane::assertion
