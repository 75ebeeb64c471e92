/*
 * Drives a toast window through its whole life without a browser, a desktop or real time. The
 * fakes record what the window asks of its web view and panel, and the tests play the other side
 * by calling the callbacks the window installed on them. Time moves only through the manual main
 * loop, so deadlines are checked to the millisecond. A test usually calls present(), posts
 * messages or finishes the load, advances the clock and then compares the outcomes, of which a
 * toast delivers at most one.
 */
#include "toast/ToastWindow.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/ManualMainLoop.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using ToastGeometry::Rect;
using ToastGeometry::Size;

class FakeWebView final : public ToastWebView {
public:
    void load(const Url& url) override { loaded.push_back(url.absoluteString()); }
    void stopLoading() override { ++stops; }
    // The script is not run; its callback is kept until a test answers it through finishLoading(),
    // so a test decides what the page check finds and when.
    void evaluate(const std::string& script, std::function<void(std::optional<std::string>)> done) override {
        scripts.push_back(script);
        pendingEvaluation = std::move(done);
    }
    void detach() override { detached = true; }

    std::vector<std::string> loaded;
    std::vector<std::string> scripts;
    std::function<void(std::optional<std::string>)> pendingEvaluation;
    int stops = 0;
    bool detached = false;
};

class FakePanel final : public ToastPanel {
public:
    std::optional<Rect> visibleFrameForShowing() override { return screen; }
    std::optional<Rect> visibleFrameOfPanelScreen() override { return screen; }
    void layoutCard(Size size) override { cardSizes.push_back(size); }
    void place(const Rect& visibleFrame, Size cardSize) override { placements.push_back({visibleFrame, cardSize}); }
    void orderFrontTransparent() override {
        // With presentsAtOnce the first frame is reported from inside this call, so the window
        // must cope with the callback arriving before orderFrontTransparent() has returned.
        ++orderedFront;
        if (presentsAtOnce && onFirstFramePresented) onFirstFramePresented();
    }
    // The desktop puts the first frame on the screen later (or never).
    void presentFirstFrame() {
        if (onFirstFramePresented) onFirstFramePresented();
    }
    void fadeIn() override { ++fadeIns; }
    // Fades stay pending until completeFades(), which lets a test look at the toast while it is
    // fading. Several can be pending together.
    void fadeOut(std::function<void()> done) override { fadeOutDone.push_back(std::move(done)); }
    void orderOut() override { ++orderedOut; }

    void completeFades() {
        // The list is taken out first, so each completion runs once and a callback that asks for
        // another fade does not change the vector being walked.
        auto pending = std::move(fadeOutDone);
        for (auto& done : pending) done();
    }

    // One value answers both screen queries; resetting it plays a desktop without any screen.
    std::optional<Rect> screen = Rect{0, 0, 1920, 1000};
    bool presentsAtOnce = true;
    std::vector<Size> cardSizes;
    struct Placement {
        Rect visibleFrame;
        Size cardSize;
        // Where the card lands on screen (with the halo, which changes nothing for the card).
        Rect card() const {
            // The halo shifts frame and card by opposite amounts, so the sum below gives the
            // card's real position whichever halo the panel uses.
            auto layout = ToastGeometry::panelLayout(visibleFrame, cardSize, ToastGeometry::haloMargin);
            return Rect{layout.frame.x + layout.card.x, layout.frame.y + layout.card.y, cardSize.width,
                        cardSize.height};
        }
    };
    std::vector<Placement> placements;
    std::vector<std::function<void()>> fadeOutDone;
    int orderedFront = 0;
    int fadeIns = 0;
    int orderedOut = 0;
};

class FakeHotKey final : public HotKeyRegistration {
public:
    // Counts registrations by lifetime: the counter rises here and falls in the destructor, so a
    // test sees whether the window still holds its key.
    explicit FakeHotKey(int* live) : live_(live) { ++*live_; }
    ~FakeHotKey() override { --*live_; }

private:
    int* live_;
};

}  // namespace

// Lets GoogleTest print a readable outcome when a comparison fails. It stands outside the unnamed
// namespace because argument-dependent lookup would not find it in there.
void PrintTo(const ToastOutcome& o, std::ostream* os) {
    *os << "outcome " << static_cast<int>(o.kind) << " " << o.text.value_or("<none>") << " " << o.status;
}

