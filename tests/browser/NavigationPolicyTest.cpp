// The window's navigation decisions and the sign-in flow, over a table of
// navigations with the page the web view shows; the clock is stepped by hand.
#include <gtest/gtest.h>

#include "browser/NavigationPolicy.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using Verdict = NavigationActionDecision::Verdict;
using T = NavigationType;

// Gives nullopt for text that does not parse, so callers that dereference the result must pass
// text that does.
std::optional<Url> url(const char* text) { return BrowserTerms::parseWebURL(text); }

// The policy reads its time through a lambda that returns now, so a test ages a flow by adding to
// now and never has to wait. The lambda captures this fixture's address, so a Fixture has to stay
// where it was built.
struct Fixture {
    std::chrono::steady_clock::time_point now{};
    NavigationPolicy policy{[this] { return now; }};
    Fixture() { policy.setTorvaneHost("s.example"); }
};

// A page on the host the Fixture sets, used as the starting point from which a sign-in flow can
// begin.
constexpr const char* serverPage = "https://s.example/device/tok/self-service";

// Each row gets its own Fixture, because a navigation that starts a flow changes the policy and
// would alter the rows after it.
TEST(NavigationPolicy, DecidesEachNavigationOutsideAFlow) {
    struct Case {
        const char* name;
        const char* target;
        NavigationType type;
        const char* shown;  // the page the web view shows (nullptr: none)
        Verdict verdict;
        bool opensOutside;
        bool goesHome;
        bool startsFlow;
    };
    // From the server page, a script or form post to another https host starts a flow, while a
    // link to the very same URL is cancelled and opened outside. A script going to http is opened
    // outside too and starts nothing. From a foreign page, or with no page shown, an outside
    // target leads home instead, and even a script starts no flow.
    const Case cases[] = {
        {"server host in capitals", "https://S.EXAMPLE/device/tok/policies", T::linkActivated, serverPage,
         Verdict::allow, false, false, false},
        {"about:blank", "about:blank", T::other, serverPage, Verdict::allow, false, false, false},
        {"link to an outside https page", "https://x.example/", T::linkActivated, serverPage, Verdict::cancel, true,
         false, false},
        {"link to an ftp URL", "ftp://x.example/f", T::linkActivated, serverPage, Verdict::cancel, false, false, false},
        {"mail link", "mailto:help@s.example", T::linkActivated, serverPage, Verdict::cancel, true, false, false},
        {"script navigation to an identity provider", "https://p.example/login", T::other, serverPage, Verdict::allow,
         false, false, true},
        {"form post to an identity provider", "https://p.example/login", T::formSubmitted, serverPage, Verdict::allow,
         false, false, true},
        {"link click to an identity provider", "https://p.example/login", T::linkActivated, serverPage, Verdict::cancel,
         true, false, false},
        {"script navigation to http", "http://p.example/login", T::other, serverPage, Verdict::cancel, true, false,
         false},
        {"authenticator outside a flow", "com-okta-authenticator://x", T::other, serverPage, Verdict::cancel, false,
         false, false},
        {"leaving a foreign page goes home", "https://x.example/", T::linkActivated, "https://y.example/",
         Verdict::cancel, false, true, false},
        {"no page shown counts as foreign", "https://x.example/", T::linkActivated, nullptr, Verdict::cancel, false,
         true, false},
        {"script from a foreign page starts no flow", "https://p.example/", T::other, "https://y.example/",
         Verdict::cancel, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The null pointer is turned into nullopt here so that it never reaches the parser.
        auto shown = c.shown ? url(c.shown) : std::nullopt;
        // The shown page fills both page arguments.
        auto decision = f.policy.decideAction(url(c.target), c.type, shown, shown);
        EXPECT_EQ(decision.verdict, c.verdict);
        EXPECT_EQ(decision.openOutside.has_value(), c.opensOutside);
        EXPECT_EQ(decision.navigateHome, c.goesHome);
        EXPECT_FALSE(decision.openTransparency);
        // A flow is visible from outside only through ssoHost, which holds a value while one is
        // running.
        EXPECT_EQ(f.policy.ssoHost().has_value(), c.startsFlow);
    }
}

// The steps build on one another: the policy remembers the flow's host between calls, and shown is
// moved along by hand as the web view would move. The first step is asserted because nothing after
// it makes sense without a flow.
TEST(NavigationPolicy, AFlowMovesByScriptAndFormAndEndsAtTheServer) {
    Fixture f;
    auto shown = url(serverPage);
    ASSERT_EQ(f.policy.decideAction(url("https://p.example/a"), T::other, shown, shown).verdict, Verdict::allow);
    EXPECT_EQ(f.policy.ssoHost(), "p.example");
    // This stays well within the 600 seconds that a flow may last.
    f.now += 100s;
    shown = url("https://p.example/a");
    // A link may be followed inside the flow as long as it stays on the flow's host.
    EXPECT_EQ(f.policy.decideAction(url("https://p.example/b"), T::linkActivated, shown, shown).verdict,
              Verdict::allow);
    // A form post may change hosts, and the flow moves with it from p.example to q.example.
    EXPECT_EQ(f.policy.decideAction(url("https://q.example/post"), T::formSubmitted, shown, shown).verdict,
              Verdict::allow);
    EXPECT_EQ(f.policy.ssoHost(), "q.example");
    shown = url("https://q.example/post");
    // A link, unlike a form post, cannot carry the flow to a third host; it is opened outside.
    auto outside = f.policy.decideAction(url("https://x.example/help"), T::linkActivated, shown, shown);
    EXPECT_EQ(outside.verdict, Verdict::cancel);
    ASSERT_TRUE(outside.openOutside);
    EXPECT_EQ(outside.openOutside->absoluteString(), "https://x.example/help");
    EXPECT_EQ(f.policy.ssoHost(), "q.example") << "a refused link keeps the flow";
    // The same scheme is dropped outside a flow. Within one it is passed on to be opened outside,
    // while the web view's own load is still cancelled.
    auto authenticator = f.policy.decideAction(url("com-okta-authenticator://push"), T::other, shown, shown);
    EXPECT_EQ(authenticator.verdict, Verdict::cancel);
    EXPECT_TRUE(authenticator.openOutside);
    // Permission to return to the server does not end the flow yet, since the page could still
    // fail to load.
    EXPECT_EQ(f.policy.decideAction(url(serverPage), T::formSubmitted, shown, shown).verdict, Verdict::allow);
    EXPECT_EQ(f.policy.ssoHost(), "q.example") << "the flow ends when the server page has loaded";
    // A finished page on another host must leave the flow alone; only one on the server's host
    // clears it.
    f.policy.serverPageFinished(url("https://x.example/"));
    EXPECT_TRUE(f.policy.ssoHost());
    f.policy.serverPageFinished(url(serverPage));
    EXPECT_FALSE(f.policy.ssoHost());
}

// Each row starts a flow on p.example at time zero, lets it age and then makes one more
// navigation. An abandoned flow has two effects that must come together: ssoHost is cleared and
// the window goes home.
TEST(NavigationPolicy, ABrokenOrExpiredFlowIsAbandonedAndGoesHome) {
    struct Case {
        const char* name;
        std::chrono::seconds age;
        const char* target;
        NavigationType type;
        bool abandoned;
        bool opensAuthenticator;
    };
    // The limit is inclusive: at 600 seconds the flow still holds, at 601 it is over, even for a
    // target it would otherwise accept. The last two rows are only a second old, so it is the
    // target that breaks the flow, even though the http one is on the flow's own host.
    const Case cases[] = {
        {"https on the flow's host at 600 s", 600s, "https://p.example/b", T::linkActivated, false, false},
        {"https on the flow's host at 601 s", 601s, "https://p.example/b", T::linkActivated, true, false},
        {"authenticator at 600 s", 600s, "com-okta-authenticator://x", T::other, false, true},
        {"authenticator at 601 s", 601s, "com-okta-authenticator://x", T::other, true, false},
        {"http on the flow's host", 1s, "http://p.example/b", T::other, true, false},
        {"mail link", 1s, "mailto:a@p.example", T::linkActivated, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto shown = url(serverPage);
        ASSERT_EQ(f.policy.decideAction(url("https://p.example/a"), T::other, shown, shown).verdict, Verdict::allow);
        // The clock moves after the flow has started, so the whole step counts as the flow's age.
        f.now += c.age;
        shown = url("https://p.example/a");
        auto decision = f.policy.decideAction(url(c.target), c.type, shown, shown);
        EXPECT_EQ(decision.navigateHome, c.abandoned);
        EXPECT_EQ(f.policy.ssoHost().has_value(), !c.abandoned);
        // The mail link is not opened here, although the same kind of link is opened outside when
        // no flow is running.
        EXPECT_EQ(decision.openOutside.has_value(), c.opensAuthenticator);
        // Only the https row at 600 seconds skips this check, as its navigation is neither
        // abandoned nor handed to the authenticator.
        if (c.abandoned || c.opensAuthenticator) {
            EXPECT_EQ(decision.verdict, Verdict::cancel);
        }
    }
}

// The host must be the server's and the end of the path must fit, with one segment for the token.
// The version segment may be v1 or latest, and a path prefix or a trailing slash does no harm. The
// last word is case-sensitive, and a path without a token is refused.
TEST(NavigationPolicy, RecognisesTheTransparencyLink) {
    struct Case {
        const char* url;
        bool expected;
    };
    const Case cases[] = {
        {"https://s.example/api/v1/torvane/device/tok/transparency", true},
        {"https://s.example/api/latest/torvane/device/other-token/transparency/", true},
        {"https://s.example/prefix/api/v1/torvane/device/tok/transparency", true},
        {"https://x.example/api/v1/torvane/device/tok/transparency", false},
        {"https://s.example/api/v1/torvane/device/tok/Transparency", false},
        {"https://s.example/api/v1/torvane/device/transparency", false},
    };
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The parsed URL is dereferenced unchecked, so any row added here needs text that parses.
        EXPECT_EQ(f.policy.isTransparencyEndpoint(*url(c.url)), c.expected);
    }
    auto shown = url(serverPage);
    // A click on such a link loads nothing in the web view; the decision asks for the transparency
    // view through its own flag.
    auto decision = f.policy.decideAction(url(cases[0].url), T::linkActivated, shown, shown);
    EXPECT_EQ(decision.verdict, Verdict::cancel);
    EXPECT_TRUE(decision.openTransparency);
}

// The status is weighed first, then type and extension, and last whether the web view can show the
// content.
TEST(NavigationPolicy, ResponsesFailDownloadOrShow) {
    struct Case {
        const char* name;
        std::optional<int> status;
        const char* mime;
        const char* url;
        bool canShow;
        NavigationResponseDecision expected;
    };
    using R = NavigationResponseDecision;
    // 401 and 403 fail the page even for a PDF, while a 500 page is shown like any other. Types
    // are matched exactly and extensions without regard to case: APPLICATION/PDF is no known
    // download type, so it is shown if possible and downloaded otherwise, whereas Agent.PKG is
    // downloaded despite its plain text type.
    const Case cases[] = {
        {"403 page", 403, "text/html", "https://s.example/device/t/self-service", true, R::cancelAsFailedPage},
        {"401 download", 401, "application/pdf", "https://s.example/r.pdf", true, R::cancelAsFailedPage},
        {"pdf", 200, "application/pdf", "https://s.example/report", true, R::download},
        {"PDF type in capitals on a txt path, shown", 200, "APPLICATION/PDF", "https://s.example/a.txt", true,
         R::allow},
        {"PDF type in capitals, not showable", 200, "APPLICATION/PDF", "https://s.example/a.txt", false, R::download},
        {"PKG extension in capitals", 200, "text/plain", "https://s.example/Agent.PKG", true, R::download},
        {"Debian package", 200, "application/vnd.debian.binary-package", "https://s.example/a", true, R::download},
        {"rpm by extension", 200, "text/plain", "https://s.example/agent.rpm", true, R::download},
        {"html page", 200, "text/html", "https://s.example/", true, R::allow},
        {"500 page is shown", 500, "text/html", "https://s.example/", true, R::allow},
    };
    // One Fixture can serve all rows because no navigation here starts a flow.
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(f.policy.decideResponse({c.status, c.mime, url(c.url), c.canShow}), c.expected);
    }
}

