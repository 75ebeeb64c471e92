// The translation wrapper's own rule for values put into a template.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "platform/Translation.h"

namespace torvane {
namespace {

// The English templates (no catalogue has them).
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
        {"no placeholder", "No placeholder", {"unused"}, "No placeholder"},
        {"fewer values than placeholders", "%s and %s", {"x"}, "x and %s"},
        {"a value holding a placeholder", "%s %s", {"%s", "y"}, "%s y"},
        {"an empty value", "[%s]", {""}, "[]"},
        {"a lone percent", "100% of %s", {"it"}, "100% of it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trFormat(c.text, c.values), c.expected);
    }
}

// Our texts follow the user's language while the process's locale stays C, so
// that the system's messages in the log (strerror) stay English.
TEST(Translation, OnlyOurTextsFollowTheUsersLanguage) {
    ::setenv("LC_ALL", "C.UTF-8", 1);
    ::setenv("LANGUAGE", "de", 1);
    translation::start(TORVANE_LOCALE_DIR);
    EXPECT_STREQ(tr("Quit"), "Beenden");
    EXPECT_STREQ(std::setlocale(LC_MESSAGES, nullptr), "C");
    EXPECT_STREQ(std::strerror(ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace torvane