namespace {

// The explicit port makes the origin checks cover the port as well as the host.
constexpr const char* pageURL = "https://mdm.example.com:8443/toast/card";
constexpr const char* pageOrigin = "https://mdm.example.com:8443";

class ToastWindowTest : public ::testing::Test {
protected:
    // Starts over with a new toast, for table rows.
    void reset() {
        // The old toast goes first, while the fixture it calls back into is still in place; what
        // it may have recorded on the way is cleared afterwards. The key counters are not zeroed,
        // so a key that outlived its toast would show up in the next row.
        toast.reset();
        outcomes.clear();
        opened.clear();
        displayedCalls = 0;
        capture.sink().clear();
        SetUp();
    }

    void SetUp() override {
        // The loop, web view and panel are shared with the toast. The fixture keeps its own
        // references, so they can still be driven and inspected after the toast is gone.
        loop = std::make_shared<testing::ManualMainLoop>();
        webView = std::make_shared<FakeWebView>();
        panel = std::make_shared<FakePanel>();
        ToastPlatform platform;
        platform.webView = webView;
        platform.panel = panel;
        // Keeping the action lets a test press the break-glass key by calling hotKeyAction(). The
        // focus key below hands over no action, so only its lifetime can be checked.
        platform.registerBreakglass = [this](const log::Logger&, std::function<void()> action) {
            hotKeyAction = std::move(action);
            return std::make_unique<FakeHotKey>(&liveHotKeys);
        };
        platform.registerKeyboardFocus = [this](const log::Logger&) {
            return std::make_unique<FakeHotKey>(&liveFocusKeys);
        };
        platform.openExternally = [this](const Url& url) { opened.push_back(url.absoluteString()); };
        // Creating the toast comes last, since it takes the platform filled in above. The two
        // callbacks are set before any test calls present(), so no event is missed.
        toast = ToastWindow::create(*Url::parse(pageURL), log::Logger("test", "notify"), platform, loop);
        toast->onDisplayed = [this] { ++displayedCalls; };
        toast->onFinish = [this](ToastOutcome outcome) { outcomes.push_back(outcome); };
    }

    // The defaults describe a message the toast accepts: from the main frame, with the page's own
    // origin. Tests for dropped messages change one of them.
    void post(const std::string& json, bool mainFrame = true, const std::string& origin = pageOrigin) {
        webView->onBridgeMessage(mainFrame, origin, json);
    }
    // Ends the load and answers the content check it triggers; nullopt stands for a script that
    // failed or gave no string. It cannot be used once the page has said "ready", because no check
    // is started then and the assertion fails.
    void finishLoading(std::optional<std::string> contentCheck) {
        webView->onLoadFinished();
        ASSERT_TRUE(webView->pendingEvaluation);
        // Moved out before the call, so the callback can ask for another evaluation without
        // overwriting the function that is running.
        auto done = std::move(webView->pendingEvaluation);
        done(std::move(contentCheck));
    }

