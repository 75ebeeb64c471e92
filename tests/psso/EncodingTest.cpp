// Form encoding, key armour and key ids, and the machine UUID.
#include <gtest/gtest.h>

#include "assertion/P256.h"
#include "psso/DeviceUUID.h"
#include "psso/FormEncoding.h"
#include "psso/KeyEncoding.h"
#include "tests/support/TempDir.h"

namespace torvane::psso {
namespace {

// The P-256 base point G (SEC 2 v2 section 2.4.2, FIPS 186-4 D.1.2.3): a
// public key whose encodings are known independently of this code.
const char* const generatorX = "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296";
// Each coordinate is 64 hex digits, so fromHex gives exactly 32 bytes with no padding or trimming
// needed.
const char* const generatorY = "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";

// Reads two digits per byte, so "6B17" gives 0x6B, 0x17. The input must have an even length, as an
// odd last digit would become a byte of its own, and std::stoi throws on a pair that starts with
// no hex digit.
assertion::Bytes fromHex(const std::string& hex) {
    assertion::Bytes bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

assertion::EVPPKeyPtr generatorKey() {
    // 0x04 marks an uncompressed point: X and then Y follow in full, giving 1 + 32 + 32 = 65
    // bytes. Swapping the halves would describe a different point, so the loop order matters.
    assertion::Bytes point{0x04};
    for (const char* half : {generatorX, generatorY}) {
        auto bytes = fromHex(half);
        point.insert(point.end(), bytes.begin(), bytes.end());
    }
    return assertion::P256::publicKeyFromPoint(point);
}

TEST(FormEncodingTest, ComponentsKeepLettersMarksNumbersAndUnreservedOnly) {
    // Text outside ASCII is judged by character but escaped by byte: the euro sign is E2 82 AC in
    // UTF-8 and becomes three escapes. The no-break space literal is split in two because a hex
    // escape takes every hex digit after it, and would swallow the "b".
    struct Case {
        const char* name;
        std::string text;
        std::string encoded;
    } cases[] = {
        {"unreserved ASCII", "AZaz09-._~", "AZaz09-._~"},
        {"space, line feed, plus, slash, equals", " \n+/=", "%20%0A%2B%2F%3D"},
        {"other ASCII punctuation", "!*'();:@&$,?#[]%\"", "%21%2A%27%28%29%3B%3A%40%26%24%2C%3F%23%5B%5D%25%22"},
        {"letters outside ASCII stay", "jöhn.ÉQUIPE", "jöhn.ÉQUIPE"},
        {"CJK letters and Arabic-Indic digits stay", "名前٣", "名前٣"},
        {"combining mark stays", "e\xCC\x81", "e\xCC\x81"},
        {"symbols are encoded (euro, emoji)", "€😀", "%E2%82%AC%F0%9F%98%80"},
        {"no-break space is encoded",
         "a\xC2\xA0"
         "b",
         "a%C2%A0b"},
        {"superscript two is a number", "x²", "x²"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(percentEncodeFormComponent(c.text), c.encoded);
    }
    // 0xFF can't occur in UTF-8. The result is nullopt rather than an empty string, so a caller
    // can tell refused text from empty text.
    EXPECT_EQ(percentEncodeFormComponent("\xFF"), std::nullopt);
}

TEST(FormEncodingTest, BodiesJoinPairsInOrder) {
    // A missing value and a value that can't be encoded both leave "name=", so the pair keeps its
    // place in the body. "\xC3" is such a value: it opens a two-byte sequence that never ends.
    struct Case {
        const char* name;
        std::vector<QueryItem> items;
        std::string body;
    } cases[] = {
        {"empty list", {}, ""},
        {"one pair", {{"grant_type", "srv_challenge"}}, "grant_type=srv_challenge"},
        {"pair without value", {{"a", std::nullopt}, {"b", "1"}}, "a=&b=1"},
        {"PEM text",
         {{"k", "-----BEGIN PUBLIC KEY-----\nAB+/cd==\n-----END PUBLIC KEY-----"}},
         "k=-----BEGIN%20PUBLIC%20KEY-----%0AAB%2B%2Fcd%3D%3D%0A-----END%20PUBLIC%20KEY-----"},
        {"name needing encoding", {{"a b", "c"}}, "a%20b=c"},
        {"value that is not UTF-8", {{"n", "\xC3"}}, "n="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formURLEncodedBody(c.items), c.body);
    }
}

TEST(KeyEncodingTest, GeneratorPointArmourAndKeyID) {
    auto key = generatorKey();
    auto point = derRepresentation(key.get());
    ASSERT_TRUE(point);
    // The armour holds these 65 bytes directly: "BGsX" decodes to 04 6B 17, the point's first
    // bytes. Base64 turns 65 bytes into 88 characters, split into lines of 64 and 24.
    EXPECT_EQ(point->size(), 65u);
    // Expected values computed with Python's base64 and hashlib from the point above.
    EXPECT_EQ(pemRepresentation(key.get()),
              "-----BEGIN PUBLIC KEY-----\n"
              "BGsX0fLhLEJH+Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT+NC4v4af5uO5+tKfA+e\n"
              "FivOM1drMV7Oy7ZAaDe/UfU=\n"
              "-----END PUBLIC KEY-----");
    EXPECT_EQ(keyID(key.get()), "aYvqY9xEo0RmP_FCmuoQhC3ye2uZHvJYZrLGwCzcxb4");
}

TEST(KeyEncodingTest, EveryP256KeyGivesFourLinesAnd43CharacterIDs) {
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        auto key = assertion::P256::generateKey();
        std::string pem = pemRepresentation(key.get());
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Collects only lines that end in a line feed. The armour has none after its last line, so
        // that one is added after the loop.
        for (std::size_t end; (end = pem.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(pem.substr(start, end - start));
        }
        lines.push_back(pem.substr(start));
        // Must stop the test on failure, since the checks below index up to lines[3].
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[1].size(), 64u);
        EXPECT_EQ(lines[2].size(), 24u);
        EXPECT_EQ(lines[3], "-----END PUBLIC KEY-----");
        std::string id = keyID(key.get());
        // 32 bytes in base64 take 44 characters, the last being "="; without that padding 43
        // remain.
        EXPECT_EQ(id.size(), 43u);
        EXPECT_EQ(id.find('='), std::string::npos);
    }
}

TEST(KeyEncodingTest, NoKeyOrAnotherCurveGivesEmptyTexts) {
    EXPECT_EQ(pemRepresentation(static_cast<EVP_PKEY*>(nullptr)), "");
    EXPECT_EQ(keyID(nullptr), "");
    auto p384 = assertion::adoptKey(EVP_EC_gen("secp384r1"));
    // A null key also gives empty texts, so without this check a failed key generation would let
    // the lines below pass without testing the other curve.
    ASSERT_TRUE(p384);
    EXPECT_FALSE(derRepresentation(p384.get()));
    EXPECT_EQ(pemRepresentation(p384.get()), "");
    EXPECT_EQ(keyID(p384.get()), "");
}

// Without a product UUID the machine ID is never sent as it is: the expected
// values below were computed by systemd 252's own implementation,
// `systemd-id128 machine-id --app-specific=4831e2194d6841c9abf94def4f6e5242 -u`
// with each machine ID bind-mounted over /etc/machine-id.
TEST(DeviceUUIDTest, ProductUUIDElseApplicationSpecificMachineIDElseEmpty) {
    torvane::testing::TempDir dir;
    struct Case {
        const char* name;
        // nullopt means the file doesn't exist, which is a different case from a file with
        // unusable content.
        std::optional<std::string> product, machine;
        std::string uuid;
    } cases[] = {
        {"product UUID", "4C4C4544-0042-3510-8051-B4C04F4A4E32\n", "0123456789abcdef0123456789abcdef\n",
         "4C4C4544-0042-3510-8051-B4C04F4A4E32"},
        {"no product UUID: the machine ID hashed for this application", std::nullopt,
         "0123456789abcdef0123456789abcdef\n", "f47d707c-1a3d-4131-9a59-a6f32628933e"},
        {"another machine ID", std::nullopt, "5f3c1a9e8b2d4c6fa1e0b9d8c7f6e5d4\n",
         "c3458c22-f0b4-4d8f-a711-dcdf64ce7556"},
        {"machine ID in capitals reads the same", std::nullopt, "5F3C1A9E8B2D4C6FA1E0B9D8C7F6E5D4\n",
         "c3458c22-f0b4-4d8f-a711-dcdf64ce7556"},
        {"all ones", std::nullopt, "ffffffffffffffffffffffffffffffff\n", "89d7a5a0-5a66-4ee4-ab21-b4873bf65c0c"},
        {"unusable product UUID", "Not Settable\n", "0123456789abcdef0123456789abcdef\n",
         "f47d707c-1a3d-4131-9a59-a6f32628933e"},
        {"neither", std::nullopt, std::nullopt, ""},
        {"malformed machine ID", std::nullopt, "xyz\n", ""},
        {"machine ID with a non-hexadecimal digit", std::nullopt, "0123456789abcdef0123456789abcdeg\n", ""},
        {"machine ID of zeros (none)", std::nullopt, "00000000000000000000000000000000\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one directory. A product UUID left from an earlier case would win over
        // the machine ID of the next; removing a file that isn't there is no error.
        std::filesystem::remove(dir.file("product_uuid"));
        std::filesystem::remove(dir.file("machine-id"));
        if (c.product) dir.write("product_uuid", *c.product);
        if (c.machine) dir.write("machine-id", *c.machine);
        std::string uuid = deviceUUID(dir.file("product_uuid"), dir.file("machine-id"));
        EXPECT_EQ(uuid, c.uuid);
        if (c.machine && !c.product && !uuid.empty()) {
            // Version 4, RFC 4122 variant, and nothing of the machine ID in it.
            EXPECT_EQ(uuid[14], '4');
            // In the 8-4-4-4-12 layout, index 14 starts the third group and index 19 the fourth:
            // f47d707c-1a3d-4131-9a59-... has '4' and '9' there.
            EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
            // Eight digits are as long as the UUID's first group, so a machine ID copied straight
            // into the UUID would be found without a dash breaking the match.
            EXPECT_EQ(uuid.find(c.machine->substr(0, 8)), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace torvane::psso
