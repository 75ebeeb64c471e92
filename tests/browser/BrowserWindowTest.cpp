// The window's core on a stand-in view: overlay, title, the checks after each
// load, queued scripts, failures, the load time-out, downloads that finish and
// the transparency link. Timers run on a manual clock.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "browser/BrowserWindow.h"
#include "platform/Log.h"
#include "tests/support/ManualMainLoop.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// A view that records what the window asks of it. The window owns the view, so everything worth
// reading or setting lives in Shared, which the test holds as well.
struct FakeView final : BrowserView {
    struct Shared {
        std::vector<std::string> loads;
        int reloads = 0, stops = 0, sheetReloads = 0, sheetStops = 0;
        // The address of the page now shown. load() leaves it alone, so a test sets it itself to
        // say which page arrived.
        std::optional<std::string> current;
        std::vector<std::string> scripts;
        // What the script looking for the server's error page returns; "error" makes the window
        // report a failure.
        std::string errorCheckAnswer = "ok";
        // Tests also set the window flag by hand: windowDidClose() only tells the core about a
        // closing, so the flag has to be cleared first. The sheet flag stays set until a test
        // replaces the whole Shared.
        bool window = false, sheet = false;
        std::string title;
        int windowsOpened = 0, overlaysShown = 0, overlaysRemoved = 0;
        // The fade's completion is kept here instead of being called, so a test can look at the
        // state during the fade and then end it.
        std::function<void()> pendingFade;
        std::vector<std::string> openedOutside, openedFiles, sheetURLs;
        // Our page for an unreachable server, as asked for: "reason|host|url".
        std::vector<std::string> unreachablePages;
    };
    explicit FakeView(std::shared_ptr<Shared> shared) : s(std::move(shared)) {}
    std::shared_ptr<Shared> s;

    void load(const Url& url) override { s->loads.push_back(url.absoluteString()); }
    void reload() override { ++s->reloads; }
    void stopLoading() override { ++s->stops; }
    std::optional<Url> currentURL() const override { return s->current ? Url::parse(*s->current) : std::nullopt; }
    // Answers before returning, so a test needs no extra step to let a script finish. Scripts
    // other than the error check get no value.
    void evaluate(const std::string& script, std::function<void(std::optional<std::string>)> done) override {
        s->scripts.push_back(script);
        done(script == BrowserWindow::errorCheckScript() ? std::optional(s->errorCheckAnswer) : std::nullopt);
    }
    // Puts the request on one line, with "-" for an absent host, so that a test can compare
    // reason, host and address together.
    void showUnreachablePage(UnreachableReason reason, const std::optional<std::string>& host,
                             const Url& failedURL) override {
        s->unreachablePages.push_back(std::string(UnreachablePage::reasonText(reason)) + "|" + host.value_or("-") +
                                      "|" + failedURL.absoluteString());
    }
    bool hasWindow() const override { return s->window; }
    void openWindow(std::string_view title) override {
        s->window = true;
        s->title = title;
        ++s->windowsOpened;
    }
    void presentWindow() override {}
    bool isWindowVisible() const override { return s->window; }
    void setWindowTitle(std::string_view title) override { s->title = title; }
    void showOverlay() override { ++s->overlaysShown; }
    void fadeOutOverlay(std::function<void()> done) override { s->pendingFade = std::move(done); }
    void removeOverlay() override { ++s->overlaysRemoved; }
    bool hasEnrollmentSheet() const override { return s->sheet; }
    void presentEnrollmentSheet(const Url& url) override {
        s->sheet = true;
        s->sheetURLs.push_back(url.absoluteString());
    }
    void reloadEnrollmentSheet() override { ++s->sheetReloads; }
    void stopEnrollmentSheetLoading() override { ++s->sheetStops; }
    void openOutside(const Url& url) override { s->openedOutside.push_back(url.absoluteString()); }
    void openProfile(const std::string& path) override { s->openedFiles.push_back(path); }
};

// Holds each request with its completion and answers nothing by itself; a test picks the moment
// and the result by calling the stored completion.
struct FakeHttp final : HttpClient {
    std::deque<std::pair<HttpRequest, std::function<void(HttpResult)>>> sent;
    void send(HttpRequest request, std::function<void(HttpResult)> completion) override {
        sent.emplace_back(std::move(request), std::move(completion));
    }
};

