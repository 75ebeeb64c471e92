/*
 * Makes keys, takes tokens apart and converts encodings for the assertion tests. Token text is cut
 * at its dots and base64url-decoded first; openJWE then rebuilds the sender's public key, agrees
 * on a secret and derives the content key, while verifyES256 turns the signature into DER for
 * OpenSSL to check. No state passes from one call to the next. Bad tokens are reported as nullopt
 * or false, whereas fromHex and decodeJSONPart throw on malformed input.
 */
#include "tests/assertion/AssertionTestSupport.h"

#include <array>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

namespace torvane::assertion::test {
namespace {

using BNPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Writes the length as four big-endian bytes, then the field: "A256GCM" becomes 00 00 00 07 and
// its seven characters. An empty field still adds four zero bytes, so a header without apu or apv
// hashes the same as one with an empty value.
void appendLengthPrefixed(Bytes& out, ByteView field) {
    const auto n = static_cast<std::uint32_t>(field.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), field.begin(), field.end());
}

// Imports a point as a P-256 public key. The parameter array only refers to the caller's bytes, so
// the point must stay alive until EVP_PKEY_fromdata has returned; the const_casts serve an API
// that takes non-const pointers.
EVPPKeyPtr p256PublicFromPoint(ByteView point) {
    EVPPKeyCtxPtr context{EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), &EVP_PKEY_CTX_free};
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* key = nullptr;
    // The order matters: the context is tested before it is used, and a point that does not decode
    // onto the curve fails in EVP_PKEY_fromdata.
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return adoptKey(nullptr);
    return adoptKey(key);
}

}  // namespace

// Reads two digits at a time, so "fbff" gives the bytes fb and ff, and an empty string gives no
// bytes. An odd length throws before anything is converted.
Bytes fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    Bytes bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

std::string toHex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : bytes) {
        // High half first, and in lower case: 0x9a becomes "9a". Expected strings compared with
        // this text must be lower case too.
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0xF]);
    }
    return text;
}

EVPPKeyPtr generateECKey(const char* curve) { return adoptKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)); }

EVPPKeyPtr generateKeyOfType(const char* type) {
    // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so the number has to be
    // passed with exactly that type. The comparison goes through string_view because comparing two
    // char pointers would compare addresses.
    if (std::string_view(type) == "RSA") return adoptKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024}));
    return adoptKey(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

// Encodes the key as SubjectPublicKeyInfo, which has no room for the private part, and decodes
// that into a new key.
EVPPKeyPtr publicHalf(EVP_PKEY& key) {
    unsigned char* der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself; the holder below frees it on each
    // return path.
    const int length = i2d_PUBKEY(&key, &der);
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> holder{der,
                                                                          [](unsigned char* p) { OPENSSL_free(p); }};
    if (length <= 0) return adoptKey(nullptr);
    // d2i_PUBKEY advances the pointer it is given, so it gets a copy and the holder keeps the
    // start of the buffer.
    const unsigned char* cursor = der;
    return adoptKey(d2i_PUBKEY(nullptr, &cursor, length));
}

EVPPKeyPtr p256KeyFromPrivateScalar(ByteView d) {
    using GroupPtr = std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)>;
    using PointPtr = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
    GroupPtr group{EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), &EC_GROUP_free};
    BNPtr scalar{BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr), &BN_free};
    PointPtr point{EC_POINT_new(group.get()), &EC_POINT_free};
    // With only the first scalar given, EC_POINT_mul multiplies the curve's generator, and that
    // product is the public point belonging to d.
    if (!group || !scalar || !point ||
        EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr) != 1)
        return adoptKey(nullptr);
    // One prefix byte and two 32-byte coordinates: 1 + 32 + 32 = 65.
    std::array<unsigned char, 65> encoded{};
    EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                       nullptr);

    using BuilderPtr = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
    using ParamsPtr = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;
    BuilderPtr builder{OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free};
    // The builder keeps references to the point and the scalar, so both must outlive the
    // OSSL_PARAM_BLD_to_param call below, which copies them.
    if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1)
        return adoptKey(nullptr);
    ParamsPtr params{OSSL_PARAM_BLD_to_param(builder.get()), &OSSL_PARAM_free};
    EVPPKeyCtxPtr context{EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), &EVP_PKEY_CTX_free};
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_KEYPAIR takes in the private and the public half together; the public-only
    // selection would leave nothing to derive or sign with.
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return adoptKey(nullptr);
    return adoptKey(key);
}