    log::ScopedCapture capture;
    std::shared_ptr<testing::ManualMainLoop> loop;
    std::shared_ptr<FakeWebView> webView;
    std::shared_ptr<FakePanel> panel;
    std::shared_ptr<ToastWindow> toast;
    std::function<void()> hotKeyAction;
    int liveFocusKeys = 0;
    int liveHotKeys = 0;
    int displayedCalls = 0;
    std::vector<ToastOutcome> outcomes;
    std::vector<std::string> opened;
};

TEST_F(ToastWindowTest, CreatingLoadsNothingAndPresentLoadsThePage) {
    EXPECT_TRUE(webView->loaded.empty());
    // The card already gets its starting size when the toast is created, before any page is
    // loaded.
    EXPECT_EQ(panel->cardSizes, (std::vector<Size>{Size{525, 318}}));
    toast->present();
    EXPECT_EQ(webView->loaded, std::vector<std::string>{pageURL});
}

TEST_F(ToastWindowTest, ReadyShowsTheCardInTheCornerOnce) {
    toast->present();
    post(R"({"v":1,"action":"ready"})");
    EXPECT_EQ(displayedCalls, 1);
    EXPECT_TRUE(toast->didDisplay());
    ASSERT_EQ(panel->placements.size(), 1u);
    EXPECT_EQ(panel->placements[0].visibleFrame, (Rect{0, 0, 1920, 1000}));
    // The card's left edge is at 1920 - 525 - 16 = 1379 and its bottom 16 above the frame's.
    EXPECT_EQ(panel->placements[0].card(), (Rect{1920 - 525 - 16, 16, 525, 318}));
    EXPECT_EQ(panel->orderedFront, 1);
    EXPECT_EQ(panel->fadeIns, 1);
    EXPECT_EQ(liveHotKeys, 1);
    EXPECT_TRUE(capture.sink().contains("toast displayed"));

    post(R"({"v":1,"action":"ready"})");
    webView->onLoadFinished();  // a navigation finishing later checks nothing more
    EXPECT_TRUE(webView->scripts.empty());
    EXPECT_EQ(displayedCalls, 1);
    EXPECT_EQ(panel->orderedFront, 1);
}

TEST_F(ToastWindowTest, ReadyBeforeTheNavigationFinishedSkipsTheContentCheck) {
    toast->present();
    post(R"({"action":"ready"})");
    // The ready message has already settled that the page works, so the finished load starts
    // neither a script nor its log line.
    webView->onLoadFinished();
    EXPECT_TRUE(webView->scripts.empty());
    EXPECT_FALSE(capture.sink().contains("navigation finished; checking the document has content"));
}

TEST_F(ToastWindowTest, ContentCheckResults) {
    struct Case {
        const char* name;
        std::optional<std::string> result;
        std::optional<ToastOutcome> outcome;
    };
    // Only "empty" and "error" end the toast. A check without a usable result is treated like
    // "ok": the toast waits for a ready message instead of failing a page that may be fine.
    const Case cases[] = {
        {"empty", "empty", ToastOutcome::loadFailed("Page loaded but rendered no content.")},
        {"error page", "error",
         ToastOutcome::contentError("Page reported an error; the device token may have expired.")},
        {"content", "ok", std::nullopt},
        {"not a string or failed", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        toast->present();
        finishLoading(c.result);
        if (c.outcome) {
            EXPECT_EQ(outcomes, std::vector<ToastOutcome>{*c.outcome});
            EXPECT_TRUE(webView->detached);
        } else {
            EXPECT_TRUE(outcomes.empty());
            EXPECT_TRUE(capture.sink().contains("document has content; waiting up to 1.5s for a ready message"));
        }
        // The clock has not moved, so even a page with content is not on display yet.
        EXPECT_EQ(displayedCalls, 0);
    }
}

TEST_F(ToastWindowTest, ContentCheckScriptEmbedsTheErrorPageTest) {
    toast->present();
    webView->onLoadFinished();
    ASSERT_EQ(webView->scripts.size(), 1u);
    // These pieces of the script are what tells an empty document or an error page from real
    // content. The fake never runs the script, so its text is all that can be checked.
    EXPECT_NE(webView->scripts[0].find("document.body.children.length === 0"), std::string::npos);
    EXPECT_NE(webView->scripts[0].find("Please contact your IT admin"), std::string::npos);
}

TEST_F(ToastWindowTest, GracePeriodShowsAPageThatNeverPostsReady) {
    toast->present();
    finishLoading("ok");
    // One millisecond short of the 1.5 s wait nothing may show; the next one completes it and the
    // card appears without a ready message.
    loop->advance(1499ms);
    EXPECT_EQ(displayedCalls, 0);
    loop->advance(1ms);
    EXPECT_EQ(displayedCalls, 1);
    EXPECT_TRUE(toast->hasPainted());
}

TEST_F(ToastWindowTest, ReadyWithinTheGracePeriodShowsAtOnceAndEndsTheWait) {
    toast->present();
    finishLoading("ok");
    loop->advance(700ms);
    post(R"({"action":"ready"})");
    EXPECT_EQ(displayedCalls, 1);
    // Only the display deadline is left.
    EXPECT_EQ(loop->pendingTimers(), 1u);
}

TEST_F(ToastWindowTest, LoadDeadline) {
    toast->present();
    // 29999 ms and 1 ms add up to the 30 s limit, which runs from present() when the page reports
    // nothing.
    loop->advance(29999ms);
    EXPECT_TRUE(outcomes.empty());
    loop->advance(1ms);
    EXPECT_EQ(outcomes, std::vector<ToastOutcome>{ToastOutcome::loadFailed("Page did not render within 30s.")});
    // Never shown after it finished.
    post(R"({"action":"ready"})");
    EXPECT_EQ(displayedCalls, 0);
    EXPECT_EQ(panel->orderedFront, 0);
}

TEST_F(ToastWindowTest, DisplayDeadlineFadesOut) {
    toast->present();
    post(R"({"action":"ready"})");
    // The limit on display is 600000 ms, ten minutes. Reaching it only starts the fade; the
    // outcome waits for the fade to finish, and by then the panel is ordered out and the key
    // released.
    loop->advance(599999ms);
    EXPECT_TRUE(panel->fadeOutDone.empty());
    loop->advance(1ms);
    ASSERT_EQ(panel->fadeOutDone.size(), 1u);
    EXPECT_TRUE(outcomes.empty());  // delivered when the fade ends
    panel->completeFades();
    EXPECT_EQ(panel->orderedOut, 1);
    EXPECT_EQ(outcomes, std::vector<ToastOutcome>{ToastOutcome::timedOut()});
    EXPECT_EQ(liveHotKeys, 0);
}

// Displayed means seen: the card counts as displayed only once the desktop has
// put its first frame on the screen, and a desktop that never does fails it.
TEST_F(ToastWindowTest, DisplayedOnlyOnceTheFirstFrameIsOnTheScreen) {
    panel->presentsAtOnce = false;
    toast->present();
    post(R"({"action":"ready"})");
    // Ordering the panel to the front already registers the break-glass key, although the toast
    // does not count as displayed until its frame is there.
    EXPECT_EQ(panel->orderedFront, 1);
    EXPECT_EQ(liveHotKeys, 1);
    loop->advance(2999ms);
    EXPECT_EQ(displayedCalls, 0);
    EXPECT_FALSE(capture.sink().contains("toast displayed"));
    panel->presentFirstFrame();
    EXPECT_EQ(displayedCalls, 1);
    EXPECT_TRUE(toast->presented());
    // The display deadline runs from then on, the presentation deadline no more.
    EXPECT_EQ(loop->pendingTimers(), 1u);
    // This completes the 3 s in which a frame had to appear. It came after 2999 ms, so the
    // deadline must no longer end the toast.
    loop->advance(1ms);
    EXPECT_TRUE(outcomes.empty());
    // A repeated report must not announce the display a second time.
    panel->presentFirstFrame();
    EXPECT_EQ(displayedCalls, 1);
}

TEST_F(ToastWindowTest, AFirstFrameNeverPresentedFailsTheToast) {
    panel->presentsAtOnce = false;
    toast->present();
    post(R"({"action":"ready"})");
    // The whole 3 s pass without a frame. The toast then ends at once, without a fade, and lets go
    // of the web view and the key.
    loop->advance(3s);
    EXPECT_EQ(outcomes, std::vector<ToastOutcome>{ToastOutcome::notDrawn()});
    EXPECT_EQ(displayedCalls, 0);
    EXPECT_TRUE(webView->detached);
    EXPECT_EQ(liveHotKeys, 0);
    // A frame that arrives after the verdict changes nothing.
    panel->presentFirstFrame();
    EXPECT_EQ(displayedCalls, 0);
    EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(ToastWindowTest, NoScreenWhenShowing) {
    // The screen is looked up when the page is ready, not at creation, so a desktop that has lost
    // its screens ends the toast with noDisplay, and no key is registered.
    panel->screen.reset();
    toast->present();
    post(R"({"action":"ready"})");
    EXPECT_EQ(outcomes, std::vector<ToastOutcome>{ToastOutcome::noDisplay()});
    EXPECT_EQ(displayedCalls, 0);
    EXPECT_EQ(liveHotKeys, 0);
}

TEST_F(ToastWindowTest, PageActionsBeforeAndAfterShowing) {
    struct Case {
        const char* name;
        const char* json;
        bool shownFirst;
        ToastOutcome outcome;
        bool fades;
    };
    // Only a toast that is on display fades, and only for primary and dismiss; an error ends it
    // immediately even then. A numeric id is dropped while the action still counts, and an error
    // without a message gets a fixed text.
    const Case cases[] = {
        {"primary before showing", R"({"action":"primary","payload":{"id":"open"}})", false,
         ToastOutcome::primaryAction("open"), false},
        {"dismiss before showing", R"({"action":"dismiss"})", false, ToastOutcome::dismissed(std::nullopt), false},
        {"primary while shown, numeric id", R"({"action":"primary","payload":{"id":3}})", true,
         ToastOutcome::primaryAction(std::nullopt), true},
        {"dismiss while shown", R"({"action":"dismiss","payload":{"reason":"later"}})", true,
         ToastOutcome::dismissed("later"), true},
        {"error while shown ends at once", R"({"action":"error","payload":{"message":"bad token"}})", true,
         ToastOutcome::contentError("bad token"), false},
        {"error without message", R"({"action":"error"})", false,
         ToastOutcome::contentError("The page reported an error."), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        toast->present();
        if (c.shownFirst) post(R"({"action":"ready"})");
        post(c.json);
        if (c.fades) {
            EXPECT_TRUE(outcomes.empty());
            panel->completeFades();
        }
        EXPECT_EQ(outcomes, std::vector<ToastOutcome>{c.outcome});
        // Only the faded rows order the panel out, which happens when the fade completes.
        EXPECT_EQ(panel->orderedOut, c.fades ? 1 : 0);
    }
}

TEST_F(ToastWindowTest, OneOutcomeWhateverArrivesDuringTheFade) {
    toast->present();
    post(R"({"action":"ready"})");
    post(R"({"action":"dismiss","payload":{"reason":"user"}})");
    // Completions run in the order the fades were requested, so the page's "user" reason is
    // delivered and the key's "breakglass" is not.
    hotKeyAction();  // a second fade: whichever completion runs first delivers
    post(R"({"action":"primary"})");
    panel->completeFades();
    post(R"({"action":"error"})");
    // 700 s goes beyond the ten-minute display limit, showing that no timer adds a second outcome.
    loop->advance(700s);
    EXPECT_EQ(outcomes, std::vector<ToastOutcome>{ToastOutcome::dismissed("user")});
}

TEST_F(ToastWindowTest, BreakglassDismissesAndExistsOnlyWhileShown) {
    toast->present();
    // While the page is still loading nothing is on screen to dismiss, so no key is taken from the
    // desktop yet.
    EXPECT_EQ(liveHotKeys, 0);
    post(R"({"action":"ready"})");
    EXPECT_EQ(liveHotKeys, 1);
    hotKeyAction();
    panel->completeFades();
    EXPECT_EQ(outcomes, std::vector<ToastOutcome>{ToastOutcome::dismissed("breakglass")});
    EXPECT_EQ(liveHotKeys, 0);
}

// The key that gives the card the keyboard, like the break-glass key, is held
// only while the card is shown, whichever way the toast ends.
TEST_F(ToastWindowTest, TheFocusKeyExistsOnlyWhileShown) {
    struct Case {
        const char* name;
        // The lambdas capture the fixture, not a toast, so they act on whichever toast reset() has
        // just created for the row.
        std::function<void()> end;
    } cases[] = {
        {"page dismisses", [this] { post(R"({"action":"dismiss","payload":{"reason":"x"}})"); }},
        {"break-glass key", [this] { hotKeyAction(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        toast->present();
        EXPECT_EQ(liveFocusKeys, 0);
        post(R"({"action":"ready"})");
        EXPECT_EQ(liveFocusKeys, 1);
        c.end();
        panel->completeFades();
        EXPECT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(liveFocusKeys, 0);
    }
}

TEST_F(ToastWindowTest, DroppedMessages) {
    struct Case {
        const char* name;
        bool mainFrame;
        const char* origin;
        const char* json;
        const char* logLine;
        log::Level level;
    };
    // The rows mostly send "dismiss", which would end the toast if it got through, so an empty
    // outcome list proves the drop. A foreign origin is logged as an error; subframes, malformed
    // text and unknown actions are only debug messages. The http row has the right host and port
    // and still fails on the scheme.
    const Case cases[] = {
        {"subframe", false, pageOrigin, R"({"action":"dismiss"})", "bridge: dropped message from a subframe",
         log::Level::Debug},
        {"other host", true, "https://127.0.0.1:8443", R"({"action":"dismiss"})",
         "bridge: dropped message from an untrusted origin", log::Level::Error},
        {"http", true, "http://mdm.example.com:8443", R"({"action":"dismiss"})",
         "bridge: dropped message from an untrusted origin", log::Level::Error},
        {"malformed", true, pageOrigin, "[]", "bridge: dropped malformed message", log::Level::Debug},
        {"unknown action", true, pageOrigin, R"({"action":"wave"})", "bridge: ignoring unknown action wave",
         log::Level::Debug},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        toast->present();
        post(c.json, c.mainFrame, c.origin);
        EXPECT_TRUE(outcomes.empty());
        bool found = false;
        // Text and level must match in the same record; checking them separately could pass on two
        // unrelated lines.
        for (const auto& r : capture.sink().records()) found |= r.message == c.logLine && r.level == c.level;
        EXPECT_TRUE(found);
        capture.sink().clear();
    }
}

TEST_F(ToastWindowTest, PageLog) {
    toast->present();
    post(R"({"action":"log","payload":{"message":"hello"}})");
    post(R"({"action":"log"})");
    EXPECT_TRUE(capture.sink().contains("page: hello"));
    // A log action without a message adds no line, so the count stays at one.
    EXPECT_EQ(capture.sink().messages().size(), 1u);
}

TEST_F(ToastWindowTest, Resize) {
    struct Case {
        const char* name;
        const char* json;
        double expectedHeight;
        const char* logLine;  // null when nothing changes
    };
    // The visible frame is 1000 high, which limits the card to 1000 - 32 = 968. A change of
    // exactly half a point, 318 to 318.5, is still ignored, and so is a height that is not a
    // number.
    const Case cases[] = {
        {"taller", R"({"action":"resize","payload":{"height":412}})", 412, "resizing card to 412pt (requested 412)"},
        {"too small", R"({"action":"resize","payload":{"height":100}})", 200, "resizing card to 200pt (requested 100)"},
        {"too tall", R"({"action":"resize","payload":{"height":5000}})", 968,
         "resizing card to 968pt (requested 5000)"},
        {"within half a point", R"({"action":"resize","payload":{"height":318.5}})", 318, nullptr},
        {"height as a string", R"({"action":"resize","payload":{"height":"400"}})", 318, nullptr},
        {"no payload", R"({"action":"resize"})", 318, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        toast->present();
        post(R"({"action":"ready"})");
        // Removes the lines written while showing the card, so the exact comparison below sees the
        // resize alone.
        capture.sink().clear();
        post(c.json);
        EXPECT_EQ(toast->cardSize(), (Size{525, c.expectedHeight}));
        if (c.logLine) {
            EXPECT_EQ(capture.sink().messages(), std::vector<std::string>{c.logLine});
            EXPECT_EQ(panel->cardSizes.back(), (Size{525, c.expectedHeight}));
            // Bottom edge stays 16 above the visible frame; the card grows upwards.
            EXPECT_EQ(panel->placements.back().card(), (Rect{1920 - 525 - 16, 16, 525, c.expectedHeight}));
        } else {
            EXPECT_TRUE(capture.sink().messages().empty());
            // The single placement is the one from showing the card; an ignored resize must not
            // move the panel.
            EXPECT_EQ(panel->placements.size(), 1u);
        }
    }
}

TEST_F(ToastWindowTest, ResizeBeforeShowingMovesTheHiddenPanel) {
    toast->present();
    post(R"({"action":"resize","payload":{"height":250}})");
    // A resize positions the panel straight away without bringing it forward. Showing it later
    // must keep the height of 250 and not return to the starting size.
    EXPECT_EQ(panel->placements.size(), 1u);
    EXPECT_EQ(panel->orderedFront, 0);
    post(R"({"action":"ready"})");
    EXPECT_EQ(panel->placements.back().cardSize.height, 250);
}

TEST_F(ToastWindowTest, NavigationFailures) {
    toast->present();
    // The flag marks a load that was cancelled, for instance because another took its place: it is
    // logged but does not end the toast. Of the two real failures that follow, only the first
    // gives an outcome.
    webView->onLoadFailed("WebKitNetworkError", 302, true, "Load request cancelled");
    EXPECT_TRUE(outcomes.empty());
    EXPECT_TRUE(capture.sink().contains("navigation failed: WebKitNetworkError 302"));
    webView->onLoadFailed("g-io-error-quark", 39, false, "Could not connect: Connection refused");
    webView->onLoadFailed("g-io-error-quark", 39, false, "second");
    EXPECT_EQ(outcomes, std::vector<ToastOutcome>{ToastOutcome::loadFailed("Could not connect: Connection refused")});
}

TEST_F(ToastWindowTest, NavigationPolicies) {
    toast->present();
    // The return value says whether the page may load inside the toast. A clicked link to another
    // site returns false as well, because it goes to the browser instead; the same kind of target
    // without a click is only logged as blocked.
    EXPECT_TRUE(webView->onDecideNavigationAction("https://MDM.example.com:8443/next", false));
    EXPECT_FALSE(webView->onDecideNavigationAction("https://example.org/", true));
    EXPECT_FALSE(webView->onDecideNavigationAction("mailto:it@example.com", true));
    EXPECT_FALSE(webView->onDecideNavigationAction("https://example.org/elsewhere", false));
    EXPECT_TRUE(capture.sink().contains("blocked navigation to https URL"));
    webView->onNewWindowRequested("https://mdm.example.com:8443/self");
    webView->onNewWindowRequested("javascript:alert(1)");
    // The order follows the calls. The new window for the page's own origin is opened outside, and
    // the javascript one appears nowhere.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/", "mailto:it@example.com",
                                                "https://mdm.example.com:8443/self"}));
    // A 404 for something other than the main page is let through and leaves the toast running.
    // For the main page it stops the load and becomes the outcome.
    EXPECT_TRUE(webView->onDecideNavigationResponse(false, true, 404));
    EXPECT_TRUE(outcomes.empty());
    EXPECT_FALSE(webView->onDecideNavigationResponse(true, true, 404));
    EXPECT_EQ(outcomes, std::vector<ToastOutcome>{ToastOutcome::httpError(404)});
}

// URIs WebKit hands over as it loads them, with characters a strict parser
// refuses: same-origin ones load, clicked and new-window ones reach the browser.
TEST_F(ToastWindowTest, EngineURIsAreDecidedAsTheEngineLoadsThem) {
    toast->present();
    struct Case {
        const char* uri;
        bool userClick;
        bool allowed;
        const char* opened;  // handed to the browser, as written after parsing; null: nothing
    };
    // The first five rows stay in the toast although they contain brackets, bars, braces or a lone
    // percent sign. The last two share one URI and differ in the click: only the clicked one
    // reaches the browser, with "|" written as %7C.
    const Case cases[] = {
        {"https://mdm.example.com:8443/next?ids[]=1", false, true, nullptr},
        {"https://mdm.example.com:8443/?q=a|b", false, true, nullptr},
        {"https://mdm.example.com:8443/?filter={\"a\":1}", false, true, nullptr},
        {"https://mdm.example.com:8443/x#a|b", false, true, nullptr},
        {"https://mdm.example.com:8443/?discount=100%", false, true, nullptr},
        {"https://example.org/?q=a|b", true, false, "https://example.org/?q=a%7Cb"},
        {"https://example.org/?q=a|b", false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        opened.clear();
        EXPECT_EQ(webView->onDecideNavigationAction(c.uri, c.userClick), c.allowed);
        EXPECT_EQ(opened, c.opened ? std::vector<std::string>{c.opened} : std::vector<std::string>{});
    }
    opened.clear();
    webView->onNewWindowRequested("https://example.org/a^b");
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/a%5Eb"});
    // A URI that could not be parsed would have been logged with "?" for its scheme, so this shows
    // that each one above was understood.
    EXPECT_FALSE(capture.sink().contains("blocked navigation to ? URL"));
}

TEST_F(ToastWindowTest, ADestroyedToastCallsNothingAndItsTimersDoNothing) {
    toast->present();
    // Leaves the grace timer running when the toast is destroyed, so there is something that could
    // fire too late.
    finishLoading("ok");
    toast.reset();
    EXPECT_TRUE(webView->detached);
    // The callbacks it left on the web view hold it weakly: they find nothing to call.
    post(R"({"action":"ready"})");
    webView->onLoadFinished();
    // With no toast left to decide, even the page's own address is refused.
    EXPECT_FALSE(webView->onDecideNavigationAction(pageURL, false));
    // Far enough to pass the load, grace and display limits, so any timer that still acted would
    // be noticed.
    loop->advance(700s);
    EXPECT_EQ(displayedCalls, 0);
    EXPECT_TRUE(outcomes.empty());
}

}  // namespace
}  // namespace torvane
