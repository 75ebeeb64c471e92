#pragma once
// The server's JSON documents that the extension reads: the key set and the
// nonce answer. Decoding is strict about the members it uses and ignores
// others. Both are read with the bounded reader (no tree is built) within
// serverDocumentLimits: a key set of a few keys is about 1 KiB and a nonce
// answer some 50 bytes, so the limits only ever stop a hostile or broken server.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assertion/OpenSSLHandles.h"
#include "platform/BoundedJsonReader.h"

namespace torvane::psso {

inline constexpr BoundedJsonReader::Limits serverDocumentLimits{64 * 1024, 32};

// Why a document was refused.
enum class DocumentRefusal {
    undecodable,      // not JSON, or not the document's shape
    tooLarge,         // longer than serverDocumentLimits.maximumBytes
    nestedTooDeeply,  // more than serverDocumentLimits.maximumDepth containers inside one another
};

// The failure text of a refused document: "jwks: undecodable response",
// "nonce: response too large", "jwks: response nested too deeply".
std::string refusalText(std::string_view document, DocumentRefusal refusal);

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
    // Undecodable when "keys" is missing or not an array, an element is not an
    // object or has no text "kty", or a member we read holds something other
    // than text (null counts as absent). A repeated member counts as its last.
    static std::variant<JWKSet, DocumentRefusal> read(std::string_view json);
    static std::optional<JWKSet> decode(std::string_view json);
};

struct NonceResponse {
    std::string nonce;
    // Undecodable when "Nonce" is missing or not text. An empty nonce decodes;
    // the caller refuses it.
    static std::variant<NonceResponse, DocumentRefusal> read(std::string_view json);
    static std::optional<NonceResponse> decode(std::string_view json);
};

}  // namespace torvane::psso