Bytes uncompressedPointViaDER(EVP_PKEY& key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(&key, &der);
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> holder{der,
                                                                          [](unsigned char* p) { OPENSSL_free(p); }};
    // Expects an uncompressed P-256 key. For a larger curve the last 65 bytes would be the tail of
    // a longer point; encodedPublicKey handles those. The test also catches a negative length from
    // a failed encoding.
    if (length < 65) return {};
    // The BIT STRING of a P-256 SubjectPublicKeyInfo ends the encoding: 0x04 || X || Y.
    return Bytes(der + length - 65, der + length);
}

Bytes encodedPublicKey(EVP_PKEY& key) {
    // Large enough for the curves in use: an uncompressed P-384 point takes 1 + 48 + 48 = 97
    // bytes.
    std::array<unsigned char, 200> buffer{};
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(&key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buffer.data(), buffer.size(),
                                        &length) != 1)
        return {};
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
}

// Gives one part more than there are dots and keeps empty ones: "a..b" yields "a", "" and "b", and
// an empty string yields one empty part.
std::vector<std::string> splitParts(std::string_view compact) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = compact.find('.', start);
        // Without a further dot the count is npos - start, which substr cuts down to what is left.
        parts.emplace_back(compact.substr(start, dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Maps the URL alphabet to the standard one, restores the padding and decodes. "-_8" becomes
// "+/8=", which decodes to fb ff 00, and dropping one byte for the one pad character leaves fb ff.
std::optional<Bytes> decodeBase64URL(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
        else if (c == '+' || c == '/' || c == '=')
            return std::nullopt;
    }
    // Remainders 0, 2 and 3 need 0, 2 and 1 pad characters. Remainder 1 comes out as 3 and is
    // refused, since a lone character carries six bits, less than a byte.
    const std::size_t padding = (4 - standard.size() % 4) % 4;
    if (padding == 3) return std::nullopt;
    standard.append(padding, '=');
    Bytes out(standard.size() / 4 * 3 + 1);
    const int length = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                                       static_cast<int>(standard.size()));
    if (length < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length) - padding);  // EVP_DecodeBlock counts padding as zero bytes
    return out;
}

nlohmann::json decodeJSONPart(std::string_view part) {
    const auto bytes = decodeBase64URL(part);
    if (!bytes) throw std::invalid_argument("part is not base64url");
    return nlohmann::json::parse(bytes->begin(), bytes->end());
}

