// The key set and the nonce answer as the server sends them.
#include <gtest/gtest.h>

#include "assertion/Base64URL.h"
#include "assertion/P256.h"
#include "psso/ServerDocuments.h"

namespace torvane::psso {
namespace {

// One public point as the two base64url members of a JWK.
struct Coordinates {
    std::string x, y;
};

// Makes a new key for each call, so the accepted row of a table rests on a real curve point and
// not on a fixed sample.
Coordinates freshCoordinates() {
    auto key = assertion::P256::generateKey();
    auto point = assertion::P256::uncompressedPoint(*key);
    assertion::ByteView bytes(point.data(), point.size());
    // An uncompressed P-256 point has 65 bytes: one format byte, then x in bytes 1 to 32 and y in
    // bytes 33 to 64.
    return {assertion::base64URLEncodedString(bytes.subspan(1, 32)),
            assertion::base64URLEncodedString(bytes.subspan(33, 32))};
}

// Pastes the values in without escaping, so they must not contain quotes or backslashes.
std::string jwk(const std::string& use, const std::string& kty, const std::string& crv, const std::string& x,
                const std::string& y) {
    return R"({"use":")" + use + R"(","kty":")" + kty + R"(","crv":")" + crv + R"(","x":")" + x + R"(","y":")" + y +
           R"("})";
}

