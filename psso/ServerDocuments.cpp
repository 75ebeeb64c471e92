/*
 * Reads the server's two JSON answers from a stream of reader events and builds EC public keys
 * from key set entries. BoundedJsonReader tells a handler the nesting depth of names, scalars and
 * containers; the handler remembers which member's value comes next and notes what arrives. A
 * wrong shape does not stop a handler: it is recorded, and the read functions judge the record
 * once the reader has finished. A handler holds the state of one document, so each read makes its
 * own.
 */
#include "psso/ServerDocuments.h"

#include "assertion/Base64URL.h"
#include "assertion/P256.h"
#include "assertion/PSSOLoginRequestError.h"

namespace torvane::psso {
namespace {

// Strict standard base64 after the base64url alphabet swap and padding, as the
// key set's coordinates are read.
std::optional<assertion::Bytes> coordinate(const std::string& text) {
    // The length must be exact: a coordinate whose leading zero byte was dropped decodes to 31
    // bytes and is refused.
    auto bytes = assertion::fromBase64URLEncoded(text);
    if (!bytes || bytes->size() != assertion::P256::coordinateSize) return std::nullopt;
    return bytes;
}

}  // namespace

assertion::EVPPKeyPtr JWK::ecPublicSecKey() const {
    auto none = assertion::adoptKey(nullptr);
    // The key set reader lets incomplete or foreign entries through, so this is where they are
    // sorted out, as null and not as an error.
    if (use != "enc" || kty != "EC" || crv != "P-256" || !x || !y) return none;
    auto xBytes = coordinate(*x);
    auto yBytes = coordinate(*y);
    if (!xBytes || !yBytes) return none;
    // Uncompressed point: 0x04, then X, then Y, 1 + 32 + 32 = 65 bytes.
    assertion::Bytes point{0x04};
    point.insert(point.end(), xBytes->begin(), xBytes->end());
    point.insert(point.end(), yBytes->begin(), yBytes->end());
    try {
        return assertion::P256::publicKeyFromPoint(point);
    } catch (const assertion::PSSOLoginRequestError&) {
        // A refused point gives null like other unusable entries, so the caller can go on to the
        // next one.
        return none;
    }
}

namespace {

using Scalar = BoundedJsonReader::Scalar;

// A text member as last seen: text, null, absent, or anything else.
struct TextMember {
    enum class State { absent, null, text, other };
    State state = State::absent;
    std::string text;

    // Overwrites state and text together, so the last of several members with one name decides.
    void set(const Scalar& value) {
        state = value.kind == Scalar::Kind::string ? State::text
                : value.kind == Scalar::Kind::null ? State::null
                                                   : State::other;
        text = state == State::text ? std::string(value.text) : std::string();
    }
    // Required text.
    bool isText() const { return state == State::text; }
    // Optional text: absent and null are fine, and give nothing.
    bool optional(std::optional<std::string>& out) const {
        if (state == State::other) return false;
        if (state == State::text) out = text;
        return true;
    }
};

DocumentRefusal refusalOf(const BoundedJsonReader::Failure& failure) {
    switch (failure.kind) {
        case BoundedJsonReader::Failure::Kind::tooLarge: return DocumentRefusal::tooLarge;
        case BoundedJsonReader::Failure::Kind::tooDeep: return DocumentRefusal::nestedTooDeeply;
        case BoundedJsonReader::Failure::Kind::malformed: break;
    }
    return DocumentRefusal::undecodable;
}

// {"keys": [{"kty": ..., "crv": ..., "x": ..., "y": ..., "use": ...}, ...]}:
// the top-level object at depth 0, "keys" at 1, its elements at 2, their
// members at 3. Everything else is passed over.
class KeySetReader final : public BoundedJsonReader::Handler {
public:
    bool topLevelIsObject = false;
    // Starts absent, turns to other as soon as the name is seen and to array only when an array
    // opens, so {"keys": null} ends as other and is refused.
    enum class Keys { absent, array, other } keysState = Keys::absent;
    bool elementRefused = false;
    std::vector<JWK> keys;

    void key(std::size_t depth, std::string_view name) override {
        if (depth == 1) {
            atKeys_ = name == "keys";
            if (atKeys_) {
                // A repeated "keys" counts as its last.
                keys.clear();
                // {"keys": [1], "keys": []} therefore decodes to an empty set: the mark left by
                // the first array goes with it.
                elementRefused = false;
                keysState = Keys::other;
            }
        } else if (depth == 3 && inElement_) {
            // Depth 3 also occurs under other top-level members; inElement_ keeps those out. A
            // name not listed gives null, so its value is ignored.
            member_ = name == "kty"   ? &kty_
                      : name == "crv" ? &crv_
                      : name == "x"   ? &x_
                      : name == "y"   ? &y_
                      : name == "use" ? &use_
                                      : nullptr;
        }
    }