// The server's host is s.example in most of these tests; pages on other hosts stand for identity
// providers or foreign sites.
constexpr const char* home = "https://s.example/device/tok/self-service";

class BrowserWindowCore : public ::testing::Test {
protected:
    // The factory ignores the window pointer it is offered, because the tests call the window's
    // callbacks directly instead of having the view do it.
    BrowserWindowCore() {
        BrowserWindow::Environment environment;
        environment.mainLoop = loop;
        environment.http = http;
        environment.now = [this] { return now; };
        environment.makeView = [this](std::weak_ptr<BrowserWindow>) { return std::make_unique<FakeView>(view); };
        window = BrowserWindow::create(std::move(environment));
        window->onNavigationError = [this] { ++navigationErrors; };
        window->onWindowShow = [this] { ++shows; };
    }
    void preload() { window->preload(*Url::parse(home)); }
    // Plays the end of a load. The address must be set before didFinishLoad(), because what the
    // window does next depends on which page it finds; draining the loop then runs whatever it
    // posted.
    void finish(const char* shownURL = home) {
        view->current = shownURL;
        window->didFinishLoad();
        loop->drain();
    }
    int count(const std::string& script) const {
        return int(std::count(view->scripts.begin(), view->scripts.end(), script));
    }

    std::shared_ptr<testing::ManualMainLoop> loop = std::make_shared<testing::ManualMainLoop>();
    std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
    std::shared_ptr<FakeView::Shared> view = std::make_shared<FakeView::Shared>();
    // Stays at its initial value in these tests; time-outs are driven by advancing the loop
    // instead.
    std::chrono::steady_clock::time_point now{};
    // Declared after the loop, the HTTP client, the view and the clock, so it is destroyed before
    // them.
    std::shared_ptr<BrowserWindow> window;
    int navigationErrors = 0;
    int shows = 0;
};

TEST_F(BrowserWindowCore, OverlayCoversTheFirstLoadOnlyAndTheTitleBecomesTheDefault) {
    window->show();
    EXPECT_EQ(view->windowsOpened, 0) << "no show before preload";
    EXPECT_FALSE(window->isAvailable());
    EXPECT_FALSE(window->isWindowVisible());
    preload();
    EXPECT_EQ(view->loads, std::vector<std::string>{home});
    window->show("Setting up");
    EXPECT_EQ(view->overlaysShown, 1);
    EXPECT_EQ(view->title, "Setting up");
    // The blur script accompanies the overlay when the window opens, so one opening gives one run.
    EXPECT_EQ(count(BrowserWindow::blurScript), 1);
    EXPECT_EQ(shows, 1);
    EXPECT_TRUE(window->isWindowVisible());
    window->show();
    EXPECT_EQ(view->windowsOpened, 1) << "a second show only brings it forward";
    EXPECT_EQ(shows, 1);

    // Closing during the overlay removes it at once; the next show builds a new one.
    view->window = false;
    window->windowDidClose();
    EXPECT_EQ(view->overlaysRemoved, 1);
    EXPECT_FALSE(window->isWindowVisible());
    EXPECT_TRUE(window->isAvailable());
    window->show("Setting up");
    EXPECT_EQ(view->overlaysShown, 2);

    // The end of the first load brings back the default title at once, but the overlay counts as
    // shown until the view reports that its fade is complete.
    finish();
    EXPECT_EQ(view->title, BrowserWindowInterface::windowTitle);
    ASSERT_TRUE(view->pendingFade);
    EXPECT_TRUE(window->isOverlayShown()) << "until the fade completes";
    view->pendingFade();
    EXPECT_FALSE(window->isOverlayShown());

    view->window = false;
    window->windowDidClose();
    window->show();
    EXPECT_EQ(view->overlaysShown, 2) << "no overlay once a page has loaded";
    // Three openings: the first, the one after closing during the overlay, and this one. The
    // repeated show() on an open window did not count.
    EXPECT_EQ(shows, 3);
}

