/*
 * Converts the DER signature that OpenSSL produces into fixed-width r || s by parsing it, refusing
 * leftover bytes and padding both integers, with each refusal thrown as a signing error.
 */
#include "assertion/ECDSASignature.h"

#include <string>

#include "assertion/OpenSSLHandles.h"
#include "assertion/PSSOLoginRequestError.h"

namespace torvane::assertion::ECDSASignature {
namespace {

[[noreturn]] void undecodable(const std::string& description) {
    throw PSSOLoginRequestError(PSSOLoginRequestError::Kind::signing, "undecodable DER signature: " + description);
}

}  // namespace

Bytes rawFromDER(ByteView der, std::size_t coordinateSize) {
    const unsigned char* cursor = der.data();
    ECDSASigPtr signature{d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())), &ECDSA_SIG_free};
    if (!signature) undecodable(takeOpenSSLError().value_or("not a DER ECDSA signature"));
    // The parser moves the cursor past what it consumed, so a cursor short of the end means extra
    // input.
    if (cursor != der.data() + der.size()) undecodable("trailing bytes after the signature");

    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(signature.get(), &r, &s);
    Bytes raw(2 * coordinateSize);
    // With a coordinate size of 32, r fills bytes 0 to 31 and s bytes 32 to 63.
    for (const auto& [number, offset] : {std::pair{r, std::size_t{0}}, std::pair{s, coordinateSize}}) {
        // BN_bn2binpad refuses numbers wider than the field and pads shorter ones.
        if (BN_bn2binpad(number, raw.data() + offset, static_cast<int>(coordinateSize)) < 0)
            undecodable("integer wider than " + std::to_string(coordinateSize) + " bytes");
    }
    return raw;
}

}  // namespace torvane::assertion::ECDSASignature
