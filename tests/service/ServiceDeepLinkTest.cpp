// Deep links: acting on a usable window at once, or folding into the pending
// requests that the end of setup carries out.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/service/ServiceHarness.h"

namespace torvane::testing {
namespace {

Url link(std::string_view text) {
    auto url = Url::parse(text);
    EXPECT_TRUE(url) << text;
    return url.value_or(*Url::parse("torvane://"));
}

// Compares the full, ordered list of window calls. A script has to be queued before the reload,
// because it runs on the next page load, and the window is shown last.
TEST(ServiceDeepLinks, ActOnAUsableWindowAtOnce) {
    struct Case {
        const char* link;
        std::vector<std::string> windowCalls;  // "$page:NAME[?query]" expands to the page URL
        bool refetchSent = false;
    };
    // Hosts match in either case, and "_" counts as "-". Path and fragment are ignored. An unknown
    // or missing host still shows the window but loads nothing. An unusable category is dropped
    // while the install itself goes on.
    const Case cases[] = {
        {"torvane://POLICIES", {"reload $page:policies", "show Torvane Desktop"}},
        {"torvane://software/ignored/path?x=1#frag", {"reload $page:software", "show Torvane Desktop"}},
        {"TORVANE://self-service", {"reload $page:self-service", "show Torvane Desktop"}},
        {"torvane://unknown-page", {"show Torvane Desktop"}},
        {"torvane:no-host", {"show Torvane Desktop"}},
        {"torvane://update-all", {"runOnNextLoad update-all", "reload $page:self-service", "show Torvane Desktop"}},
        {"torvane://UPDATE_ALL", {"runOnNextLoad update-all", "reload $page:self-service", "show Torvane Desktop"}},
        {"torvane://install-all?category_id=42",
         {"runOnNextLoad install-all", "reload $page:self-service?category_id=42", "show Torvane Desktop"}},
        {"torvane://install_all?Category_ID=7",
         {"runOnNextLoad install-all", "reload $page:self-service?category_id=7", "show Torvane Desktop"}},
        {"torvane://install-all?category_id=4a",
         {"runOnNextLoad install-all", "reload $page:self-service", "show Torvane Desktop"}},
        {"torvane://install-all?category_id=",
         {"runOnNextLoad install-all", "reload $page:self-service", "show Torvane Desktop"}},
        {"torvane://install-all?category_id=%D9%A4%D9%A2",
         {"runOnNextLoad install-all", "reload $page:self-service", "show Torvane Desktop"}},
        {"torvane://install-all?category_id=x&category_id=5",
         {"runOnNextLoad install-all", "reload $page:self-service", "show Torvane Desktop"}},
        {"torvane://refetch", {"show Torvane Desktop"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        ServiceHarness h;
        h.startReady(2);
        // The count moves after the page loaded: a link that loads a page takes a new snapshot.
        h.loop->advance(BadgePoller::pollInterval);
        // The first poll was answered with 2 during startReady; this answers the next one with 5.
        // The page's own count stays at 2, since no page has loaded in between.
        h.http->answer(FakeHttp::summary(5));
        h.loop->drain();
        ASSERT_EQ(h.service->snapshot()._pageBadgeCount, 2);
        auto& window = h.window();
        // Drops the calls made by setup, so that only those caused by the link are compared.
        window.calls.clear();
        h.service->handleTorvaneURL(link(c.link));
        h.loop->drain();

        std::vector<std::string> expected;
        for (auto call : c.windowCalls) {
            auto at = call.find("$page:");
            if (at != std::string::npos) {
                // "$page:" is six characters long. From "reload $page:self-service?category_id=42"
                // this takes "self-service?category_id=42", which is then split at "?" into page
                // name and query.
                auto target = call.substr(at + 6);
                auto q = target.find('?');
                call =
                    call.substr(0, at) + h.pageURL(target.substr(0, q), q == std::string::npos ? "" : target.substr(q));
            }
            expected.push_back(call);
        }
        EXPECT_EQ(window.calls, expected);
        EXPECT_EQ(h.http->count(HttpRequest::Method::Post, "/refetch"), c.refetchSent ? 1u : 0u);
        EXPECT_EQ(h.windows.size(), 1u) << "a usable window is never replaced by a link";
        // Only a reload takes a new snapshot of the count, so those rows expect 5 and rows that
        // merely show the window keep 2.
        bool loadsAPage = std::any_of(c.windowCalls.begin(), c.windowCalls.end(),
                                      [](const std::string& call) { return call.starts_with("reload "); });
        EXPECT_EQ(h.service->snapshot()._pageBadgeCount, loadsAPage ? 5 : 2);
    }
}

// run() is not called here: handling the links and draining the loop is enough to bring setup to
// its end.
TEST(ServiceDeepLinks, LinksDuringSetupFoldIntoItsEnd) {
    struct Case {
        const char* name;
        std::vector<const char*> links;
        std::string firstPage;  // page name with optional query
        std::optional<std::string> script;
        bool refetchAtEnd = false;
    };
    // Requests merge instead of queueing. Update-all replaces an earlier page by self-service.
    // After install-all with category 42 it wins the script, but the category stays in the page's
    // query. An unknown host resets the page to the default.
    const Case cases[] = {
        {"page link", {"torvane://policies"}, "policies", {}},
        {"policies then update-all",
         {"torvane://policies", "torvane://update-all"},
         "self-service",
         "runOnNextLoad update-all"},
        {"install then update: update script, install category",
         {"torvane://install-all?category_id=42", "torvane://update_all"},
         "self-service?category_id=42",
         "runOnNextLoad update-all"},
        {"install with category",
         {"torvane://install-all?category_id=9"},
         "self-service?category_id=9",
         "runOnNextLoad install-all"},
        {"unknown host clears an earlier page", {"torvane://policies", "torvane://elsewhere"}, "self-service", {}},
        {"refetch waits for the configuration", {"torvane://refetch"}, "self-service", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceHarness h;
        h.configure();
        h.create();
        h.application->active = false;  // a link still shows the window at the end
        for (const char* text : c.links) h.service->handleTorvaneURL(link(text));
        // The links are only noted at this point; the base URL and token needed for a request are
        // read once the loop runs.
        EXPECT_TRUE(h.http->all.empty()) << "nothing is sent before the configuration is known";
        h.loop->drain();

        ASSERT_EQ(h.windows.size(), 1u);
        auto q = c.firstPage.find('?');
        std::vector<std::string> expected;
        // The script is expected ahead of the preload for the same reason as above: it must be
        // waiting when the page loads.
        if (c.script) expected.push_back(*c.script);
        expected.push_back("preload " +
                           h.pageURL(c.firstPage.substr(0, q), q == std::string::npos ? "" : c.firstPage.substr(q)));
        expected.push_back("show Torvane Desktop");
        EXPECT_EQ(h.window().calls, expected);
        EXPECT_EQ(h.http->count(HttpRequest::Method::Post, "/refetch"), c.refetchAtEnd ? 1u : 0u);

        auto state = h.service->snapshot();
        // The end of setup must use up each pending request and flag, whichever links set them.
        EXPECT_FALSE(state._pendingPage || state._pendingRefetch || state._pendingUpdateAll ||
                     state._pendingInstallAll || state._pendingInstallAllCategoryId || state._userRequestedTorvaneUI ||
                     state._isSettingUp);
    }
}

// The ID stays text, so "0042" keeps its zeros. The value is percent-decoded before the check:
// "%34%32" gives "42", but "4%202" gives "4 2" and is refused. The parameter name ignores case,
// and the first match decides: 3 wins over 4.
TEST(ServiceDeepLinks, CategoryIdRules) {
    struct Case {
        const char* link;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"torvane://install-all?category_id=42", "42"},
        {"torvane://install-all?CATEGORY_ID=0042", "0042"},
        {"torvane://install-all?category_id=%34%32", "42"},
        {"torvane://install-all?category_id=4%202", std::nullopt},
        {"torvane://install-all?category_id", std::nullopt},
        {"torvane://install-all?category_id=-1", std::nullopt},
        {"torvane://install-all?other=1&category_id=3&category_id=4", "3"},
        {"torvane://install-all", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(DevicePages::categoryID(link(c.link)), c.expected);
    }
}

}  // namespace
}  // namespace torvane::testing
