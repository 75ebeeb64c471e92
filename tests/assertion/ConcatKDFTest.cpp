#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "assertion/Base64URL.h"
#include "assertion/P256.h"
#include "assertion/PSSOLoginRequestBuilder.h"
#include "tests/assertion/AssertionTestSupport.h"

namespace torvane::assertion {
namespace {

using test::bytesOfText;
using test::fromHex;

// RFC 7518 appendix C: Alice's ephemeral key, Bob's static key and their shared Z.
const Bytes rfc7518AliceD = *fromBase64URLEncoded("0_NxaRPUMQoAJt50Gz8YiTr8gRTwyEaCumd-MToTmIo");
const Bytes rfc7518BobX = *fromBase64URLEncoded("weNJy2HscCSM6AEDTDg04biOvhFhyyWvOHQfeF_PxMQ");
const Bytes rfc7518BobY = *fromBase64URLEncoded("e8lnCO-AlStT-NJVX-crhB7QRYhiix03illJOVAOyck");
const Bytes rfc7518Z = fromHex("9e56d91d817135d372834283bf84269cfb316ea3da806a48f6daa7798cfe90c4");

Bytes sha256(ByteView input) {
    Bytes digest(32);
    EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest.data(), nullptr, EVP_sha256(), nullptr), 1);
    return digest;
}

TEST(ConcatKDF, RFC7518AppendixC) {
    // RFC 7518 appendix C: "A128GCM", apu "Alice", apv "Bob", 128 bits gives the key
    // VqqN6vgjbSBcIijNcacQGg. Our derivation always yields the whole first SHA-256
    // block; a 128-bit key is its first 16 bytes.
    const Bytes key =
        PSSOLoginRequestBuilder::concatKDF(rfc7518Z, "A128GCM", bytesOfText("Alice"), bytesOfText("Bob"), 128);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(base64URLEncodedString(ByteView(key).first(16)), "VqqN6vgjbSBcIijNcacQGg");
}

TEST(ConcatKDF, RFC7518AppendixCSharedSecret) {
    // The same appendix's Z from Alice's private key and Bob's public point.
    EVPPKeyPtr alice = test::p256KeyFromPrivateScalar(rfc7518AliceD);
    ASSERT_TRUE(alice);
    Bytes bobPoint{0x04};
    bobPoint.insert(bobPoint.end(), rfc7518BobX.begin(), rfc7518BobX.end());
    bobPoint.insert(bobPoint.end(), rfc7518BobY.begin(), rfc7518BobY.end());
    EVPPKeyPtr bob = P256::publicKeyFromPoint(bobPoint);
    const auto z = P256::sharedSecret(*alice, *bob);
    EXPECT_EQ(Bytes(z.begin(), z.end()), rfc7518Z);
}

TEST(ConcatKDF, FollowsTheFieldLayout) {
    // counter 1 || Z || len "A256GCM" || len apu || len apv || keyBits, hashed once.
    const Bytes apu = PSSOLoginRequestBuilder::applePartyInfo({bytesOf("APPLE"), Bytes(65, 0x04)});
    const Bytes apv = PSSOLoginRequestBuilder::applePartyInfo({bytesOf("Apple"), Bytes(65, 0x07), bytesOf("nonce")});
    struct Case {
        const char* name;
        std::uint32_t keyBits;
        const char* suppPubInfo;
    } const cases[] = {
        {"256 bits", 256, "00000100"},
        {"128 bits", 128, "00000080"},
        {"zero", 0, "00000000"},
        {"all bits set", 0xFFFFFFFF, "ffffffff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lengths written out by hand: "A256GCM" 7, apu 4+5+4+65 = 78, apv 78+4+5 = 87.
        Bytes input;
        const auto append = [&input](ByteView bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); };
        append(fromHex("00000001"));
        append(rfc7518Z);
        append(fromHex("00000007"));
        append(bytesOf("A256GCM"));
        append(fromHex("0000004e"));
        append(apu);
        append(fromHex("00000057"));
        append(apv);
        append(fromHex(c.suppPubInfo));
        ASSERT_EQ(input.size(), 4u + 32 + 4 + 7 + 4 + 78 + 4 + 87 + 4);

        const Bytes key = PSSOLoginRequestBuilder::concatKDF(rfc7518Z, "A256GCM", apu, apv, c.keyBits);
        EXPECT_EQ(key.size(), 32u);
        EXPECT_EQ(key, sha256(input));
    }
}

TEST(ConcatKDF, EveryInputMatters) {
    const Bytes base = PSSOLoginRequestBuilder::concatKDF(rfc7518Z, "A256GCM", bytesOfText("u"), bytesOfText("v"), 256);
    Bytes otherZ = rfc7518Z;
    otherZ.back() ^= 1;
    EXPECT_NE(base, PSSOLoginRequestBuilder::concatKDF(otherZ, "A256GCM", bytesOfText("u"), bytesOfText("v"), 256));
    EXPECT_NE(base, PSSOLoginRequestBuilder::concatKDF(rfc7518Z, "A128GCM", bytesOfText("u"), bytesOfText("v"), 256));
    EXPECT_NE(base, PSSOLoginRequestBuilder::concatKDF(rfc7518Z, "A256GCM", bytesOfText("v"), bytesOfText("u"), 256));
    // Moving a byte across the apu/apv boundary changes the length prefixes.
    EXPECT_NE(base, PSSOLoginRequestBuilder::concatKDF(rfc7518Z, "A256GCM", bytesOfText("uv"), {}, 256));
}

}  // namespace
}  // namespace torvane::assertion