TEST(JWKSetTest, Decoding) {
    // A set decodes as a whole or not at all: one element without kty spoils its good neighbour.
    // Members are judged by their last occurrence, so kty 1 followed by kty "EC" is accepted,
    // while a good keys array followed by keys 5 is not. Only the top-level keys counts. Key types
    // aren't filtered here, which is why an RSA entry adds to the count.
    struct Case {
        const char* name;
        std::string json;
        std::optional<std::size_t> keys;  // nothing: undecodable
    } cases[] = {
        {"empty keys", R"({"keys":[]})", 0},
        {"other members ignored", R"({"keys":[{"kty":"EC","kid":"a","alg":"ES256"}],"extra":1})", 1},
        {"null optional members count as absent", R"({"keys":[{"kty":"EC","crv":null,"x":null,"y":null,"use":null}]})",
         1},
        {"no keys member", R"({"key":[]})", std::nullopt},
        {"keys not an array", R"({"keys":{}})", std::nullopt},
        {"one element without kty", R"({"keys":[{"kty":"EC"},{"use":"enc"}]})", std::nullopt},
        {"kty not text", R"({"keys":[{"kty":1}]})", std::nullopt},
        {"crv not text", R"({"keys":[{"kty":"EC","crv":256}]})", std::nullopt},
        {"use not text", R"({"keys":[{"kty":"EC","use":true}]})", std::nullopt},
        {"not JSON", "keys", std::nullopt},
        {"array at top", "[]", std::nullopt},
        {"element not an object", R"({"keys":[{"kty":"EC"},[]]})", std::nullopt},
        {"kty null", R"({"keys":[{"kty":null}]})", std::nullopt},
        {"x an object", R"({"keys":[{"kty":"EC","x":{"a":"b"}}]})", std::nullopt},
        {"repeated member counts as its last", R"({"keys":[{"kty":1,"kty":"EC","use":"enc","use":null}]})", 1},
        {"repeated keys count as the last", R"({"keys":[{"kty":1}],"keys":[{"kty":"EC"},{"kty":"RSA"}]})", 2},
        {"last keys not an array", R"({"keys":[],"keys":5})", std::nullopt},
        {"nested members of a key ignored", R"({"keys":[{"kty":"EC","x5c":["a",["b"]],"ext":{"kty":5}}]})", 1},
        {"keys inside another member ignored", R"({"other":{"keys":5},"keys":[]})", 0},
        {"trailing garbage", R"({"keys":[]} x)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto set = JWKSet::decode(c.json);
        // Stops the case on a mismatch, so that below a decoded set implies an expected count to
        // dereference.
        ASSERT_EQ(set.has_value(), c.keys.has_value());
        if (set) {
            EXPECT_EQ(set->keys.size(), *c.keys);
        }
    }
}

// Decoding and usability are separate steps: every row here must decode into one key, and only
// ecPublicSecKey then decides whether that key can be used.
TEST(JWKSetTest, OnlyExactEncP256KeysWithGoodPointsAreUsable) {
    // The same good point serves all the rows, so each refused row departs from the accepted one
    // in a single respect, and that respect must be the reason for the refusal.
    auto good = freshCoordinates();
    // Well-formed base64url of the wrong length, one byte over and one byte under the 32 of a
    // coordinate. Only a length check on the decoded bytes can tell these from a proper value.
    auto longer = assertion::base64URLEncodedString(assertion::Bytes(33, 1));
    auto shorter = assertion::base64URLEncodedString(assertion::Bytes(31, 1));
    // x = 1, y = 1 is not on the curve.
    std::string offCurve = assertion::base64URLEncodedString([] {
        assertion::Bytes b(32, 0);
        // Coordinates are big-endian, so setting the last byte makes the number 1. With x = y = 1
        // the equation y² = x³ - 3x + b would need b = 3, which isn't P-256's constant.
        b[31] = 1;
        return b;
    }());
    struct Case {
        const char* name;
        std::string json;
        bool usable;
    } cases[] = {
        {"enc EC P-256", jwk("enc", "EC", "P-256", good.x, good.y), true},
        {"signing key", jwk("sig", "EC", "P-256", good.x, good.y), false},
        {"use in capitals", jwk("ENC", "EC", "P-256", good.x, good.y), false},
        {"kty in lower case", jwk("enc", "ec", "P-256", good.x, good.y), false},
        {"P-384", jwk("enc", "EC", "P-384", good.x, good.y), false},
        {"x of 33 bytes", jwk("enc", "EC", "P-256", longer, good.y), false},
        {"x of 31 bytes", jwk("enc", "EC", "P-256", shorter, good.y), false},
        {"point not on the curve", jwk("enc", "EC", "P-256", offCurve, offCurve), false},
        {"x not base64url", jwk("enc", "EC", "P-256", "!!" + good.x.substr(2), good.y), false},
        {"no use", R"({"kty":"EC","crv":"P-256","x":")" + good.x + R"(","y":")" + good.y + R"("})", false},
        {"no y", R"({"use":"enc","kty":"EC","crv":"P-256","x":")" + good.x + R"("})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto set = JWKSet::decode(R"({"keys":[)" + c.json + "]}");
        // Both checks are fatal because the loop's last line takes element 0.
        ASSERT_TRUE(set);
        ASSERT_EQ(set->keys.size(), 1u);
        // The key comes back in something that can be empty, and the explicit cast turns that into
        // the plain bool of the table.
        EXPECT_EQ(static_cast<bool>(set->keys[0].ecPublicSecKey()), c.usable);
    }
}

TEST(NonceResponseTest, Decoding) {
    // The absent value and the empty string differ here: nullopt means that decoding must fail,
    // while "" means that it succeeds with an empty nonce. Member names match by exact case and
    // only at the top level, and the last of repeated members decides, even if it turns a good
    // answer into a bad one.
    struct Case {
        const char* name;
        std::string json;
        std::optional<std::string> nonce;
    } cases[] = {
        {"nonce", R"({"Nonce":"abc-123"})", "abc-123"},
        {"other members ignored", R"({"Nonce":"n","expires":5})", "n"},
        {"empty nonce decodes", R"({"Nonce":""})", ""},
        {"lower-case member", R"({"nonce":"n"})", std::nullopt},
        {"not text", R"({"Nonce":5})", std::nullopt},
        {"null", R"({"Nonce":null})", std::nullopt},
        {"not JSON", "Nonce", std::nullopt},
        {"repeated member counts as its last", R"({"Nonce":5,"Nonce":"second"})", "second"},
        {"last repeated member not text", R"({"Nonce":"first","Nonce":[]})", std::nullopt},
        {"nested Nonce ignored", R"({"inner":{"Nonce":"n"}})", std::nullopt},
        {"array at top", R"([{"Nonce":"n"}])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = NonceResponse::decode(c.json);
        ASSERT_EQ(decoded.has_value(), c.nonce.has_value());
        if (decoded) {
            EXPECT_EQ(decoded->nonce, *c.nonce);
        }
    }
}

// A hostile server's answers are refused for their size or depth, with the
// reason, before they can cost memory: no tree is built, and nothing past the
// limits is looked at.
TEST(ServerDocumentLimitsTest, LargeOrDeepAnswersAreRefusedWithTheirReason) {
    // Builds balanced brackets, so nested(2) is "[[]]" and takes twice its depth in bytes.
    auto nested = [](std::size_t depth, const std::string& inside = "") {
        return std::string(depth, '[') + inside + std::string(depth, ']');
    };
    // Taken from the limits themselves, so the two rows at the byte boundary move with them. The
    // depth rows are written out and must be changed by hand if that limit changes.
    const std::size_t maximumBytes = serverDocumentLimits.maximumBytes;
    // Spaces after a JSON document are legal, so padding changes its size without spoiling it. The
    // short document has 23 bytes: with maximumBytes - 23 spaces it just fits, and with
    // maximumBytes - 22 it is one byte over.
    std::string padding(maximumBytes, ' ');
    // The decodable rows carry both keys and Nonce, so one text can go through both readers. The
    // outer object counts as a level: nested(31) inside it makes 32 and passes, nested(32) makes
    // 33 and is refused. In the last row the bracket right after the opening brace is already an
    // error, and it must be reported before the depth is reached.
    struct Case {
        const char* name;
        std::string json;
        std::optional<DocumentRefusal> refusal;  // absent: decodes
    } cases[] = {
        {"8 MiB of nested arrays", nested(4 * 1024 * 1024), DocumentRefusal::tooLarge},
        {"one byte over the limit", R"({"keys":[],"Nonce":"n"})" + padding.substr(0, maximumBytes - 22),
         DocumentRefusal::tooLarge},
        {"exactly at the limit", R"({"keys":[],"Nonce":"n"})" + padding.substr(0, maximumBytes - 23), std::nullopt},
        {"nested arrays within the byte limit", nested(20000), DocumentRefusal::nestedTooDeeply},
        {"33 levels inside a member", R"({"keys":[],"Nonce":"n","x":)" + nested(32) + "}",
         DocumentRefusal::nestedTooDeeply},
        {"32 levels in all", R"({"keys":[],"Nonce":"n","x":)" + nested(31) + "}", std::nullopt},
        {"deep after malformed JSON", "{" + nested(100), DocumentRefusal::undecodable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Unlike decode, read returns either the document or the reason for refusing it.
        auto set = JWKSet::read(c.json);
        auto nonce = NonceResponse::read(c.json);
        if (c.refusal) {
            // Fatal because std::get throws when the variant holds the other alternative.
            ASSERT_TRUE(std::holds_alternative<DocumentRefusal>(set));
            EXPECT_EQ(std::get<DocumentRefusal>(set), *c.refusal);
            ASSERT_TRUE(std::holds_alternative<DocumentRefusal>(nonce));
            EXPECT_EQ(std::get<DocumentRefusal>(nonce), *c.refusal);
        } else {
            EXPECT_TRUE(std::holds_alternative<JWKSet>(set));
            EXPECT_TRUE(std::holds_alternative<NonceResponse>(nonce));
        }
    }
    // The prefix tells which of the two answers was refused, since the reasons are worded alike
    // for both.
    EXPECT_EQ(refusalText("jwks", DocumentRefusal::tooLarge), "jwks: response too large");
    EXPECT_EQ(refusalText("nonce", DocumentRefusal::nestedTooDeeply), "nonce: response nested too deeply");
    EXPECT_EQ(refusalText("nonce", DocumentRefusal::undecodable), "nonce: undecodable response");
}

}  // namespace
}  // namespace torvane::psso
