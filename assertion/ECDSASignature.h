#pragma once

#include <cstddef>

#include "assertion/Bytes.h"

namespace torvane::assertion {

// ECDSA signatures in the two forms in use: OpenSSL produces the DER SEQUENCE of the
// INTEGERs r and s; JWS (RFC 7518 §3.4) wants r || s as fixed-width unsigned numbers.
namespace ECDSASignature {

// r and s, each left-padded to `coordinateSize` bytes. Throws PSSOLoginRequestError
// (signing, "undecodable DER signature: ...") for anything but one strict-DER
// SEQUENCE of two non-negative INTEGERs that fit, with nothing after it.
Bytes rawFromDER(ByteView der, std::size_t coordinateSize = 32);

}  // namespace ECDSASignature
}  // namespace torvane::assertion