// The page here is on a foreign host and the check still runs, so it does not depend on whose page
// has loaded. The answer alone decides whether an error is reported.
TEST_F(BrowserWindowCore, TheErrorPageCheckRunsAfterEveryLoad) {
    preload();
    struct Case {
        const char* name;
        const char* answer;
        int errors;
    };
    const Case cases[] = {{"two phrases", "error", 1}, {"one phrase", "ok", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        navigationErrors = 0;
        view->errorCheckAnswer = c.answer;
        finish("https://p.example/not-a-server-page");
        EXPECT_EQ(navigationErrors, c.errors);
    }
}

TEST_F(BrowserWindowCore, AQueuedScriptRunsOnceOnTheNextServerPage) {
    preload();
    window->runOnNextLoad("first()");
    // There is room for one script, so the second call replaces the first, which is why first() is
    // expected not to run at all.
    window->runOnNextLoad("second()");
    finish("https://p.example/login");
    EXPECT_EQ(count("second()"), 0) << "kept on an identity provider's page";
    // Finishing two server pages shows that the script is dropped once it has run.
    finish();
    finish();
    EXPECT_EQ(count("first()"), 0);
    EXPECT_EQ(count("second()"), 1);
    window->runOnNextLoad("third()");
    // Marks the window as open without going through show(), just so that it can be closed.
    view->window = true;
    window->windowDidClose();
    finish();
    EXPECT_EQ(count("third()"), 0) << "closing the window drops it";
}

TEST_F(BrowserWindowCore, FailedLoadsEndTheFlowAndReportExceptCancellations) {
    preload();
    view->current = home;
    // From the server's page, a clicked link to a foreign host is refused, while a navigation of
    // another kind is allowed and begins a sign-in flow, whose host ssoHost() then holds.
    ASSERT_FALSE(window->decideNavigationAction(Url::parse("https://x.example/"), NavigationType::linkActivated));
    ASSERT_TRUE(window->decideNavigationAction(Url::parse("https://p.example/"), NavigationType::other));
    ASSERT_TRUE(window->policy().ssoHost());
    // The argument says whether the load was cancelled. A cancellation reports nothing and keeps
    // the sign-in flow; the real failure below does the opposite on both counts.
    window->didFailLoad(true);
    EXPECT_EQ(navigationErrors, 0);
    EXPECT_TRUE(window->policy().ssoHost());
    window->didFailLoad(false);
    EXPECT_EQ(navigationErrors, 1);
    EXPECT_FALSE(window->policy().ssoHost());
}

// Which failures put our page for an unreachable server in place of the page,
// with what reason, host and address; every one still reports the failure.
TEST_F(BrowserWindowCore, ANetworkFailureShowsOurPageWithItsReasonAndHost) {
    using Steps = std::function<void(BrowserWindow&)>;
    struct Case {
        const char* name;
        Steps fail;
        std::vector<std::string> pages;
        int errors;
    };
    const std::string policies = "https://s.example/device/tok/policies";
    // A failure without a reason is reported but shows no page of ours. When no failing address is
    // given, the page falls back on the address being loaded, here home.
    const Case cases[] = {
        {"cancelled", [](BrowserWindow& w) { w.didFailLoad(true); }, {}, 0},
        {"refused by the engine", [](BrowserWindow& w) { w.didFailLoad(false); }, {}, 1},
        {"connection refused",
         [](BrowserWindow& w) { w.didFailLoad(UnreachableReason::cannotConnect, Url::parse(home)); },
         {"Torvane Desktop cannot connect to the server.|s.example|" + std::string(home)},
         1},
        {"a server page other than home",
         [&](BrowserWindow& w) { w.didFailLoad(UnreachableReason::untrustedCertificate, Url::parse(policies)); },
         {"The server's certificate is not trusted.|s.example|" + policies},
         1},
        {"no failing address given",
         [](BrowserWindow& w) { w.didFailLoad(UnreachableReason::hostNotFound, std::nullopt); },
         {"The server's name could not be found.|s.example|" + std::string(home)},
         1},
        {"the main resource's time-out",
         [this](BrowserWindow&) { loop->advance(BrowserWindow::loadTimeout); },
         {"The connection to the server timed out.|s.example|" + std::string(home)},
         1},
    };
    // All cases share one window, so each starts from an empty record and a new preload, and ends
    // by committing a load, which keeps our page from carrying over into the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *view = FakeView::Shared{};
        navigationErrors = 0;
        preload();
        view->current = home;
        window->didStartLoad();
        c.fail(*window);
        loop->drain();
        EXPECT_EQ(view->unreachablePages, c.pages);
        // The window counts our page as showing from the moment it asks the view for it;
        // didShowUnreachablePage() is not called in this test.
        EXPECT_EQ(window->isShowingUnreachablePage(), !c.pages.empty());
        EXPECT_EQ(navigationErrors, c.errors);
        // A page that commits takes its place.
        window->didStartLoad();
        window->didCommitLoad();
        EXPECT_FALSE(window->isShowingUnreachablePage());
    }
}

