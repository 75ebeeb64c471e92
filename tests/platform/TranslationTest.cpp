// The translation wrapper's own rule for values put into a template.
#include <gtest/gtest.h>

#include "platform/Translation.h"

namespace torvane {
namespace {

// No catalogue is bound here: the English template is the text.
TEST(Translation, FormatPutsTheValuesInOrderAndNeverReadsThemAsPlaceholders) {
    struct Case {
        const char* name;
        const char* text;
        std::initializer_list<std::string_view> values;
        const char* expected;
    };
    const Case cases[] = {
        {"one value", "Check %s.", {"the preference"}, "Check the preference."},
        {"two in order", "%s then %s", {"first", "second"}, "first then second"},
        {"at the ends", "%s%s", {"a", "b"}, "ab"},
        {"no placeholder", "Quit", {"unused"}, "Quit"},
        {"fewer values than placeholders", "%s and %s", {"x"}, "x and %s"},
        {"a value holding a placeholder", "%s %s", {"%s", "y"}, "%s y"},
        {"an empty value", "[%s]", {""}, "[]"},
        {"a lone percent", "100% of %s", {"it"}, "100% of it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trFormat(c.text, c.values), c.expected);
    }
    EXPECT_STREQ(tr("Quit"), "Quit");
}

}  // namespace
}  // namespace torvane
