/*
 * Builds login requests with freshly generated keys and takes them apart again with the test
 * helpers. A token is split into its three parts, its signature is checked with the signing key's
 * public half, and its assertion claim, an encrypted JWE, is opened with the server's private key
 * to recover the password. The LoginRequest fixture holds the three keys for these round trips.
 * The LoginRequestKeys tests instead call the builder's static functions, or build with unusable
 * keys and compare the kind and text of the error thrown.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include <openssl/core_names.h>

#include "assertion/Base64URL.h"
#include "assertion/PSSOLoginRequestBuilder.h"
#include "tests/assertion/AssertionTestSupport.h"

namespace torvane::assertion {
namespace {

using test::bytesOfText;
using test::decodeJSONPart;
using test::fromHex;
using Kind = PSSOLoginRequestError::Kind;

// Comparing whole sets of names catches a surplus claim as well as an absent one, which checking
// claims one by one would not.
std::set<std::string> memberNames(const nlohmann::json& object) {
    std::set<std::string> names;
    for (const auto& [name, value] : object.items()) names.insert(name);
    return names;
}

// Whole seconds, rounded down, so that the value can be compared directly with the iat claim.
std::int64_t now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The fixture keeps the private keys because open() needs them after the builder has done its
// work.
class LoginRequest : public ::testing::Test {
protected:
    EVPPKeyPtr signingKey = test::generateECKey("P-256");
    EVPPKeyPtr deviceEncryptionKey = test::generateECKey("P-256");
    EVPPKeyPtr serverKey = test::generateECKey("P-256");

    // The builder gets just the public half of the server key, so a successful build shows that
    // encrypting needs no server secret.
    PSSOLoginRequestBuilder makeBuilder() const {
        return PSSOLoginRequestBuilder("com.torvane.desktop.pssoextension", retainKey(signingKey.get()), "device-kid",
                                       retainKey(deviceEncryptionKey.get()), test::publicHalf(*serverKey));
    }

    struct Opened {
        nlohmann::json header;
        nlohmann::json claims;
        std::string assertion;
        std::string password;
    };

    // Verifies and decrypts a token. The checks here are EXPECT, since ASSERT needs a function
    // that returns void. A token with too few parts or an absent claim makes at() throw, which
    // ends the test, while a failed decryption is reported and leaves the password empty.
    Opened open(const std::string& token) const {
        Opened opened;
        const auto parts = test::splitParts(token);
        EXPECT_EQ(parts.size(), 3u);
        EXPECT_TRUE(test::verifyES256(token, *test::publicHalf(*signingKey)));
        opened.header = decodeJSONPart(parts.at(0));
        opened.claims = decodeJSONPart(parts.at(1));
        opened.assertion = opened.claims.at("assertion").get<std::string>();
        const auto plaintext = test::openJWE(opened.assertion, *serverKey);
        EXPECT_TRUE(plaintext.has_value());
        if (plaintext) opened.password = nlohmann::json::parse(*plaintext).at("password").get<std::string>();
        return opened;
    }
};

TEST_F(LoginRequest, IsASignedTokenWithTheDocumentedMembers) {
    // The two clock readings bracket the build, so iat can be checked without a fixed clock: it
    // must lie between them, both ends included.
    const std::int64_t before = now();
    const std::string token = makeBuilder().build("alice", "correct horse", "nonce-from-server");
    const std::int64_t after = now();

    // Two dots separate the three parts of a compact token, and base64url in such tokens carries
    // no padding.
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
    EXPECT_EQ(token.find('='), std::string::npos);
    const auto parts = test::splitParts(token);
    // ES256 signatures in a token are the raw r and s values, 32 + 32 = 64 bytes, not the DER form
    // that OpenSSL produces, whose length varies.
    EXPECT_EQ(test::decodeBase64URL(parts[2])->size(), 64u);

    const Opened opened = open(token);
    // Comparing parsed objects ignores the order of members but fails on any extra one.
    EXPECT_EQ(opened.header, nlohmann::json::parse(R"({"alg":"ES256","typ":"JWT","kid":"device-kid"})"));
    const nlohmann::json& claims = opened.claims;
    EXPECT_EQ(memberNames(claims),
              (std::set<std::string>{"iss", "sub", "iat", "exp", "version", "grant_type", "assertion", "username",
                                     "nonce", "request_nonce", "jwe_crypto"}));
    EXPECT_EQ(claims["iss"], "com.torvane.desktop.pssoextension");
    EXPECT_EQ(claims["sub"], "alice");
    EXPECT_EQ(claims["username"], "alice");
    EXPECT_TRUE(claims["iat"].is_number_integer());
    EXPECT_GE(claims["iat"].get<std::int64_t>(), before);
    EXPECT_LE(claims["iat"].get<std::int64_t>(), after);
    EXPECT_EQ(claims["exp"].get<std::int64_t>(), claims["iat"].get<std::int64_t>() + 300);
    EXPECT_EQ(claims["version"], "1.0");
    EXPECT_EQ(claims["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
    EXPECT_EQ(claims["request_nonce"], "nonce-from-server");
    // An upper-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, A or
    // B.
    EXPECT_TRUE(std::regex_match(claims["nonce"].get<std::string>(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
    // The third member besides alg and enc is apv, whose bytes the next test takes apart.
    EXPECT_EQ(claims["jwe_crypto"].size(), 3u);
    EXPECT_EQ(claims["jwe_crypto"]["alg"], "ECDH-ES");
    EXPECT_EQ(claims["jwe_crypto"]["enc"], "A256GCM");
    EXPECT_EQ(opened.password, "correct horse");
    EXPECT_EQ(decodeJSONPart(test::splitParts(opened.assertion)[0])["typ"],
              "platformsso-encrypted-login-assertion+jwt");
}

TEST_F(LoginRequest, PartyInfoEndsWithTheNonces) {
    const Opened opened = open(makeBuilder().build("alice", "pw", "nonce-from-server"));
    const std::string nonce = opened.claims["nonce"].get<std::string>();
    const std::string responseApv = opened.claims["jwe_crypto"]["apv"].get<std::string>();
    // "Apple", the device encryption point, the nonce claim: 4 + 5 + 4 + 65 + 4 + 36 bytes.
    const auto response = test::decodeBase64URL(responseApv);
    ASSERT_TRUE(response);
    // The expected bytes are put together by hand, not with applePartyInfo, so a mistake in that
    // function cannot hide itself.
    Bytes expected = fromHex("00000005");
    const auto append = [&expected](ByteView bytes) { expected.insert(expected.end(), bytes.begin(), bytes.end()); };
    append(bytesOf("Apple"));
    // 0x41 is 65, the size of an uncompressed P-256 point: one format byte and two coordinates of
    // 32 bytes.
    append(fromHex("00000041"));
    append(test::uncompressedPointViaDER(*deviceEncryptionKey));
    // 0x24 is 36, the length of the UUID as text with its hyphens; the nonce goes in as
    // characters, not as 16 raw bytes.
    append(fromHex("00000024"));
    append(bytesOf(nonce));
    EXPECT_EQ(*response, expected);
    EXPECT_EQ(std::string(response->end() - 36, response->end()), nonce);

    // There are two apv values with different contents. The one in the JWE header names the server
    // key and the server's nonce, while the one in the jwe_crypto claim names the device
    // encryption key and the nonce claim. Swapping either key or nonce fails this test.
    const nlohmann::json jweHeader = decodeJSONPart(test::splitParts(opened.assertion)[0]);
    const auto assertionApv = test::decodeBase64URL(jweHeader["apv"].get<std::string>());
    ASSERT_TRUE(assertionApv);
    EXPECT_EQ(Bytes(assertionApv->begin(), assertionApv->begin() + 9), fromHex("00000005"
                                                                               "4170706c65"));  // "Apple"
    // The first 9 bytes are the length and text of "Apple", bytes 9 to 12 the length of the point,
    // so the point takes bytes 13 to 77.
    EXPECT_EQ(Bytes(assertionApv->begin() + 13, assertionApv->begin() + 78), test::uncompressedPointViaDER(*serverKey));
    // The request nonce is 17 characters long and is the last field, so it can be read back from
    // the end.
    EXPECT_EQ(std::string(assertionApv->end() - 17, assertionApv->end()), "nonce-from-server");
}

// Both builds get the same arguments from one builder, so every difference must come from values
// drawn anew for each build. The jwe_crypto apv changes along with the nonce claim because it
// contains that nonce.
TEST_F(LoginRequest, EveryBuildIsFresh) {
    const PSSOLoginRequestBuilder builder = makeBuilder();
    const std::string first = builder.build("alice", "pw", "n");
    const std::string second = builder.build("alice", "pw", "n");
    const Opened a = open(first);
    const Opened b = open(second);
    EXPECT_NE(a.claims["nonce"], b.claims["nonce"]);
    EXPECT_NE(a.assertion, b.assertion);
    EXPECT_NE(a.claims["jwe_crypto"]["apv"], b.claims["jwe_crypto"]["apv"]);
    EXPECT_NE(test::splitParts(first)[2], test::splitParts(second)[2]);
}

TEST_F(LoginRequest, CarriesTextUnchanged) {
    struct Case {
        const char* name;
        std::string username;
        std::string password;
    } const cases[] = {
        {"solidus and non-ASCII letters", "j\xC3\xB6rg/\xC3\x89quipe", "p\xC3\xA4ss"},
        {"JSON specials", R"(a"b\c)", "line\nbreak\t\"quoted\""},
        {"empty password", "alice", ""},
        {"long password", "alice", std::string(5000, 'x')},
    };
    const PSSOLoginRequestBuilder builder = makeBuilder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty password must still be written as a member: open() reads it with at(), which
        // throws if it is absent.
        const Opened opened = open(builder.build(c.username, c.password, "n"));
        EXPECT_EQ(opened.claims["sub"], c.username);
        EXPECT_EQ(opened.claims["username"], c.username);
        EXPECT_EQ(opened.password, c.password);
    }
}

// One const builder serves all threads, so build() must not keep working state in the builder.
// Each thread writes to its own element of a vector sized beforehand, which needs no lock.
TEST_F(LoginRequest, BuildsFromSeveralThreadsAtOnce) {
    const PSSOLoginRequestBuilder builder = makeBuilder();
    std::vector<std::string> tokens(4);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while the threads run; a
    // reference would let a thread write to another's slot.
    for (std::size_t i = 0; i < tokens.size(); ++i)
        threads.emplace_back([&, i] { tokens[i] = builder.build("user" + std::to_string(i), "pw", "n"); });
    // The tokens may be read only after every thread has been joined.
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(open(tokens[i]).claims["sub"], "user" + std::to_string(i));
    }
}

// A copy of what the caught error said, so that it can be compared after the handler has ended.
struct BuildFailure {
    Kind kind;
    std::string message;
};

// Returns nothing when the call succeeds. An exception of another type passes through and fails
// the test, so an untyped error cannot be taken for the expected one.
template <typename Build>
std::optional<BuildFailure> failureOf(Build&& build) {
    try {
        build();
    } catch (const PSSOLoginRequestError& error) {
        return BuildFailure{error.kind(), error.message()};
    }
    return std::nullopt;
}

TEST(LoginRequestKeys, RawPublicPoint) {
    EVPPKeyPtr p256 = test::generateECKey("P-256");
    EVPPKeyPtr p256Public = test::publicHalf(*p256);
    EVPPKeyPtr compressed = test::generateECKey("P-256");
    // The expected point is read before the key is switched to compressed form, since the helper
    // returns nothing for the key afterwards, as the assertion below confirms.
    const Bytes compressedPoint = test::uncompressedPointViaDER(*compressed);
    ASSERT_EQ(
        EVP_PKEY_set_utf8_string_param(compressed.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed"), 1);
    ASSERT_TRUE(test::uncompressedPointViaDER(*compressed).empty());  // its SubjectPublicKeyInfo is now 33-byte form
    EVPPKeyPtr p384 = test::generateECKey("P-384");
    EVPPKeyPtr secp256k1 = test::generateECKey("secp256k1");
    EVPPKeyPtr ed25519 = test::generateKeyOfType("ED25519");
    EVPPKeyPtr rsa = test::generateKeyOfType("RSA");
    const Bytes p256Point = test::uncompressedPointViaDER(*p256);
    ASSERT_EQ(p256Point.size(), 65u);

    // The key pointers are borrowed from the owners above, which must outlive the table. A P-384
    // point takes 1 + 2 * 48 = 97 bytes and is refused by its size. A secp256k1 point has the same
    // 65 bytes as a P-256 one, so only the name of the curve tells them apart.
    struct Case {
        const char* name;
        EVP_PKEY* key;
        std::optional<Bytes> point;
        std::string message;  // when it fails; empty: any message
    } const cases[] = {
        {"P-256 private key", p256.get(), p256Point, ""},
        {"P-256 public key", p256Public.get(), p256Point, ""},
        // OpenSSL exports the point uncompressed whatever form the key prefers.
        {"P-256 key preferring compressed points", compressed.get(), compressedPoint, ""},
        {"P-384 key", p384.get(), std::nullopt, "unexpected EC public key encoding (97 bytes)"},
        {"secp256k1 key", secp256k1.get(), std::nullopt, "unexpected EC curve (secp256k1)"},
        // Not EC keys: OpenSSL refuses the export without recording a reason.
        {"Ed25519 key", ed25519.get(), std::nullopt, "unknown Security error"},
        {"RSA key", rsa.get(), std::nullopt, "unknown Security error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A key that could not be generated must stop the test here, before it is dereferenced.
        ASSERT_NE(c.key, nullptr);
        std::optional<Bytes> point;
        // When rawPublicPoint throws, the assignment does not happen and the point stays empty,
        // which is what the failing cases expect.
        const auto failure = failureOf([&] { point = PSSOLoginRequestBuilder::rawPublicPoint(*c.key); });
        EXPECT_EQ(point, c.point);
        if (c.point) continue;
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind, Kind::keyExport);
        EXPECT_FALSE(failure->message.empty());
        if (!c.message.empty()) {
            EXPECT_EQ(failure->message, c.message);
        }
    }
}

// Each field is preceded by its length in four bytes, most significant first. No fields give no
// bytes at all, while one empty field still gives its four zero bytes.
TEST(LoginRequestKeys, PartyInfo) {
    EXPECT_EQ(PSSOLoginRequestBuilder::applePartyInfo({}), Bytes{});
    EXPECT_EQ(PSSOLoginRequestBuilder::applePartyInfo({Bytes{}}), fromHex("00000000"));
    EXPECT_EQ(PSSOLoginRequestBuilder::applePartyInfo({bytesOf("Apple"), bytesOf("")}), fromHex("00000005"
                                                                                                "4170706c65"
                                                                                                "00000000"));
    const Bytes point(65, 0xAB);
    const Bytes info = PSSOLoginRequestBuilder::applePartyInfo({bytesOf("Apple"), point});
    ASSERT_EQ(info.size(), 4u + 5 + 4 + 65);
    EXPECT_EQ(Bytes(info.begin() + 9, info.begin() + 13), fromHex("00000041"));
    // 256 is the smallest length that needs a second byte, so 00 00 01 00 shows the byte order,
    // which shorter fields cannot.
    const Bytes large = PSSOLoginRequestBuilder::applePartyInfo({Bytes(256, 0)});
    ASSERT_EQ(large.size(), 260u);
    EXPECT_EQ(Bytes(large.begin(), large.begin() + 4), fromHex("00000100"));
}

// Each case has a single fault except the last, which combines a bad device key with a bad
// password to fix the order: keys are exported before the password is serialised.
TEST(LoginRequestKeys, UnusableKeysFailTheBuildWithTheirError) {
    const auto p256 = [] { return test::generateECKey("P-256"); };
    EVPPKeyPtr signingOnlyPublic = test::publicHalf(*p256());
    struct Case {
        const char* name;
        EVPPKeyPtr signing;
        EVPPKeyPtr deviceEncryption;
        EVPPKeyPtr server;
        std::string password;
        Kind kind;
        std::string message;  // empty: any non-empty message
    };
    // Not const, because the keys are moved out of each case into its builder; a case can
    // therefore run just once.
    Case cases[] = {
        {"P-384 device encryption key", p256(), test::generateECKey("P-384"), p256(), "pw", Kind::keyExport,
         "unexpected EC public key encoding (97 bytes)"},
        {"P-384 server key", p256(), p256(), test::generateECKey("P-384"), "pw", Kind::keyExport,
         "unexpected EC public key encoding (97 bytes)"},
        {"missing server key", p256(), p256(), adoptKey(nullptr), "pw", Kind::keyExport, "missing key"},
        {"password not UTF-8", p256(), p256(), p256(), "\xFF", Kind::encoding,
         "JSON serialization failed: string value is not valid UTF-8"},
        {"P-384 signing key", test::generateECKey("P-384"), p256(), p256(), "pw", Kind::signing,
         "signing key is not a P-256 key"},
        {"public signing key", std::move(signingOnlyPublic), p256(), p256(), "pw", Kind::signing, ""},
        {"key error comes before the JSON error", p256(), test::generateECKey("P-384"), p256(), "\xFF", Kind::keyExport,
         "unexpected EC public key encoding (97 bytes)"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The constructor stands outside failureOf, so it has to accept every one of these keys,
        // even the null one; the error must come from build().
        const PSSOLoginRequestBuilder builder("client", std::move(c.signing), "kid", std::move(c.deviceEncryption),
                                              std::move(c.server));
        const auto failure = failureOf([&] { builder.build("alice", c.password, "n"); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind, c.kind);
        EXPECT_FALSE(failure->message.empty());
        if (!c.message.empty()) {
            EXPECT_EQ(failure->message, c.message);
        }
        // Two cases use this byte as the password, and an error message must not repeat any of the
        // password.
        EXPECT_EQ(failure->message.find("\xFF"), std::string::npos);
    }
}

TEST(LoginRequestKeys, RandomUUIDs) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        // Position 14 holds the version digit, after 8 + 1 + 4 + 1 characters, and position 19 the
        // variant digit, five further on.
        const std::string uuid = PSSOLoginRequestBuilder::randomUUIDString();
        ASSERT_EQ(uuid.size(), 36u);
        EXPECT_EQ(uuid[14], '4');
        EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << uuid;
        EXPECT_TRUE(seen.insert(uuid).second);
    }
}

}  // namespace
}  // namespace torvane::assertion
