/*
 * Checks where a toast page may go. Each navigation is allowed in the toast, handed to an outside
 * program or cancelled with a reason, depending on the toast's own origin, the target and whether
 * a link was clicked. Two smaller rules decide which HTTP statuses count as page errors and which
 * new-window requests are opened outside.
 */
#include "toast/ToastNavigationPolicy.h"

#include <gtest/gtest.h>

namespace torvane {
namespace {

using namespace ToastNavigationPolicy;
using Kind = ActionDecision::Kind;

TEST(ToastNavigationPolicyTest, NavigationActions) {
    ToastOrigin origin(*Url::parse("https://mdm.example.com/toast"));
    struct Case {
        const char* name;
        const char* url;
        bool link;
        ActionDecision expected;
    };
    const Case cases[] = {
        {"no URL", "", false, {Kind::cancel, std::nullopt}},
        {"same origin", "https://mdm.example.com/next", false, {Kind::allow, std::nullopt}},
        {"same origin, other case", "https://MDM.example.com/next", true, {Kind::allow, std::nullopt}},
        {"about:blank", "about:blank", false, {Kind::allow, std::nullopt}},
        {"link to another site", "https://example.org/", true, {Kind::openExternally, std::nullopt}},
        {"link over http", "http://example.org/", true, {Kind::openExternally, std::nullopt}},
        {"mailto link", "mailto:it@example.com", true, {Kind::openExternally, std::nullopt}},
        {"script redirect to another site",
         "https://example.org/",
         false,
         {Kind::cancel, "blocked navigation to https URL"}},
        {"link to a custom scheme", "torvane://install-all", true, {Kind::cancel, "blocked navigation to torvane URL"}},
        {"link to a file", "file:///etc/passwd", true, {Kind::cancel, "blocked navigation to file URL"}},
        {"about:srcdoc", "about:srcdoc", false, {Kind::cancel, "blocked navigation to about URL"}},
        {"unparsable", "::not a url", false, {Kind::cancel, "blocked navigation to ? URL"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decideAction(origin, Url::parse(c.url), c.url, c.link), c.expected);
    }
}

TEST(ToastNavigationPolicyTest, OnlyMainPageErrorsEndTheToast) {
    // Errors begin at 400, and both flags must be true for a status to be reported.
    EXPECT_EQ(httpErrorForResponse(true, true, 404), 404);
    EXPECT_EQ(httpErrorForResponse(true, true, 400), 400);
    EXPECT_EQ(httpErrorForResponse(true, true, 399), std::nullopt);
    EXPECT_EQ(httpErrorForResponse(false, true, 404), std::nullopt);  // an image or a frame
    EXPECT_EQ(httpErrorForResponse(true, false, 404), std::nullopt);
}

TEST(ToastNavigationPolicyTest, NewWindows) {
    // The page's own host goes outside too, unlike in an ordinary navigation. Schemes compare
    // without regard to case, and mailto, which a clicked link may open, is refused here.
    EXPECT_TRUE(opensNewWindowExternally(Url::parse("https://mdm.example.com/self")));
    EXPECT_TRUE(opensNewWindowExternally(Url::parse("HTTP://example.org/")));
    EXPECT_FALSE(opensNewWindowExternally(Url::parse("mailto:it@example.com")));
    EXPECT_FALSE(opensNewWindowExternally(std::nullopt));
}

}  // namespace
}  // namespace torvane
