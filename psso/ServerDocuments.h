#pragma once
// The server's JSON documents that the extension reads: the key set and the
// nonce answer. Decoding is strict about the members it uses and ignores others.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assertion/OpenSSLHandles.h"

namespace torvane::psso {

struct JWK {
    std::string kty;
    std::optional<std::string> crv;
    std::optional<std::string> x;
    std::optional<std::string> y;
    std::optional<std::string> use;

    // The P-256 public key this JWK describes when it is an "enc" EC P-256 key
    // with 32-byte coordinates on the curve; null otherwise.
    assertion::EVPPKeyPtr ecPublicSecKey() const;
};

struct JWKSet {
    std::vector<JWK> keys;
    // Nothing when "keys" is missing, an element has no text "kty", or a member
    // we read holds something other than text (null counts as absent).
    static std::optional<JWKSet> decode(std::string_view json);
};

struct NonceResponse {
    std::string nonce;
    // Nothing when "Nonce" is missing or not text. An empty nonce decodes; the
    // caller refuses it.
    static std::optional<NonceResponse> decode(std::string_view json);
};

}  // namespace torvane::psso