TEST_F(BrowserWindowCore, OurPageEndsTheOverlayButRunsNoPageCheckAndKeepsTheQueuedScript) {
    preload();
    window->show("Setting up");
    window->runOnNextLoad("press()");
    // The load has to start and fail before didShowUnreachablePage() reports that our page is up,
    // the same order as in the other tests of this page.
    window->didStartLoad();
    window->didFailLoad(UnreachableReason::cannotConnect, Url::parse(home));
    // Our page appears under the address that failed, here home, so the address cannot tell it
    // from the server's page. The window learns the difference from being told through
    // didShowUnreachablePage() instead of didFinishLoad().
    view->current = home;
    window->didShowUnreachablePage();
    loop->drain();
    EXPECT_EQ(view->title, BrowserWindowInterface::windowTitle);
    ASSERT_TRUE(view->pendingFade) << "the overlay fades out";
    view->pendingFade();
    EXPECT_FALSE(window->isOverlayShown());
    EXPECT_EQ(count(BrowserWindow::errorCheckScript()), 0) << "no check for the server's error page on ours";
    EXPECT_EQ(window->pendingPostLoadJS(), "press()") << "kept for the server's page";
    EXPECT_EQ(navigationErrors, 1) << "the failure alone";

    ASSERT_TRUE(window->retryUnreachablePage());
    window->didStartLoad();
    window->didCommitLoad();
    // The queued script survived the failure and the retry, and the first page that really comes
    // from the server uses it up.
    finish();
    EXPECT_EQ(count("press()"), 1) << "runs on the page once it loads";
}

TEST_F(BrowserWindowCore, AWindowShownOverOurPageHasNoOverlay) {
    preload();
    window->didStartLoad();
    window->didFailLoad(UnreachableReason::cannotConnect, Url::parse(home));
    window->didShowUnreachablePage();
    // No server page has loaded yet, which would normally bring the overlay, but our page already
    // gives the user something to read.
    window->show();
    EXPECT_EQ(view->windowsOpened, 1);
    EXPECT_EQ(view->overlaysShown, 0) << "our page shows, not the loading overlay";
}