std::optional<std::string> openJWE(std::string_view compact, EVP_PKEY& recipientPrivateKey) {
    const std::vector<std::string> parts = splitParts(compact);
    // With ECDH-ES the agreed key encrypts the content directly, so the second part, where a
    // wrapped key would stand, must be empty.
    if (parts.size() != 5 || !parts[1].empty()) return std::nullopt;
    nlohmann::json header;
    try {
        // Bad base64url and bad JSON both throw types derived from std::exception, so the one
        // handler covers them.
        header = decodeJSONPart(parts[0]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (header.value("alg", "") != "ECDH-ES" || header.value("enc", "") != "A256GCM" || !header.contains("epk"))
        return std::nullopt;
    const auto x = decodeBase64URL(header["epk"].value("x", ""));
    const auto y = decodeBase64URL(header["epk"].value("y", ""));
    const auto apu = decodeBase64URL(header.value("apu", ""));
    const auto apv = decodeBase64URL(header.value("apv", ""));
    const auto iv = decodeBase64URL(parts[2]);
    const auto ciphertext = decodeBase64URL(parts[3]);
    auto tag = decodeBase64URL(parts[4]);
    if (!x || !y || !apu || !apv || !iv || !ciphertext || !tag || x->size() != 32 || y->size() != 32 ||
        tag->size() != 16)
        return std::nullopt;
    // The prefix 04 marks an uncompressed point; the size checks above guarantee that x and y fill
    // exactly 64 bytes after it.
    Bytes epkPoint{0x04};
    epkPoint.insert(epkPoint.end(), x->begin(), x->end());
    epkPoint.insert(epkPoint.end(), y->begin(), y->end());
    EVPPKeyPtr epk = p256PublicFromPoint(epkPoint);
    if (!epk) return std::nullopt;

    EVPPKeyCtxPtr derive{EVP_PKEY_CTX_new_from_pkey(nullptr, &recipientPrivateKey, nullptr), &EVP_PKEY_CTX_free};
    std::array<unsigned char, 32> z{};
    std::size_t zLength = z.size();
    if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 || EVP_PKEY_derive_set_peer(derive.get(), epk.get()) != 1 ||
        EVP_PKEY_derive(derive.get(), z.data(), &zLength) != 1 || zLength != 32)
        return std::nullopt;

    // RFC 7518 §4.6.2 with one round: SHA-256(counter || Z || OtherInfo).
    Bytes kdfInput{0, 0, 0, 1};
    kdfInput.insert(kdfInput.end(), z.begin(), z.end());
    appendLengthPrefixed(kdfInput, bytesOf("A256GCM"));
    appendLengthPrefixed(kdfInput, *apu);
    appendLengthPrefixed(kdfInput, *apv);
    // The key length in bits, 256, as four big-endian bytes.
    kdfInput.insert(kdfInput.end(), {0, 0, 1, 0});
    std::array<unsigned char, 32> key{};
    EVP_Digest(kdfInput.data(), kdfInput.size(), key.data(), nullptr, EVP_sha256(), nullptr);

    EVPCipherCtxPtr cipher{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    std::string plaintext(ciphertext->size(), '\0');
    int length = 0;
    // The IV length must be set before the key and IV are loaded. The update without an output
    // buffer feeds the additional data: the header exactly as it arrived in base64url, so
    // re-encoding it would break the tag.
    if (!cipher || EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv->size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(cipher.get(), nullptr, nullptr, key.data(), iv->data()) != 1 ||
        EVP_DecryptUpdate(cipher.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(parts[0].data()),
                          static_cast<int>(parts[0].size())) != 1)
        return std::nullopt;
    if (!ciphertext->empty() &&
        EVP_DecryptUpdate(cipher.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &length, ciphertext->data(),
                          static_cast<int>(ciphertext->size())) != 1)
        return std::nullopt;
    // The expected tag has to be in place before EVP_DecryptFinal_ex, which compares it. The
    // decrypted text is returned only after that succeeds.
    if (EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, 16, tag->data()) != 1) return std::nullopt;
    int finalLength = 0;
    if (EVP_DecryptFinal_ex(cipher.get(), reinterpret_cast<unsigned char*>(plaintext.data()) + length, &finalLength) !=
        1)
        return std::nullopt;
    return plaintext;
}

bool verifyES256(std::string_view compact, EVP_PKEY& publicKey) {
    // Whatever stands before the last dot is the signed text, taken as it is without decoding.
    const std::size_t lastDot = compact.rfind('.');
    if (lastDot == std::string_view::npos) return false;
    const auto raw = decodeBase64URL(compact.substr(lastDot + 1));
    // A JWS carries r and s as two 32-byte numbers side by side, not as DER.
    if (!raw || raw->size() != 64) return false;
    ECDSASigPtr signature{ECDSA_SIG_new(), &ECDSA_SIG_free};
    BNPtr r{BN_bin2bn(raw->data(), 32, nullptr), &BN_free};
    BNPtr s{BN_bin2bn(raw->data() + 32, 32, nullptr), &BN_free};
    // ECDSA_SIG_set0 takes over r and s only when it succeeds, so the handles let go after this
    // check; on failure they still free the numbers.
    if (!signature || !r || !s || ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1) return false;
    r.release();  // now owned by the signature
    s.release();
    unsigned char* der = nullptr;
    // EVP_DigestVerify expects the DER form of an ECDSA signature, hence this conversion.
    const int derLength = i2d_ECDSA_SIG(signature.get(), &der);
    if (derLength <= 0) return false;
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> derHolder{der,
                                                                             [](unsigned char* p) { OPENSSL_free(p); }};
    EVPMDCtxPtr context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    const std::string_view signingInput = compact.substr(0, lastDot);
    // Only a result of 1 counts: a mismatch gives 0 and an error may give a negative value, and
    // both must come out as false.
    return context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, &publicKey) == 1 &&
           EVP_DigestVerify(context.get(), der, static_cast<std::size_t>(derLength),
                            reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1;
}

}  // namespace torvane::assertion::test
