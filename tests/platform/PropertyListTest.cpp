// Property lists read back from real files in both formats.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/ConfigFiles.h"
#include "platform/PropertyList.h"
#include "tests/support/TempDir.h"

namespace torvane::testing {
namespace {

using Format = PropertyList::Format;

TEST(PropertyList, ReadsDictionariesWrittenInBothFormats) {
    PropertyListValue::Dictionary environment{
        {"TARROW_TORVANE_URL", PropertyListValue(std::string("https://a.example"))}};
    PropertyListValue document(PropertyListValue::Dictionary{
        {"TorvaneURL", PropertyListValue(std::string(" host.example\n"))},
        {"Count", PropertyListValue(std::uint64_t{7})},
        {"Enabled", PropertyListValue(true)},
        {"EnvironmentVariables", PropertyListValue(environment)},
        {"List", PropertyListValue(PropertyListValue::Array{PropertyListValue(std::string("x"))})},
    });
    TempDir dir;
    FileSystemConfigFiles files;
    for (auto format : {Format::Xml, Format::Binary}) {
        SCOPED_TRACE(format == Format::Xml ? "xml" : "binary");
        auto path = dir.write(format == Format::Xml ? "a.plist" : "b.plist", PropertyList::serialize(document, format));
        auto read = files.readPropertyList(path);
        ASSERT_TRUE(read);
        ASSERT_TRUE(read->find("TorvaneURL") && read->find("TorvaneURL")->string());
        EXPECT_EQ(*read->find("TorvaneURL")->string(), " host.example\n");
        EXPECT_EQ(read->find("Count")->string(), nullptr);
        const auto* env = read->find("EnvironmentVariables");
        ASSERT_TRUE(env && env->dictionary());
        EXPECT_EQ(*env->find("TARROW_TORVANE_URL")->string(), "https://a.example");
        EXPECT_EQ(read->find("Missing"), nullptr);
        ASSERT_TRUE(read->find("List")->array());
        EXPECT_EQ(read->find("List")->find("x"), nullptr) << "find only looks into dictionaries";
    }
}

TEST(ConfigFiles, UnreadableMalformedOrSpecialFilesGiveNoValue) {
    TempDir dir;
    FileSystemConfigFiles files;
    auto binary = PropertyList::serialize(PropertyListValue(PropertyListValue::Dictionary{}), Format::Binary);
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // absent: no file
    };
    const Case cases[] = {
        {"missing", std::nullopt},
        {"empty", std::string()},
        {"text", std::string("TorvaneURL = https://x")},
        {"truncated XML", std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>A</key>")},
        {"truncated binary", binary.substr(0, binary.size() / 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(std::string(c.name) + ".plist");
        if (c.bytes) dir.write(std::string(c.name) + ".plist", *c.bytes);
        EXPECT_FALSE(files.readPropertyList(path));
    }
    EXPECT_FALSE(files.readPropertyList(dir.path().string())) << "a directory is not a file";

    // Only regular files are read; a FIFO would otherwise block the reader.
    auto fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(files.readFile(fifo));
    EXPECT_EQ(files.readFile(dir.write("token", "abc\n")), std::optional<std::string>("abc\n"));
}

}  // namespace
}  // namespace torvane::testing

namespace torvane::testing {
namespace {

PropertyListValue nestedArrays(int depth) {
    PropertyListValue value(std::string("leaf"));
    for (int i = 0; i < depth; ++i) value = PropertyListValue(PropertyListValue::Array{value});
    return value;
}

std::string nestedXml(int depth) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
    for (int i = 0; i < depth; ++i) text += "<array>";
    for (int i = 0; i < depth; ++i) text += "</array>";
    return text + "</plist>";
}

// Inputs the parser library cannot take (it asserts or overflows its stack)
// are refused before they reach it; what an agent writes still parses.
TEST(PropertyList, RefusesWhatTheParserLibraryCannotTake) {
    // {"é\0x": "v"}: a UTF-16 key holding U+0000, as plistlib writes it.
    const std::string nulUTF16Key(
        "\x62\x70\x6c\x69\x73\x74\x30\x30\xd1\x01\x02\x63\x00\xe9\x00\x00\x00\x78\x51\x76\x08\x0b\x12\x00\x00\x00"
        "\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x14",
        55);
    // {"a\0b": "v"}: an ASCII key the library would read as "a".
    const std::string nulASCIIKey(
        "\x62\x70\x6c\x69\x73\x74\x30\x30\xd1\x01\x02\x53\x61\x00\x62\x51\x76\x08\x0b\x0f\x00\x00\x00\x00\x00\x00"
        "\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x11",
        52);
    const std::string xmlWithNulReference =
        "<?xml version=\"1.0\"?><plist "
        "version=\"1.0\"><dict><key>Torvane&#0;URL</key><string>x</string></dict></plist>";
    const std::string hugeXml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>" +
                                std::string(PropertyList::maximumBytes, 'a') + "</string></plist>";
    struct Case {
        const char* name;
        std::string bytes;
        bool parses;
    };
    const Case cases[] = {
        {"binary, UTF-16 key with U+0000", nulUTF16Key, false},
        {"binary, ASCII key with NUL", nulASCIIKey, false},
        {"XML, key with a NUL character reference", xmlWithNulReference, false},
        {"XML, 50000 nested arrays", nestedXml(50000), false},
        {"XML, 65 nested arrays", nestedXml(65), false},
        {"XML, 64 nested arrays", nestedXml(64), true},
        {"binary, 65 nested arrays", PropertyList::serialize(nestedArrays(65), Format::Binary), false},
        {"binary, 63 nested arrays", PropertyList::serialize(nestedArrays(63), Format::Binary), true},
        {"larger than an agent writes", hugeXml, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PropertyList::parse(c.bytes).has_value(), c.parses);
    }
}

}  // namespace
}  // namespace torvane::testing
