#include "psso/ServerDocuments.h"

#include <nlohmann/json.hpp>

#include "assertion/Base64URL.h"
#include "assertion/P256.h"
#include "assertion/PSSOLoginRequestError.h"

namespace torvane::psso {
namespace {

using nlohmann::json;

// The optional text member; false when it holds anything else.
bool optionalText(const json& object, const char* name, std::optional<std::string>& out) {
    auto found = object.find(name);
    if (found == object.end() || found->is_null()) return true;
    if (!found->is_string()) return false;
    out = found->get<std::string>();
    return true;
}

// Strict standard base64 after the base64url alphabet swap and padding, as the
// key set's coordinates are read.
std::optional<assertion::Bytes> coordinate(const std::string& text) {
    auto bytes = assertion::fromBase64URLEncoded(text);
    if (!bytes || bytes->size() != assertion::P256::coordinateSize) return std::nullopt;
    return bytes;
}

}  // namespace

assertion::EVPPKeyPtr JWK::ecPublicSecKey() const {
    auto none = assertion::adoptKey(nullptr);
    if (use != "enc" || kty != "EC" || crv != "P-256" || !x || !y) return none;
    auto xBytes = coordinate(*x);
    auto yBytes = coordinate(*y);
    if (!xBytes || !yBytes) return none;
    assertion::Bytes point{0x04};
    point.insert(point.end(), xBytes->begin(), xBytes->end());
    point.insert(point.end(), yBytes->begin(), yBytes->end());
    try {
        return assertion::P256::publicKeyFromPoint(point);
    } catch (const assertion::PSSOLoginRequestError&) {
        return none;
    }
}

std::optional<JWKSet> JWKSet::decode(std::string_view text) {
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    auto keys = document.find("keys");
    if (keys == document.end() || !keys->is_array()) return std::nullopt;
    JWKSet set;
    for (const auto& element : *keys) {
        if (!element.is_object()) return std::nullopt;
        auto kty = element.find("kty");
        if (kty == element.end() || !kty->is_string()) return std::nullopt;
        JWK key;
        key.kty = kty->get<std::string>();
        if (!optionalText(element, "crv", key.crv) || !optionalText(element, "x", key.x) ||
            !optionalText(element, "y", key.y) || !optionalText(element, "use", key.use)) {
            return std::nullopt;
        }
        set.keys.push_back(std::move(key));
    }
    return set;
}

std::optional<NonceResponse> NonceResponse::decode(std::string_view text) {
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    auto nonce = document.find("Nonce");
    if (nonce == document.end() || !nonce->is_string()) return std::nullopt;
    return NonceResponse{nonce->get<std::string>()};
}

}  // namespace torvane::psso