TEST(NavigationPolicy, NewWindowsNeverOpenAWindow) {
    using K = NewWindowDecision::Kind;
    struct Case {
        const char* name;
        const char* url;
        bool inFlow;
        K expected;
    };
    // The flow decides two pairs of rows: p.example loads in the window during a flow and opens
    // outside without one, and the authenticator opens outside during a flow and is ignored
    // without one. On the server's host, the enrollment and transparency pages are picked out
    // before the general case of loading in the window.
    const Case cases[] = {
        {"enrollment page", "https://s.example/device/t/enroll", false, K::enrollmentSheet},
        {"transparency link", "https://s.example/api/v1/torvane/device/t/transparency", false, K::transparency},
        {"other server page", "https://s.example/device/t/policies", false, K::loadInWindow},
        {"outside https page", "https://x.example/", false, K::openOutside},
        {"the flow's host", "https://p.example/x", true, K::loadInWindow},
        {"the flow's host without a flow", "https://p.example/x", false, K::openOutside},
        {"ftp page", "ftp://x.example/", false, K::nothing},
        {"authenticator in a flow", "com-okta-authenticator://x", true, K::openOutside},
        {"authenticator outside a flow", "com-okta-authenticator://x", false, K::nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The decision itself is dropped; the call is made for its side effect of starting a flow
        // on p.example.
        if (c.inFlow) {
            auto shown = url(serverPage);
            f.policy.decideAction(url("https://p.example/a"), T::other, shown, shown);
        }
        EXPECT_EQ(f.policy.decideNewWindow(url(c.url)).kind, c.expected);
    }
}

// The parser has to be more lenient than the strict URI grammar, because the addresses can contain
// unescaped characters.
TEST(BrowserTerms, ReadsURIsAsWebKitHandsThemOver) {
    struct Case {
        const char* text;
        const char* host;
        bool parses;
    };
    // Brackets, bars, braces, a caret and a space are all accepted as they stand. The host comes
    // out in lower case and without its port, so S.example:8443 gives s.example. A mail address
    // parses but has no host, and empty text does not parse.
    const Case cases[] = {
        {"https://S.example:8443/a?ids[]=1&x=a|b{c}^", "s.example", true},
        {"https://s.example/path with space", "s.example", true},
        {"mailto:someone@example.com", nullptr, true},
        {"", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = BrowserTerms::parseWebURL(c.text);
        EXPECT_EQ(parsed.has_value(), c.parses);
        if (!parsed) continue;
        // A null host in the table means that the URL parses and hostOf still returns nullopt.
        EXPECT_EQ(BrowserTerms::hostOf(parsed), c.host ? BrowserTerms::Host(c.host) : std::nullopt);
    }
}

}  // namespace
}  // namespace torvane
