/*
 * Checks the conversion of a DER-encoded ECDSA signature into 64 raw bytes, r then s. Both tests
 * build DER by hand as hex text, decode it with fromHex and pass it to rawFromDER. The first
 * compares the result as hex; the second demands a signing error whose message starts with a fixed
 * prefix.
 */
#include <gtest/gtest.h>

#include "assertion/ECDSASignature.h"
#include "assertion/PSSOLoginRequestError.h"
#include "tests/assertion/AssertionTestSupport.h"

namespace torvane::assertion {
namespace {

using test::fromHex;

// Appends the given text count times: repeat("11", 31) is 62 hex digits, or 31 bytes. A count of
// zero gives an empty string.
std::string repeat(const char* hexByte, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += hexByte;
    return text;
}

TEST(ECDSASignature, ConvertsDERToFixedWidth) {
    // Hand-made DER: SEQUENCE { INTEGER r, INTEGER s }.
    const std::string r32 = "7f" + repeat("11", 31);
    // The top byte is 01, so the high bit is clear and the INTEGER needs no extra zero byte.
    const std::string s32 = "01" + repeat("22", 31);
    const std::string rHigh = "80" + repeat("33", 31);  // high bit set: DER adds a 00 byte
    const std::string sHigh = "ff" + repeat("44", 31);
    struct Case {
        const char* name;
        // The byte after 30 counts all that follows. Two INTEGERs of 2 + 32 bytes make 68, or
        // 0x44; each added zero byte raises it by one, and each missing value byte lowers it by
        // one.
        std::string der;
        // Both halves are always 32 bytes here: a 31-byte r gains one 00 in front, and a DER sign
        // byte is dropped. In the "021f00" case r has 30 value bytes and so gains two.
        std::string raw;
    } const cases[] = {
        {"both 32 bytes",
         "3044"
         "0220" +
             r32 + "0220" + s32,
         r32 + s32},
        {"r with a leading zero byte",
         "3045"
         "022100" +
             rHigh + "0220" + s32,
         rHigh + s32},
        {"s with a leading zero byte",
         "3045"
         "0220" +
             r32 + "022100" + sHigh,
         r32 + sHigh},
        {"both with leading zero bytes",
         "3046"
         "022100" +
             rHigh + "022100" + sHigh,
         rHigh + sHigh},
        {"r of 31 bytes",
         "3043"
         "021f" +
             repeat("55", 31) + "0220" + s32,
         "00" + repeat("55", 31) + s32},
        {"s of 30 bytes",
         "3042"
         "0220" +
             r32 + "021e" + repeat("66", 30),
         r32 + "0000" + repeat("66", 30)},
        {"short r with a leading zero byte",
         "3043"
         "021f00" +
             ("9a" + repeat("77", 29)) + "0220" + s32,
         "0000" + ("9a" + repeat("77", 29)) + s32},
        {"one-byte values",
         "3006"
         "020101"
         "020102",
         repeat("00", 31) + "01" + repeat("00", 31) + "02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes raw = ECDSASignature::rawFromDER(fromHex(c.der));
        EXPECT_EQ(raw.size(), 64u);
        EXPECT_EQ(test::toHex(raw), c.raw);
    }
}

// Covers broken structure, such as a length of 0x44 with only 46 bytes behind it, and values the
// format rules out: a set top bit without a zero byte in front reads as a negative number.
TEST(ECDSASignature, RejectsWhatIsNotOneSignature) {
    const std::string s32 = "01" + repeat("22", 31);
    struct Case {
        const char* name;
        std::string der;
        // Left empty where the exact wording is not pinned; such a case still needs the prefix and
        // some text after it.
        std::string description;  // after "undecodable DER signature: "
    } const cases[] = {
        {"empty", "", ""},
        {"not a sequence", "0420" + repeat("11", 32), ""},
        {"truncated",
         "3044"
         "0220" +
             repeat("11", 32) + "0220" + repeat("22", 10),
         ""},
        {"one integer",
         "3022"
         "0220" +
             repeat("11", 32),
         ""},
        {"trailing bytes",
         "3044"
         "0220" +
             ("7f" + repeat("11", 31)) + "0220" + s32 + "00",
         "trailing bytes after the signature"},
        {"r of 33 bytes",
         "3045"
         "0221" +
             ("01" + repeat("11", 32)) + "0220" + s32,
         "integer wider than 32 bytes"},
        {"negative r",
         "3044"
         "0220" +
             ("80" + repeat("11", 31)) + "0220" + s32,
         ""},
        {"redundant leading zero byte (not DER)",
         "3045"
         "022100" +
             ("7f" + repeat("11", 31)) + "0220" + s32,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ECDSASignature::rawFromDER(fromHex(c.der));
            // Reached only when no exception came. It records the failure without leaving the
            // test, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const PSSOLoginRequestError& error) {
            EXPECT_EQ(error.kind(), PSSOLoginRequestError::Kind::signing);
            const std::string prefix = "undecodable DER signature: ";
            EXPECT_EQ(error.message().substr(0, prefix.size()), prefix);
            EXPECT_GT(error.message().size(), prefix.size());
            if (!c.description.empty()) {
                EXPECT_EQ(error.message(), prefix + c.description);
            }
        }
    }
}

}  // namespace
}  // namespace torvane::assertion
