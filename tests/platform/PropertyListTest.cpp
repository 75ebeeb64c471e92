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
    PropertyListValue::Dictionary environment{{"TARROW_TORVANE_URL", PropertyListValue(std::string("https://a.example"))}};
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
