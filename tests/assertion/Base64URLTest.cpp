/*
 * Checks the library's base64url encoder and decoder against tables of fixed pairs, then against
 * each other over growing input. The encoder must give unpadded text in the URL alphabet, while
 * the decoder also takes padded text and the standard alphabet. The last test brings in the
 * separate OpenSSL-based decoder, so that an error shared by both library functions would still
 * show.
 */
#include <gtest/gtest.h>

#include "assertion/Base64URL.h"
#include "tests/assertion/AssertionTestSupport.h"

namespace torvane::assertion {
namespace {

using test::bytesOfText;
using test::fromHex;

TEST(Base64URL, Encodes) {
    // RFC 4648 §10 vectors (which never reach "+" or "/"), plus bytes that do.
    struct Case {
        const char* name;
        Bytes bytes;
        std::string text;
    } const cases[] = {
        {"empty", {}, ""},
        {"f", bytesOfText("f"), "Zg"},
        {"fo", bytesOfText("fo"), "Zm8"},
        {"foo", bytesOfText("foo"), "Zm9v"},
        {"foob", bytesOfText("foob"), "Zm9vYg"},
        {"fooba", bytesOfText("fooba"), "Zm9vYmE"},
        {"foobar", bytesOfText("foobar"), "Zm9vYmFy"},
        {"abc", bytesOfText("abc"), "YWJj"},
        {"url alphabet instead of +/", fromHex("fbff"), "-_8"},
        {"all ones", fromHex("ffffff"), "____"},
        {"high bytes", fromHex("fbefbe"), "----"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base64URLEncodedString(c.bytes), c.text);
    }
}

TEST(Base64URL, Decodes) {
    struct Case {
        const char* name;
        std::string text;
        // nullopt means the text must be refused. That differs from an empty Bytes, the correct
        // result for empty text.
        std::optional<Bytes> bytes;
    } const cases[] = {
        {"empty", "", Bytes{}},
        {"unpadded", "-_8", fromHex("fbff")},
        {"already padded", "-_8=", fromHex("fbff")},
        {"two pad characters", "YQ==", bytesOfText("a")},
        {"padding completed", "YQ=", bytesOfText("a")},
        {"full group", "YWJj", bytesOfText("abc")},
        {"standard alphabet after mapping", "+/8", fromHex("fbff")},
        {"space", "YW Jj", std::nullopt},
        {"line break", "YWJj\nYWJj", std::nullopt},
        {"trailing line break", "YWJj\n", std::nullopt},
        {"length 1 mod 4", "YWJjZ", std::nullopt},
        {"single character", "A", std::nullopt},
        {"too much padding", "YWJj=", std::nullopt},
        {"three pad characters", "Y===", std::nullopt},
        {"padding inside", "YQ==YQ", std::nullopt},
        {"outside the alphabet", "YW*j", std::nullopt},
        {"non-ASCII", "YW\xC3\xA9j", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fromBase64URLEncoded(c.text), c.bytes);
    }
}

TEST(Base64URL, RoundTripsEveryLengthAndByte) {
    Bytes bytes;
    // Each pass checks the buffer and then adds one byte, so the lengths 0 to 299 are covered and
    // all three remainders modulo 3 recur.
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        const std::string text = base64URLEncodedString(bytes);
        EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
        // The unpadded length is 4n/3 rounded up: 1 byte gives 2 characters, 2 give 3 and 3 give
        // 4.
        EXPECT_EQ(text.size(), (bytes.size() * 4 + 2) / 3);
        EXPECT_EQ(fromBase64URLEncoded(text), bytes);
        EXPECT_EQ(test::decodeBase64URL(text), bytes);  // OpenSSL's decoder agrees
        // 37 is odd, so the low eight bits run through all 256 values before they repeat.
        bytes.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    }
}

}  // namespace
}  // namespace torvane::assertion