    void scalar(std::size_t depth, const Scalar& value) override {
        if (depth == 1) {
            atKeys_ = false;
        } else if (depth == 2 && inKeys_) {
            // A bare value such as 1 or null in the array is not an object, which refuses the
            // whole document.
            elementRefused = true;
        } else if (depth == 3 && inElement_ && member_) {
            member_->set(value);
            member_ = nullptr;
        }
    }

    void open(std::size_t depth, bool isObject) override {
        if (depth == 0) {
            topLevelIsObject = isObject;
        } else if (depth == 1) {
            if (atKeys_ && !isObject) {
                keysState = Keys::array;
                inKeys_ = true;
            }
            atKeys_ = false;
        } else if (depth == 2 && inKeys_) {
            if (!isObject) {
                elementRefused = true;
            } else {
                inElement_ = true;
                // Without the reset, an entry lacking "kty" would inherit the one before it.
                kty_ = crv_ = x_ = y_ = use_ = TextMember{};
            }
        } else if (depth == 3 && inElement_ && member_) {
            // The value is an array or object. Its contents arrive at depth 4 and deeper, which
            // this handler ignores.
            member_->state = TextMember::State::other;
            member_ = nullptr;
        }
    }

    void close(std::size_t depth) override {
        if (depth == 1) {
            inKeys_ = false;
        } else if (depth == 2 && inElement_) {
            inElement_ = false;
            JWK key;
            if (!kty_.isText()) elementRefused = true;
            key.kty = kty_.text;
            if (!crv_.optional(key.crv) || !x_.optional(key.x) || !y_.optional(key.y) || !use_.optional(key.use)) {
                elementRefused = true;
            }
            // Added even when refused; JWKSet::read discards the list if elementRefused is set.
            keys.push_back(std::move(key));
        }
    }

private:
    bool atKeys_ = false;     // the value of a top-level "keys" comes next
    bool inKeys_ = false;     // inside the "keys" array
    bool inElement_ = false;  // inside one of its objects
    TextMember kty_, crv_, x_, y_, use_;
    TextMember* member_ = nullptr;
};

// {"Nonce": "..."} at the top level.
class NonceReader final : public BoundedJsonReader::Handler {
public:
    bool topLevelIsObject = false;
    TextMember nonce;

    void key(std::size_t depth, std::string_view name) override {
        // Set afresh by each top-level name and cleared by its value, so a "Nonce" further down is
        // not taken.
        if (depth == 1) atNonce_ = name == "Nonce";
    }
    void scalar(std::size_t depth, const Scalar& value) override {
        // {"Nonce": "a", "Nonce": null} ends in state null and is refused, as the last one counts.
        if (depth == 1 && atNonce_) nonce.set(value);
        if (depth == 1) atNonce_ = false;
    }
    void open(std::size_t depth, bool isObject) override {
        if (depth == 0) topLevelIsObject = isObject;
        if (depth == 1 && atNonce_) nonce.state = TextMember::State::other;
        if (depth == 1) atNonce_ = false;
    }
    void close(std::size_t) override {}

private:
    bool atNonce_ = false;
};

}  // namespace

std::string refusalText(std::string_view document, DocumentRefusal refusal) {
    const char* what = "undecodable response";
    if (refusal == DocumentRefusal::tooLarge) what = "response too large";
    if (refusal == DocumentRefusal::nestedTooDeeply) what = "response nested too deeply";
    return std::string(document) + ": " + what;
}

std::variant<JWKSet, DocumentRefusal> JWKSet::read(std::string_view text) {
    KeySetReader reader;
    // A reader failure is looked at first: the handler may then have seen only part of the text,
    // so its flags prove nothing.
    if (auto failure = BoundedJsonReader::read(text, serverDocumentLimits, reader)) return refusalOf(*failure);
    if (!reader.topLevelIsObject || reader.keysState != KeySetReader::Keys::array || reader.elementRefused) {
        return DocumentRefusal::undecodable;
    }
    return JWKSet{std::move(reader.keys)};
}

std::optional<JWKSet> JWKSet::decode(std::string_view text) {
    // Drops the reason for a refusal; callers that report it use read.
    auto result = read(text);
    if (auto* set = std::get_if<JWKSet>(&result)) return std::move(*set);
    return std::nullopt;
}

std::variant<NonceResponse, DocumentRefusal> NonceResponse::read(std::string_view text) {
    NonceReader reader;
    if (auto failure = BoundedJsonReader::read(text, serverDocumentLimits, reader)) return refusalOf(*failure);
    if (!reader.topLevelIsObject || !reader.nonce.isText()) return DocumentRefusal::undecodable;
    return NonceResponse{std::move(reader.nonce.text)};
}

std::optional<NonceResponse> NonceResponse::decode(std::string_view text) {
    auto result = read(text);
    if (auto* response = std::get_if<NonceResponse>(&result)) return std::move(*response);
    return std::nullopt;
}

}  // namespace torvane::psso
