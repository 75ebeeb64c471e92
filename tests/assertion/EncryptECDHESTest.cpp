/*
 * Checks the JWE that encryptECDHES builds for a P-256 recipient by opening it with the separately
 * written openJWE and by taking its parts apart. The fixture makes a recipient key, its point and
 * the party info, and encrypt() ties them together for each test. The tests cover the token's
 * shape and header, tampering, freshness of each call, an empty plaintext and recipient points
 * that must be refused.
 */
#include <gtest/gtest.h>

#include <set>

#include "assertion/Base64URL.h"
#include "assertion/PSSOLoginRequestBuilder.h"
#include "tests/assertion/AssertionTestSupport.h"

namespace torvane::assertion {
namespace {

using test::bytesOfText;
using test::decodeJSONPart;
using test::fromHex;

constexpr std::string_view typ = PSSOLoginRequestBuilder::typEncryptedLoginAssertion;

class EncryptECDHES : public ::testing::Test {
protected:
    // The members are initialised in the order they are declared: the point is read from this key,
    // and apv contains the point. Moving one above what it uses would read an uninitialised
    // member.
    EVPPKeyPtr recipient = test::generateECKey("P-256");
    Bytes recipientPoint = test::uncompressedPointViaDER(*recipient);
    Bytes apv = PSSOLoginRequestBuilder::applePartyInfo({bytesOf("Apple"), recipientPoint, bytesOf("request-nonce")});
    // Not const, so that a test can change it before calling encrypt(), which reads it at that
    // moment.
    std::string plaintext = R"({"password":"hunter2"})";