// Try Again (the page's button, the menu's reload, or a caller that knows the
// network is back) loads the failed page once, and only while ours shows.
TEST_F(BrowserWindowCore, TryAgainLoadsTheFailedPageOnceAndOnlyWhileOurPageShows) {
    int retryRequests = 0;
    window->onRetryRequested = [&] { ++retryRequests; };
    preload();
    finish();
    // Forgets the preload, so that the later comparisons list nothing but retries.
    view->loads.clear();
    EXPECT_FALSE(window->retryUnreachablePage()) << "nothing to try again";
    window->didAskToRetry();
    EXPECT_EQ(retryRequests, 0) << "a button on another page is not ours";

    const std::string policies = "https://s.example/device/tok/policies";
    window->didStartLoad();
    window->didFailLoad(UnreachableReason::cannotConnect, Url::parse(policies));
    window->didShowUnreachablePage();
    // The button only passes the wish on through onRetryRequested; nothing loads until the owner
    // calls retryUnreachablePage().
    window->didAskToRetry();
    EXPECT_EQ(retryRequests, 1) << "the button goes to the owner";
    EXPECT_TRUE(view->loads.empty()) << "which decides";

    // The first call starts the load and returns true. Until that load ends, both a second call
    // and reloadCurrent() do nothing, so the address is loaded once.
    EXPECT_TRUE(window->retryUnreachablePage());
    EXPECT_FALSE(window->retryUnreachablePage()) << "not while the retry is under way";
    window->reloadCurrent();
    EXPECT_EQ(view->loads, std::vector<std::string>{policies}) << "the page that failed, once";
    EXPECT_EQ(view->reloads, 0);

    // Still down: the retry fails, our page again; then a cancelled retry leaves it to try again.
    window->didStartLoad();
    window->didFailLoad(UnreachableReason::cannotConnect, Url::parse(policies));
    EXPECT_EQ(view->unreachablePages.size(), 2u);
    // While our page shows, the menu's reload loads the failed address again rather than reloading
    // the view, which would only bring back our own page.
    window->reloadCurrent();
    window->didStartLoad();
    // A cancelled retry is not a new failure: our page stays, and the next retry is accepted.
    window->didFailLoad(true);
    EXPECT_TRUE(window->isShowingUnreachablePage());
    EXPECT_TRUE(window->retryUnreachablePage());
    // One entry each for the first retry, the menu's reload and the retry after the cancellation.
    EXPECT_EQ(view->loads, (std::vector<std::string>{policies, policies, policies}));

    // The server answers: its page takes the place of ours, and retrying does nothing more.
    window->didStartLoad();
    // Once the server's page commits, ours is gone, so the reload below goes to the view again and
    // adds nothing to the list of loads.
    window->didCommitLoad();
    finish(policies.c_str());
    EXPECT_FALSE(window->retryUnreachablePage());
    window->reloadCurrent();
    EXPECT_EQ(view->reloads, 1) << "the menu's reload is a reload again";
    EXPECT_EQ(view->loads.size(), 3u);

    // A load of the service's under way (a rotated token, say) is not doubled.
    window->didStartLoad();
    window->didFailLoad(UnreachableReason::cannotConnect, Url::parse(policies));
    // The service has chosen where to go while our page still shows. A retry now returns false, so
    // the last load stays home and is not replaced by the page that failed.
    window->reload(*Url::parse(home));
    EXPECT_FALSE(window->retryUnreachablePage());
    EXPECT_EQ(view->loads.back(), home);
}

// The page names the identity provider that could not be reached, but retrying starts again from
// home. This differs from a failed page of the server, which is loaded again at its own address.
TEST_F(BrowserWindowCore, AnIdentityProviderOutOfReachIsTriedAgainFromHome) {
    preload();
    finish();
    view->loads.clear();
    window->didStartLoad();
    window->didFailLoad(UnreachableReason::hostNotFound, Url::parse("https://idp.example/login?state=1"));
    EXPECT_EQ(view->unreachablePages,
              std::vector<std::string>{
                  "The server's name could not be found.|idp.example|https://idp.example/login?state=1"});
    EXPECT_TRUE(window->retryUnreachablePage());
    EXPECT_EQ(view->loads, std::vector<std::string>{home});
}

