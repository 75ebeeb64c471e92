// The enrollment sheet's decisions and its height reports.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "browser/EnrollmentSheetRules.h"

namespace torvane {
namespace {

using Verdict = NavigationActionDecision::Verdict;
using T = NavigationType;

// The parse result stays optional and goes to decideAction unchecked, for the target as well as
// for the shown page.
std::optional<Url> parsedURL(const char* text) { return BrowserTerms::parseWebURL(text); }

// The server host is s.example in all rows; what varies is the target, the navigation type and the
// page shown.
TEST(EnrollmentSheetRules, NavigationsInTheSheet) {
    struct Case {
        const char* name;
        const char* target;
        NavigationType type;
        const char* shown;
        Verdict verdict;
        // A cancelled navigation with false here is simply dropped; with true the URL is handed on
        // to be opened outside the sheet.
        bool opensOutside;
    };
    // The type matters as much as the host. Scripts and form posts may go to another https host,
    // while a link may do so only if that host is already shown: p.example is allowed from
    // p.example but opened outside from s.example. Going back to another host is cancelled without
    // opening anything, and so is an ftp link.
    const Case cases[] = {
        {"server page", "https://S.example/x", T::linkActivated, "https://s.example/enroll", Verdict::allow, false},
        {"about", "about:blank", T::other, "https://s.example/enroll", Verdict::allow, false},
        {"authenticator", "com-okta-authenticator://x", T::linkActivated, "https://s.example/enroll", Verdict::cancel,
         true},
        {"script to any https host", "https://p.example/", T::other, "https://s.example/enroll", Verdict::allow, false},
        {"form post to any https host", "https://p.example/", T::formSubmitted, "https://s.example/enroll",
         Verdict::allow, false},
        {"link on the shown page's host", "https://p.example/b", T::linkActivated, "https://p.example/a",
         Verdict::allow, false},
        {"link to another https host", "https://x.example/", T::linkActivated, "https://s.example/enroll",
         Verdict::cancel, true},
        {"back to another host", "https://x.example/", T::backForward, "https://s.example/enroll", Verdict::cancel,
         false},
        {"http link", "http://x.example/", T::linkActivated, "https://s.example/enroll", Verdict::cancel, true},
        {"ftp link", "ftp://x.example/", T::linkActivated, "https://s.example/enroll", Verdict::cancel, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decision =
            EnrollmentSheetRules::decideAction("s.example", parsedURL(c.target), c.type, parsedURL(c.shown));
        EXPECT_EQ(decision.verdict, c.verdict);
        // Only the presence of the outside URL is compared, not its text.
        EXPECT_EQ(decision.openOutside.has_value(), c.opensOutside);
    }
}

// A response counts as a download by its type, by its path extension or because it cannot be
// shown, but an error status overrules these.
TEST(EnrollmentSheetRules, DownloadsAndHeightReports) {
    EXPECT_TRUE(
        EnrollmentSheetRules::isDownload({200, "application/x-apple-aspen-config", parsedURL("https://s/x"), true}));
    // The extension is matched without regard to case and outweighs the plain text type.
    EXPECT_TRUE(EnrollmentSheetRules::isDownload({200, "text/plain", parsedURL("https://s/p.MOBILECONFIG"), true}));
    // The 403 wins over both the PDF type and the .pdf path.
    EXPECT_FALSE(EnrollmentSheetRules::isDownload({403, "application/pdf", parsedURL("https://s/r.pdf"), true}));
    EXPECT_TRUE(EnrollmentSheetRules::isDownload({200, "application/x-foo", parsedURL("https://s/r"), false}));

    struct Case {
        std::optional<double> reported;
        std::optional<double> counted;
    };
    // Only a finite height above zero counts. Infinity would pass a plain greater-than-zero
    // comparison, so it needs its own refusal; NaN fails any such comparison.
    const Case cases[] = {{500.0, 500.0},
                          {0.0, std::nullopt},
                          {-5.0, std::nullopt},
                          {std::numeric_limits<double>::infinity(), std::nullopt},
                          {std::nan(""), std::nullopt},
                          {std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        // A missing report appears as -1 in the trace, a value that no row reports.
        SCOPED_TRACE(c.reported.value_or(-1));
        EXPECT_EQ(EnrollmentSheetRules::contentHeight(c.reported), c.counted);
    }
}

TEST(EnrollmentSheetRules, ThePageScriptCarriesTheHostAndStyleAsJSONStrings) {
    // The quote inside the host would end the script's string literal early if it were inserted
    // unescaped.
    auto script = EnrollmentSheetRules::pageScript("s.example\"x");
    EXPECT_NE(script.find("var torvaneHost = \"s.example\\\"x\";"), std::string::npos) << script;
    // The style's line break must arrive as a backslash and an n, because a raw line break inside
    // a quoted JavaScript string is a syntax error. Only the beginning of the style is searched
    // for.
    EXPECT_NE(script.find("\"#main-content { padding: 28px 32px; }\\n.content-with-sidebar { gap: 40px; }"),
              std::string::npos);
    // A leftover marker with this prefix would mean that some placeholder was not filled in.
    EXPECT_EQ(script.find("__TORVANE_"), std::string::npos);
}

}  // namespace
}  // namespace torvane