    std::string encrypt() const {
        return PSSOLoginRequestBuilder::encryptECDHES(bytesOf(plaintext), recipientPoint, apv, typ);
    }
};

TEST_F(EncryptECDHES, OpensWithTheRecipientKey) {
    const std::string jwe = encrypt();
    EXPECT_EQ(test::openJWE(jwe, *recipient), plaintext);

    // Another private key gives another shared secret and so another content key, and the tag
    // check fails.
    EVPPKeyPtr stranger = test::generateECKey("P-256");
    EXPECT_EQ(test::openJWE(jwe, *stranger), std::nullopt);
}

TEST_F(EncryptECDHES, HasTheCompactShape) {
    const std::string jwe = encrypt();
    const auto parts = test::splitParts(jwe);
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_TRUE(parts[1].empty());
    // First and last match coincide, so the token has just one pair of adjacent dots, around the
    // empty key part.
    EXPECT_EQ(jwe.find(".."), jwe.rfind(".."));
    EXPECT_EQ(jwe.find('='), std::string::npos);
    EXPECT_EQ(test::decodeBase64URL(parts[2])->size(), 12u);
    // GCM does not pad: the ciphertext is as long as the plaintext.
    EXPECT_EQ(test::decodeBase64URL(parts[3])->size(), plaintext.size());
    EXPECT_EQ(test::decodeBase64URL(parts[4])->size(), 16u);
}

TEST_F(EncryptECDHES, HeaderCarriesTheEphemeralKeyAndPartyInfo) {
    const auto parts = test::splitParts(encrypt());
    const nlohmann::json header = decodeJSONPart(parts[0]);

    std::set<std::string> members;
    for (const auto& [name, value] : header.items()) members.insert(name);
    // Compares the whole set of names, so an unexpected extra member fails as well as a missing
    // one.
    EXPECT_EQ(members, (std::set<std::string>{"alg", "enc", "typ", "epk", "apu", "apv"}));
    EXPECT_EQ(header["alg"], "ECDH-ES");
    EXPECT_EQ(header["enc"], "A256GCM");
    EXPECT_EQ(header["typ"], typ);
    EXPECT_EQ(test::decodeBase64URL(header["apv"].get<std::string>()), apv);

    const nlohmann::json& epk = header["epk"];
    EXPECT_EQ(epk.size(), 4u);
    EXPECT_EQ(epk["kty"], "EC");
    EXPECT_EQ(epk["crv"], "P-256");
    const auto x = test::decodeBase64URL(epk["x"].get<std::string>());
    const auto y = test::decodeBase64URL(epk["y"].get<std::string>());
    // Stops here if either coordinate did not decode, since the lines below dereference both.
    ASSERT_TRUE(x && y);
    ASSERT_EQ(x->size(), 32u);
    ASSERT_EQ(y->size(), 32u);
    Bytes point{0x04};
    point.insert(point.end(), x->begin(), x->end());
    point.insert(point.end(), y->begin(), y->end());

    const auto apu = test::decodeBase64URL(header["apu"].get<std::string>());
    ASSERT_TRUE(apu);
    // Length and "APPLE" take 4 + 5 bytes, length and point 4 + 65, together 78.
    ASSERT_EQ(apu->size(), 78u);
    EXPECT_EQ(Bytes(apu->begin(), apu->begin() + 9), fromHex("00000005"
                                                             "4150504c45"));  // "APPLE"
    EXPECT_EQ(Bytes(apu->begin() + 9, apu->begin() + 13), fromHex("00000041"));
    // The point inside apu must be the same ephemeral key that epk carries; 0x41 above is its
    // length, 65.
    EXPECT_EQ(Bytes(apu->begin() + 13, apu->end()), point);
}

TEST_F(EncryptECDHES, AnyChangedHeaderCharacterBreaksTheTag) {
    const std::string jwe = encrypt();
    const std::size_t headerLength = jwe.find('.');
    // First, middle and last character of part 1, each replaced by a neighbour.
    for (const std::size_t position : {std::size_t{0}, headerLength / 2, headerLength - 1}) {
        SCOPED_TRACE(position);
        std::string tampered = jwe;
        // Swapping in B where an A already stands makes sure that the character really changes.
        tampered[position] = tampered[position] == 'A' ? 'B' : 'A';
        EXPECT_EQ(test::openJWE(tampered, *recipient), std::nullopt);
    }
    // A change that leaves the header valid and its key material intact: only the tag
    // check can reject it. "typ" carries no key material, so rewrite one of its letters.
    nlohmann::json header = decodeJSONPart(jwe.substr(0, headerLength));
    header["typ"] = "platformsso-encrypted-login-assertion+jwT";
    const std::string rewritten = base64URLEncodedString(header.dump()) + jwe.substr(headerLength);
    // openJWE does not look at typ, so the key still comes out right and the changed additional
    // data alone makes the tag fail.
    EXPECT_EQ(test::openJWE(rewritten, *recipient), std::nullopt);
    // The untouched token still opens, which shows that the refusals above came from the changes.
    EXPECT_EQ(test::openJWE(jwe, *recipient), plaintext);
}

TEST_F(EncryptECDHES, EveryCallIsFresh) {
    const auto first = test::splitParts(encrypt());
    const auto second = test::splitParts(encrypt());
    // A new ephemeral key per call gives a new content key, so the same plaintext also encrypts
    // differently.
    EXPECT_NE(decodeJSONPart(first[0])["epk"], decodeJSONPart(second[0])["epk"]);
    EXPECT_NE(first[2], second[2]);  // initialisation vector
    EXPECT_NE(first[3], second[3]);
}

TEST_F(EncryptECDHES, EmptyPlaintext) {
    plaintext.clear();
    const std::string jwe = encrypt();
    EXPECT_EQ(test::splitParts(jwe)[3], "");
    // An empty string, not nullopt: the token opened and its tag was checked although there was
    // nothing to decrypt.
    EXPECT_EQ(test::openJWE(jwe, *recipient), "");
}

TEST_F(EncryptECDHES, RefusesRecipientsThatAreNotP256Points) {
    Bytes offCurve = recipientPoint;
    // For a given x only y and p - y lie on the curve, so flipping the lowest bit of y moves the
    // point off it.
    offCurve.back() ^= 0x01;
    Bytes compressed(recipientPoint.begin(), recipientPoint.begin() + 33);
    // 02 stands for an even y and 03 for an odd one. This is a correct compressed encoding of the
    // recipient's own point, so the form alone is the reason to refuse it.
    compressed[0] = static_cast<std::uint8_t>(0x02 | (recipientPoint.back() & 1));
    // The x here is 2^256 - 1, larger than the P-256 prime, while the y appended below is the
    // recipient's real one.
    Bytes xBeyondPrime = fromHex(
        "04"
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
    xBeyondPrime.insert(xBeyondPrime.end(), recipientPoint.begin() + 33, recipientPoint.end());
    Bytes wrongPrefix = recipientPoint;
    // The hybrid form starts with 06 or 07 and has the same 65 bytes, so a length check would not
    // notice it.
    wrongPrefix[0] = 0x06;
    EVPPKeyPtr p384 = test::generateECKey("P-384");
    struct Case {
        const char* name;
        Bytes point;
    } const cases[] = {
        {"not on the curve", offCurve},
        {"all zero", Bytes(65, 0x00)},
        {"coordinate beyond the prime", xBeyondPrime},
        {"compressed form", compressed},
        {"hybrid prefix", wrongPrefix},
        {"P-384 point", test::encodedPublicKey(*p384)},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            PSSOLoginRequestBuilder::encryptECDHES(bytesOf(plaintext), c.point, apv, typ);
            ADD_FAILURE() << "accepted";
        } catch (const PSSOLoginRequestError& error) {
            EXPECT_EQ(error.kind(), PSSOLoginRequestError::Kind::keyExport);
            const std::string prefix = "recipient key is not a P-256 point: ";
            // Searching backwards from position 0 can only match at the start, so this tests for
            // the prefix; the message is printed if it differs.
            EXPECT_EQ(error.message().rfind(prefix, 0), 0u) << error.message();
            EXPECT_GT(error.message().size(), prefix.size());
        }
    }
}

}  // namespace
}  // namespace torvane::assertion