// The bound is the main resource's: from the load until its response is
// committed, for every load of the window and of the sheet.
TEST_F(BrowserWindowCore, TheMainResourceOfEveryLoadIsBoundedBySixtySeconds) {
    using Steps = std::function<void(BrowserWindow&)>;
    // An empty after step means that nothing happens at 59.999 s, so the time-out is expected to
    // strike one millisecond later.
    struct Case {
        const char* name;
        Steps before;  // up to the moment the clock starts
        Steps after;   // after 59.999 s
        int stops, sheetStops, errors;
    };
    // A load that ran to its end and so lifted its own bound; what a case does next is then the
    // only thing being timed.
    auto loaded = [](BrowserWindow& w) {
        w.preload(*Url::parse(home));
        w.didStartLoad();
        w.didCommitLoad();
        w.didFinishLoad();
    };
    const Case cases[] = {
        {"a preload never answered", [](BrowserWindow& w) { w.preload(*Url::parse(home)); }, nullptr, 1, 0, 1},
        {"a preload that started and was never answered",
         [](BrowserWindow& w) {
             w.preload(*Url::parse(home));
             w.didStartLoad();
         },
         nullptr, 1, 0, 1},
        {"committed at 59.999 s, still fetching images", [](BrowserWindow& w) { w.preload(*Url::parse(home)); },
         [](BrowserWindow& w) {
             w.didStartLoad();
             w.didCommitLoad();
         },
         0, 0, 0},
        {"an older load's end is not this load's",
         [](BrowserWindow& w) {
             w.preload(*Url::parse(home));
             // No didStartLoad() comes between the preload and these two calls, so they belong to
             // a load that the preload replaced and must leave the new bound in force.
             w.didFailLoad(true);
             w.didCommitLoad();
         },
         nullptr, 1, 0, 1},
        {"a reload (Reload Page)",
         [&](BrowserWindow& w) {
             loaded(w);
             w.reloadCurrent();
         },
         nullptr, 1, 0, 1},
        {"a reload with a URL",
         [&](BrowserWindow& w) {
             loaded(w);
             w.reload(*Url::parse(home));
         },
         nullptr, 1, 0, 1},
        {"a load the page starts itself",
         [&](BrowserWindow& w) {
             loaded(w);
             // The window did not ask for this load, so the start notice is the only thing that
             // can set the bound.
             w.didStartLoad();
         },
         nullptr, 1, 0, 1},
        {"the enrollment sheet's page",
         [&](BrowserWindow& w) {
             loaded(w);
             w.show();
             // The sheet has a bound of its own. When it runs out, the sheet stops loading, the
             // window's page goes on, and no navigation error is reported.
             w.didRequestNewWindow(Url::parse("https://s.example/device/tok/enroll"));
         },
         nullptr, 0, 1, 0},
        {"the enrollment sheet's reload",
         [&](BrowserWindow& w) {
             loaded(w);
             w.show();
             w.didRequestNewWindow(Url::parse("https://s.example/device/tok/enroll"));
             w.didStartEnrollmentSheetLoad();
             w.didCommitEnrollmentSheetLoad();
             // With the sheet up, the reload goes to the sheet and must set a new bound, since the
             // commit just before lifted the first one.
             w.reloadCurrent();
         },
         nullptr, 0, 1, 0},
        {"a load the sheet's page starts itself, committed",
         [&](BrowserWindow& w) {
             loaded(w);
             w.show();
             w.didRequestNewWindow(Url::parse("https://s.example/device/tok/enroll"));
             w.didStartEnrollmentSheetLoad();
             w.didCommitEnrollmentSheetLoad();
             // This second start sets the bound again; the commit at 59.999 s lifts it just in
             // time, so nothing is stopped.
             w.didStartEnrollmentSheetLoad();
         },
         [](BrowserWindow& w) { w.didCommitEnrollmentSheetLoad(); }, 0, 0, 0},
    };
    // Each case builds its own window, so no bound or page is left over from the case before. The
    // loop and its clock are shared, which works because every step advances by a relative time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *view = FakeView::Shared{};
        navigationErrors = 0;
        BrowserWindow::Environment environment;
        environment.mainLoop = loop;
        environment.http = http;
        environment.now = [this] { return now; };
        environment.makeView = [this](std::weak_ptr<BrowserWindow>) { return std::make_unique<FakeView>(view); };
        auto w = BrowserWindow::create(std::move(environment));
        w->onNavigationError = [this] { ++navigationErrors; };
        c.before(*w);
        // 59.999 s and then 1 ms bring the clock to exactly 60 s, so a bound set too short or too
        // long by a millisecond is caught.
        loop->advance(59'999ms);
        EXPECT_EQ(view->stops + view->sheetStops, 0) << "not before 60 s";
        if (c.after) c.after(*w);
        loop->advance(1ms);
        loop->drain();
        EXPECT_EQ(view->stops, c.stops);
        EXPECT_EQ(view->sheetStops, c.sheetStops);
        EXPECT_EQ(navigationErrors, c.errors);
        // What stopping yields: a cancellation, which is no second failure.
        w->didFailLoad(true);
        EXPECT_EQ(navigationErrors, c.errors);
        // Waiting five more minutes shows that the bound is used up once it has struck and does
        // not stop the view again.
        loop->advance(300s);
        EXPECT_EQ(view->stops, c.stops) << "one bound, one stop";
        EXPECT_EQ(view->sheetStops, c.sheetStops);
    }
}

// WebKit reports hosts as it writes them; the server stays the server in
// whatever spelling it was configured.
TEST_F(BrowserWindowCore, TheServerHostIsComparedAsTheEngineWritesIt) {
    // The spellings cover a shortened IPv4 address, an IPv6 address with its zeros written out,
    // one in upper case and a host name with capitals. The host is expected without the brackets
    // that an IPv6 address has in a URL.
    struct Case {
        const char* configured;
        const char* host;
        const char* asReported;  // a page of the server as WebKit reports it
    };
    const Case cases[] = {
        {"https://127.1:8443/device/tok/self-service", "127.0.0.1", "https://127.0.0.1:8443/device/tok/policies"},
        {"https://[0:0:0:0:0:0:0:1]:8443/device/tok/self-service", "::1", "https://[::1]:8443/device/tok/policies"},
        {"https://[::FFFF:7F00:1]/device/tok/self-service", "::ffff:7f00:1",
         "https://[::ffff:7f00:1]/device/tok/policies"},
        {"https://S.Example/device/tok/self-service", "s.example", "https://s.example/device/tok/policies"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        // The same window moves from one server to the next, so a preload must also replace the
        // host that the policy compares with.
        window->preload(*Url::parse(c.configured));
        EXPECT_EQ(window->policy().torvaneHost(), c.host);
        view->current = c.asReported;
        EXPECT_TRUE(window->decideNavigationAction(Url::parse(c.asReported), NavigationType::other));
        // A clicked link to a foreign host would be refused, so allowing this one shows that the
        // host was recognised as the server's.
        EXPECT_TRUE(window->decideNavigationAction(Url::parse(c.asReported), NavigationType::linkActivated));
        EXPECT_FALSE(window->policy().ssoHost()) << "no sign-in flow towards the server itself";
    }
}

// A navigation refused while the window is on its way home (the home load
// itself, say) fails the page once instead of going home again for ever.
TEST_F(BrowserWindowCore, ARefusedWayHomeFailsThePageOnce) {
    preload();
    finish();
    view->current = "https://idp.example/login";  // a foreign page, no sign-in flow
    // Later checks count from here, because the preload is already in the list.
    const size_t loads = view->loads.size();
    // On a foreign page outside a sign-in flow, the refusal sends the window home: the list of
    // loads grows by one.
    EXPECT_FALSE(window->decideNavigationAction(Url::parse("https://x.example/"), NavigationType::linkActivated));
    loop->drain();
    ASSERT_EQ(view->loads.size(), loads + 1) << "home";
    // The load of home has not committed yet, so this second refusal must end in one reported
    // error instead of another trip home.
    EXPECT_FALSE(window->decideNavigationAction(Url::parse("https://x.example/again"), NavigationType::other));
    loop->drain();
    EXPECT_EQ(view->loads.size(), loads + 1) << "not home again";
    EXPECT_EQ(navigationErrors, 1);
    EXPECT_FALSE(window->isLoadBounded()) << "the refused load is not waited for";

    // Once a load has committed, a refused navigation from a foreign page goes home again.
    window->didStartLoad();
    // The commit ends the way home, which is what allows the next refusal to start a new one
    // without reporting an error.
    window->didCommitLoad();
    EXPECT_FALSE(window->decideNavigationAction(Url::parse("https://x.example/later"), NavigationType::other));
    loop->drain();
    EXPECT_EQ(view->loads.size(), loads + 2);
    EXPECT_EQ(navigationErrors, 1);
}

TEST_F(BrowserWindowCore, ResponsesAndNewWindows) {
    preload();
    // An HTTP error for the page itself is turned into a failed page: the response is cancelled
    // and one navigation error follows.
    EXPECT_EQ(window->decideNavigationResponse({403, "text/html", Url::parse(home), true}),
              NavigationResponseDecision::cancelAsFailedPage);
    loop->drain();
    EXPECT_EQ(navigationErrors, 1);

    view->window = true;
    // Three destinations for a new window: the enrollment page opens in the sheet, a foreign
    // address goes outside, and another page of the server loads in the window itself.
    window->didRequestNewWindow(Url::parse("https://s.example/device/tok/enroll"));
    EXPECT_EQ(view->sheetURLs.size(), 1u);
    // While the sheet is up, a reload is meant for the sheet, and the window's own page is left
    // alone.
    window->reloadCurrent();
    EXPECT_EQ(view->sheetReloads, 1);
    EXPECT_EQ(view->reloads, 0);
    window->didRequestNewWindow(Url::parse("https://x.example/"));
    EXPECT_EQ(view->openedOutside, std::vector<std::string>{"https://x.example/"});
    window->didRequestNewWindow(Url::parse("https://s.example/device/tok/policies"));
    EXPECT_EQ(view->loads.back(), "https://s.example/device/tok/policies");
}

TEST_F(BrowserWindowCore, AFinishedProfileIsOpenedAndTheWindowGoesHomeUnlessFromTheSheet) {
    window->preload(*Url::parse(home));
    struct Case {
        const char* path;
        bool fromSheet;
        bool opened;
        bool home;
    };
    // A profile is recognised by its file extension in either case, and other downloads are left
    // alone. A profile saved from the sheet is opened too, but the window then stays where it is.
    const Case cases[] = {
        {"/d/enrollment.mobileconfig", false, true, true},
        {"/d/Enrollment (1).MOBILECONFIG", true, true, false},
        {"/d/agent.deb", false, false, false},
        {"/d/report.pdf", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        view->openedFiles.clear();
        // Cleared for each case, so that a single entry afterwards can only be the trip home.
        view->loads.clear();
        window->didSaveDownload(c.path, c.fromSheet);
        EXPECT_EQ(view->openedFiles.size(), c.opened ? 1u : 0u);
        EXPECT_EQ(view->loads.size(), c.home ? 1u : 0u);
    }
}

TEST_F(BrowserWindowCore, TheTransparencyLinkIsAskedForWithoutFollowingItsRedirect) {
    log::ScopedCapture capture;
    preload();
    view->current = home;
    const char* link = "https://s.example/api/v1/torvane/device/tok/transparency";
    struct Case {
        const char* name;
        HttpResult answer;
        std::vector<std::string> opened;
        int errors;
        const char* logLine;
    };
    // Only an absolute web address is opened. A relative target and a refused status are logged
    // with the status, a transport failure with status 0. The ftp target is dropped without a log
    // line, and 403 is the one answer that also counts as a navigation error.
    const Case cases[] = {
        {"absolute https target",
         HttpResponse{302, "", "https://t.example/page"},
         {"https://t.example/page"},
         0,
         nullptr},
        {"relative target",
         HttpResponse{302, "", "/about"},
         {},
         0,
         "Torvane Desktop: Transparency redirect failed (HTTP 302): no absolute redirect target"},
        {"ftp target", HttpResponse{302, "", "ftp://t.example/"}, {}, 0, nullptr},
        {"403",
         HttpResponse{403, "", std::nullopt},
         {},
         1,
         "Torvane Desktop: Transparency redirect failed (HTTP 403): no absolute redirect target"},
        {"transport failure",
         HttpTransportError{"Could not connect"},
         {},
         0,
         "Torvane Desktop: Transparency redirect failed (HTTP 0): Could not connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.sink().clear();
        view->openedOutside.clear();
        navigationErrors = 0;
        // The link is on the server's own host and is still refused, because the window asks for
        // it itself and opens the target outside.
        EXPECT_FALSE(window->decideNavigationAction(Url::parse(link), NavigationType::linkActivated));
        EXPECT_TRUE(http->sent.empty()) << "the request starts after the cancel decision";
        loop->drain();
        ASSERT_EQ(http->sent.size(), 1u);
        // Following the redirect would fetch the target page here; without that, the 302 and its
        // target come back to be checked and handed on.
        EXPECT_FALSE(http->sent.front().first.followRedirects);
        EXPECT_EQ(http->sent.front().first.url, link);
        http->sent.front().second(c.answer);
        // Cleared only after the call, since the completion being run is stored in this queue.
        http->sent.clear();
        loop->drain();
        EXPECT_EQ(view->openedOutside, c.opened);
        EXPECT_EQ(navigationErrors, c.errors);
        // Where a case has no log line, the log must stay empty; where it has one, that line must
        // be the only message.
        if (c.logLine) {
            EXPECT_EQ(capture.sink().messages(), std::vector<std::string>{c.logLine});
        } else {
            EXPECT_TRUE(capture.sink().messages().empty());
        }
    }
}

}  // namespace
}  // namespace torvane
